// Routes Qt's messages into the log file given as its one argument, logs a
// warning and then a fatal message: message_routing_helper <log file>.
#include <QtGlobal>

#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "qml_lumvar/app/message_routing.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vexa::enable_debug_dump();
  vexa::errlog::enable_errlog_stderr(false);
  vexa::errlog::set_log_file(argv[1]);
  qInstallMessageHandler(lumvar_qml::qt_message_handler);
  qWarning("before the end");
  qFatal("fatal from the helper: %d", 42);
  return 3;
}
