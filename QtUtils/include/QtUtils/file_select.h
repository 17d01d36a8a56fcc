#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace qt_utils {

// One request for files or folders, as plug-ins and the GUI actions make
// it. GUI thread: the dialog is modal and runs its own event loop.
struct file_select_opts {
  // 0 none, 1 a folder, 2 one file, 3 files, 4 a file to save.
  int kind = 0;
  // "title", "path", "checkbox_text" are read; other keys are carried.
  QMap<QString, QString> options;
  // The chosen paths are appended here.
  QStringList files;
  // Set when the check box was shown and ticked; never cleared here.
  bool checkbox_checked = false;

  // Asks the user; true when at least one path was chosen. An empty title
  // becomes the kind's default title, translated in the context
  // "File dialog".
  bool run();
};

// Asks for existing files (several with allow_several) or one folder (with
// choose_folders; a new one may be made there) in Qt's own open dialog,
// which, unlike a native one, can take a check box with the caption when
// it is not empty; its state at the end is written to *checkbox_result
// either way. All texts are UTF-8. The chosen paths, UTF-8, none when
// cancelled. GUI thread; modal.
std::vector<std::string> open_panel(const std::string& title, const std::string& path, bool* checkbox_result,
                                    const std::string& caption, bool allow_several, bool choose_folders);

}  // namespace qt_utils
