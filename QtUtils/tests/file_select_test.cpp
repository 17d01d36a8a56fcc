#include "QtUtils/file_select.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTranslator>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "support/file_dialog_player.h"
#include "support/qt_application.h"
#include "testing/support.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

// Answers the file dialogs' default titles only, so that a shown title
// tells a translated text from one passed through.
class file_dialog_translator final : public QTranslator {
 public:
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QLatin1String(context) != QLatin1String("File dialog")) return QString();
    return QString("«%1»").arg(QLatin1String(source));
  }
};

using qt_testing::dialog_player;
using qt_testing::seen_dialog;

class FileSelect : public testing::Test {
 protected:
  FileSelect() {
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) vexa_testing::write_file(folder.file(name), name);
    QDir().mkpath(qt_utils::fromUtf8(folder.file("sub")));
    QCoreApplication::installTranslator(&translator);
  }
  ~FileSelect() override { QCoreApplication::removeTranslator(&translator); }

  QString path(const char* name) const { return qt_utils::fromUtf8(folder.file(name)); }

  vexa_testing::temp_folder folder;
  file_dialog_translator translator;
};

TEST_F(FileSelect, EveryKindShowsItsDialogAndReturnsTheChoiceAndTheCheckBox) {
  struct Kind {
    int kind;
    QString title;  // the default title
    QString shown;  // what the dialog shows for it
    QFileDialog::FileMode mode;
    QFileDialog::AcceptMode accept;
    bool dirs_only;
    bool new_folder;
    bool takes_box;
    QString typed;
    std::vector<const char*> chosen;
  };
  const Kind kinds[] = {
      // Qt's dialog shows a title of its own for the empty one.
      {0, "", "Open", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, false, false, true, "one.txt",
       {"one.txt"}},
      {1, "«Select Folder»", "«Select Folder»", QFileDialog::Directory, QFileDialog::AcceptOpen, true, true, true,
       "sub", {"sub"}},
      {2, "«Select File»", "«Select File»", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, false, false, true,
       "two.txt", {"two.txt"}},
      {3, "«Select File(s)»", "«Select File(s)»", QFileDialog::ExistingFiles, QFileDialog::AcceptOpen, false, false,
       true, R"("one.txt" "two.txt" "three.txt")", {"one.txt", "two.txt", "three.txt"}},
      {4, "«Save File»", "«Save File»", QFileDialog::AnyFile, QFileDialog::AcceptSave, false, true, false, "new.txt",
       {"new.txt"}},
  };

  struct Box {
    const char* name;
    QString caption;
    bool tick;
  };
  const Box boxes[] = {{"ticked", "Remember", true}, {"unticked", "Remember", false}, {"no caption", "", true}};
  for (const Kind& k : kinds) {
    for (const Box& b : boxes) {
      for (const bool choose : {true, false}) {
        SCOPED_TRACE(
            QString("kind %1, %2, %3").arg(k.kind).arg(b.name).arg(choose ? "chosen" : "cancelled").toStdString());
        qt_utils::file_select_opts opts;
        opts.kind = k.kind;
        opts.options["path"] = path("");
        opts.options["checkbox_text"] = b.caption;
        opts.files = QStringList{"earlier"};
        dialog_player player(b.tick, choose ? k.typed : QString());
        EXPECT_EQ(opts.run(), choose);

        ASSERT_EQ(player.seen.size(), 1u);
        const seen_dialog& seen = player.seen[0];
        EXPECT_EQ(seen.title, k.shown);
        EXPECT_EQ(opts.options["title"], k.title);
        EXPECT_EQ(seen.mode, k.mode);
        EXPECT_EQ(seen.accept, k.accept);
        EXPECT_EQ(seen.dirs_only, k.dirs_only);
        EXPECT_EQ(seen.new_folder, k.new_folder);
        if (k.kind != 4) {
          EXPECT_TRUE(seen.non_native);
        }
        const bool box_shown = k.takes_box && !b.caption.isEmpty();
        EXPECT_EQ(seen.boxes, box_shown ? QStringList{b.caption} : QStringList{});

        QStringList files{"earlier"};
        if (choose)
          for (const char* name : k.chosen) files.append(path(name));
        EXPECT_EQ(opts.files, files);
        EXPECT_EQ(opts.checkbox_checked, choose && box_shown && b.tick);
      }
    }
  }
}

TEST_F(FileSelect, ACallersTitleIsShownAsGiven) {
  for (const int kind : {1, 3, 4}) {
    SCOPED_TRACE(kind);
    qt_utils::file_select_opts opts;
    opts.kind = kind;
    opts.options["title"] = "Select File";
    dialog_player player(false, QString());
    EXPECT_FALSE(opts.run());
    ASSERT_EQ(player.seen.size(), 1u);
    EXPECT_EQ(player.seen[0].title, "Select File");
  }
}

TEST_F(FileSelect, ACheckedBoxStaysCheckedAndACancelledPanelStillReportsItsBox) {
  qt_utils::file_select_opts opts;
  opts.kind = 2;
  opts.checkbox_checked = true;
  {
    dialog_player player(false, "one.txt");
    opts.options["path"] = path("");
    opts.options["checkbox_text"] = "Remember";
    EXPECT_TRUE(opts.run());
  }
  EXPECT_TRUE(opts.checkbox_checked);

  bool ticked = false;
  dialog_player player(true, QString());
  EXPECT_TRUE(qt_utils::open_panel("", folder.path(), &ticked, "Remember", false, false).empty());
  EXPECT_TRUE(ticked);
}

}  // namespace
