// Taking a session over from a connect file ("--connect-restore") and the
// connect information written for a plug-in that hands the session on.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/session/connect_file_lock.h"
#include "../../src/session/connect_restore.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/configuration.h"
#include "common/session/session.h"
#include "connect_file_fixtures.h"
#include "json_values.h"
#include "quiet_session.h"
#include "platform/console_user.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using connect_file_fixtures::foreign_holder;
using connect_file_fixtures::quiet_channel_sink;
using connect_file_fixtures::relay;

using quorjson::element;

constexpr auto k_generous = std::chrono::seconds(20);
const char k_restart_flag[] = "2020-02-10 QUORLUMVAR-5466 update per session setting on session restart";

std::string json_of(const element* e) { return e ? e->to_javascript() : "missing"; }

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void write_element(const std::string& path, const element& value) {
  netbuf bytes;
  value.push(bytes);
  quor_lumvar::write_connect_file(path, bytes);
}

element read_element(const std::string& path) {
  netbuf bytes = quor_lumvar::read_connect_file(path);
  element value;
  value.pop(bytes, false);
  return value;
}

// The log lines of the process while it lives, which a test can wait for
// as they come.
class log_lines {
public:
  log_lines() {
    state().lines.clear();
    state().on = true;
    vexa::errlog::set_log_filter(&keep);
  }
  ~log_lines() {
    vexa::errlog::set_log_filter(nullptr);
    const std::lock_guard<std::mutex> hold(state().mutex);
    state().on = false;
  }
  log_lines(const log_lines&) = delete;
  log_lines& operator=(const log_lines&) = delete;

  // The lines that end with text, without what comes before it.
  std::vector<std::string> ending_in(const std::string& prefix) const {
    const std::lock_guard<std::mutex> hold(state().mutex);
    return matching(prefix);
  }
  // Waits a generous while for count lines that hold prefix.
  bool wait_for(const std::string& prefix, size_t count = 1) const {
    std::unique_lock<std::mutex> hold(state().mutex);
    return state().added.wait_for(hold, k_generous, [&] { return matching(prefix).size() >= count; });
  }
  bool has(const std::string& prefix) const { return !ending_in(prefix).empty(); }

private:
  struct shared {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> lines;
    bool on = false;
  };
  static shared& state() {
    static shared s;
    return s;
  }
  // Each line from its category on: "<category>: <text>".
  static std::vector<std::string> matching(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : state().lines) {
      const size_t at = line.find(prefix);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }
  static int keep(const char* text, int length) {
    const std::lock_guard<std::mutex> hold(state().mutex);
    if (state().on) {
      state().lines.emplace_back(text, static_cast<size_t>(length));
      state().added.notify_all();
    }
    return 1;
  }
};

class connect_restore : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static const bool started = (quor_lumvar::session::startup(nullptr), true);
    (void)started;
  }

  void SetUp() override {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    static int sessions = 0;
    config = quor_lumvar::configuration_create_session("connect_restore_test_" + std::to_string(++sessions));
    s->m_config = config;
    folder = quor_lumvar::connect_file_folder();
    file = folder + "/6162.dat";
  }

  void TearDown() override {
    s->connect_file_clear(false);
    s->m_safe_channel = vexa::object<vexa::rptSafeChannel>();
    s->m_mux = vexa::object<vexa::rptSRMux>();
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // What a session left behind for another process to resume.
  static element saved_session(const std::string& code = "111") {
    return parsed(R"({"session_params": {"sid_string": "ab", "code": ")" + code + R"("},
        "connect_params": {"connect": "127.0.0.1:7615", "hint": "127.0.0.9"},
        "reconnect_params": {"secret_local": "L", "secret_remote": "R"},
        "app_on": {"connect": {"main": {"from": "file", "both": "file"}},
                   "load": {"connect": {"http_proxy_password": "proxy secret"}}},
        "app_run": {"main": "true", "desktop": "true"},
        "binary": "/elsewhere/program"})");
  }

  void arguments(const std::vector<std::string>& args) { config->set_vector("app_args", args); }

  std::string session_line(const std::string& text) const { return s->m_log_name + "quorlumvar: " + text; }

  // The settings a session reads and writes stay in the test's folder.
  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_{home_.file("user"), home_.file("machine")};
  vexa::refc_obj<quor_lumvar::configuration_i> config;
  vexa::object<quiet_session> s{new quiet_session};
  std::string folder;
  std::string file;
  vexa_testing::temp_folder elsewhere_;

private:
  vexa_testing::temp_folder runtime_;
  std::optional<std::string> saved_runtime_;
};

TEST(connect_restore_rules, the_lock_wait_grows_by_half_a_second_up_to_five) {
  const int64_t expected[] = {500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5000, 5000};
  for (int tries = 1; tries <= 12; ++tries)
    EXPECT_EQ(quor_lumvar::connect_restore_pause_ms(tries), expected[tries - 1]) << tries;
}

TEST(connect_restore_rules, only_an_entry_named_directly_in_the_folder_is_taken) {
  const std::string folder = "/run/user/1000/quoronline";
  const struct Case {
    const char* argument;
    const char* path;
  } cases[] = {
      {"/run/user/1000/quoronline/6162.dat", "/run/user/1000/quoronline/6162.dat"},
      {"/run/user/1000/quoronline/../quoronline/6162.dat", ""},
      {"/run/user/1000/quoronline/sub/6162.dat", ""},
      {"/run/user/1000/quoronline/", ""},
      {"/run/user/1000/quoronline/..", ""},
      {"/tmp/6162.dat", ""},
      {"/run/user/1000/quoronline6162.dat", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quor_lumvar::connect_restore_path(c.argument, folder), c.path);
  }
  // A relative argument counts from the current folder.
  const std::string current = vexa::get_current_dir();
  EXPECT_EQ(quor_lumvar::connect_restore_path("6162.dat", current), current + "/6162.dat");
  EXPECT_EQ(quor_lumvar::connect_restore_path("sub/6162.dat", current), "");
  EXPECT_EQ(quor_lumvar::connect_restore_path("./6162.dat", current), "");
  EXPECT_EQ(quor_lumvar::connect_restore_path("6162.dat", folder), "");
}

TEST_F(connect_restore, a_restore_locks_installs_and_copies_the_saved_sections) {
  write_element(file, saved_session());
  config->set_value("external_params", parsed(R"({"stale": "1"})"));
  arguments({"--connect-restore", file});
  std::string locked_by;
  ASSERT_TRUE(s->connect_check(&locked_by));

  EXPECT_TRUE(locked_by.empty());
  EXPECT_TRUE(s->connect_file_exists());
  EXPECT_TRUE(entry_exists(file + ".lock"));
  EXPECT_EQ(s->m_connect_file, file);
  element value;
  ASSERT_TRUE(config->get_value("restart_enabled", value));
  EXPECT_EQ(json_of(&value), "1");
  EXPECT_EQ(config->get("session_params.__restore_connection__"), "true");
  EXPECT_EQ(config->get("session_params.code"), "111");
  EXPECT_EQ(config->get("connect_params.hint"), "127.0.0.9");
  EXPECT_EQ(config->get_map("reconnect_params"),
            (std::map<std::string, std::string>{{"secret_local", "L"}, {"secret_remote", "R"}}));
  // A section the file does not hold is removed from the session.
  EXPECT_FALSE(config->get_value("external_params", value));
  EXPECT_FALSE(config->get_value("binary", value));
}

// The saved start-up actions go to the program-wide configuration, the
// file's values winning; with the fix flag the session also gains what
// only the file has, keeping its own values.
TEST_F(connect_restore, saved_start_up_actions_are_merged_by_the_fix_flag) {
  const struct Case {
    bool flag;
    const char* session_on;
    const char* session_run;
  } cases[] = {
      {false, R"({"connect":{"main":{"both":"session","own":"session"}}})", R"({"main":"false"})"},
      {true,
       R"({"connect":{"main":{"both":"session","from":"file","own":"session"}},)"
       R"("load":{"connect":{"http_proxy_password":"proxy secret"}}})",
       R"({"desktop":"true","main":"false"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag ? "flag on" : "flag off");
    const vexa_testing::flag_switch flag(k_restart_flag, c.flag);
    const vexa::refc_obj<quor_lumvar::configuration_i> program = quor_lumvar::configuration_simple("config");
    program->set_value("app_on", parsed(R"({"load": {"main": {"x": "1"}}})"));
    config->set_value("app_on", parsed(R"({"connect": {"main": {"both": "session", "own": "session"}}})"));
    config->set_value("app_run", parsed(R"({"main": "false"})"));
    write_element(file, saved_session());
    arguments({"--connect-restore", file});
    const log_lines log;
    ASSERT_TRUE(s->connect_check(nullptr));
    // The actions are logged with their passwords masked.
    const std::vector<std::string> using_lines = log.ending_in(session_line("using app_run: "));
    ASSERT_EQ(using_lines.size(), c.flag ? 1u : 0u);
    if (c.flag) {
      EXPECT_NE(using_lines[0].find(R"("http_proxy_password":"*")"), std::string::npos) << using_lines[0];
      EXPECT_EQ(using_lines[0].find("proxy secret"), std::string::npos) << using_lines[0];
    }

    element value;
    config->get_value("app_on", value);
    EXPECT_EQ(json_of(&value), c.session_on);
    config->get_value("app_run", value);
    EXPECT_EQ(json_of(&value), c.session_run);
    // "config" gets the session's values with the file's merged over them.
    program->get_value("app_on", value);
    EXPECT_EQ(json_of(&value), R"({"connect":{"main":{"both":"file","from":"file","own":"session"}},)"
                               R"("load":{"connect":{"http_proxy_password":"proxy secret"}}})");
    program->get_value("app_run", value);
    EXPECT_EQ(json_of(&value), R"({"desktop":"true","main":"true"})");
    s->connect_file_clear(false);
  }
}

// A connect file without start-up actions leaves the session's: they are
// not wiped from the program's configuration.
TEST_F(connect_restore, a_file_without_start_up_actions_keeps_the_sessions) {
  const vexa::refc_obj<quor_lumvar::configuration_i> program = quor_lumvar::configuration_simple("config");
  config->set_value("app_on", parsed(R"({"connect": {"main": {"own": "session"}}})"));
  config->set_value("app_run", parsed(R"({"main": "true"})"));
  element saved = saved_session();
  saved.reset("app_on");
  saved.reset("app_run");
  write_element(file, saved);
  arguments({"--connect-restore", file});
  ASSERT_TRUE(s->connect_check(nullptr));
  for (quor_lumvar::configuration_i* view : {config.get(), program.get()}) {
    element value;
    view->get_value("app_on", value);
    EXPECT_EQ(json_of(&value), R"({"connect":{"main":{"own":"session"}}})");
    view->get_value("app_run", value);
    EXPECT_EQ(json_of(&value), R"({"main":"true"})");
  }
}

// The walk over the arguments: codes, restores that fail and are cleaned
// up, and the arguments that follow them.
TEST_F(connect_restore, the_argument_walk_goes_on_after_a_bad_connect_file) {
  const std::string garbage = folder + "/garbage.dat";
  vexa_testing::write_file(garbage, "not a packet");
  const std::string not_object = folder + "/string.dat";
  element text;
  text.make_string() = "a string";
  write_element(not_object, text);
  const std::string outside = elsewhere_.file("6162.dat");
  write_element(outside, saved_session());
  const std::string link = folder + "/link.dat";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::string linked_folder = elsewhere_.file("linked");
  ASSERT_EQ(::symlink(folder.c_str(), linked_folder.c_str()), 0);
  write_element(file, saved_session());

  const struct Case {
    const char* name;
    std::vector<std::string> args;
    bool stays;            // the named entry is there afterwards
    const char* log_line;  // a line of the session's log
  } cases[] = {
      {"missing", {"--connect-restore", folder + "/missing.dat", "--connect", "42"}, false,
       "deleting invalid connect file"},
      {"garbage", {"--connect-restore", garbage, "--connect", "42"}, false, "deleting invalid connect file"},
      {"no object", {"--connect-restore", not_object, "--connect", "42"}, false, "deleting invalid connect file"},
      // The link goes, the file it points to stays.
      {"symbolic link", {"--connect-restore", link, "--connect", "42"}, false, "deleting invalid connect file"},
      {"outside", {"--connect-restore", outside, "--connect", "42"}, true,
       "refusing connect file outside the session folder"},
      {"through a linked folder", {"--connect-restore", linked_folder + "/6162.dat", "--connect", "42"}, true,
       "refusing connect file outside the session folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const log_lines log;
    config->erase_value("session_params");
    arguments(c.args);
    EXPECT_FALSE(s->connect_check(nullptr));
    EXPECT_EQ(config->get("session_params.code"), "42");
    EXPECT_TRUE(log.has(session_line(c.log_line)));
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_EQ(entry_exists(c.args[1]), c.stays);
    EXPECT_FALSE(entry_exists(c.args[1] + ".lock"));
  }
  EXPECT_TRUE(entry_exists(outside));
  EXPECT_TRUE(entry_exists(file));
  EXPECT_EQ(read_element(outside).to_javascript(), saved_session().to_javascript());
}

TEST_F(connect_restore, options_without_their_value_are_not_taken) {
  write_element(file, saved_session());
  const struct Case {
    std::vector<std::string> args;
    const char* code;
  } cases[] = {
      {{"--connect"}, ""},
      {{"--connect-restore"}, ""},
      {{"--connect-restore", "--connect", "7"}, ""},
      {{"--connect-uid", "7"}, ""},
      {{"x", "--connect", "7"}, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const log_lines log;
    config->erase_value("session_params");
    config->set_map("connect_params", {{"connect", "127.0.0.1"}});
    arguments(c.args);
    EXPECT_EQ(s->connect_check(nullptr), *c.code != '\0');
    EXPECT_EQ(config->get("session_params.code"), c.code);
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_TRUE(log.has(session_line("checking " + std::to_string(c.args.size()) + " arguments for connect")));
  }
  EXPECT_TRUE(entry_exists(file));
}

// Another process holds the session: the check waits for it, half a second
// longer each round on the relative clock, and takes the file in the form
// the holder left it.
TEST_F(connect_restore, a_lock_held_elsewhere_is_waited_for_and_the_rewritten_file_taken) {
  write_element(file, saved_session("111"));
  foreign_holder holder(file + ".lock");
  ASSERT_TRUE(holder.locked());
  arguments({"--connect-restore", file});
  vexa_testing::manual_clock clock;
  const log_lines log;
  std::string locked_by;
  std::optional<bool> result;
  std::thread check([&] { result = s->connect_check(&locked_by); });

  const std::string holder_pid = holder.pid();
  const std::string waiting = session_line("cannot lock session: " + holder_pid + " ");
  const int64_t pauses[] = {500, 1000, 1500};
  for (size_t round = 0; round < std::size(pauses); ++round) {
    ASSERT_TRUE(log.wait_for(waiting, round + 1)) << round;
    clock.advance(pauses[round]);
  }
  ASSERT_TRUE(log.wait_for(waiting, 4));
  EXPECT_EQ(log.ending_in(waiting).front(), waiting);
  write_element(file, saved_session("222"));
  holder.release();
  clock.advance(2000);
  check.join();

  ASSERT_EQ(result, std::optional<bool>(true));
  EXPECT_EQ(locked_by, holder_pid);
  EXPECT_EQ(config->get("session_params.code"), "222");
  EXPECT_TRUE(s->connect_file_exists());
}

// A lock file that can never be taken (here a symbolic link, which is not
// followed) ends the restore at once: no wait without end, and the connect
// file, which is not at fault, stays.
TEST_F(connect_restore, a_lock_that_cannot_be_taken_ends_the_restore_without_deleting) {
  write_element(file, saved_session());
  const std::string target = elsewhere_.file("lock");
  ASSERT_EQ(::symlink(target.c_str(), (file + ".lock").c_str()), 0);
  arguments({"--connect-restore", file});
  const log_lines log;
  EXPECT_FALSE(s->connect_check(nullptr));
  EXPECT_FALSE(log.has(session_line("cannot lock session:")));
  EXPECT_FALSE(log.has(session_line("deleting invalid connect file")));
  EXPECT_TRUE(entry_exists(file));
  EXPECT_FALSE(entry_exists(target));
  EXPECT_FALSE(s->connect_file_exists());
}

// With "--wait-for-console" the lock is not even tried while another user
// has the console.
TEST_F(connect_restore, waiting_for_the_console_tries_no_lock_until_the_user_is_on_it) {
  write_element(file, saved_session());
  arguments({"--wait-for-console", "--connect-restore", file});
  vexa_testing::manual_clock clock;
  const log_lines log;
  const platform::console_user other{::getuid() + 1, "someone", ":0", ""};
  const platform::console_user self{::getuid(), "me", ":0", ""};
  std::optional<bool> result;
  {
    const platform::console_user_override someone_else(other);
    std::thread check([&] { result = s->connect_check(nullptr); });
    const std::string waiting = session_line("cannot lock session:  not on console");
    ASSERT_TRUE(log.wait_for(waiting));
    clock.advance(500);
    ASSERT_TRUE(log.wait_for(waiting, 2));
    EXPECT_FALSE(entry_exists(file + ".lock"));
    const platform::console_user_override me(self);
    clock.advance(1000);
    check.join();
  }
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_TRUE(s->connect_file_exists());
}

TEST_F(connect_restore, no_console_user_counts_as_not_on_console) {
  write_element(file, saved_session());
  arguments({"--wait-for-console", "--connect-restore", file});
  vexa_testing::manual_clock clock;
  const log_lines log;
  const platform::console_user self{::getuid(), "me", ":0", ""};
  std::optional<bool> result;
  {
    const platform::console_user_override nobody(std::nullopt);
    std::thread check([&] { result = s->connect_check(nullptr); });
    ASSERT_TRUE(log.wait_for("user_on_console: failed to stat console "));
    ASSERT_TRUE(log.wait_for(session_line("cannot lock session:  not on console")));
    const platform::console_user_override me(self);
    clock.advance(500);
    check.join();
  }
  EXPECT_EQ(result, std::optional<bool>(true));
}

// connect_info_create needs a session with its reliable channel and relay
// connection.
class connect_info : public connect_restore {
protected:
  static void SetUpTestSuite() {
    connect_restore::SetUpTestSuite();
    shared_relay = new relay;
  }
  static void TearDownTestSuite() {
    delete shared_relay;
    shared_relay = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shared_relay->connected) << shared_relay->errors();
    connect_restore::SetUp();
    config->set_value("session_params", parsed(R"({"sid_string": "ab"})"));
    config->set_value("connect_params", parsed(R"({"connect": "grid.example:443"})"));
    vexa::object<vexa::rptSafeChannel> channel(
        new vexa::rptSafeChannel(false, -1, vexa::object<vexa::rptSafeChannelSink>(new quiet_channel_sink)));
    channel->secret_set({{"secret_local", "local secret"}, {"secret_remote", "remote secret"}});
    s->m_safe_channel = channel;
    s->m_mux = shared_relay->mux;
  }

  static relay* shared_relay;
};

relay* connect_info::shared_relay = nullptr;

TEST_F(connect_info, the_file_is_written_locked_installed_and_described) {
  element info = parsed(R"({"name": "desktop", "opts": {"kept": "1"}})");
  ASSERT_TRUE(s->connect_info_create(elsewhere_.path(), info));

  EXPECT_EQ(info.to_javascript(),
            R"({"command":"connect_restore","id":"6162","name":"desktop","opts":{"file_check":")" + file +
                R"(","kept":"1"}})");
  EXPECT_TRUE(s->connect_file_exists());
  EXPECT_TRUE(entry_exists(file + ".lock"));
  EXPECT_EQ(mode_of(file), 0600);
  // The caller's folder receives nothing: the file holds secrets.
  EXPECT_FALSE(entry_exists(elsewhere_.file("6162.dat")));
  const element written = read_element(file);
  for (const char* member : {"session_params", "connect_params", "external_params", "app_run", "app_on",
                             "reconnect_params"})
    EXPECT_NE(written.c_get(member), nullptr) << member;
  EXPECT_EQ(written.c_get("binary"), nullptr);
  EXPECT_EQ(written.c_get("args"), nullptr);
  EXPECT_EQ(json_of(written.c_get("reconnect_params.secret_local")), R"("local secret")");

  // Held already: true, and nothing changes.
  const log_lines log;
  element again = parsed(R"({"untouched": "1"})");
  EXPECT_TRUE(s->connect_info_create(elsewhere_.path(), again));
  EXPECT_EQ(again.to_javascript(), R"({"untouched":"1"})");
  EXPECT_TRUE(log.has("connect_file: state already exists"));
}

TEST_F(connect_info, an_empty_folder_writes_nothing) {
  const log_lines log;
  element info = parsed(R"({"kept": "1"})");
  EXPECT_FALSE(s->connect_info_create("", info));
  EXPECT_TRUE(log.has("connect_file: no runtime folder"));
  EXPECT_EQ(info.to_javascript(), R"({"kept":"1"})");
  EXPECT_FALSE(entry_exists(file));
  EXPECT_FALSE(s->connect_file_exists());
}

TEST_F(connect_info, a_lock_held_elsewhere_fails_but_the_written_file_stays) {
  foreign_holder holder(file + ".lock");
  ASSERT_TRUE(holder.locked());
  const log_lines log;
  element info;
  EXPECT_FALSE(s->connect_info_create(elsewhere_.path(), info));
  EXPECT_TRUE(log.has("connect_file: session already locked!"));
  EXPECT_TRUE(entry_exists(file));
  EXPECT_TRUE(info.is_null());
  EXPECT_FALSE(s->connect_file_exists());
}

// What connect_info_create leaves is what a later restore takes.
TEST_F(connect_info, the_written_file_restores_another_session) {
  element info;
  ASSERT_TRUE(s->connect_info_create(elsewhere_.path(), info));
  s->connect_file_clear(false);

  const vexa::object<quiet_session> other(new quiet_session);
  const vexa::refc_obj<quor_lumvar::configuration_i> other_config =
      quor_lumvar::configuration_create_session("connect_restore_test_other");
  other->m_config = other_config;
  other_config->set_vector("app_args", {"--connect-restore", file});
  EXPECT_TRUE(other->connect_check(nullptr));
  EXPECT_EQ(other_config->get("session_params.sid_string"), "ab");
  EXPECT_EQ(other_config->get("reconnect_params.secret_remote"), "remote secret");
  EXPECT_FALSE(other_config->get("connect_params.hint").empty());
  other->connect_file_clear(false);
}

}  // namespace
