/*
 * Runs the restart and resume chain of a desktop socket while its partners answer from scripts,
 * then compares the notes they took. A test fills program_ and daemon_, sets the user's answer,
 * starts the chain with restart_n_resume or a peer command, and waits for the log line that ends
 * it before it looks at the notes, since the steps finish asynchronously. Some notes are emptied
 * by reading them (take, records) while host_calls keeps growing, so the order of the reads
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "daemon_script.h"
#include "desktop/counters.h"
#include "desktop/daemon_consent.h"
#include "peer_fixture.h"
#include "testing/log_catcher.h"

// Restart and resume against a scripted daemon and host: what the peer,
// the local user, the daemon and the host hear on each road.

namespace {

using strings = std::vector<std::string>;

constexpr char k_enabled_chat[] =
    "chat header=simple text=[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> "
    "restart and resume support.</font> translate=true";
constexpr char k_disabled_chat[] =
    "chat header=simple text=[output=html]<b>disabled</b> restart and resume support. translate=true";
// The message box on the peer's side, as "message.remote" gets it.
constexpr char k_refused[] =
    R"({"text":"[output=html]Restart and Resume cannot be used during this session.","title":"[]Remote desktop"})";

using peer_fakes::parsed;

// The messages shown on the peer's side.
class message_box final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string&, const quorjson::element& argument) override {
    shown.add(argument.to_javascript());
    return {};
  }
  peer_fakes::notes shown;
};

// Holds one session and message box per start(), while daemon_ and log_ last for the whole test. A
// test that calls start() again and depends on them must reset the daemon's fields and calls and
// move seen_ forward itself.
class restart_test : public peer_fixture::socket_test {
protected:
  void SetUp() override { start(); }

  // Kept apart from SetUp because the table tests call it again, so that each case has a newly
  // opened socket.
  void start() {
    open(11);
    session_->set_ready();
    box_ = vexa::refc_obj<message_box>(new message_box);
    box_->m_node = session_->program_root();
    ASSERT_TRUE(box_->state_callback_add("message.remote"));
  }

  void TearDown() override {
    if (dialog_) dialog_->state_callback_clear();
    box_->state_callback_clear();
    peer_fixture::socket_test::TearDown();
  }

  // The local user answers the question about the service so.
  void user_answers(const quorjson::element& answer) {
    if (dialog_) dialog_->state_callback_clear();
    dialog_ = vexa::refc_obj<daemon_script::install_dialog>(new daemon_script::install_dialog(answer));
    dialog_->m_node = session_->desktop_node();
    ASSERT_TRUE(dialog_->state_callback_add(desktop::daemon_install_consent::k_handler));
  }

  // Waits until the desktop log has the line, then until the socket's
  // executor has nothing left of what came before it.
  bool logged(const std::string& line) {
    // A line can be written before its task has finished, so the wait for the executor follows the
    // search, and checks after logged() see the rest of that task too. If the line never comes,
    // soon gives false and drained is not run. The search starts at seen_, so an equal line from
    // before forget_lines does not count.
    return soon([&] {
      const strings lines = desktop_lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    }) && drained();
  }
  // The lines since the last forget_lines.
  strings desktop_lines() {
    strings out;
    const strings all = log_.snapshot();
    // seen_ counts lines of the whole snapshot, before the prefix is filtered, so it serves as an
    // offset here; min keeps the iterator inside the list.
    for (auto at = all.begin() + static_cast<long>(std::min(seen_, all.size())); at != all.end(); ++at) {
      std::string line = *at;
      // The line "desktop: changed" becomes "changed": 9 is the length of the prefix, and line
      // ends are cut so that tests compare bare text.
      if (line.rfind("desktop: ", 0) != 0) continue;
      line.erase(0, 9);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }

  void forget_lines() { seen_ = log_.snapshot().size(); }

  // The status records sent to the peer, "category name flag".
  strings records() {
    strings out;
    // A packet is read from its end, so the fields come out in the reverse of the order they were
    // pushed: tag, category, name, flag. With the road in front, the announcement reads "socket c
    // handles restart_active true". Each packet on the wire is read in this one form.
    for (const auto& [road, bytes] : wire_.sent()) {
      netbuf packet = netbuf::from_string(bytes);
      std::string tag, category, name;
      bool flag = false;
      vexa_packet<std::string>::pop(packet, tag);
      vexa_packet<std::string>::pop(packet, category);
      vexa_packet<std::string>::pop(packet, name);
      vexa_packet<bool>::pop(packet, flag);
      out.push_back(road + " " + tag + " " + category + " " + name + (flag ? " true" : " false"));
    }
    wire_.clear();
    return out;
  }
  // What the host heard of the restart road and the chat.
  strings host_calls() {
    // Nothing is cleared here: earlier calls stay in notes(), so a test that looks at one step
    // must remember the size before it.
    strings out;
    for (const std::string& call : program_->notes()) {
      if (call.rfind("connect_", 0) == 0 || call.rfind("chat ", 0) == 0) out.push_back(call);
    }
    return out;
  }

  // Enables restart and resume the shortest way: a resumed session.
  void enable_resumed() {
    // The host has connect information under the empty name. That it is null does not matter: the
    // chain goes straight to the announcement without the daemon.
    program_->script_restart({{"", quorjson::element()}}, "/daemon/vskr_daemon.json");
    socket_->restart_n_resume(true);
    ASSERT_TRUE(logged("monitoring restart_enabled in root"));
    // Takes the announcement off the wire, so later checks of records() see only what the test
    // itself causes.
    records();
  }

  vexa_testing::log_catcher log_{{"desktop: "}};
  size_t seen_ = 0;
  daemon_script::daemon daemon_;
  vexa::refc_obj<message_box> box_;
  vexa::refc_obj<daemon_script::install_dialog> dialog_;
};

const char k_runtime[] = "runtime1";

TEST_F(restart_test, each_step_ends_as_the_daemon_and_the_host_answer) {
  // With empty opts the start gets session_switch=1; the case that names a session passes
  // session=7 instead.
  const std::string agent = R"({"id":"agent1","command":"resume","opts":{}})";
  struct Case {
    std::string label;
    // Keyed by the name given to connect_info_create: the empty name is asked for first, the
    // runtime's name once the daemon has given one. A missing entry and the JSON null differ:
    // without an entry for the runtime the chain fails, with null it enables the support and
    // starts nothing at the daemon.
    std::map<std::string, std::string> infos;  // name -> json
    std::string package;                       // the host's daemon package
    std::string installed;                     // the service's runtime when installed
    // Empty text makes the dialog answer with an empty element. Where the dialog does come up, as
    // in "an empty answer refuses", that counts as a refusal.
    std::string user;                          // the user's action; "": not asked
    std::string install;                       // the runtime an installation gives
    std::string package_id;
    std::string start_failure;
    std::string last_line;
    strings daemon;
    strings host;  // after the first connect_info_create
    bool enabled;
    bool refused = false;
  };
  // The expected calls show how far each chain gets: the host is asked under the empty name, then
  // come the package, the service, the installation if needed, the package check, the host again
  // with the runtime, and the start. A chain that fails before information arrives does not call
  // connect_file_clear. Once it has arrived, bad fields or a failed start log "disabling
  // restart&resume" and clear the file. "no daemon package" has a runtime installed and still
  // makes no daemon call, because the package is looked at first.
  const Case cases[] = {
      {"a resumed session announces at once", {{"", "null"}}, "", "", "", "", "", "", "monitoring restart_enabled in root",
       {}, {k_enabled_chat}, true},
      {"no daemon package", {}, "", k_runtime, "", "", "", "", "no daemon package to use", {}, {}, false},
      {"an installed service asks nobody", {{k_runtime, agent}}, "/d/pkg.json", k_runtime, "", "", "pkg1", "",
       "monitoring restart_enabled in root",
       {"ensure_service_async", "check_package_async /d/pkg.json", "start agent1 pkg1 resume session_switch=1"},
       {"connect_info_create runtime1", k_enabled_chat}, true},
      {"the user agrees to the installation", {{k_runtime, agent}}, "/d/pkg.json", "", "ok", k_runtime, "pkg1", "",
       "monitoring restart_enabled in root",
       {"ensure_service_async", "install", "check_package_async /d/pkg.json",
        "start agent1 pkg1 resume session_switch=1"},
       {"connect_info_create runtime1", k_enabled_chat}, true},
      {"the user refuses the installation", {}, "/d/pkg.json", "", "cancel", k_runtime, "", "",
       "enabling restart&resume failed - the user refused the service", {"ensure_service_async"}, {}, false, true},
      {"an empty answer refuses", {}, "/d/pkg.json", "", "", k_runtime, "", "",
       "enabling restart&resume failed - the user refused the service", {"ensure_service_async"}, {}, false, true},
      {"no runtime", {}, "/d/pkg.json", "", "ok", "", "", "", "enabling restart&resume failed - no runtime",
       {"ensure_service_async", "install"}, {}, false},
      {"no package id", {}, "/d/pkg.json", k_runtime, "", "", "", "", "enabling restart&resume failed",
       {"ensure_service_async", "check_package_async /d/pkg.json"}, {}, false},
      {"no connect information", {}, "/d/pkg.json", k_runtime, "", "", "pkg1", "", "enabling restart&resume failed",
       {"ensure_service_async", "check_package_async /d/pkg.json"}, {"connect_info_create runtime1"}, false},
      {"null connect information", {{k_runtime, "null"}}, "/d/pkg.json", k_runtime, "", "", "pkg1", "",
       "monitoring restart_enabled in root", {"ensure_service_async", "check_package_async /d/pkg.json"},
       {"connect_info_create runtime1", k_enabled_chat}, true},
      {"no opts", {{k_runtime, R"({"id":"agent1","command":"resume"})"}}, "/d/pkg.json", k_runtime, "", "", "pkg1", "",
       "disabling restart&resume", {"ensure_service_async", "check_package_async /d/pkg.json"},
       {"connect_info_create runtime1", "connect_file_clear"}, false},
      {"an id that is no text", {{k_runtime, R"({"id":5,"command":"resume","opts":{}})"}}, "/d/pkg.json", k_runtime, "",
       "", "pkg1", "", "disabling restart&resume", {"ensure_service_async", "check_package_async /d/pkg.json"},
       {"connect_info_create runtime1", "connect_file_clear"}, false},
      {"a session option keeps the switch off",
       {{k_runtime, R"({"id":"agent1","command":"resume","opts":{"session":"7"}})"}}, "/d/pkg.json", k_runtime, "",
       "", "pkg1", "", "monitoring restart_enabled in root",
       {"ensure_service_async", "check_package_async /d/pkg.json", "start agent1 pkg1 resume session=7"},
       {"connect_info_create runtime1", k_enabled_chat}, true},
      {"the daemon refuses the start", {{k_runtime, agent}}, "/d/pkg.json", k_runtime, "", "", "pkg1",
       "unsafe instance id", "disabling restart&resume",
       {"ensure_service_async", "check_package_async /d/pkg.json", "start agent1 pkg1 resume session_switch=1"},
       {"connect_info_create runtime1", "connect_file_clear"}, false},
      {"the daemon client fails otherwise", {{k_runtime, agent}}, "/d/pkg.json", k_runtime, "", "", "pkg1", "other",
       "disabling restart&resume",
       {"ensure_service_async", "check_package_async /d/pkg.json", "start agent1 pkg1 resume session_switch=1"},
       {"connect_info_create runtime1", "connect_file_clear"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    std::map<std::string, quorjson::element> infos;
    for (const auto& [name, json] : c.infos) infos[name] = parsed(json);
    program_->script_restart(infos, c.package);
    // daemon_ outlives start(), so the fields are written again for each case, even when the value
    // is empty.
    daemon_.installed_runtime = c.installed;
    daemon_.install_runtime = c.install;
    daemon_.package_id = c.package_id;
    daemon_.start_failure = c.start_failure;
    daemon_.calls.take();
    user_answers(c.user.empty() ? quorjson::element() : daemon_script::action(c.user));
    // Several cases in a row end with the same line; without this, logged() would find the
    // previous case's line and the checks would run too early.
    forget_lines();

    socket_->restart_n_resume(true);
    ASSERT_TRUE(logged(c.last_line));
    EXPECT_EQ(daemon_.calls.take(), c.daemon);
    strings host = host_calls();
    ASSERT_FALSE(host.empty());
    // The trailing space is followed by the empty name: each chain here begins with this question,
    // which c.host leaves out.
    EXPECT_EQ(host.front(), "connect_info_create ");
    EXPECT_EQ(strings(host.begin() + 1, host.end()), c.host);
    const strings announced{"socket c handles restart_active true"};
    EXPECT_EQ(records(), c.enabled ? announced : strings());
    EXPECT_EQ(socket_->restart_active, c.enabled);
    // Only a refusal by the user bars later requests; a missing package or a failed start leaves
    // restart_allowed true.
    EXPECT_EQ(socket_->restart_allowed, !c.refused);
    const strings told{k_refused};
    EXPECT_EQ(box_->shown.take(), c.refused ? told : strings());
    // The dialog comes up exactly when no runtime is installed, a package exists and the empty
    // name has no information. For "no runtime" all three hold, so one question is expected; for
    // "no daemon package" the count is 0.
    const bool installing = c.installed.empty() && !c.package.empty() && c.infos.count("") == 0;
    EXPECT_EQ(dialog_->asked.take().size(), installing ? 1u : 0u);
    for (const std::string& call : daemon_.credentials()) EXPECT_EQ(call, "") << "no credentials";
  }
}

TEST_F(restart_test, a_refused_session_answers_the_peer_without_asking_again) {
  program_->script_restart({}, "/d/pkg.json");
  user_answers(daemon_script::action("cancel"));
  socket_->handle_cmds(peer_fakes::fields().s("restart_init"));
  ASSERT_TRUE(logged("enabling restart&resume failed - the user refused the service"));
  EXPECT_EQ(dialog_->asked.take().size(), 1u);
  box_->shown.take();
  socket_->handle_cmds(peer_fakes::fields().s("restart_init"));
  ASSERT_TRUE(drained());
  EXPECT_EQ(box_->shown.take(), strings{k_refused});
  EXPECT_TRUE(dialog_->asked.take().empty());
  // Covers both requests: the one call belongs to the first.
  EXPECT_EQ(daemon_.calls.take(), strings{"ensure_service_async"});
}

TEST_F(restart_test, the_sharing_stream_prepares_for_the_reboot_and_a_second_request_waits) {
  add_stream(2, true);
  add_stream(3, false);
  program_->script_restart({}, "/d/pkg.json");
  daemon_.installed_runtime = k_runtime;
  // The daemon keeps its answer back until answer_held(), which leaves the chain waiting at its
  // first daemon call.
  daemon_.hold_service = true;
  socket_->restart_n_resume(true);
  ASSERT_TRUE(soon([&] { return !daemon_.calls.take().empty(); }));
  EXPECT_EQ(streams_.take(), strings{"2 ioctl proxy_reboot_init="});
  // While the daemon is asked, a second request finds restart active.
  socket_->restart_n_resume(true);
  ASSERT_TRUE(drained());
  const strings calls = program_->notes();
  // std::count compares whole notes, so only questions under the empty name are counted; a second
  // chain would have asked again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect_info_create "), 1);
  ASSERT_TRUE(daemon_.answer_held());
  ASSERT_TRUE(logged("enabling restart&resume failed"));
}

// A disable while the daemon is asked: the later steps stop quietly.
TEST_F(restart_test, a_stop_while_the_daemon_is_asked_ends_the_chain) {
  program_->script_restart({}, "/d/pkg.json");
  daemon_.installed_runtime = k_runtime;
  daemon_.hold_service = true;
  socket_->restart_n_resume(true);
  ASSERT_TRUE(soon([&] { return !daemon_.calls.take().empty(); }));
  socket_->handle_cmds(peer_fakes::fields().s("restart_stop"));
  ASSERT_TRUE(logged("disabling restart&resume"));
  ASSERT_TRUE(daemon_.answer_held());
  // The late answer is still received and logged; the chain ends after that line, before the
  // package check.
  ASSERT_TRUE(logged("restart&resume step2, runtime: runtime1"));
  EXPECT_TRUE(daemon_.calls.take().empty()) << "no package check";
  EXPECT_EQ(host_calls(), (strings{"connect_info_create ", "connect_file_clear"}));
  EXPECT_TRUE(records().empty());
}

TEST_F(restart_test, a_request_that_is_not_allowed_does_nothing) {
  socket_->restart_allowed = false;
  forget_lines();
  socket_->restart_n_resume(true);
  ASSERT_TRUE(drained());
  // Comparing the whole list shows that this is the only line; not even the first question reaches
  // the host.
  EXPECT_EQ(desktop_lines(), strings{"restart&resume is not allowed"});
  EXPECT_TRUE(host_calls().empty());
}

// Only the number 0 in "restart_enabled" withdraws the support, with word
// to the peer and the user; the peer's "restart_stop" says nothing.
TEST_F(restart_test, restart_enabled_zero_withdraws_the_support) {
  struct Case {
    std::string label;
    std::string value;  // "": removed
    bool disabled;
  };
  const Case cases[] = {
      {"the number 0", "0", true}, {"another number", "1", false}, {"the text 0", R"("0")", false},
      {"removed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    // Starts from 1, so "another number" writes the value that is already there; the watcher is
    // expected to report "changed" for that too.
    ASSERT_TRUE(plugin::state_set(session_->program_root(), "restart_enabled", parsed("1")));
    enable_resumed();
    program_->script_restart({}, "");
    forget_lines();
    // Enabling has already left calls in the host's notes; they are counted here and skipped
    // below.
    const size_t before = host_calls().size();
    ASSERT_TRUE(plugin::state_set(session_->program_root(), "restart_enabled",
                                  c.value.empty() ? quorjson::element() : parsed(c.value)));
    // Each case waits for the watcher's "changed" line. Otherwise the cases that expect nothing
    // could pass before the watcher had run.
    ASSERT_TRUE(soon([&] {
      const strings lines = desktop_lines();
      return std::find(lines.begin(), lines.end(), "changed") != lines.end();
    }));
    if (c.disabled) {
      ASSERT_TRUE(logged("disabling restart&resume"));
    }
    ASSERT_TRUE(drained());
    const strings host = host_calls();
    const strings disabled{"connect_file_clear", k_disabled_chat};
    EXPECT_EQ(strings(host.begin() + static_cast<long>(before), host.end()), c.disabled ? disabled : strings());
    const strings withdrawn{"socket c handles restart_active false"};
    EXPECT_EQ(records(), c.disabled ? withdrawn : strings());
    EXPECT_EQ(socket_->restart_active, !c.disabled);
  }
}

TEST_F(restart_test, restart_stop_disables_without_a_word_and_the_watcher_goes) {
  const int32_t watchers = desktop::counters::restart_enabled_changed;
  enable_resumed();
  EXPECT_EQ(desktop::counters::restart_enabled_changed, watchers + 1);
  socket_->handle_cmds(peer_fakes::fields().s("restart_stop"));
  ASSERT_TRUE(logged("disabling restart&resume"));
  EXPECT_EQ(desktop::counters::restart_enabled_changed, watchers);
  // enable_resumed already took the announcement, so an empty wire means the stop sent nothing,
  // unlike the withdrawal by 0.
  EXPECT_TRUE(records().empty());
  const strings host = host_calls();
  EXPECT_EQ(host.back(), "connect_file_clear");
  // Watching no more: a 0 now finds nothing to withdraw.
  forget_lines();
  ASSERT_TRUE(plugin::state_set(session_->program_root(), "restart_enabled", parsed("0")));
  ASSERT_TRUE(drained());
  EXPECT_TRUE(desktop_lines().empty());
}

// The watcher holds the socket: the stop must let both go.
TEST_F(restart_test, the_stop_drops_the_watcher_and_the_socket) {
  const int32_t watchers = desktop::counters::restart_enabled_changed;
  // Read while socket_ exists, so its own count is included and the value expected at the end is
  // sockets - 1.
  const int32_t sockets = desktop::counters::socket;
  enable_resumed();
  EXPECT_EQ(desktop::counters::restart_enabled_changed, watchers + 1);
  socket_->stop();
  ASSERT_TRUE(drained());
  socket_.reset();
  EXPECT_TRUE(soon([&] { return desktop::counters::restart_enabled_changed == watchers; }));
  EXPECT_TRUE(soon([&] { return desktop::counters::socket == sockets - 1; }));
}

// The announcement is a posted task: one that runs after the stop has
// dropped the watcher must not watch again, or the socket and its new
// watcher keep each other alive and go on hearing "restart_enabled".
TEST_F(restart_test, an_announcement_after_the_stop_watches_nothing) {
  const int32_t watchers = desktop::counters::restart_enabled_changed;
  const int32_t sockets = desktop::counters::socket;
  // Calling the announcement directly after stop() gives the late order every time, without
  // relying on the timing of the executor.
  socket_->stop();
  socket_->restart_n_resume_enabled();
  EXPECT_EQ(desktop::counters::restart_enabled_changed, watchers);
  forget_lines();
  ASSERT_TRUE(plugin::state_set(session_->program_root(), "restart_enabled", parsed("0")));
  ASSERT_TRUE(drained());
  EXPECT_TRUE(desktop_lines().empty());
  socket_.reset();
  EXPECT_TRUE(soon([&] { return desktop::counters::socket == sockets - 1; }));
}

}  // namespace
