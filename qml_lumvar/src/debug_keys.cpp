#include "qml_lumvar/debug_keys.h"

#include <QCoreApplication>
#include <QString>

#include "qml_lumvar/start_calls.h"

namespace lumvar_qml {

std::string app_translator::translate(const char* context, const char* text) {
  if (!QCoreApplication::instance()) return translator_translate(context, text);
  return QCoreApplication::translate(context, text, nullptr, -1).toUtf8().toStdString();
}

std::string app_translator::language() { return translator_language(); }

}  // namespace lumvar_qml
