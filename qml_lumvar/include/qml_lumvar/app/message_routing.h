#pragma once

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

namespace lumvar_qml {

// Qt's and QML's diagnostics into the program's log, one channel per type
// ("Qt::Debug", "Qt::Warning", "Qt::Critical", "Qt::Fatal", "Qt::NA").
// Criticals and QML reference errors are counted in the metrics; a fatal
// message also goes to stderr and then ends the process through the crash
// path. Installed with qInstallMessageHandler; callable on any thread.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

}  // namespace lumvar_qml
