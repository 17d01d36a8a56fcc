#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/osx_session.h"
#include "daemon_testing/platform_root.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using platform_testing::recording_stub;
using platform_testing::stub_answer;
using arguments = std::vector<std::vector<std::string>>;

const char k_simple_lock[] = "2020-02-10 LIB-1083 osx use simple lock function";
const char k_login_path[] = "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";

struct row {
  const char* what;
  bool simple_lock;
  const char* library;  // placed at the login library's path; null for none
  bool session;         // seat0 has an active session, "c2"
  bool lock_command;    // the system has a session lock command
  stub_answer answer;   // of whichever command runs
  bool fail_hard;
  // What comes of it.
  std::string thrown;
  bool locked;
  arguments lock_session_calls;
  arguments screensaver_calls;
  int library_calls;                 // -1: the library is not loaded
  std::vector<std::string> log;      // the beginnings of the lines logged
};

const stub_answer k_done = stub_answer::exit(0);
const stub_answer k_refused = stub_answer::exit(1, "not allowed\n");
const stub_answer k_hangs = stub_answer::stay_running();

const row k_rows[] = {
    {"the console session is locked by its id", false, nullptr, true, true, k_done, false,
     "no exception", true, {{"c2"}}, {}, -1, {}},
    {"without a session the screen saver locks", false, nullptr, false, true, k_done, false,
     "no exception", true, {}, {{}}, -1, {}},
    {"a refusing command is logged", false, nullptr, true, true, k_refused, false,
     "no exception", false, {{"c2"}}, {}, -1, {"lock: invalid return code: 1"}},
    {"a refusing command fails hard", false, nullptr, true, true, k_refused, true,
     ":Error in 'lock'", false, {{"c2"}}, {}, -1, {"lock: invalid return code: 1"}},
    {"no session lock command here", false, nullptr, true, false, k_done, false,
     "no exception", false, {}, {}, -1, {"lock: error: could not lock computer"}},
    {"a command still running after 10 s is given up", false, nullptr, true, true, k_hangs, false,
     "no exception", false, {{"c2"}}, {}, -1, {"lock: error: "}},
    {"flag off leaves the library alone", false, FAKE_LOGIN, true, true, k_done, false,
     "no exception", true, {{"c2"}}, {}, -1, {}},
    {"the library's lock function", true, FAKE_LOGIN, true, true, k_done, true,
     "no exception", true, {}, {}, 1, {}},
    {"no library: the command", true, nullptr, true, true, k_done, false,
     "no exception", true, {{"c2"}}, {}, -1, {"lock: failed to load lib: "}},
    {"a library without the lock function: the command", true, FAKE_LOGIN_WITHOUT_LOCK, true, true, k_done, false,
     "no exception", true, {{"c2"}}, {}, 0, {"lock: failed to load symbol: "}},
};

class ScreenLocker : public testing::Test {
protected:
  ScreenLocker() {
    for (const char* folder : {"/run", "/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"}) {
      ::mkdir((root_folder_.path() + folder).c_str(), 0755);
    }
  }

  void place(const row& r) {
    const std::string login = root_folder_.path() + k_login_path;
    std::filesystem::create_directories(std::filesystem::path(login).parent_path());
    // A new file each time, never one the loader may still know by its inode.
    std::filesystem::remove(login);
    if (r.library) std::filesystem::copy_file(r.library, login);
    const std::string seat = root_folder_.file("run/systemd/seats/seat0");
    const std::string session = root_folder_.file("run/systemd/sessions/c2");
    std::filesystem::remove(seat);
    std::filesystem::remove(session);
    if (r.session) {
      vexa_testing::write_file(seat, "ACTIVE=c2\nSESSIONS=c2\n");
      vexa_testing::write_file(session, "UID=501\nUSER=anna\nSEAT=seat0\nACTIVE=1\nTYPE=x11\nLEADER=1\n");
    }
  }

  int library_calls() const {
    const std::string login = root_folder_.path() + k_login_path;
    void* loaded = ::dlopen(login.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!loaded) return -1;
    const auto calls = reinterpret_cast<int (*)()>(::dlsym(loaded, "lock_calls"));
    const int count = calls ? calls() : -2;
    ::dlclose(loaded);
    return count;
  }

  vexa_testing::temp_folder root_folder_;
  vexa_testing::temp_folder stubs_;
  daemon_testing::platform_root root_{root_folder_.path(), static_cast<unsigned>(::getuid())};
};

std::vector<std::vector<std::string>> args_of(const recording_stub& stub) {
  std::vector<std::vector<std::string>> args;
  for (const auto& call : stub.calls()) args.push_back(call.args());
  return args;
}

TEST_F(ScreenLocker, LocksThroughTheLibraryOrTheCommand) {
  for (const row& r : k_rows) {
    SCOPED_TRACE(r.what);
    place(r);
    recording_stub lock_session(stubs_.path(), "lock_session");
    recording_stub screensaver(stubs_.path(), "screensaver");
    lock_session.script({r.answer});
    screensaver.script({r.answer});
    std::optional<platform::system_program_override> lock_program;
    lock_program.emplace("lock-session", r.lock_command ? lock_session.command() : std::vector<std::string>{});
    platform::system_program_override saver_program("screensaver-lock", screensaver.command());
    vexa_testing::flag_switch simple(k_simple_lock, r.simple_lock);
    vexa_testing::manual_clock clock;
    vexa_testing::log_catcher log({"lock: "});

    osx::screen_locker locker;
    std::atomic<bool> ended{false};
    bool locked = false;
    std::string thrown;
    std::thread call([&] {
      thrown = vexa_testing::thrown_text_or_none([&] { locked = locker.lock(r.fail_hard); });
      ended = true;
    });
    if (r.answer.stay) {
      // The clock moves past the command's limit only once it runs.
      ASSERT_TRUE(lock_session.wait_for_calls(1));
      clock.advance(10001);
    }
    call.join();

    EXPECT_EQ(thrown, r.thrown);
    EXPECT_EQ(locked, r.locked);
    EXPECT_EQ(args_of(lock_session), r.lock_session_calls);
    EXPECT_EQ(args_of(screensaver), r.screensaver_calls);
    EXPECT_EQ(library_calls(), r.library_calls);
    ASSERT_EQ(log.lines.size(), r.log.size());
    for (size_t i = 0; i < r.log.size(); ++i) EXPECT_EQ(log.lines[i].rfind(r.log[i], 0), 0u) << log.lines[i];
    if (r.answer.stay) {
      const pid_t pid = lock_session.calls().at(0).pid;
      EXPECT_TRUE(vexa_testing::eventually([&] { return ::kill(pid, 0) != 0; })) << "the command lives on";
    }
  }
}

}  // namespace
