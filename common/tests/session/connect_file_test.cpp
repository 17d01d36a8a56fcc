// The connect file of a session and its lock: the names, the content as the
// grid's own codec reads it, the lock against another process, the watcher
// that sees the file deleted from outside, and the private folder that keeps
// other users (and symbolic links) away from the session's secrets.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "../../src/session/connect_file_lock.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/tasks/piggyback_executor.h"
#include "common/config/configuration.h"
#include "common/session/session.h"
#include "common/session/session_executors.h"
#include "connect_file_fixtures.h"
#include "grid_process.h"
#include "json_values.h"
#include "quiet_session.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using connect_file_fixtures::foreign_holder;
using connect_file_fixtures::quiet_channel_sink;
using connect_file_fixtures::relay;

using quor_lumvar::session_lock_failure;
using quorjson::element;

constexpr std::chrono::seconds generous{20};

int mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool has_line(const vexa_testing::log_catcher& log, const std::string& line) {
  for (const std::string& l : log.lines) {
    if (l == line) return true;
  }
  return false;
}

std::string lines_of(const vexa_testing::log_catcher& log) {
  std::string all;
  for (const std::string& l : log.lines) all += l + "\n";
  return all;
}

// Runs f on a thread of its own which, when the process runs as root,
// lacks the privileges that let root open any file; so the test meets the
// permission errors an ordinary user meets. Capabilities belong to a
// thread, so no other thread of the process loses them.
void without_file_privileges(const std::function<void()>& f) {
  std::thread worker([&] {
    if (::geteuid() == 0) {
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (::syscall(SYS_capget, &header, data) == 0) {
        const unsigned dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
        data[0].effective &= ~dropped;
        if (::syscall(SYS_capset, &header, data) != 0) ADD_FAILURE() << "capset failed";
      }
    }
    f();
  });
  worker.join();
}

// Runs nothing by itself: the test sees each task handed to it and decides
// when it runs.
class held_executor : public vexa::piggyback_executor {
public:
  bool wait_for_task(std::chrono::milliseconds limit) { return handed_.try_acquire_for(limit); }

protected:
  void wake() override { handed_.release(); }

private:
  std::counting_semaphore<> handed_{0};
};

// Puts an executor in place of a pool's for the life of the object.
class pool_swap {
public:
  pool_swap(quor_lumvar::ThreadPool pool, const vexa::executor& ex)
      : pool_(pool), previous_(quor_lumvar::exchange_executor(pool, ex)) {}
  ~pool_swap() { quor_lumvar::exchange_executor(pool_, previous_); }
  pool_swap(const pool_swap&) = delete;
  pool_swap& operator=(const pool_swap&) = delete;

private:
  quor_lumvar::ThreadPool pool_;
  vexa::executor previous_;
};

class connect_file : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static const bool started = (quor_lumvar::session::startup(nullptr), true);
    (void)started;
    shared_relay = new relay;
  }
  static void TearDownTestSuite() {
    delete shared_relay;
    shared_relay = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_relay->connected) << shared_relay->errors();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    prepare_session();
  }

  void TearDown() override {
    release_session();
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // A connected session of its own configuration, whose id text is "ab".
  void prepare_session() {
    static int sessions = 0;
    config = quor_lumvar::configuration_create_session("connect_file_test_" + std::to_string(++sessions));
    config->set_value("session_params", parsed(R"({"sid_string": "ab", "username": "desk"})"));
    config->set_value("connect_params", parsed(R"({"connect": "grid.example:443"})"));
    s->m_config = config;

    vexa::object<vexa::rptSafeChannel> channel(
        new vexa::rptSafeChannel(false, -1, vexa::object<vexa::rptSafeChannelSink>(new quiet_channel_sink)));
    channel->secret_set({{"secret_local", "local secret"}, {"secret_remote", "remote secret"}});
    s->m_safe_channel = channel;
    s->m_mux = shared_relay->mux;
  }

  // The watcher of an installed file refers to the session.
  void release_session() {
    s->connect_file_clear(true);
    s->m_safe_channel = vexa::object<vexa::rptSafeChannel>();
    s->m_mux = vexa::object<vexa::rptSRMux>();
  }

  std::string folder() const { return runtime.path() + "/quoronline"; }
  std::string file() const { return folder() + "/6162.dat"; }
  std::string lock() const { return file() + ".lock"; }

  long long restart_enabled() const {
    element value;
    if (!config->get_value("restart_enabled", value) || !value.c_number()) return -1;
    return *value.c_number();
  }

  bool save(std::string& path) { return s->connect_file_save(folder(), path); }
  bool save() {
    std::string path;
    return save(path);
  }

  static relay* shared_relay;
  vexa_testing::temp_folder runtime;
  vexa_testing::temp_folder elsewhere;
  vexa::refc_obj<quor_lumvar::configuration_i> config;
  vexa::object<quiet_session> s{new quiet_session};

private:
  std::optional<std::string> saved_runtime_;
};

relay* connect_file::shared_relay = nullptr;

// The grid's reader of the binary json form, which refuses bytes before
// the value, so the file must hold exactly one. The value is printed as
// json whose only escape is \u, the one the element's reader takes.
const char grid_decoder[] = R"(
import sys
grid_dir, path = sys.stdin.read().split("\n")[:2]
sys.path.insert(0, grid_dir)
from quor_grid import json_binary

def text(value):
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return '"' + "".join(c if " " <= c <= "~" and c not in '"\\' else "\\u%04x" % ord(c) for c in value) + '"'
    if isinstance(value, list):
        return "[" + ",".join(text(v) for v in value) + "]"
    return "{" + ",".join(text(k) + ":" + text(v) for k, v in sorted(value.items())) + "}"

with open(path, "rb") as f:
    print(text(json_binary.decode(f.read())))
)";

TEST_F(connect_file, the_grid_reads_the_snapshot_with_the_program_and_the_restore_option) {
  config->set_value("app_run", parsed(R"(["first", 7, -300])"));
  config->set_value("app_on", parsed(R"({"connect": {"main": "show"}})"));
  std::string path;
  ASSERT_TRUE(save(path));
  ASSERT_EQ(path, file());

  const std::vector<std::string> decoded =
      vexa_testing::python_lines(grid_decoder, {net_test::grid_source_dir(), path});
  ASSERT_EQ(decoded.size(), 1u);
  element expected = parsed(R"({
      "session_params": {"sid_string": "ab", "username": "desk"},
      "connect_params": {"connect": "grid.example:443", "hint": "127.0.0.1"},
      "external_params": null,
      "app_run": ["first", 7, -300],
      "app_on": {"connect": {"main": "show"}},
      "reconnect_params": {"secret_local": "local secret", "secret_remote": "remote secret"}})");
  expected.get("binary") = text(vexa::get_exe_path());
  expected.get("args") = text("--connect-restore \"" + file() + "\"");
  const element actual = parsed(decoded[0]);
  EXPECT_TRUE(expected.equal(actual)) << decoded[0];
}

TEST_F(connect_file, the_snapshot_alone_leaves_out_program_and_option_and_names_the_id_in_hex) {
  element info;
  std::string id;
  ASSERT_TRUE(s->connect_info_start(info, id));
  EXPECT_EQ(id, "6162");
  EXPECT_EQ(info.c_get("binary"), nullptr);
  EXPECT_EQ(info.c_get("args"), nullptr);
  EXPECT_EQ(info.c_get_value_auto("connect_params.hint", nullptr, "none"), "127.0.0.1");
  EXPECT_FALSE(entry_exists(folder())) << "a snapshot writes nothing";
}

TEST_F(connect_file, a_snapshot_that_cannot_be_made_writes_nothing) {
  struct Case {
    const char* name;
    std::function<void(quiet_session&)> spoil;
    const char* outcome;  // the log line, or the exception's description
  };
  const Case cases[] = {
      {"no session channel", [](quiet_session& s) { s.m_safe_channel = vexa::object<vexa::rptSafeChannel>(); },
       "connect_file: saving state when not connected!"},
      {"no sid string", [](quiet_session& s) { s.m_config->erase_value("session_params.sid_string"); },
       "connect_file: saving state when no sid string!"},
      {"empty sid string", [](quiet_session& s) { s.m_config->set_value("session_params.sid_string", text("")); },
       "connect_file: saving state when no sid string!"},
      {"sid that is no text", [](quiet_session& s) { s.m_config->set_value("session_params.sid_string", parsed("5")); },
       "connect_file: saving state when no sid string!"},
      {"no session parameters", [](quiet_session& s) { s.m_config->erase_value("session_params"); },
       "connect_file: saving state when no sid string!"},
      {"no multiplexer", [](quiet_session& s) { s.m_mux = vexa::object<vexa::rptSRMux>(); }, ":Error in 'get'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare_session();
    c.spoil(*s);
    vexa_testing::log_catcher log({"connect_file: "});
    std::string path = "untouched";
    const std::string outcome = vexa_testing::thrown_text_or_none([&] { EXPECT_FALSE(save(path)); });
    EXPECT_TRUE(outcome == c.outcome || has_line(log, c.outcome)) << outcome << "\n" << lines_of(log);
    EXPECT_EQ(path, "untouched");
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_FALSE(entry_exists(file()));
    EXPECT_FALSE(entry_exists(lock()));
    release_session();
  }
}

TEST_F(connect_file, a_save_locks_and_installs_the_file_and_a_second_save_changes_nothing) {
  vexa_testing::log_catcher log({"connect_file: ", "lock_session: "});
  std::string path;
  ASSERT_TRUE(save(path));
  EXPECT_EQ(path, folder() + "/6162.dat");
  EXPECT_TRUE(vexa::is_file(lock()));
  EXPECT_TRUE(s->connect_file_exists());
  EXPECT_EQ(restart_enabled(), 1);
  for (const std::string& line :
       {"connect_file: saving connection " + file(), "lock_session: creating session lock " + lock(),
        std::string("connect_file: waiting for file change"), "connect_file: using file: " + file()}) {
    EXPECT_TRUE(has_line(log, line)) << line << "\n" << lines_of(log);
  }

  vexa_testing::write_file(file(), "changed by hand");
  std::string second = "untouched";
  EXPECT_TRUE(save(second));
  EXPECT_EQ(second, "untouched");
  EXPECT_TRUE(has_line(log, "connect_file: state already exists"));
  EXPECT_EQ(vexa_testing::read_file(file()), "changed by hand");
}

TEST_F(connect_file, the_file_goes_to_the_private_folder_whatever_folder_the_caller_names) {
  struct Case {
    const char* name;
    std::string folder;
  };
  const Case cases[] = {
      {"another folder", elsewhere.path()},
      {"with a trailing slash", elsewhere.path() + "/"},
      {"the private folder with a trailing slash", folder() + "/"},
      {"a relative folder", "relative/folder"},
      {"no folder", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(s->connect_file_save(c.folder, path));
    EXPECT_EQ(path, file());
    EXPECT_TRUE(vexa::is_file(file()));
    EXPECT_FALSE(entry_exists(elsewhere.file("6162.dat")));
    EXPECT_FALSE(entry_exists("relative"));
    s->connect_file_clear(true);
  }
}

TEST_F(connect_file, file_lock_and_folder_belong_to_the_user_alone) {
  // With nothing masked, only the modes the files are made with count.
  const mode_t previous_mask = ::umask(0);
  const bool saved = save();
  ::umask(previous_mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode_of(folder()), 0700);
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(mode_of(lock()), 0600);
  s->connect_file_clear(true);

  // A lock file left behind by an earlier holder keeps its mode until the
  // next holder takes it.
  vexa_testing::write_file(lock(), "");
  ASSERT_EQ(::chmod(lock().c_str(), 0644), 0);
  vexa_testing::write_file(file(), "stale");
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  ASSERT_TRUE(save());
  EXPECT_EQ(mode_of(lock()), 0600);
  EXPECT_EQ(mode_of(file()), 0600);
}

TEST_F(connect_file, without_a_runtime_folder_the_files_go_to_a_private_folder_in_the_user_root) {
  vexa_testing::temp_folder home;
  const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
  struct Case {
    const char* name;
    const char* runtime;  // null: unset
  };
  const Case cases[] = {{"unset", nullptr}, {"empty", ""}, {"relative", "relative/run"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::string path;
    ASSERT_TRUE(save(path));
    EXPECT_EQ(path, home.file("user") + "/run/6162.dat");
    EXPECT_EQ(mode_of(home.file("user")), 0700);
    EXPECT_EQ(mode_of(home.file("user") + "/run"), 0700);
    EXPECT_FALSE(entry_exists("relative"));
    s->connect_file_clear(true);
  }
}

TEST_F(connect_file, a_folder_that_is_not_the_users_own_is_refused) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& folder, const std::string& target)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link", false,
       [](const std::string& folder, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
       },
       "is a symbolic link"},
      {"a file", false, [](const std::string& folder, const std::string&) { vexa_testing::write_file(folder, ""); },
       "is not a folder"},
      {"open to other users", false,
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
       },
       "is open to other users"},
      {"another user's", true,
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder target;
    c.plant(folder(), target.path());
    vexa_testing::log_catcher log({"connect_file: "});
    std::string path = "untouched";
    EXPECT_FALSE(s->connect_file_save("/caller/folder", path));
    EXPECT_EQ(path, "untouched");
    const std::string line = "connect_file: no safe folder for connect files (asked for /caller/folder):Error in "
                             "'connect_file_folder': " +
                             folder() + " " + c.reason;
    EXPECT_TRUE(has_line(log, line)) << line << "\n" << lines_of(log);
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_FALSE(entry_exists(target.file("6162.dat")));
    EXPECT_FALSE(entry_exists(target.file("6162.dat.lock")));
    vexa::delete_recursive(folder());
  }
}

TEST_F(connect_file, symbolic_links_at_the_file_names_are_never_followed) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  const std::string outside = elsewhere.file("outside");
  vexa_testing::write_file(outside, "outside content");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);

  // At the lock file's name the link makes the lock unusable.
  ASSERT_EQ(::symlink(outside.c_str(), lock().c_str()), 0);
  {
    vexa_testing::log_catcher log({"connect_file: ", "lock_session: "});
    EXPECT_FALSE(save());
    EXPECT_TRUE(has_line(log, "lock_session: refusing session lock " + lock() + ": is a symbolic link"))
        << lines_of(log);
    EXPECT_FALSE(has_line(log, "connect_file: session already locked!"));
  }
  EXPECT_FALSE(entry_exists(file()));
  EXPECT_TRUE(is_symlink(lock()));
  ASSERT_EQ(::unlink(lock().c_str()), 0);

  // At the connect file's name the link is replaced by the file.
  ASSERT_EQ(::symlink(outside.c_str(), file().c_str()), 0);
  ASSERT_TRUE(save());
  EXPECT_FALSE(is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600);

  EXPECT_EQ(vexa_testing::read_file(outside), "outside content");
  EXPECT_EQ(mode_of(outside), 0644);
}

TEST_F(connect_file, a_lock_file_of_another_user_is_not_taken_over) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  vexa_testing::write_file(lock(), "");
  ASSERT_EQ(::chown(lock().c_str(), 65534, 65534), 0);
  vexa_testing::log_catcher log({"connect_file: ", "lock_session: "});
  session_lock_failure failure = session_lock_failure::none;
  EXPECT_EQ(quor_lumvar::lock_session(file(), nullptr, &failure), nullptr);
  EXPECT_EQ(failure, session_lock_failure::unavailable);
  EXPECT_FALSE(save());
  EXPECT_TRUE(has_line(log, "lock_session: refusing session lock " + lock() + ": belongs to another user"))
      << lines_of(log);
  EXPECT_FALSE(has_line(log, "connect_file: session already locked!"));
  EXPECT_FALSE(entry_exists(file()));
}

TEST_F(connect_file, a_lock_held_elsewhere_fails_the_save_and_keeps_the_other_holders_file) {
  struct Case {
    const char* name;
    bool other_process;
  };
  const Case cases[] = {{"another process", true}, {"this process through another object", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
    vexa_testing::write_file(file(), "the other holder's file");
    std::unique_ptr<foreign_holder> process;
    std::unique_ptr<vexa::lock_file> here;
    std::string expected_holder;
    if (c.other_process) {
      process = std::make_unique<foreign_holder>(lock());
      ASSERT_TRUE(process->locked());
      expected_holder = process->pid();
    } else {
      here = quor_lumvar::lock_session(file(), nullptr);
      ASSERT_NE(here, nullptr);
      expected_holder = std::to_string(::getpid());
    }

    vexa_testing::log_catcher log({"connect_file: ", "lock_session: "});
    std::string path = "untouched";
    EXPECT_FALSE(save(path));
    EXPECT_EQ(path, "untouched");
    EXPECT_TRUE(has_line(log, "lock_session: failed to lock session: Resource temporarily unavailable"))
        << lines_of(log);
    EXPECT_TRUE(has_line(log, "connect_file: session already locked!")) << lines_of(log);
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_EQ(vexa_testing::read_file(file()), "the other holder's file");

    std::string holder;
    session_lock_failure failure = session_lock_failure::none;
    EXPECT_EQ(quor_lumvar::lock_session(file(), &holder, &failure), nullptr);
    EXPECT_EQ(holder, expected_holder);
    EXPECT_EQ(failure, session_lock_failure::held);

    process.reset();
    here.reset();
    vexa::delete_recursive(folder());
  }
}

TEST_F(connect_file, a_lock_that_cannot_be_opened_is_its_own_failure_not_a_lock_held_elsewhere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& lock)> deny;
  };
  const Case cases[] = {
      {"lock file not writable",
       [](const std::string&, const std::string& lock) {
         vexa_testing::write_file(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0400), 0);
       }},
      {"folder not writable",
       [](const std::string& folder, const std::string&) { ASSERT_EQ(::chmod(folder.c_str(), 0500), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
    c.deny(folder(), lock());
    vexa_testing::log_catcher log({"connect_file: ", "lock_session: "});
    bool saved = true;
    std::unique_ptr<vexa::lock_file> taken;
    std::string holder = "none";
    session_lock_failure failure = session_lock_failure::none;
    without_file_privileges([&] {
      saved = save();
      taken = quor_lumvar::lock_session(file(), &holder, &failure);
    });
    EXPECT_FALSE(saved);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(failure, session_lock_failure::unavailable);
    EXPECT_EQ(holder, "none");
    EXPECT_TRUE(has_line(log, "lock_session: cannot open session lock " + lock() + ": Permission denied"))
        << lines_of(log);
    EXPECT_FALSE(has_line(log, "connect_file: session already locked!"));
    EXPECT_FALSE(has_line(log, "lock_session: failed to lock session: Resource temporarily unavailable"));
    EXPECT_FALSE(entry_exists(file()));
    ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
    vexa::delete_recursive(folder());
  }
}

TEST_F(connect_file, a_file_that_cannot_be_written_fails_the_save_and_releases_the_lock) {
  // A folder at the file's name: the finished file cannot be renamed onto it.
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  vexa_testing::log_catcher log({"connect_file: "});
  std::string path = "untouched";
  EXPECT_FALSE(save(path));
  EXPECT_EQ(path, "untouched");
  bool reported = false;
  for (const std::string& line : log.lines)
    reported = reported || line.rfind("connect_file: failed to save file ", 0) == 0;
  EXPECT_TRUE(reported) << lines_of(log);
  EXPECT_FALSE(s->connect_file_exists());
  EXPECT_EQ(restart_enabled(), -1);

  std::vector<std::string> left;
  vexa::read_dir listing(folder());
  for (std::string name = listing.next(); !name.empty(); name = listing.next()) left.push_back(name);
  EXPECT_EQ(left, std::vector<std::string>{"6162.dat"}) << "neither the lock file nor a temporary file stays";
}

TEST_F(connect_file, a_file_deleted_from_outside_clears_the_session_once_when_the_scheduled_clear_runs) {
  held_executor connect_pool;
  const pool_swap swap(quor_lumvar::POOL_CONNECT, connect_pool.as_executor());
  ASSERT_TRUE(save());

  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_TRUE(connect_pool.wait_for_task(generous));
  EXPECT_TRUE(s->connect_file_exists());
  EXPECT_TRUE(entry_exists(lock()));
  EXPECT_EQ(restart_enabled(), 1);

  // The watcher fired already: the file coming and going again before the
  // clear has run asks for nothing more.
  vexa_testing::write_file(file(), "again");
  ASSERT_EQ(::unlink(file().c_str()), 0);
  EXPECT_FALSE(connect_pool.wait_for_task(std::chrono::milliseconds(1000)));

  vexa_testing::log_catcher log({"connect_file: "});
  connect_pool.execute_tasks();
  EXPECT_FALSE(s->connect_file_exists());
  EXPECT_FALSE(entry_exists(lock()));
  EXPECT_EQ(restart_enabled(), 0);
  EXPECT_TRUE(has_line(log, "connect_file: clear session file 1: " + file())) << lines_of(log);

  // Nothing watches the folder any more.
  vexa_testing::write_file(file(), "later");
  ASSERT_EQ(::unlink(file().c_str()), 0);
  EXPECT_FALSE(connect_pool.wait_for_task(std::chrono::milliseconds(1000)));
}

TEST_F(connect_file, clearing_deletes_the_file_before_the_lock_unless_told_to_keep_it) {
  struct Case {
    const char* name;
    bool delete_file;
    bool keep_running;
    bool file_stays;
    long long restart_enabled;
    const char* line;  // the clear's line, with the path after it; "" for none
  };
  const Case cases[] = {
      {"deleting", true, true, false, 0, "connect_file: clear session file 1: "},
      {"deleting after a stop", true, false, false, 0, "connect_file: clear session file 0: "},
      {"keeping the file for a restore", false, true, true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save());
    s->m_keep_running = c.keep_running;
    vexa_testing::log_catcher log({"connect_file: "});
    s->connect_file_clear(c.delete_file);
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_FALSE(entry_exists(lock()));
    EXPECT_EQ(entry_exists(file()), c.file_stays);
    EXPECT_EQ(restart_enabled(), c.restart_enabled);
    EXPECT_EQ(log.lines.empty() ? "" : log.lines[0], *c.line ? c.line + file() : "") << lines_of(log);

    // The session let go of everything: a clear with nothing held does
    // nothing, and the next save starts over.
    s->connect_file_clear(true);
    EXPECT_EQ(entry_exists(file()), c.file_stays);
    ::unlink(file().c_str());
    s->m_keep_running = true;
  }
}

TEST_F(connect_file, a_connect_file_is_read_back_only_as_the_users_own_regular_file) {
  ASSERT_TRUE(save());
  EXPECT_EQ(quor_lumvar::read_connect_file(file()).to_string(), vexa_testing::read_file(file()));

  const std::string link = elsewhere.file("link.dat");
  ASSERT_EQ(::symlink(file().c_str(), link.c_str()), 0);
  const std::string fifo = elsewhere.file("fifo.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string foreign = elsewhere.file("foreign.dat");
  vexa_testing::write_file(foreign, "not ours");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string path;
    bool needs_root;
    const char* reason;
  };
  const Case cases[] = {
      {link, false, "is a symbolic link"},
      {fifo, false, "is not a regular file"},
      {foreign, true, "belongs to another user"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vexa_testing::thrown_text([&] { quor_lumvar::read_connect_file(c.path); }),
              ":Error in 'read_connect_file': " + c.path + " " + c.reason);
  }
}

}  // namespace
