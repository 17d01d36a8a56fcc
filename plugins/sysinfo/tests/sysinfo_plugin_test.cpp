#include "sysinfo/sysinfo_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/system/platform.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/net-buffers/zstream.h"
#include "base/tasks/timed_task.h"
#include "common/config/build_info.h"
#include "common/config/locations.h"
#include "sysinfo/peer_messages.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "report_files.h"
#include "plugin_outside.h"
#include "two_sides.h"

namespace {

using sysinfo_testing::gzip_of;
using sysinfo_testing::text_at;
using two_sides::eventually;
using vexa_testing::read_file;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> sent_since(two_sides::loopback& end, size_t first) {
  const std::vector<std::string> sent = end.sent();
  return std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(first), sent.end());
}

// Both sides in one program, sharing one instance folder; the report
// program is found on PATH, and a recording xdg-open stands first there.
class SysinfoSides : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(instance().c_str(), 0700);
    quor_lumvar::set_loc_instance(instance());
    sides_.add("sysinfo", quor_sysinfo::create_session);
  }

  // Connects the sides, each taking version as the other's (their own
  // unless given), and waits until each has the other's summary, so that no
  // start-up message is still on its way when a test ends.
  bool connect(int32_t version = -1) {
    if (!sides_.connect("sysinfo", version, version)) return false;
    return eventually([&] { return !text_at(client_node(), "simple.host").empty(); }) &&
           eventually([&] { return !text_at(desk_node(), "simple.host").empty(); });
  }
  // What was posted to a side's socket before has run.
  void flush(two_sides::side& side) {
    const uint64_t id = ++markers_;
    netbuf marker = quor_sysinfo::report_status_message(id, "marker");
    side.socket("sysinfo").received(marker.get_ptr());
    const std::string key = "remote." + std::to_string(id) + ".status";
    const plugin_abi::state_ref node = side.node("sysinfo");
    ASSERT_TRUE(eventually([&] { return text_at(node, key) == "marker"; }));
  }
  std::string instance() const { return folder_.file("instance"); }
  std::string opened_path() const { return folder_.file("opened"); }
  plugin_abi::state_ref client_node() const { return sides_.client.node("sysinfo"); }
  plugin_abi::state_ref desk_node() const { return sides_.desk.node("sysinfo"); }

  vexa_testing::temp_folder folder_;
  const sysinfo_testing::opener_on_path opener_{folder_.file("bin"), folder_.file("opened")};
  two_sides::pair sides_;
  uint64_t markers_ = 1000;
};

TEST_F(SysinfoSides, EachSideGetsThePeersSummaryFromVersion10On) {
  std::string host, domain;
  xstd::get_hostname(host, domain);
  for (const int32_t version : {10, 11}) {
    SCOPED_TRACE(version);
    two_sides::pair sides;
    sides.add("sysinfo", quor_sysinfo::create_session);
    ASSERT_TRUE(sides.connect("sysinfo", version, version));
    for (const bool client : {false, true}) {
      const plugin_abi::state_ref node = sides.of(client).node("sysinfo");
      EXPECT_TRUE(eventually([&] { return text_at(node, "simple.host") == host; }));
      EXPECT_EQ(node.get("remote_version").to_javascript(), std::to_string(version));
      EXPECT_EQ(node.get("compatibility_mode").to_javascript(), "0");
    }
  }

  two_sides::pair older;
  older.add("sysinfo", quor_sysinfo::create_session);
  EXPECT_FALSE(older.connect("sysinfo", 9, 9));
  EXPECT_EQ(older.client.node("sysinfo").get("remote_version").to_javascript(), "9");
}

TEST_F(SysinfoSides, ASocketForAnOlderPeerOffersNoTracking) {
  const vexa_abi::refc_obj<two_sides::loopback> transport(new two_sides::loopback);
  plugin_abi::session_plugin_ifc& session = sides_.client.plugin("sysinfo");
  const vexa_abi::refc_obj<plugin_abi::socket_sink> socket(session.create_socket(transport.raw()));
  ASSERT_TRUE(socket);
  socket->start();
  EXPECT_EQ(client_node().get("compatibility_mode").to_javascript(), "1");
  EXPECT_THROW(client_node().call("tracking", two_sides::text("enable")).get(), vexa::exception);
  // Everything of an older peer goes through the session channel.
  EXPECT_EQ(client_node().call("detailed_report", {}).get().to_javascript(), "1");
  EXPECT_EQ(transport->count(), 0u);
  socket->stop();
}

TEST_F(SysinfoSides, TheDetailedReportIsSavedAndOpenedAsText) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(client_node().call("detailed_report", {}).get().to_javascript(), "1");
  const std::string saved = instance() + "/remote_info.txt";
  ASSERT_TRUE(eventually([&] { return text_at(client_node(), "remote.1.status") == "done"; }));
  EXPECT_TRUE(eventually([&] { return text_at(desk_node(), "local.1.status") == "delete"; }));
  EXPECT_EQ(text_at(client_node(), "remote.1.type"), vexa::platform());
  std::string host, domain;
  xstd::get_hostname(host, domain);
  EXPECT_NE(read_file(saved).find(host), std::string::npos);
  EXPECT_NE(read_file(saved).find("\r\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return read_file(opened_path()) == saved + "\n"; }));
}

TEST_F(SysinfoSides, TheAskersStatusFollowsTheReportStepByStep) {
  ASSERT_TRUE(connect());
  two_sides::loopback& from_desk = sides_.desk.transport("sysinfo");
  from_desk.drop(true);
  const size_t first = from_desk.count();
  EXPECT_EQ(client_node().call("detailed_report", {}).get().to_javascript(), "1");
  // The start, the report, the end and the desk's last word.
  ASSERT_TRUE(from_desk.wait_sent(first + 4));
  EXPECT_TRUE(eventually([&] { return text_at(desk_node(), "local.1.status") == "delete"; }));
  const std::vector<std::string> sent = sent_since(from_desk, first);
  ASSERT_EQ(sent.size(), 4u);
  const std::string saved = instance() + "/remote_info.txt";
  const struct {
    const char* status;
    bool saved;
  } steps[] = {{"start", false}, {"received", true}, {"done", true}, {"done", true}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    netbuf packet = netbuf::from_string(sent[i]);
    sides_.client.socket("sysinfo").received(packet.get_ptr());
    flush(sides_.client);
    EXPECT_EQ(text_at(client_node(), "remote.1.status"), steps[i].status);
    EXPECT_EQ(exists(saved), steps[i].saved);
  }
}

// Here a report cannot be stopped once it runs: a cancelled one still
// arrives whole.
TEST_F(SysinfoSides, ACancelledReportStillArrives) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(client_node().call("detailed_report", {}).get().to_javascript(), "1");
  quorjson::element id;
  id.make_number() = 1LL;
  client_node().call("cancel", id).get();
  ASSERT_TRUE(eventually([&] { return text_at(client_node(), "remote.1.status") == "done"; }));
  EXPECT_TRUE(eventually([&] { return text_at(desk_node(), "local.1.status") == "delete"; }));
  std::string host, domain;
  xstd::get_hostname(host, domain);
  EXPECT_NE(read_file(instance() + "/remote_info.txt").find(host), std::string::npos);
}

TEST_F(SysinfoSides, AReceivedLogIsMadeValidTextOnlyWithTheCleanupFlag) {
  ASSERT_TRUE(connect());
  const std::string received = "a good line\r\nbad \xff byte\r\n";
  const struct {
    bool on;
    std::string saved;
    size_t logged;
  } cases[] = {
      {false, received, 0},
      {true, "a good line\r\nbad ? byte", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    const vexa_testing::flag_switch cleanup("2021-09-21 QUORLUMVAR-5860 cleanup log file on macos", c.on);
    const std::string saved = instance() + "/remote_log.txt";
    ::unlink(saved.c_str());
    const vexa_testing::log_catcher log;
    netbuf message = quor_sysinfo::log_file_message(gzip_of(received));
    sides_.client.socket("sysinfo").received(message.get_ptr());
    flush(sides_.client);
    EXPECT_EQ(text_at(client_node(), "log"), "received");
    EXPECT_EQ(read_file(saved), c.saved);
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                [](const std::string& line) {
                                                  return line.find("remote log line cleaned up") != std::string::npos;
                                                })),
              c.logged);
  }
}

TEST_F(SysinfoSides, AReceivedReportIsRefusedPastItsCapAndWhenBroken) {
  ASSERT_TRUE(connect());
  struct Case {
    const char* name;
    netbuf data;
    bool saved;
    bool typed;  // the report's type key is written
  };
  std::vector<Case> cases = {
      {"a report", gzip_of("report\r\n"), true, true},
      {"an empty report", gzip_of(""), false, true},
      {"no gzip stream", netbuf::from_string("not gzip"), false, false},
  };
#ifndef __SANITIZE_THREAD__
  // Inflating 128 MiB under the thread checker outlasts any sensible wait,
  // and the cap involves no other thread.
  cases.push_back({"one byte past 128 MiB", gzip_of(std::string((size_t{128} << 20) + 1, 'x')), false, false});
#endif
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string saved = instance() + "/remote_info.txt";
    ::unlink(saved.c_str());
    netbuf message = quor_sysinfo::report_detail_message("linux", c.data, id);
    sides_.client.socket("sysinfo").received(message.get_ptr());
    // A later message of the same socket runs after it.
    netbuf marker = quor_sysinfo::report_status_message(id, "marker");
    sides_.client.socket("sysinfo").received(marker.get_ptr());
    const std::string key = "remote." + std::to_string(id);
    ASSERT_TRUE(eventually([&] { return text_at(client_node(), key + ".status") == "marker"; }));
    EXPECT_EQ(exists(saved), c.saved);
    EXPECT_EQ(text_at(client_node(), key + ".type"), c.typed ? "linux" : "");
  }
}

TEST_F(SysinfoSides, TheProgramLogArrivesWithItsLinesAfterTheDumps) {
  const std::string log_file = folder_.file("program.log");
  vexa::errlog::set_log_file(log_file);
  const vexa::errlog log("sysinfo test");
  log.log("a line before the request");
  ASSERT_TRUE(connect());
  client_node().call("remote_log", {}).get();
  ASSERT_TRUE(eventually([&] { return text_at(client_node(), "log") == "received"; }));
  vexa::errlog::set_log_file("");
  const std::string saved = read_file(instance() + "/remote_log.txt");
  EXPECT_NE(saved.find("a line before the request\r\n"), std::string::npos);
  // The desk wrote its counters, then its flags into the log before
  // sending it.
  const size_t asked = saved.find("a line before the request");
  const size_t counters = saved.find("\"session_program_ifc_count\"", asked);
  ASSERT_NE(counters, std::string::npos);
  EXPECT_NE(saved.find("flag: [", counters), std::string::npos);
  EXPECT_TRUE(eventually([&] { return read_file(opened_path()) == instance() + "/remote_log.txt\n"; }));
}

TEST_F(SysinfoSides, CancelSendsOnlyForAnId) {
  ASSERT_TRUE(connect());
  two_sides::loopback& sent = sides_.client.transport("sysinfo");
  const size_t before = sent.count();
  client_node().call("cancel", two_sides::text("abc")).get();
  EXPECT_EQ(sent.count(), before);
  quorjson::element id;
  id.make_number() = 5LL;
  client_node().call("cancel", id).get();
  EXPECT_EQ(sent.count(), before + 1);
  EXPECT_EQ(sent.sent().back(), quor_sysinfo::report_stop_message(5).to_string());
}

}  // namespace

namespace {

TEST(SysinfoRegistration, ThePluginIsRegisteredOnceWithItsDescriptor) {
  two_sides::start_host();
  EXPECT_EQ(quor_sysinfo::register_sysinfo_plugin(), 0);
  EXPECT_NE(quor_sysinfo::register_sysinfo_plugin(), 0);  // the name is taken

  plugin_outside::descriptor decoded = plugin_outside::decode_descriptor(&quor_sysinfo::info_packet);
  quorjson::element& descriptor = decoded.tree;
  EXPECT_EQ(decoded.left, 0);
  EXPECT_EQ(descriptor["features"].to_javascript(), "{}");
  EXPECT_EQ(descriptor["settings"].to_javascript(), "{}");
  const struct {
    const char* path;
    std::string value;
  } members[] = {
      {"info.name", "sysinfo"},          {"info.visible_name", "System Information"},
      {"info.interface", "126"},         {"info.features_root", "lumvar_v2"},
      {"features_root", "lumvar_v2"},    {"info.version", quor_lumvar::lumvar_version()},
      {"info.release", quor_lumvar::lumvar_rdate()},
  };
  for (const auto& member : members) {
    SCOPED_TRACE(member.path);
    const std::string path = member.path;
    const size_t dot = path.find('.');
    const quorjson::element* found =
        dot == std::string::npos ? descriptor.c_get(path) : descriptor["info"].c_get(path.substr(dot + 1));
    std::string text;
    ASSERT_TRUE(found && quorjson::simplify(found, text));
    EXPECT_EQ(text, member.value);
  }
}

}  // namespace

namespace {

using two_sides::eventually;

// The info request of a level as the peer must read it: the keys of the
// level, whatever order the socket builds them in.
std::string request_of(const std::string& level) {
  static const std::map<std::string, std::set<std::string>> keys = {
      {"high", {"cpu_usage", "network_speed", "memory"}},
      {"medium", {"AC", "network"}},
      {"low", {"uptime", "volumes", "displays"}},
  };
  return quor_sysinfo::info_request_message(level, keys.at(level)).to_string();
}

size_t requests_of(two_sides::loopback& end, const std::string& level) {
  const std::vector<std::string> sent = end.sent();
  return static_cast<size_t>(std::count(sent.begin(), sent.end(), request_of(level)));
}

bool is_object(const plugin_abi::state_ref& node, const std::string& key) {
  const quorjson::element value = node.get(key);
  return value.c_object() != nullptr;
}

int32_t references(plugin_abi::socket_sink& socket) {
  return dynamic_cast<vexa::refc_obj_class&>(socket).refc_count();
}

// Tracking on the manual clock: the sides' waits for answers and periods
// move only when the test moves the clock.
class SysinfoTracking : public SysinfoSides {
protected:
  // Everything that fell due up to now has been handed over, and what that
  // handed to the client's socket has run: the scheduler hands due timers
  // over by deadline, then by age, and the socket runs its work in order.
  void settle() {
    const vexa::fut<int> probe = vexa::ptimer(clock_.now());
    ASSERT_TRUE(eventually([&] { return probe.status() != vexa::fut_pending; }));
    flush(sides_.client);
  }
  void track(const char* argument) { client_node().call("tracking", two_sides::text(argument)).get(); }
  // Nothing is on its way between the sides once tracking is off, the desk
  // let go of what pushed and each side's queued work ran: a packet is noted
  // as sent before the sender's thread hands it to the peer's socket, which
  // must still be there then.
  void quiesce(two_sides::pair& sides) {
    sides.client.node("sysinfo").call("tracking", two_sides::text("disable")).get();
    EXPECT_TRUE(eventually(
        [&] { return references(sides.desk.socket("sysinfo")) == references(sides.client.socket("sysinfo")); }));
    flush(sides.client);
    flush(sides.desk);
    flush(sides.client);
  }
  void TearDown() override {
    if (sides_.client.has_socket("sysinfo")) quiesce(sides_);
  }
  two_sides::loopback& asked() { return sides_.client.transport("sysinfo"); }
  two_sides::loopback& answers() { return sides_.desk.transport("sysinfo"); }
  // How many packets each side had sent when tracking went on with the
  // desk's answers held.
  struct counts {
    size_t asked;
    size_t answered;
  };
  counts enable_with_answers_held() {
    answers().hold();
    const counts before{asked().count(), answers().count()};
    track("enable");
    return before;
  }
  bool has_all_levels() {
    return is_object(client_node(), "tracking_data.high") && is_object(client_node(), "tracking_data.medium") &&
           is_object(client_node(), "tracking_data.low");
  }

  vexa_testing::manual_clock clock_;
};

TEST_F(SysinfoTracking, EachLevelIsAskedAgainOnceAnsweredAndItsPeriodPassed) {
  ASSERT_TRUE(connect());
  two_sides::loopback& asked = this->asked();
  two_sides::loopback& answers = this->answers();
  const auto [first, answered] = enable_with_answers_held();
  EXPECT_EQ(text_at(client_node(), "tracking.status"), "true");
  ASSERT_TRUE(asked.wait_sent(first + 3));
  EXPECT_EQ(sent_since(asked, first), (std::vector<std::string>{request_of("low"), request_of("medium"),
                                                                 request_of("high")}));

  // Answers 300 ms late: the next "high" still waits for its 2000 ms.
  ASSERT_TRUE(answers.wait_sent(answered + 3));
  clock_.advance(300);
  answers.release_held();
  ASSERT_TRUE(eventually([&] { return has_all_levels(); }));
  settle();
  EXPECT_EQ(asked.count(), first + 3);
  clock_.advance(1699);
  settle();
  EXPECT_EQ(asked.count(), first + 3);
  // Its answer comes 4 s late: the next "high" goes as soon as it is in.
  answers.hold();
  clock_.advance(1);
  ASSERT_TRUE(asked.wait_sent(first + 4));
  EXPECT_EQ(asked.sent().back(), request_of("high"));
  ASSERT_TRUE(answers.wait_sent(answered + 4));
  clock_.advance(4000);
  settle();
  EXPECT_EQ(requests_of(asked, "high"), 2u);
  EXPECT_EQ(requests_of(asked, "medium"), 2u);  // its 5000 ms passed meanwhile
  answers.release_held();
  EXPECT_TRUE(eventually([&] { return requests_of(asked, "high") == 3; }));
  EXPECT_EQ(requests_of(asked, "low"), 1u);
}

TEST_F(SysinfoTracking, EnablingAgainEndsTheLoopsOfTheFirstTime) {
  ASSERT_TRUE(connect());
  two_sides::loopback& asked = this->asked();
  two_sides::loopback& answers = this->answers();
  const auto [first, answered] = enable_with_answers_held();
  ASSERT_TRUE(asked.wait_sent(first + 3));
  // The first loops' periods pass: they wait for their answers alone.
  clock_.advance(2000);
  settle();
  track("enable");
  ASSERT_TRUE(asked.wait_sent(first + 6));
  EXPECT_EQ(sent_since(asked, first + 3), (std::vector<std::string>{request_of("low"), request_of("medium"),
                                                                     request_of("high")}));

  // Six answers, three per request of each time: one loop per level goes
  // on.
  ASSERT_TRUE(answers.wait_sent(answered + 6));
  answers.release_held();
  ASSERT_TRUE(eventually([&] { return has_all_levels(); }));
  settle();
  EXPECT_EQ(asked.count(), first + 6);
  clock_.advance(2000);
  ASSERT_TRUE(asked.wait_sent(first + 7));
  settle();
  EXPECT_EQ(sent_since(asked, first + 6), std::vector<std::string>{request_of("high")});
}

// A pushing peer (version 10) is told to stop; a polled one only stops
// being asked.
TEST_F(SysinfoTracking, DisablingEndsTheTracking) {
  const struct {
    int32_t version;
    std::vector<std::string> sent_by_disable;
  } cases[] = {
      {11, {}},
      {10, {quor_sysinfo::tracking_stop_message().to_string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    two_sides::pair sides;
    sides.add("sysinfo", quor_sysinfo::create_session);
    ASSERT_TRUE(sides.connect("sysinfo", c.version, c.version));
    const plugin_abi::state_ref node = sides.client.node("sysinfo");
    ASSERT_TRUE(eventually([&] { return !text_at(node, "simple.host").empty(); }));
    ASSERT_TRUE(eventually([&] { return !text_at(sides.desk.node("sysinfo"), "simple.host").empty(); }));
    node.call("tracking", two_sides::text("enable")).get();
    ASSERT_TRUE(eventually([&] {
      return is_object(node, "tracking_data.high") && is_object(node, "tracking_data.medium") &&
             is_object(node, "tracking_data.low");
    }));
    two_sides::loopback& sent = sides.client.transport("sysinfo");
    two_sides::loopback& desk_sent = sides.desk.transport("sysinfo");
    const size_t before = sent.count();
    node.call("tracking", two_sides::text("disable")).get();
    EXPECT_EQ(text_at(node, "tracking.status"), "false");
    EXPECT_EQ(sent_since(sent, before), c.sent_by_disable);

    // The desk let go of what pushed (the only reference its socket has
    // beyond the client's), so that no period brings anything more.
    EXPECT_TRUE(eventually(
        [&] { return references(sides.desk.socket("sysinfo")) == references(sides.client.socket("sysinfo")); }));
    const size_t desk_before = desk_sent.count();
    clock_.advance(10000);
    const vexa::fut<int> probe = vexa::ptimer(clock_.now());
    ASSERT_TRUE(eventually([&] { return probe.status() != vexa::fut_pending; }));
    flush(sides.client);
    EXPECT_EQ(sent.count(), before + c.sent_by_disable.size());
    EXPECT_EQ(desk_sent.count(), desk_before);
    quiesce(sides);
  }
}

TEST_F(SysinfoTracking, APeerOfVersion10PushesItsFiguresUntilTold) {
  ASSERT_TRUE(connect(10));
  two_sides::loopback& asked = sides_.client.transport("sysinfo");
  two_sides::loopback& pushed = sides_.desk.transport("sysinfo");
  const size_t first = asked.count();
  const size_t before_push = pushed.count();
  track("enable");
  EXPECT_EQ(sent_since(asked, first), std::vector<std::string>{quor_sysinfo::tracking_request_message().to_string()});
  ASSERT_TRUE(eventually([&] { return has_all_levels(); }));
  ASSERT_TRUE(pushed.wait_sent(before_push + 3));
  // The collector holds the desk's socket while it pushes.
  EXPECT_TRUE(eventually(
      [&] { return references(sides_.desk.socket("sysinfo")) == references(sides_.client.socket("sysinfo")) + 1; }));

  // The high level again after its period, as figures of level 0.
  clock_.advance(2000);
  ASSERT_TRUE(pushed.wait_sent(before_push + 4));
  netbuf last = netbuf::from_string(pushed.sent().back());
  std::string word;
  vexa_packet<std::string>::pop(last, word);
  EXPECT_EQ(word, "tracking");
  vexa_packet<std::string>::pop(last, word);
  EXPECT_EQ(word, "data");
  quorjson::element figures;
  figures.pop(last, false);
  int level = -1;
  vexa_packet<int>::pop(last, level);
  EXPECT_EQ(level, 0);
  EXPECT_NE(figures.c_get("cpu_usage"), nullptr);
  EXPECT_EQ(asked.count(), first + 1);  // nothing polled
}

}  // namespace
