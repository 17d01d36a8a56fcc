// The main page's update controls over recording update actions: the check
// by button and by Ctrl+U, the update run's words in the status line, and
// the install (button and Ctrl+I) only while a new program is waiting.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/page_folders.h"
#include "../support/page_items.h"
#include "../support/page_world.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/view/open_qml_file.h"

namespace {

using page_items::named;
using page_items::press;
using strings = std::vector<std::string>;

// The program's update actions as the page reaches them: each call noted
// as "name argument". The page's true arrives as the text "true", which the
// "upgrade" action reads as true.
class update_actions final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(name + " " + argument.to_javascript());
    quorjson::element answer;
    answer.make_number() = 0;
    return answer;
  }
  strings calls() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

private:
  ~update_actions() override = default;
  std::mutex mutex_;
  strings calls_;
};

class update_controls : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
    actions_ = vexa::refc_obj<update_actions>(new update_actions);
    actions_->m_node = plugin_abi::state_ref(page_world::root().child("new"));
    ASSERT_TRUE(actions_->state_callback_add("upgrade_check"));
    ASSERT_TRUE(actions_->state_callback_add("upgrade"));
    quor_lumvar::configuration_simple("upgrade")->erase_value("");
    view_.reset(openQMLFile("qml/first.qml", false, ""));
    ASSERT_TRUE(view_);
    ASSERT_TRUE(page_world::wait_for([&] { return view_->status() != QQuickView::Loading; }));
    for (const QQmlError& error : view_->errors()) ADD_FAILURE() << error.toString().toStdString();
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    view_->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
  }
  void TearDown() override {
    view_.reset();
    QTest::qWait(0);
    actions_->state_callback_clear();
    page_folders::TearDown();
  }

  // Writes text below "upgrade" as the update run does (it clears a key
  // to the empty text).
  void set(const std::string& key, const std::string& text) {
    quor_lumvar::configuration_simple("upgrade")->set(key, text);
  }
  std::string status() {
    QObject* line = named(view_.get(), "updateStatus");
    if (!line || !line->property("visible").toBool()) return "";
    return line->property("text").toString().toStdString();
  }
  bool install_enabled() {
    QObject* button = named(view_.get(), "installUpdate");
    return button && button->property("enabled").toBool();
  }
  // Waits for the actions to have been called so.
  bool called(const strings& calls) {
    const bool met = page_world::wait_for([&] { return actions_->calls() == calls; });
    if (!met)
      for (const std::string& call : actions_->calls()) ADD_FAILURE() << "called: " << call;
    return met;
  }

  vexa::refc_obj<update_actions> actions_;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(update_controls, the_run_shows_its_words_and_the_install_waits_for_a_program) {
  EXPECT_EQ(page_items::text_of(view_.get(), "checkUpdates"), "Check for updates");
  EXPECT_EQ(page_items::text_of(view_.get(), "installUpdate"), "Install update and restart");
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(install_enabled());

  press(view_.get(), "checkUpdates");
  EXPECT_TRUE(called({"upgrade_check 0"}));
  struct Step {
    const char* name;
    std::vector<std::pair<std::string, std::string>> writes;  // key, text
    std::string shown;
    bool installable;
  };
  const Step steps[] = {
      {"checking", {{"status", "[output=html]Checking for update..."}}, "Checking for update...", false},
      {"downloading",
       {{"status", "[output=html]Downloading update: <_arg _T=\"progress\">40</_arg>%"}},
       "Downloading update: 40%",
       false},
      {"the end with nothing waiting", {{"status", "[output=html]Finished"}, {"finished", "1"}}, "No update available",
       false},
      {"a program waiting", {{"full", "/instance/upgrade/upgrade_binary.bin"}}, "Finished", true},
      {"applied", {{"full", ""}, {"finished", "0"}}, "Finished", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [key, json] : step.writes) set(key, json);
    // The page hears of each change on its own time.
    EXPECT_TRUE(page_world::wait_for([&] { return status() == step.shown && install_enabled() == step.installable; }))
        << status();
  }
}

TEST_F(update_controls, the_keys_check_and_install) {
  QTest::keyClick(view_.get(), Qt::Key_I, Qt::ControlModifier);
  QTest::keyClick(view_.get(), Qt::Key_U, Qt::ControlModifier);
  EXPECT_TRUE(called({"upgrade_check 0"})) << "nothing to install yet";
  set("full", "/instance/upgrade/upgrade_binary.bin");
  ASSERT_TRUE(page_world::wait_for([&] { return install_enabled(); }));
  QTest::keyClick(view_.get(), Qt::Key_I, Qt::ControlModifier);
  EXPECT_TRUE(called({"upgrade_check 0", "upgrade \"true\""}));
  press(view_.get(), "installUpdate");
  EXPECT_TRUE(called({"upgrade_check 0", "upgrade \"true\"", "upgrade \"true\""}));
}

}  // namespace
