/*
 * Runs the file dialogs behind file_select_opts and hands the picked paths back in its files list.
 * run() sends kind 4 to Qt's static save dialog and any other kind to open_panel(), which builds a
 * non-native QFileDialog so that it can carry an extra check box. Titles, paths and captions cross
 * into open_panel() as UTF-8, and the chosen paths come back the same way.
 */
#include "QtUtils/file_select.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>

#include "QtUtils/utf8.h"

namespace qt_utils {

namespace {

QString default_title(int kind) {
  switch (kind) {
    case 1:
      return QCoreApplication::translate("File dialog", "Select Folder");
    case 2:
      return QCoreApplication::translate("File dialog", "Select File");
    case 3:
      return QCoreApplication::translate("File dialog", "Select File(s)");
    case 4:
      return QCoreApplication::translate("File dialog", "Save File");
    default:
      return QString();
  }
}

}  // namespace

// Returns false when nothing was picked and then leaves files and checkbox_checked as they were.
// On success the paths are appended, so entries already in files stay in front.
bool file_select_opts::run() {
  // A reference into options: a default title is stored there and is still set after the run.
  QString& title = options["title"];
  if (title.isEmpty()) title = default_title(kind);
  const QString path = options.value("path");

  if (kind == 4) {
    const QString chosen = QFileDialog::getSaveFileName(QApplication::activeWindow(), title, path, QString());
    if (chosen.isEmpty()) return false;
    files.append(chosen);
    return true;
  }

  const QString caption = options.value("checkbox_text");
  bool ticked = false;
  const std::vector<std::string> chosen =
      open_panel(toUtf8(title), toUtf8(path), &ticked, toUtf8(caption), kind == 3, kind == 1);
  if (chosen.empty()) return false;
  for (const std::string& file : chosen) files.append(fromUtf8(file));
  if (!caption.isEmpty() && ticked) checkbox_checked = true;
  return true;
}

std::vector<std::string> open_panel(const std::string& title, const std::string& path, bool* checkbox_result,
                                    const std::string& caption, bool allow_several, bool choose_folders) {
  QFileDialog dialog(QApplication::activeWindow(), fromUtf8(title), fromUtf8(path));
  // A native dialog takes no widget of ours.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (choose_folders) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog.setFileMode(allow_several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    // Read-only also takes the new-folder button away.
    dialog.setOption(QFileDialog::ReadOnly);
  }
  QCheckBox* box = nullptr;
  if (!caption.empty()) {
    box = new QCheckBox(fromUtf8(caption), &dialog);
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (grid)
      grid->addWidget(box, grid->rowCount(), 0, 1, grid->columnCount());
    else
      dialog.layout()->addWidget(box);
  }
  const bool accepted = dialog.exec() == QDialog::Accepted;
  // Written before the cancel check, so the caller gets the tick state even when the dialog was
  // dismissed; run() ignores it in that case.
  if (box && checkbox_result) *checkbox_result = box->isChecked();
  std::vector<std::string> chosen;
  if (!accepted) return chosen;
  for (const QString& file : dialog.selectedFiles()) chosen.push_back(toUtf8(file));
  return chosen;
}

}  // namespace qt_utils
