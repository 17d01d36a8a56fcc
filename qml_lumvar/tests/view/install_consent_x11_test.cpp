// The session page's question whether the desktop service may be installed,
// in a real window on an X display of the test's own, answered with the
// keys a person types (xdotool, through the X server): Alt+I installs and
// the window stays to say how it went, Esc refuses and closes it.

#include <gtest/gtest.h>

#include <QTest>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/page_folders.h"
#include "../support/page_items.h"
#include "../support/page_world.h"
#include "../support/session_page.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "x11_testing/x_servers.h"

namespace {

using page_items::text_of;
using page_items::window_named;
using page_world::root;

quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// Runs an X tool beside the event loop, which keeps turning so that the
// window answers the server meanwhile; empty when the tool succeeded, else
// why it failed.
std::string x_tool(const x11_testing::xvfb& display, const std::vector<std::string>& command) {
  std::future<std::string> done = std::async(std::launch::async, [&] {
    try {
      x11_testing::run_x_tool(display, command);
      return std::string();
    } catch (const std::runtime_error& e) {
      return std::string("failed: ") + e.what();
    }
  });
  page_world::wait_for([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return done.get();
}

// Types keys into the window, focused first as a click would.
std::string type_into(const x11_testing::xvfb& display, QWindow* window, const std::string& keys) {
  return x_tool(display, {"xdotool", "windowfocus", "--sync", std::to_string(window->winId()), "key", keys});
}

std::string answer_of(const vexa::fut<quorjson::element>& answer) {
  if (!page_world::wait_for([&] { return answer.status() != vexa::fut_pending; })) return "pending";
  if (const vexa::exception* e = answer.exception()) return "failed: " + e->description();
  return answer.get().to_javascript();
}

class install_consent_on_x : public page_folders {
protected:
  void SetUp() override {
    ASSERT_TRUE(display().ready()) << display().errors();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
    ASSERT_TRUE(session_page::open(handler_, "ss.61_d"));
  }
  void TearDown() override {
    handler_.reset();
    page_world::close_windows();
    page_folders::TearDown();
  }
  static const x11_testing::xvfb& display() { return x11_testing::program_display("1024x768x24"); }

  // The plug-in's question, as it asks for the peer's restart request.
  static vexa::fut<quorjson::element> ask(const std::string& title) {
    return root().call("ss.61_d.desktop.daemon_install",
                       json(R"({"title":")" + title +
                            R"(","text":"Operator would like to install the desktop service with administrator )"
                            R"(rights on this computer, for restart and resume.","request":"restart_init",)"
                            R"("expecting":"ok"})"),
                       false);
  }

  std::unique_ptr<QuorQuickView> handler_;
};

TEST_F(install_consent_on_x, alt_i_installs_and_the_window_says_so_and_esc_refuses) {
  struct Case {
    const char* name;
    std::string title;
    std::string keys;
    std::string answer;
    std::string outcome;  // empty: the window closes at once
    std::string status;
  };
  const Case cases[] = {
      {"Alt+I, installed", "Install the desktop service", "alt+i", R"({"action":"ok"})", "true",
       "The desktop service is installed"},
      {"Alt+I, not installed", "Install the desktop service, second", "alt+i", R"({"action":"ok"})", "false",
       "The desktop service could not be installed"},
      {"Esc", "Install the desktop service, third", "Escape", R"({"action":"cancel"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<quorjson::element> answer = ask(c.title);
    ASSERT_TRUE(page_world::wait_for([] { return window_named("consentWindow") != nullptr; }));
    QWindow* window = window_named("consentWindow");
    EXPECT_EQ(window->title().toStdString(), c.title);
    ASSERT_TRUE(page_world::wait_for([&] { return window->isExposed(); }));
    ASSERT_EQ(type_into(display(), window, c.keys), "");
    EXPECT_EQ(answer_of(answer), c.answer);
    if (c.outcome.empty()) {
      EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") == nullptr; }));
      continue;
    }
    EXPECT_EQ(text_of(window, "consentStatus"), "Installing the desktop service…");
    EXPECT_EQ(answer_of(root().call("ss.61_d.desktop.daemon_installed",
                                    json(R"({"installed":")" + c.outcome + "\"}"), false)),
              "{}");
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(window, "consentStatus") == c.status; }))
        << text_of(window, "consentStatus");
    // Now Esc only closes the window.
    ASSERT_EQ(type_into(display(), window, "Escape"), "");
    EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") == nullptr; }))
        << "focus " << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title().toStdString() : "none")
        << " active " << window->isActive();
  }
}

}  // namespace
