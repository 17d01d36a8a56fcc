// The program log viewer and file opening of the main view, with a fake
// desktop opener first on PATH that records what it is given.

#include "qml_lumvar/app/log_viewer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

// Blank lines are dropped, so the last element is the last line that holds text.
std::vector<std::string> lines_of(const std::string& path) {
  std::string bytes;
  vexa::get_file(bytes, path);
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool holds(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

class log_viewer : public view_world::view_test {
protected:
  void SetUp() override {
    view_test::SetUp();
    // The path in use is remembered before it is replaced; TearDown puts it back.
    before_ = vexa::errlog::get_log_file();
    vexa::errlog::set_log_file(log_);
    // One line is written and its flush awaited before the view is made, so each test starts with
    // a log that is already in use.
    vexa::errlog("test").log("log viewer test starts");
    vexa::errlog::wait_for_flush();
    view_.reset(new QuorQuickView(nullptr, false));
  }
  void TearDown() override {
    // topLevelWidgets returns its list by value, so deleting boxes inside the loop does not
    // disturb the iteration. A box left by a failed test would otherwise be taken by the next
    // shown_box for its own.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(widget)) delete widget;
    view_.reset();
    vexa::errlog::set_log_file(before_);
    view_test::TearDown();
  }

  // The one box on screen; null when there is none within a minute.
  static QMessageBox* shown_box() {
    // The result of the wait is not needed: found stays null when the time runs out. With several
    // visible boxes the last one in the list wins.
    QMessageBox* found = nullptr;
    page_world::wait_for([&] {
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) found = box;
      return found != nullptr;
    });
    return found;
  }

  // The box's texts and buttons, then closes it.
  static void expect_error_box(const std::string& text) {
    QMessageBox* shown = shown_box();
    // A fatal assertion leaves only this helper, so the calling test goes on with its own checks
    // afterwards.
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->icon(), QMessageBox::Warning);
    EXPECT_EQ(shown->windowTitle(), "Error");
    EXPECT_EQ(shown->text().toStdString(), text);
    EXPECT_EQ(shown->standardButtons(), QMessageBox::Close);
    EXPECT_EQ(shown->defaultButton(), nullptr);
    // The QPointer turns null when the box is destroyed. Waiting for that shows that closing
    // deletes the box and does not merely hide it; shown must not be used after the click.
    const QPointer<QMessageBox> closed(shown);
    shown->button(QMessageBox::Close)->click();
    EXPECT_TRUE(page_world::wait_for([&] { return closed.isNull(); }));
  }

  std::string log_ = home_.file("trace.out");
  std::string before_;
  std::unique_ptr<QuorQuickView> view_;
};

TEST_F(log_viewer, the_opener_gets_the_log_that_ends_with_the_dumps) {
  // The opener keeps the log as it finds it when it starts.
  const std::string seen = home_.file("seen.log");
  // The script copies the log first and records the call second, so once the count reaches 1 the
  // copy is complete.
  view_world::put_script(bin_.file("xdg-open"),
                         "cp \"$1\" '" + seen + "'\n" + view_world::recording_body(opened_folder()));
  vexa::errlog("test").log("before the viewer");
  view_->onLog();
  ASSERT_TRUE(opened_count_reaches(1));
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{log_}}));
  const std::vector<std::string> lines = lines_of(seen);
  // Each search starts where the one before it stopped. This proves the order marker, counters,
  // flags, and dumps written before the marker cannot satisfy it.
  const auto marker = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return holds(l, "before the viewer");
  });
  ASSERT_NE(marker, lines.end());
  const auto counters = std::find_if(marker, lines.end(), [](const std::string& l) {
    return holds(l, "counters: {") && holds(l, "_count\" : ");
  });
  ASSERT_NE(counters, lines.end()) << "no counters after the marker";
  const auto flag_line = std::find_if(counters, lines.end(), [](const std::string& l) {
    return holds(l, "enabled: ") && holds(l, "2020-11-12 QUORLUMVAR-5587 refactor message box");
  });
  EXPECT_NE(flag_line, lines.end()) << "no flags after the counters";
  // The marker was found above, so lines is not empty and back() is valid.
  EXPECT_TRUE(holds(lines.back(), "is_default: ") || holds(lines.back(), "[problematic]")) << lines.back();
}

TEST_F(log_viewer, a_log_that_is_gone_gives_its_box_and_opens_nothing) {
  // The folder exists while the path is set and is removed before the viewer runs. The path then
  // names a file whose folder is missing.
  const std::string gone = home_.file("gone");
  ::mkdir(gone.c_str(), 0700);
  vexa::errlog::set_log_file(gone + "/trace.out");
  ::rmdir(gone.c_str());
  view_->onLog();
  expect_error_box("Unable to open program log file.");
  EXPECT_TRUE(opened().empty());
}

TEST_F(log_viewer, an_opener_that_cannot_start_gives_its_box) {
  // PATH is replaced as a whole, so neither the fake opener nor an installed one can be found. The
  // folder is declared first and so outlives the setting that names it.
  const vexa_testing::temp_folder empty;
  const view_world::scoped_env path("PATH", empty.path());
  view_->onLog();
  expect_error_box(
      "[output=gui]Failed to start process: <_arg _T=\"process\">xdg-open </_arg> with error: <_arg "
      "_T=\"args\">" +
      log_ + " </_arg>");
}

TEST_F(log_viewer, files_and_links_reach_the_opener_as_given) {
  // Blanks, an ampersand, quotes, $(x) and a letter beyond ASCII would be split or expanded if a
  // shell read them. Each target must arrive as exactly one argument.
  const std::vector<std::string> targets = {
      home_.file("a file with blanks.txt"),
      "https://example.org/path?a=1&b=two words",
      home_.file("n\xc3\xa4me 'quoted' $(x).pdf"),
  };
  for (const std::string& target : targets) view_->openFile(QString::fromStdString(target));
  ASSERT_TRUE(opened_count_reaches(targets.size()));
  // Each opener is a process of its own and they may record in any order, so both lists are sorted
  // before they are compared.
  std::vector<std::vector<std::string>> calls = opened();
  std::sort(calls.begin(), calls.end());
  std::vector<std::vector<std::string>> expected;
  for (const std::string& target : targets) expected.push_back({target});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

TEST_F(log_viewer, a_target_the_opener_would_take_for_an_option_is_refused) {
  vexa_testing::log_catcher catcher;
  view_->openFile("--help");
  // The ordinary file after the refused one shows that the view still opens files, and its record
  // gives the test something definite to wait for.
  view_->openFile(QString::fromStdString(home_.file("after.txt")));
  ASSERT_TRUE(opened_count_reaches(1));
  // The log line may arrive later than the opener's record, so fresh snapshots are searched until
  // it appears.
  EXPECT_TRUE(vexa_testing::eventually([&] {
    const std::vector<std::string> lines = catcher.snapshot();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return holds(l, "cannot open file"); });
  }));
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{home_.file("after.txt")}}));
}

}  // namespace
