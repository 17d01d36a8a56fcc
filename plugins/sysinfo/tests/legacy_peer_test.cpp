// A peer of an older version speaks only the legacy messages, through the
// session channel: here the desk's real session takes them from its reliable
// channel, its plug-in list hands them to the system information socket,
// and the socket answers through the same channel to the peer's far end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/net-buffers/zstream.h"
#include "base/system/platform.h"
#include "common/config/configuration.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugins.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/plugin-host/session_program.h"
#include "peer_link.h"
#include "report_files.h"
#include "sysinfo/peer_messages.h"
#include "sysinfo/sysinfo_plugin.h"
#include "testing/support.h"

namespace {

constexpr int32_t k_control_code = -1;

using sysinfo_testing::gzip_of;
using sysinfo_testing::text_at;
using vexa_testing::read_file;

std::string gunzip(const netbuf& data) {
  vexa::zlib_decompress inflate(true, 1 << 26);
  netbuf out;
  inflate.push(out, data);
  return out.to_string();
}

// A legacy message as the old peer sends it: marked for the system
// information plug-in by its last field.
netbuf from_old_peer(netbuf message) {
  vexa_packet<std::string>::push(message, "remote_info");
  return message;
}

// A message the socket sent to the peer: its command, and the fields after.
struct sent_message {
  std::string command;
  netbuf rest;
};

bool read_sent(const std::string& bytes, sent_message& out) {
  netbuf packet = netbuf::from_string(bytes);
  std::string marker;
  try {
    vexa_packet<std::string>::pop(packet, marker);
    if (marker != "remote_info") return false;
    vexa_packet<std::string>::pop(packet, out.command);
  } catch (const vexa::exception&) {
    return false;
  }
  out.rest = packet;
  return true;
}

// The session layer's plug-in list as the program makes it, kept so that
// the test reaches the session's program.
quor_lumvar::plugin_list* g_latest_list = nullptr;

class LegacyPeer : public ::testing::Test {
protected:
  void SetUp() override {
    static const bool started = [] {
      plugin::startup(nullptr, true);
      return true;
    }();
    (void)started;
    peer_link::start_session_layer();
    quor_lumvar::install_session_plugins_factory([](quor_lumvar::session& owner) {
      auto made = std::make_unique<quor_lumvar::plugin_list>(owner);
      g_latest_list = made.get();
      return std::unique_ptr<quor_lumvar::session_plugins_i>(std::move(made));
    });

    ::mkdir(instance().c_str(), 0700);
    quor_lumvar::set_loc_instance(instance());
    vexa::errlog::set_log_file(folder_.file("program.log"));

    static int count = 0;
    config_ = quor_lumvar::configuration_create_session("sysinfo_legacy_" + std::to_string(++count));
    session_->init(false, config_, vexa::refc_obj<quor_lumvar::notification_i>());
    session_->m_session_type = quor_lumvar::session::SESSION_DESK;
    session_->m_callback_set = true;
    session_->m_safe_channel = link_.channel();
    program_ = g_latest_list->program();
    program_->create_record("sysinfo");
    program_->set_plugin("sysinfo", vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(
                                        quor_sysinfo::create_session(program_.get())));
  }
  void TearDown() override {
    if (!program_->closed()) program_->clear();
    session_->m_safe_channel = {};
    vexa::errlog::set_log_file("");
  }

  std::string instance() const { return folder_.file("instance"); }
  plugin_abi::state_ref node() const {
    const std::string path = "sysinfo";
    return plugin_abi::state_ref(program_->state(xapi_in<std::string>::local(), &path));
  }
  // What the peer sends reaches the desk's session as its channel hands it.
  void peer_sends(const netbuf& packet) { session_->received_channel(k_control_code, packet); }
  // Waits (generously bounded) for a message of the socket that match
  // accepts, and gives the first.
  bool wait_sent(const std::function<bool(sent_message&)>& match, sent_message& found) {
    return eventually([&] {
      for (const std::string& bytes : sent_texts()) {
        sent_message message;
        if (read_sent(bytes, message) && match(message)) {
          found = message;
          return true;
        }
      }
      return false;
    });
  }
  // Everything the desk's session sent the peer so far.
  std::vector<std::string> sent_texts() { return link_.peer_stub().packets()[k_control_code]; }
  std::vector<std::string> statuses_of(uint64_t id) {
    std::vector<std::string> statuses;
    for (const std::string& bytes : sent_texts()) {
      sent_message message;
      if (!read_sent(bytes, message) || message.command != "status") continue;
      unsigned long long of = 0;
      std::string status;
      vexa_packet<unsigned long long>::pop(message.rest, of);
      vexa_packet<std::string>::pop(message.rest, status);
      if (of == id) statuses.push_back(status);
    }
    return statuses;
  }
  // The old peer's init text: its platform information; the desk's socket
  // comes up in compatibility mode.
  void peer_introduces_itself() {
    peer_sends(netbuf::from_string("remote_info : host=old-desk&osname=Older%20system"));
    ASSERT_TRUE(eventually([&] { return text_at(node(), "compatibility.simple.host") == "old-desk"; }));
  }

  template <class F>
  static bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  vexa_testing::temp_folder folder_;
  const sysinfo_testing::opener_on_path opener_{folder_.file("bin"), folder_.file("opened")};
  peer_link::linked_peer link_{false};
  vexa::object<peer_link::recording_session> session_{new peer_link::recording_session};
  vexa::refc_obj<quor_lumvar::configuration_i> config_;
  vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp> program_;
};

TEST_F(LegacyPeer, TheInitTextBringsUpASocketInCompatibilityMode) {
  peer_introduces_itself();
  EXPECT_EQ(text_at(node(), "compatibility.simple.osname"), "Older system");
  EXPECT_EQ(node().get("compatibility_mode").to_javascript(), "1");
  // The desk's own init text goes back; no summary message, which the old
  // peer would not read.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& text : sent_texts()) {
      if (text.rfind("remote_info : ", 0) == 0) return true;
    }
    return false;
  }));
  for (const std::string& bytes : sent_texts()) {
    sent_message message;
    EXPECT_FALSE(read_sent(bytes, message)) << "a message went: " << message.command;
  }
}

TEST_F(LegacyPeer, GetIsAnsweredWithTheReportAndItsStatuses) {
  peer_introduces_itself();
  peer_sends(from_old_peer(quor_sysinfo::legacy_get_message(7)));
  sent_message report;
  ASSERT_TRUE(wait_sent([](sent_message& m) { return m.command == "msinfo32"; }, report));
  unsigned long long id = 0;
  netbuf data;
  vexa_packet<unsigned long long>::pop(report.rest, id);
  vexa_packet<netbuf>::pop(report.rest, data);
  EXPECT_EQ(id, 7u);
  std::string host, domain;
  xstd::get_hostname(host, domain);
  const std::string text = gunzip(data);
  EXPECT_NE(text.find(host), std::string::npos);
  EXPECT_NE(text.find("\r\n"), std::string::npos);  // an old peer asks as from win: the text form
  sent_message last;
  ASSERT_TRUE(wait_sent(
      [](sent_message& m) {
        netbuf rest = m.rest;
        unsigned long long of = 0;
        std::string status;
        if (m.command != "status") return false;
        vexa_packet<unsigned long long>::pop(rest, of);
        vexa_packet<std::string>::pop(rest, status);
        return of == 7 && status == "delete";
      },
      last));
  EXPECT_EQ(statuses_of(7), (std::vector<std::string>{"start", "done", "delete"}));
}

TEST_F(LegacyPeer, ItsReportIsSavedAsTextAndOpened) {
  peer_introduces_itself();
  netbuf message;
  vexa_packet<unsigned long long>::push(message, 3);
  vexa_packet<netbuf>::push(message, gzip_of("an old report\r\n"));
  vexa_packet<unsigned long long>::push(message, 3);
  vexa_packet<std::string>::push(message, "msinfo32");
  peer_sends(from_old_peer(message));
  // Saved as from win32, whatever the old peer runs on; its statuses are
  // the peer's own messages.
  ASSERT_TRUE(eventually([&] { return text_at(node(), "remote.3.type") == "win32"; }));
  const std::string saved = instance() + "/remote_info.txt";
  EXPECT_EQ(read_file(saved), "an old report\r\n");
  EXPECT_TRUE(eventually([&] { return read_file(folder_.file("opened")) == saved + "\n"; }));
}

TEST_F(LegacyPeer, LogGetIsAnsweredWithTheProgramLog) {
  const vexa::errlog log("legacy peer test");
  log.log("a line the old peer reads");
  peer_introduces_itself();
  peer_sends(from_old_peer(quor_sysinfo::legacy_log_get_message()));
  sent_message answer;
  ASSERT_TRUE(wait_sent([](sent_message& m) { return m.command == "log_file"; }, answer));
  netbuf data;
  vexa_packet<netbuf>::pop(answer.rest, data);
  EXPECT_NE(gunzip(data).find("a line the old peer reads\r\n"), std::string::npos);
}

}  // namespace
