#include "QtUtils/flag_editor/flag_editor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flags/elevated_storage.h"
#include "support/qt_application.h"
#include "testing/support.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

constexpr const char* k_audio = "2026-01-01 QL-1 Audio echo fix";
constexpr const char* k_plain = "2026-01-02 QL-2 Plain resolved flag";
constexpr const char* k_script = "2026-01-03 QL-3 Page script fix";

// A resolver of three flags: one tagged and used in C++ code, one without a
// tag that the module "talk" declares off, one used from a page script
// whose path spells its kind in capitals.
flag::init_item_api_v1& test_resolver() {
  static flag::init_item_api_v1* resolver = [] {
    flag::init_item_api_v1* api = flag::create_api(flag::create_cgi());
    api->add_module_use("audio/src/echo.cpp", "cpp");
    api->declare(false, "audio", k_audio, true);
    api->declare(false, nullptr, k_plain, true);
    api->create_api_module("talk")->declare(false, nullptr, k_plain, false);
    api->add_module_use("pages/Main.CPP.qml", "qml");
    api->declare(false, "pages", k_script, false);
    return api;
  }();
  return *resolver;
}

// The texts of the rows the dialog's table shows, in order.
std::vector<std::string> shown_rows(const Flags& dialog) {
  const QAbstractItemModel* view = dialog.findChild<QTableView*>("flags")->model();
  std::vector<std::string> rows;
  for (int row = 0; row < view->rowCount(); ++row) rows.push_back(view->index(row, 1).data().toString().toStdString());
  return rows;
}

// The model row of a flag's own row.
int flag_row(Flags& dialog, const std::string& description) {
  const auto& rows = dialog.model().rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == TableModel::flag_row && rows[i].entry->description() == description) return static_cast<int>(i);
  ADD_FAILURE() << "no row of " << description;
  return 0;
}

void click_label(Flags& dialog, const QString& tag) {
  QLabel* label = dialog.findChild<QLabel*>("tag:" + tag);
  ASSERT_NE(label, nullptr) << tag.toStdString();
  QTest::mouseClick(label, Qt::LeftButton);
}

// Runs the flag store tool's command lines through a recorder that answers
// with a fixed exit status.
struct recording_tool {
  std::vector<std::vector<std::string>> commands;
  int exit_status = 0;

  qt_utils::flag_storage_maker maker() {
    return [this] {
      return flag::create_elevate("/bin/true", platform::elevated_run(
                                                   [this](const std::vector<std::string>& command) {
                                                     commands.push_back(command);
                                                     platform::elevated_result result;
                                                     result.started = true;
                                                     result.exit_status = exit_status;
                                                     return result;
                                                   },
                                                   true));
    };
  }
};

class flag_editor : public testing::Test {
protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    QCoreApplication::setOrganizationName("quor_flag_editor_test");
    qt_utils::set_flag_storage_maker(tool_.maker());
    qt_utils::set_report_opener([this](const std::string& path) { opened_.push_back(path); });
    qt_utils::manage_vexa_flag(false, &test_resolver());
    dialog_ = Flags::open_dialog();
    ASSERT_NE(dialog_, nullptr);
  }
  void TearDown() override {
    if (Flags* open = Flags::open_dialog()) open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qt_utils::set_report_opener(nullptr);
    qt_utils::set_flag_storage_maker([] { return flag::create_cgi(); });
  }

  void save() {
    QTest::mouseClick(dialog_->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save), Qt::LeftButton);
  }
  bool closed() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return Flags::open_dialog() == nullptr;
  }

  vexa_testing::temp_folder runtime_;
  recording_tool tool_;
  std::vector<std::string> opened_;
  Flags* dialog_ = nullptr;
};

TEST_F(flag_editor, shows_rows_by_tag_and_search_in_any_case) {
  const std::vector<std::string> every = {k_audio, "cpp: audio/src/echo.cpp", k_plain, "talk + flag enabled issue",
                                          k_script, "qml: pages/Main.CPP.qml"};
  EXPECT_EQ(shown_rows(*dialog_), every);

  struct step {
    const char* tag;
    const char* search;
    std::vector<std::string> rows;
  };
  const step steps[] = {
      {"resolved", "", {k_plain, "talk + flag enabled issue"}},
      {"all", "cpp", {k_audio, "cpp: audio/src/echo.cpp", k_script, "qml: pages/Main.CPP.qml"}},
      {"all", "CpP", {k_audio, "cpp: audio/src/echo.cpp", k_script, "qml: pages/Main.CPP.qml"}},
      {"audio", "cpp", {k_audio, "cpp: audio/src/echo.cpp"}},
      {"all", "TALK", {k_plain, "talk + flag enabled issue"}},
      {"all", "nothing like it", {}},
      {"all", "", every},
  };
  auto* search = dialog_->findChild<QLineEdit*>("search");
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(s.tag) + " / " + s.search);
    click_label(*dialog_, s.tag);
    search->setText(s.search);
    EXPECT_EQ(shown_rows(*dialog_), s.rows);
    EXPECT_TRUE(dialog_->findChild<QLabel*>(QString("tag:") + s.tag)->font().underline());
  }
  EXPECT_FALSE(dialog_->findChild<QLabel*>("tag:resolved")->font().underline());
}

TEST_F(flag_editor, a_default_flag_keeps_its_value_until_its_default_box_is_cleared) {
  TableModel& model = dialog_->model();
  const int row = flag_row(*dialog_, k_audio);
  const QModelIndex value = model.index(row, 0);
  const QModelIndex text = model.index(row, 1);
  const QModelIndex at_default = model.index(row, 2);
  EXPECT_FALSE(value.flags() & Qt::ItemIsEnabled);
  EXPECT_FALSE(text.flags() & Qt::ItemIsEnabled);
  EXPECT_TRUE(at_default.flags() & Qt::ItemIsEnabled);
  EXPECT_FALSE(model.setData(value, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Checked);

  ASSERT_TRUE(model.setData(at_default, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_TRUE(value.flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  ASSERT_TRUE(model.setData(value, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // Back to the default gives the flag's default value and stays a change,
  // so a save removes the stored value.
  ASSERT_TRUE(model.setData(at_default, Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_TRUE(model.rows()[static_cast<size_t>(row)].entry->changed());
  // Rows of modules and uses have no boxes.
  EXPECT_FALSE(model.setData(model.index(row + 1, 2), Qt::Checked, Qt::CheckStateRole));
  EXPECT_FALSE(model.index(row + 1, 0).flags() & Qt::ItemIsUserCheckable);
}

TEST_F(flag_editor, clicks_on_a_default_flag_change_nothing_until_its_default_box_is_cleared) {
  dialog_->resize(600, 400);
  QTableView* table = dialog_->findChild<QTableView*>("flags");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_));
  const int row = flag_row(*dialog_, k_audio);
  const auto centre = [&](int column) { return table->visualRect(table->model()->index(row, column)).center(); };
  const QModelIndex value = dialog_->model().index(row, 0);

  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre(0));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre(1));
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre(2));
  EXPECT_EQ(dialog_->model().index(row, 2).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre(1));
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre(0));
  EXPECT_EQ(value.data(Qt::CheckStateRole).toInt(), Qt::Checked);
}

TEST_F(flag_editor, a_save_without_changes_closes_without_the_tool) {
  save();
  EXPECT_TRUE(closed());
  EXPECT_TRUE(tool_.commands.empty());
}

TEST_F(flag_editor, a_save_hands_the_changed_flags_to_the_tool_and_closes) {
  TableModel& model = dialog_->model();
  const int row = flag_row(*dialog_, k_script);
  ASSERT_TRUE(model.setData(model.index(row, 2), Qt::Unchecked, Qt::CheckStateRole));
  ASSERT_TRUE(model.setData(model.index(row, 0), Qt::Checked, Qt::CheckStateRole));
  save();
  EXPECT_TRUE(closed());
  ASSERT_EQ(tool_.commands.size(), 1u);
  EXPECT_EQ(tool_.commands[0].back(), "2026_01_03_ql_3_page_script_fix=CT");
}

TEST_F(flag_editor, a_failed_save_says_so_and_keeps_the_dialog_with_its_changes) {
  tool_.exit_status = 1;
  TableModel& model = dialog_->model();
  const int row = flag_row(*dialog_, k_audio);
  ASSERT_TRUE(model.setData(model.index(row, 2), Qt::Unchecked, Qt::CheckStateRole));
  save();
  auto* box = dialog_->findChild<QMessageBox*>("save failed");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Failed to save product flags.");
  EXPECT_EQ(box->windowTitle(), dialog_->windowTitle());
  box->close();
  EXPECT_FALSE(closed());
  EXPECT_EQ(model.index(row, 2).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // The kept entries go with the next save.
  tool_.exit_status = 0;
  save();
  EXPECT_TRUE(closed());
  ASSERT_EQ(tool_.commands.size(), 2u);
  EXPECT_EQ(tool_.commands[1].back(), "2026_01_01_ql_1_audio_echo_fix=CT");
}

TEST_F(flag_editor, a_second_open_raises_the_one_dialog) {
  qt_utils::manage_vexa_flag(false, &test_resolver());
  EXPECT_EQ(Flags::open_dialog(), dialog_);
  int dialogs = 0;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (qobject_cast<Flags*>(window) && window->isVisible()) ++dialogs;
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(dialog_->isModal());
  EXPECT_EQ(dialog_->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->text(), "Save");
  const QTableView* table = dialog_->findChild<QTableView*>("flags");
  EXPECT_EQ(table->columnWidth(0), 30);
  EXPECT_EQ(table->columnWidth(2), 30);
}

TEST_F(flag_editor, reports_are_private_files_of_the_shown_values) {
  TableModel& model = dialog_->model();
  const int row = flag_row(*dialog_, k_audio);
  ASSERT_TRUE(model.setData(model.index(row, 2), Qt::Unchecked, Qt::CheckStateRole));
  ASSERT_TRUE(model.setData(model.index(row, 0), Qt::Unchecked, Qt::CheckStateRole));

  struct report {
    const char* file;
    std::string text;
  };
  const report reports[] = {
      {"flags_effective.txt",
       std::string("--:audio:") + k_audio + "\n--:pages:" + k_script + "\nON:resolved:" + k_plain + "\n"},
      {"flags_resolved.txt", std::string("resolved:") + k_plain + "\n"},
  };
  for (const report& r : reports) {
    SCOPED_TRACE(r.file);
    opened_.clear();
    QTest::mouseClick(dialog_->findChild<QLabel*>(r.file), Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1u);
    const std::string path = runtime_.path() + "/quoronline/" + r.file;
    EXPECT_EQ(opened_[0], path);
    EXPECT_EQ(vexa_testing::read_file(path), r.text);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

}  // namespace
