#include "qml_lumvar/startup/session_limit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "../../../common/src/session/connect_file_lock.h"
#include "../../../common/tests/support/foreign_holder.h"
#include "../../../common/tests/support/logging_session.h"
#include "base/core/exception.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_host.h"
#include "common/config/configuration.h"
#include "common/session/session.h"
#include "qml_lumvar/app/debug_keys.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;

const char k_limit_text[] = "[]Maximum number of active sessions reached.";
const char k_german_limit[] = "Maximale Anzahl aktiver Sitzungen erreicht.";

// The German text of the limit, as the program's translator answers it when
// the language is German.
class german_translator final : public QTranslator {
public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QString(context) == "main" && QString(source) == k_limit_text) return QString::fromUtf8(k_german_limit);
    return {};
  }
};

// A Qt application with the German translator, and the session layer
// translating through the program's translator, for the whole test program.
class SessionLimit : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "session_limit_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    static german_translator* german = new german_translator;
    application->installTranslator(german);
    static const bool started = (quor_lumvar::session::startup(new lumvar_qml::app_translator), true);
    (void)started;
    static vexa::init::api_table services{};
    if (plugin::init_base(&services)) register_gui_counters();
  }

  SessionLimit() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    lumvar_qml::set_gui_session_maker([this] {
      ++made_;
      auto* session = new logging_session::logging_session;
      vexa::object<quor_lumvar::session> held(session);
      session->m_config = quor_lumvar::configuration_create_session("ss." + std::to_string(made_) + "_c");
      return held;
    });
  }
  ~SessionLimit() override {
    lumvar_qml::set_gui_session_maker(nullptr);
    lumvar_qml::counters::lumvar_session = 0;
    lumvar_qml::g_auto_close_sessions = 0;
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  vexa_testing::temp_folder runtime_;
  std::optional<std::string> saved_runtime_;
  int made_ = 0;
};

TEST_F(SessionLimit, TheEleventhSessionIsRefusedInTheUsersLanguageWithTheCountersLogged) {
  struct Case {
    int open;
    const char* refusal;  // null: allowed
  };
  const Case cases[] = {{0, nullptr}, {9, nullptr}, {10, k_german_limit}, {11, k_german_limit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    lumvar_qml::counters::lumvar_session = c.open;
    vexa_testing::log_catcher log({"counters: "});
    EXPECT_EQ(vexa_testing::thrown_text_or_none([] { lumvar_qml::check_session_limit(); }),
              c.refusal ? c.refusal : "no exception");
    EXPECT_EQ(log.lines.size(), c.refusal ? 1u : 0u);
    if (c.refusal) {
      EXPECT_NE(log.lines.front().find("\"lumvar_session_count\""), std::string::npos) << log.lines.front();
    }
  }
}

TEST_F(SessionLimit, ARestoreMakesOneSessionAndCountsItForAutoCloseEvenWhenItFails) {
  struct Case {
    const char* name;
    strings args;
    int open;
    bool maker;
    const char* outcome;  // the exception's text, or "no restore"
    int made;
    int auto_close;
  };
  const std::string missing = runtime_.file("quoronline/6162.dat");
  const Case cases[] = {
      {"no option", {"--connect", "123456789"}, 0, true, "no restore", 0, 0},
      {"a file that is not there", {"--connect-restore", missing}, 0, true, "invalid connect resume specified", 1,
       1},
      {"given twice", {"--connect-restore", missing, "--connect-restore", missing}, 0, true,
       "invalid connect resume specified", 1, 1},
      {"session limit reached", {"--connect-restore", missing}, 10, true, k_german_limit, 0, 1},
      {"no GUI session object", {"--connect-restore", missing}, 0, false, "invalid connect resume specified", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made_ = 0;
    lumvar_qml::g_auto_close_sessions = 0;
    lumvar_qml::counters::lumvar_session = c.open;
    if (!c.maker) lumvar_qml::set_gui_session_maker(nullptr);
    quor_lumvar::configuration_simple("config")->set_vector("app_args", c.args);
    std::string outcome = "no restore";
    try {
      EXPECT_FALSE(lumvar_qml::check_connect_restore(c.args));
    } catch (const vexa::exception& e) {
      outcome = e.description();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(made_, c.made);
    EXPECT_EQ(lumvar_qml::g_auto_close_sessions.load(), c.auto_close);
  }
  quor_lumvar::configuration_simple("config")->erase_value("app_args");
}

bool caught_line(const vexa_testing::log_catcher& log, const std::string& part) {
  for (const std::string& line : log.snapshot())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// The process that held the session let go of it only after spoiling the
// file: the refusal names it.
TEST_F(SessionLimit, ARestoreThatAnotherProcessHeldNamesThatProcess) {
  const std::string folder = quor_lumvar::connect_file_folder();
  const std::string file = folder + "/6162.dat";
  quorjson::element saved;
  saved.get("session_params.code").make_string() = "111";
  saved.get("connect_params.connect").make_string() = "127.0.0.1:7615";
  netbuf bytes;
  saved.push(bytes);
  quor_lumvar::write_connect_file(file, bytes);
  connect_file_fixtures::foreign_holder holder(file + ".lock");
  ASSERT_TRUE(holder.locked());
  const std::string holder_pid = holder.pid();

  const strings args = {"--connect-restore", file};
  quor_lumvar::configuration_simple("config")->set_vector("app_args", args);
  vexa_testing::manual_clock clock;
  vexa_testing::log_catcher log;
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread restore([&] {
    outcome = vexa_testing::thrown_text_or_none([&] { lumvar_qml::check_connect_restore(args); });
    done = true;
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!caught_line(log, "cannot lock session: " + holder_pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  quor_lumvar::write_connect_file(file, netbuf::from_string("spoilt"));
  holder.release();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    clock.advance(5000);
    std::this_thread::yield();
  }
  ASSERT_TRUE(done.load()) << testing::PrintToString(log.snapshot());
  restore.join();
  EXPECT_EQ(outcome, "session in use by another process (" + holder_pid + ")");
  EXPECT_EQ(made_, 1);
  quor_lumvar::configuration_simple("config")->erase_value("app_args");
}

}  // namespace
