#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <utility>
#include <vector>

namespace qt_testing {

// What a file dialog showed when it came up.
struct seen_dialog {
  QString title;
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
  QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
  bool dirs_only = false;
  bool non_native = false;
  bool new_folder = false;  // the new-folder button can be used
  QStringList boxes;        // captions of its check boxes
};

// Plays the user: every file dialog that comes up modal is noted (and
// handed to on_seen first, when set), its check box ticked when asked, and
// it is answered with the typed names or cancelled when there are none.
class dialog_player : public QObject {
public:
  dialog_player(bool tick, QString typed) : tick_(tick), typed_(std::move(typed)) {
    connect(&poll_, &QTimer::timeout, this, &dialog_player::look);
    poll_.start(5);
  }

  std::vector<seen_dialog> seen;
  std::function<void(QFileDialog*)> on_seen;

private:
  void look() {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || dialog == last_) return;
    last_ = dialog;
    if (on_seen) on_seen(dialog);
    seen_dialog s;
    s.title = dialog->windowTitle();
    s.mode = dialog->fileMode();
    s.accept = dialog->acceptMode();
    s.dirs_only = dialog->testOption(QFileDialog::ShowDirsOnly);
    s.non_native = dialog->testOption(QFileDialog::DontUseNativeDialog);
    auto* new_folder = dialog->findChild<QToolButton*>("newFolderButton");
    s.new_folder = new_folder && new_folder->isEnabled();
    for (QCheckBox* box : dialog->findChildren<QCheckBox*>()) {
      s.boxes.append(box->text());
      if (tick_) box->setChecked(true);
    }
    seen.push_back(s);
    if (typed_.isEmpty()) {
      dialog->reject();
      return;
    }
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(typed_);
    // The file dialog's own accept, which checks the typed names.
    static_cast<QDialog*>(dialog)->accept();
  }

  QTimer poll_;
  QPointer<QFileDialog> last_;
  bool tick_;
  QString typed_;
};

}  // namespace qt_testing
