#include "qml_lumvar/qml-module/fallback_handler.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"

namespace {

// A message box as the handler showed it.
struct shown_box {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::string title;
  std::string text;
  QMessageBox::StandardButtons buttons;
};

// Closes every modal message box that opens while it lives, with its OK
// button, and keeps what each showed.
class box_closer {
public:
  box_closer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      boxes.push_back({box->icon(), qt_utils::toUtf8(box->windowTitle()), qt_utils::toUtf8(box->text()),
                       box->standardButtons()});
      if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
    });
    timer_.start(5);
  }

  std::vector<shown_box> boxes;

private:
  QTimer timer_;
};

// One application, GUI executor, host and fallback handler per process, as
// in the program. The clock stands still, so the watchdog never ends a
// check period.
plugin_abi::state_ref root() {
  static const plugin_abi::state_ref node = [] {
    static vexa_testing::manual_clock* clock = new vexa_testing::manual_clock;
    (void)clock;
    static int argc = 1;
    static char name[] = "fallback_handler_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    init_executor();
    static vexa::init::api_table services{};
    plugin::init_base(&services);
    const plugin_abi::state_ref r(plugin::get_root_state());
    lumvar_qml::install_unknown_gui_actions(r);
    return r;
  }();
  return node;
}

// Processes events until the future is complete, within a generous bound.
bool settle(const vexa::fut<quorjson::element>& result) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (result.status() == vexa::fut_pending) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

// A handler that answers on the caller's thread and records each call.
class recording_handler final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name + " " + argument.to_javascript());
    return parsed(R"({"action":"ok"})");
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(FallbackHandler, UnknownCallsAreAnsweredByTheirPathWithABoxOrAQuietFailure) {
  const std::string data = R"({"a":"<i>1</i>"})";
  const std::string html = quorjson::dump_element_html(parsed(data));
  struct Case {
    const char* path;
    bool fails;  // with "handle_callback" and no box
    QMessageBox::Icon icon;
    std::string title;
    std::string text;
  };
  const std::string desktop = "Desktop plugin event failed to execute. Possible corrupt installation detected. Event path: ";
  const std::string filexfer =
      "File transfer plugin event failed to execute. Possible corrupt installation detected. Event path: ";
  const Case cases[] = {
      {"ss.1_d.stop", true, QMessageBox::NoIcon, "", ""},
      {"ss.12_c.stop", true, QMessageBox::NoIcon, "", ""},
      // The stop of a session node anywhere in the path.
      {"x.ss.3_d.stopped", true, QMessageBox::NoIcon, "", ""},
      {"ss.1_d.status_page", false, QMessageBox::Warning, "Unknown handler", "path: ss.1_d.status_page; data: " + html},
      {"ss.1_x.stop", false, QMessageBox::Warning, "Unknown handler", "path: ss.1_x.stop; data: " + html},
      {"ss._d.stop", false, QMessageBox::Warning, "Unknown handler", "path: ss._d.stop; data: " + html},
      {"dialogs.sod", false, QMessageBox::NoIcon, "", ""},
      {"dialogs.sod.ss.1_d.stop", false, QMessageBox::NoIcon, "", ""},
      {"ss.2_c.desktop.resize", false, QMessageBox::Critical, "Plugin error", desktop + "ss.2_c.desktop.resize; data: " + html},
      {"ss.2_c.filexfer.x.desktop", false, QMessageBox::Critical, "Plugin error",
       desktop + "ss.2_c.filexfer.x.desktop; data: " + html},
      {"ss.2_c.filexfer.start", false, QMessageBox::Critical, "Plugin error",
       filexfer + "ss.2_c.filexfer.start; data: " + html},
      // Without a dot before them the plug-in names are just words.
      {"desktop.resize", false, QMessageBox::Warning, "Unknown handler", "path: desktop.resize; data: " + html},
      // The path is shown as text, never as markup.
      {"ss.1_d.<b>x</b>", false, QMessageBox::Warning, "Unknown handler",
       "path: ss.1_d.&lt;b&gt;x&lt;/b&gt;; data: " + html},
      {"message.async", false, QMessageBox::Warning, "Unknown handler", "path: message.async; data: " + html},
  };
  const plugin_abi::state_ref node = root();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    box_closer closer;
    const vexa::fut<quorjson::element> result = node.call(c.path, parsed(data), true);
    ASSERT_TRUE(settle(result));
    if (c.fails) {
      ASSERT_EQ(result.status(), vexa::fut_failed);
      EXPECT_STREQ(result.exception()->what(), vexa::exception::function("handle_callback").what());
      EXPECT_TRUE(closer.boxes.empty());
      continue;
    }
    ASSERT_EQ(result.status(), vexa::fut_set);
    EXPECT_TRUE(result.get().is_null());
    if (c.icon == QMessageBox::NoIcon) {
      EXPECT_TRUE(closer.boxes.empty());
      continue;
    }
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].icon, c.icon);
    EXPECT_EQ(closer.boxes[0].title, c.title);
    EXPECT_EQ(closer.boxes[0].text, c.text);
    EXPECT_EQ(closer.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  }
}

TEST(FallbackHandler, ASessionsAsynchronousMessageGoesToTheRootsHandlerOnTheCallersThread) {
  const plugin_abi::state_ref node = root();
  vexa::refc_obj<recording_handler> handler(new recording_handler);
  handler->m_node = node;
  ASSERT_TRUE(handler->state_callback_add("message.async"));
  vexa_testing::log_catcher log({"gui_action: "});
  box_closer closer;

  const std::string message = R"({"text":"hello","title":"t"})";
  const vexa::fut<quorjson::element> result = node.call("ss.4_c.message.async", parsed(message), true);
  // Answered before the call returned: nothing was posted.
  ASSERT_EQ(result.status(), vexa::fut_set);
  EXPECT_EQ(result.get().to_javascript(), R"({"action":"ok"})");
  EXPECT_EQ(handler->calls(), std::vector<std::string>{"message.async " + message});
  handler->state_callback_clear();
  QCoreApplication::processEvents();
  EXPECT_TRUE(closer.boxes.empty());
  EXPECT_TRUE(log.snapshot().empty());
}

TEST(FallbackHandler, TheLogLineNamesTheCallAndMasksSecretMembers) {
  const plugin_abi::state_ref node = root();
  vexa_testing::log_catcher log({"gui_action: "});
  const vexa::fut<quorjson::element> result = node.call(
      "dialogs.sod.login",
      parsed(R"({"user":"bob","password":"hunter2","inner":{"key_cs":"k","list":[{"token":"t"}]},"secret":""})"),
      true);
  ASSERT_TRUE(settle(result));
  EXPECT_EQ(log.snapshot(),
            std::vector<std::string>{
                R"(gui_action: unknown: dialogs.sod.login data: {"inner":{"key_cs":"*","list":[{"token":"*"}]},)"
                R"("password":"*","secret":"*","user":"bob"})"});
}

TEST(FallbackHandler, TheHandlerIsCountedAndIsTheHostsReceiverOfUnhandledCalls) {
  root();
  EXPECT_EQ(lumvar_qml::counters::qml_gui_unknown.load(), 1);
  EXPECT_NE(dynamic_cast<unknown_gui_actions*>(g_plugin_abi_impl_missing_handler), nullptr);
}

}  // namespace
