/*
 * Small Qt helpers: the application name, a join that leaves out empty items, and a dialog shown
 * modal without blocking the caller.
 */
#include "QtUtils/qt_functions.h"

#include <QCoreApplication>
#include <QDialog>

namespace qt_utils {

QString applicationName() { return QCoreApplication::applicationName(); }

// The items "a", "" and "b" with separator ", " give "a, b": an empty item adds no separator
// either.
QString join(const QStringList& items, const QString& separator) {
  QString joined;
  for (const QString& item : items) {
    if (item.isEmpty()) continue;
    if (!joined.isEmpty()) joined += separator;
    joined += item;
  }
  return joined;
}

void showModalDeleteOnClose(QDialog* dialog) {
  // The dialog frees itself once closed, so it must come from new, and the caller must not use the
  // pointer after that.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->show();
}

}  // namespace qt_utils
