#include "update_qt/error_report_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/text/url.h"
#include "grid_process.h"
#include "support/qt_application.h"
#include "testing/config_roots.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "update/crash/error_report_watch.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

using vexa_testing::temp_folder;

constexpr int k_bound_ms = 60000;

class error_report_dialog : public ::testing::Test {
protected:
  error_report_dialog() : roots(home.file("user"), home.file("machine")) {}

  template <typename T>
  T* child(const char* name) {
    T* found = dialog->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QLabel* countdown() { return child<QLabel>("report_autocancel"); }

  // Runs work on a thread of its own, as the upload runs on the pool,
  // while this thread serves the dialog.
  template <typename F>
  void off_gui_thread(F work) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      work();
      finished = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, k_bound_ms));
    worker.join();
  }

  temp_folder home;
  vexa_testing::config_roots roots;
  std::unique_ptr<QErrorReportDialog> dialog = std::make_unique<QErrorReportDialog>();
};

TEST_F(error_report_dialog, StartsHiddenOnTheQuestion) {
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->objectName(), "ErrorReportDialog");
  EXPECT_EQ(dialog->size(), QSize(338, 217));
  EXPECT_EQ(dialog->windowTitle(), "Quor Lumvar Crash Reporter");
  EXPECT_TRUE(child<QLabel>("label_title")->font().bold());
  EXPECT_EQ(child<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), "report_page");
  EXPECT_EQ(child<QProgressBar>("upload_progress")->maximum(), 1000);
  EXPECT_TRUE(countdown()->isHidden());
  EXPECT_EQ(QErrorReportDialog::instance(), dialog.get());
}

TEST_F(error_report_dialog, UnansweredQuestionDeclinesAfterThirtySeconds) {
  vexa_testing::manual_clock clock;
  EXPECT_FALSE(dialog->requestingLocal());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(countdown()->isHidden());
  EXPECT_EQ(countdown()->text(), "Cancel in 30s");
  for (int left = 29; left >= 1; --left) {
    clock.advance(1000);
    const QString expected = QString("Cancel in %1s").arg(left);
    ASSERT_TRUE(QTest::qWaitFor([&] { return countdown()->text() == expected; }, k_bound_ms)) << left;
    EXPECT_FALSE(dialog->requestingLocal());
  }
  clock.advance(1000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->answered(); }, k_bound_ms));
  EXPECT_TRUE(dialog->cancelled());
  EXPECT_TRUE(countdown()->isHidden());
  EXPECT_TRUE(dialog->requestingLocal());
}

TEST_F(error_report_dialog, AnswersEndTheCountDown) {
  struct Case {
    const char* button;
    bool cancelled;
  };
  const Case cases[] = {{"report_yes", false}, {"report_no", true}, {"upload_cancel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    dialog.reset();
    dialog = std::make_unique<QErrorReportDialog>();
    dialog->requestingLocal();
    child<QStackedWidget>("stackedWidget")
        ->setCurrentWidget(child<QWidget>(std::string(c.button) == "upload_cancel" ? "upload_page" : "report_page"));
    QTest::mouseClick(child<QPushButton>(c.button), Qt::LeftButton);
    EXPECT_TRUE(dialog->answered());
    EXPECT_EQ(dialog->cancelled(), c.cancelled);
    EXPECT_TRUE(dialog->requestingLocal());
    EXPECT_TRUE(countdown()->isHidden());
    EXPECT_FALSE(child<QPushButton>("report_yes")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("report_no")->isEnabled());
  }
}

TEST_F(error_report_dialog, NeverSendIsStoredForLaterCrashes) {
  QCheckBox* never = child<QCheckBox>("report_check");
  never->setChecked(true);
  EXPECT_FALSE(child<QPushButton>("report_yes")->isEnabled());
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "report_errors", nullptr), "false");
  never->setChecked(false);
  EXPECT_TRUE(child<QPushButton>("report_yes")->isEnabled());
  EXPECT_FALSE(vexa::file_exists(xstd::get_config_dir_ex(xstd::storage_user, "report_errors")));
}

TEST_F(error_report_dialog, ProgressShowsTheUploadPage) {
  dialog->setProgress(500);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(child<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), "upload_page");
  EXPECT_EQ(child<QProgressBar>("upload_progress")->value(), 500);
}

TEST_F(error_report_dialog, AdapterCallsTheDialogInItsThread) {
  struct Case {
    int state;
    QErrorReportDialog::State shown;
  };
  const Case states[] = {{0, QErrorReportDialog::Connecting}, {1, QErrorReportDialog::RequestingRemote},
                         {2, QErrorReportDialog::Failed},     {3, QErrorReportDialog::RequestingLocal},
                         {4, QErrorReportDialog::CheckingLocal}, {5, QErrorReportDialog::Running},
                         {6, QErrorReportDialog::Done},       {7, QErrorReportDialog::Failed},
                         {8, QErrorReportDialog::Cleanup},    {9, QErrorReportDialog::Failed}};
  for (const Case& c : states) EXPECT_EQ(dialog_state_of(c.state), c.shown) << c.state;

  auto* record = static_cast<qt_error_reporting_dialog*>(get_error_reporting_dialog());
  EXPECT_TRUE(record->running);
  bool answer = true;
  off_gui_thread([&] { answer = record->set_state(vexa::error_reporting_cb::requesting_local); });
  EXPECT_FALSE(answer);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(countdown()->isHidden());

  QTest::mouseClick(child<QPushButton>("report_yes"), Qt::LeftButton);
  off_gui_thread([&] {
    answer = record->set_state(vexa::error_reporting_cb::requesting_local) &&
             record->set_state(vexa::error_reporting_cb::checking_local) &&
             record->set_state(vexa::error_reporting_cb::running_upload);
    record->set_progress(500);
  });
  EXPECT_TRUE(answer);
  EXPECT_TRUE(QTest::qWaitFor([&] { return child<QProgressBar>("upload_progress")->value() == 500; }, k_bound_ms));
  EXPECT_EQ(child<QStackedWidget>("stackedWidget")->currentWidget()->objectName(), "upload_page");

  // Cancel stops the loop at its next progress report.
  QTest::mouseClick(child<QPushButton>("upload_cancel"), Qt::LeftButton);
  off_gui_thread([&] { record->set_progress(600); });
  EXPECT_FALSE(record->running);
  QCoreApplication::processEvents();
  EXPECT_EQ(child<QProgressBar>("upload_progress")->value(), 500);
  // Cleanup frees the record.
  off_gui_thread([&] { EXPECT_TRUE(record->set_state(vexa::error_reporting_cb::cleanup)); });
}

// A whole upload through the adapter against a grid of its own.
TEST_F(error_report_dialog, UploadAsksOnlyWhenTheServerWants) {
  struct Case {
    const char* name;
    std::string settings;
    bool asked;
  };
  const Case cases[] = {{"a server that accepts nothing never shows the question", R"({"accept": [0]})", false},
                        {"an accepted report goes up after Send Report", "{}", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder case_home;
    const vexa_testing::config_roots case_roots(case_home.file("user"), case_home.file("machine"));
    dialog.reset();
    dialog = std::make_unique<QErrorReportDialog>();
    net_test::grid_process grid(R"({"channels": {"CRASHDUMPS": "crashdumps"}, "crashdumps": )" + c.settings + "}");
    ASSERT_NE(grid.port(), 0) << grid.errors();
    temp_folder runtime;
    vexa_testing::write_file(runtime.file("prog.1.minicrash"), "agent:prog\n");
    const std::string target = "127.0.0.1:" + std::to_string(grid.port());
    vexa::error_reporting_watch(
        "/bin/true", "", target,
        vexa::cgi_get_param({{"force", "direct"}, {"key_cs", grid.relay_key()}}, vexa::urlencode_strict), "", "r",
        runtime.path(), "minicrash");
    vexa::error_reporting_clean();
    const vexa::error_report_bounds bounds{runtime.path(), target, 0, {}};

    std::atomic<bool> finished{false};
    std::thread upload([&] {
      vexa::error_reporting_check(&get_error_reporting_dialog,
                                  {"quorlumvar", "--upload-error-report", runtime.file("error_rpt.dat")}, bounds);
      finished = true;
    });
    if (c.asked) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !countdown()->isHidden() || finished; }, k_bound_ms));
      QTest::mouseClick(child<QPushButton>("report_yes"), Qt::LeftButton);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, k_bound_ms));
    upload.join();
    QCoreApplication::processEvents();
    // The final state shows the dialog at the latest.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(countdown()->text() != "Will automatically cancel in 10s", c.asked);
    EXPECT_EQ(child<QProgressBar>("upload_progress")->value(), c.asked ? 1000 : 0);
    EXPECT_EQ(net_test::grid_events(grid, "e['event'] == 'crashdump_file'", "e['size']").size(), c.asked ? 1u : 0u);
  }
}

}  // namespace
