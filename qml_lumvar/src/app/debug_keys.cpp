#include "qml_lumvar/app/debug_keys.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QString>

#include <exception>
#include <utility>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/startup/start_calls.h"

namespace lumvar_qml {

namespace {

bool is_debug_key(const QEvent& event, int key) {
  if (event.type() != QEvent::KeyPress) return false;
  const auto& press = static_cast<const QKeyEvent&>(event);
  return press.key() == key && press.modifiers() == (Qt::ShiftModifier | Qt::ControlModifier);
}

}  // namespace

debug_json_state::debug_json_state(plugin_abi::state_ref root) : qt_utils::TestJsonTreeWidget(nullptr),
                                                                   root_(std::move(root)) {}

void debug_json_state::add_ref() { references_.fetch_add(1); }

void debug_json_state::release() {
  if (references_.fetch_sub(1) == 1) delete this;
}

void debug_json_state::changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*,
                               const void*) {
  pending_.fetch_add(1);
  QMetaObject::invokeMethod(this, "jsonUpdate", Qt::QueuedConnection);
}

void debug_json_state::refreshJson() {
  if (pending_.load() != 0 && pending_.fetch_sub(1) != 1) return;
  try {
    jsonUpdateElement(root_.get(""));
    ++redraws_;
  } catch (const std::exception&) {
  }
}

void debug_json_state::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

bool open_debug_console::eventFilter(QObject* watched, QEvent* event) {
  if (is_debug_key(*event, Qt::Key_J)) {
    if (!viewer_) {
      const plugin_abi::state_ref root(plugin::get_root_state());
      viewer_ = new debug_json_state(root);
      viewer_->add_ref();
      root.notify_add("", viewer_, true);
    }
    viewer_->show();
    return true;
  }
  if (is_debug_key(*event, Qt::Key_D)) {
    CDebugPanelDialog::showDebugPanel(nullptr);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

std::string app_translator::translate(const char* context, const char* text) {
  if (!QCoreApplication::instance())
    return qt_utils::toUtf8(qt_utils::TrEngineTranslator::get().translate(context, text, nullptr, -1));
  return qt_utils::toUtf8(QCoreApplication::translate(context, text, nullptr, -1));
}

std::string app_translator::language() { return qt_utils::TrEngineTranslator::get().currentLanguage(); }

}  // namespace lumvar_qml
