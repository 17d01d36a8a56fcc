#include "qml_lumvar/startup/shutdown.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "base/net-buffers/netbuf.h"
#include "base/system/on_terminate.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace {

using strings = std::vector<std::string>;

// Records every notice it receives, with the receiver's own name.
class recording_receiver final : public plugin_abi::callback_ifc {
public:
  recording_receiver(std::string name, strings& record) : name_(std::move(name)), record_(record) {}
  void add_ref() override { ++references_; }
  void release() override { --references_; }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    netbuf copy;
    copy.assign_from_ptr(data);
    record_.push_back(name_ + ":" + copy.to_string());
    return 0;
  }

private:
  std::string name_;
  strings& record_;
  std::atomic<int> references_{0};
};

plugin_abi::init_ifc& host() {
  static vexa::init::api_table services{};
  plugin::init_base(&services);
  return *plugin_abi::g_init_ifc;
}

int32_t manage(recording_receiver& receiver, bool add) {
  const std::string name = "shutdown";
  return host().callback_manage(xapi_in<std::string>::local(), &name, &receiver, add);
}

TEST(ShutdownNotices, EachReceiverHearsBeginBeforeEndOrSilentAloneOrLogoff) {
  struct Case {
    const char* name;
    void (*send)();
    strings heard;
  };
  const Case cases[] = {
      {"orderly", [] { lumvar::shutdown(true); }, {"first:begin", "second:begin", "first:end", "second:end"}},
      {"silent", [] { lumvar::shutdown(false); }, {"first:silent", "second:silent"}},
      {"log-off", [] { lumvar::shutdown_logoff(); }, {"first:logoff", "second:logoff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strings heard;
    recording_receiver first("first", heard), second("second", heard);
    ASSERT_EQ(manage(first, true), 0);
    ASSERT_EQ(manage(second, true), 0);
    c.send();
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(manage(first, false), 0);
    EXPECT_EQ(manage(second, false), 0);
  }
}

TEST(ShutdownNotices, TheWaitForSessionsFollowsTheSessionCount) {
  struct Case {
    int sessions;
    bool allowed;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{10, true}}) {
    SCOPED_TRACE(c.sessions);
    lumvar_qml::counters::lumvar_session = c.sessions;
    EXPECT_EQ(lumvar::sessions_count(), c.sessions);
    EXPECT_EQ(lumvar::shutdown_allowed(), c.allowed);
  }
  lumvar_qml::counters::lumvar_session = 0;
}

// Waits for the end the hook brings; a child that is still here after a
// minute fails the case with its own code.
[[noreturn]] void wait_for_the_end() {
  for (int i = 0; i < 600; ++i) ::usleep(100000);
  _exit(9);
}

[[noreturn]] void terminate_without_application() {
  vexa::on_terminate(&lumvar_qml::on_terminate, nullptr);
  ::raise(SIGTERM);
  wait_for_the_end();
}

// The event loop runs; after it was left the child stays in a shutdown that
// never ends, as one with a session still open does, and optionally gets a
// second termination signal there.
[[noreturn]] void terminate_event_loop(bool second_signal) {
  int argc = 1;
  char name[] = "shutdown_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  vexa::on_terminate(&lumvar_qml::on_terminate, nullptr);
  QMetaObject::invokeMethod(&application, [] { ::raise(SIGTERM); }, Qt::QueuedConnection);
  const int code = QCoreApplication::exec();
  std::fprintf(stderr, "event loop left with %d\n", code);
  std::fflush(stderr);
  lumvar_qml::counters::lumvar_session = 1;
  if (second_signal) ::raise(SIGTERM);
  // The main program's wait, without its limit but with the case's own.
  for (int i = 0; i < 600 && lumvar::shutdown_allowed(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    ::usleep(100000);
  }
  _exit(8);
}

// The signal comes while the start still processes events outside any
// loop (as it does waiting for a URL at launch), which takes the posted quit
// and does nothing with it; the loop after it must not wait for another.
[[noreturn]] void terminate_before_the_event_loop() {
  int argc = 1;
  char name[] = "shutdown_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  vexa::on_terminate(&lumvar_qml::on_terminate, nullptr);
  ::raise(SIGTERM);
  for (int i = 0; i < 600 && !lumvar_qml::termination_requested(); ++i) ::usleep(100000);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  const int code = lumvar_qml::exec_unless_terminated();
  std::fprintf(stderr, "event loop left with %d\n", code);
  std::fflush(stderr);
  wait_for_the_end();
}

TEST(TerminationHook, WithoutTheApplicationObjectTheProcessEndsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(terminate_without_application(), testing::ExitedWithCode(0), "");
}

TEST(TerminationHook, TheEventLoopEndsAndTheBackstopKillsAShutdownThatHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool second_signal : {false, true}) {
    SCOPED_TRACE(second_signal ? "second signal during the shutdown" : "one signal");
    EXPECT_EXIT(terminate_event_loop(second_signal), testing::KilledBySignal(SIGKILL), "event loop left with 0");
  }
}

TEST(TerminationHook, ASignalBeforeTheEventLoopRunsStillEndsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(terminate_before_the_event_loop(), testing::KilledBySignal(SIGKILL), "event loop left with 0");
}

}  // namespace
