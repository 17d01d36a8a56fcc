#pragma once

#include <QString>
#include <QStringList>

class QDialog;

namespace qt_utils {

// The application's name as the Qt application object holds it.
QString applicationName();

// The non-empty items in order with separator between two of them (Qt's
// own join also separates empty items).
QString join(const QStringList& items, const QString& separator);

// Shows dialog modal and returns at once; the dialog deletes itself when
// closed. GUI thread.
void showModalDeleteOnClose(QDialog* dialog);

}  // namespace qt_utils
