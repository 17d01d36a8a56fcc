// Linked into every test program of the GUI program: a case ends with the
// windows it closed deleted, and with what it handed to deleteLater. A
// closed window goes a moment after its close, from the event loop; one
// that waits in its root's collection is the program's until the
// application ends, as it is in the program.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#include <map>
#include <string>

#include "../../../QtUtils/tests/support/case_end_drain.h"
#include "QtUtils/utf8.h"
#include "qml_lumvar/view/page_windows.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace {

// True while a closed window is there that no collection holds.
bool closed_windows_on_their_way() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  std::map<std::string, size_t> closed;
  for (QWindow* window : QGuiApplication::allWindows()) {
    const auto* view = qobject_cast<const QuorQuickView*>(window);
    if (view && view->isClosed()) ++closed[qt_utils::toUtf8(view->rootPathGet())];
  }
  for (const auto& [root, count] : closed) {
    if (count > lumvar_qml::closed_windows_waiting(root)) return true;
  }
  return false;
}

[[maybe_unused]] const bool g_case_end_drain = qt_testing::add_case_end_drain(&closed_windows_on_their_way);

}  // namespace
