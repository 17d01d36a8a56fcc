#include "sysinfo/sysinfo_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/system/platform.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "common/config/build_info.h"
#include "common/config/locations.h"
#include "sysinfo/peer_messages.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "two_sides.h"

namespace {

using two_sides::eventually;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string text_at(const plugin_abi::state_ref& node, const std::string& key) {
  std::string text;
  const quorjson::element value = node.get(key);
  quorjson::simplify(&value, text);
  return text;
}

netbuf gzip_of(const std::string& text) {
  vexa::zlib_compress compress(true);
  netbuf out;
  compress.push(out, text.data(), text.size());
  compress.finish(out);
  return out;
}

// Both sides in one program, sharing one instance folder; the report
// program is found on PATH, and a recording xdg-open stands first there.
class SysinfoSides : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string bin = folder_.file("bin");
    ::mkdir(bin.c_str(), 0700);
    ::mkdir(instance().c_str(), 0700);
    const std::string opener = bin + "/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> '" << opened_path() << "'\n";
    ::chmod(opener.c_str(), 0700);
    const std::string report = QUOR_SYSTEM_REPORT_PATH;
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string path = bin + ":" + report.substr(0, report.rfind('/')) + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
    quor_lumvar::set_loc_instance(instance());
    sides_.add("sysinfo", quor_sysinfo::create_session);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Connects the sides and waits until each has the other's summary, so
  // that no start-up message is still on its way when a test ends.
  bool connect() {
    if (!sides_.connect("sysinfo")) return false;
    return eventually([&] { return !text_at(client_node(), "simple.host").empty(); }) &&
           eventually([&] { return !text_at(desk_node(), "simple.host").empty(); });
  }
  std::string instance() const { return folder_.file("instance"); }
  std::string opened_path() const { return folder_.file("opened"); }
  plugin_abi::state_ref client_node() const { return sides_.client.node("sysinfo"); }
  plugin_abi::state_ref desk_node() const { return sides_.desk.node("sysinfo"); }

  vexa_testing::temp_folder folder_;
  std::string old_path_;
  two_sides::pair sides_;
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

  int32_t length = 0;
  const char* bytes = quor_sysinfo::info_packet(&length);
  netbuf packet;
  packet.append(bytes, length);
  quorjson::element descriptor;
  descriptor.pop(packet, false);
  EXPECT_TRUE(packet.empty());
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
