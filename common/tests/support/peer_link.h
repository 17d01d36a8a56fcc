#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../../vexa-rpt/vexa-conn-quorlumvar/tests/support/carrier_harness.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugins.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "common/texts/tr_callback.h"
#include "fake_plugins.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

// A session between the peer-facing parts of the session and a peer on the
// far end of a real reliable channel: what the session sends under the
// control code reaches the peer, and what the peer sends moves the
// channel's receive time.

namespace peer_link {

constexpr int32_t k_control_code = -1;
constexpr int32_t k_channel_control = -2;
// The reliable channel's own first packet goes on a code of its own, so
// that the control code carries only what the session sends.
constexpr int32_t k_hello_code = 5;

// Marks every text it translates, so tests see the context used.
class marking_translator : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override { return std::string(context) + "|" + text; }
  std::string language() override { return "en"; }
};

// Starts the session layer once per test program.
inline void start_session_layer() {
  static marking_translator translator;
  static const bool started = [] {
    quor_lumvar::session::startup(&translator);
    return true;
  }();
  (void)started;
}

// A session with every hook recorded.
class recording_session : public quor_lumvar::session {
public:
  std::vector<std::string> hooks;
  // What cb_remote_call hands back.
  std::map<std::string, std::string> remote_calls;

  void cb_canceled() override { hooks.push_back("cb_canceled"); }
  void cb_connected() override { hooks.push_back("cb_connected"); }
  void cb_running() override { hooks.push_back("cb_running"); }
  void cb_session_continue() override { hooks.push_back("cb_session_continue"); }
  void cb_stopped() override { hooks.push_back("cb_stopped"); }
  void cb_restarting() override { hooks.push_back("cb_restarting"); }
  void cb_connect_error(const std::string& text) override { hooks.push_back("cb_connect_error " + text); }
  void cb_service_seen(const std::string&) override {}
  void cb_rpc(const netbuf&) override {}
  bool cb_auth(std::string&, std::string&) override { return false; }
  void cb_got_code(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  void cb_test(const std::string& text) override { hooks.push_back("cb_test " + text); }
  void cb_remote_call(std::map<std::string, std::string>& calls) override { calls = remote_calls; }
};

// A session of the given side with its own configuration and recorded
// plug-ins; the GUI callback is attached.
struct test_session {
  explicit test_session(quor_lumvar::session::session_type side, const std::string& name) {
    start_session_layer();
    plugins = host.record_of(*session);
    config = quor_lumvar::configuration_create_session(name);
    session->init(side == quor_lumvar::session::SESSION_CLIENT, config, vexa::refc_obj<quor_lumvar::notification_i>());
    session->m_session_type = side;
    session->m_callback_set = true;
  }

  // Each line handed to the chat, as its map.
  std::vector<std::map<std::string, std::string>> chat_lines() {
    std::vector<std::map<std::string, std::string>> lines;
    for (const std::string& bytes : plugins->payloads("invoke_callback chat.append")) {
      netbuf packet = netbuf::from_string(bytes);
      std::map<std::string, std::string> line;
      vexa::pop_string_map(packet, line);
      lines.push_back(line);
    }
    return lines;
  }

  fake_plugins::fake_host host;
  vexa::object<recording_session> session{new recording_session};
  std::shared_ptr<fake_plugins::call_record> plugins;
  vexa::refc_obj<quor_lumvar::configuration_i> config;
};

// The far end of the session's reliable channel: a second reliable channel
// whose receiver records what arrives. The session's own channel reports
// to a stub of its own, not to the session, so that only the parts under
// test run.
class linked_peer {
public:
  // old_protocol: the peer answers the handshake in the short, older form,
  // so the session's channel does not run the newer protocol.
  explicit linked_peer(bool old_protocol)
      : own_stub_(new carrier_harness::session_stub("S.0 ")),
        own_(new vexa::rptSafeChannel(true, k_channel_control,
                                      vexa::object<vexa::rptSafeChannelSink>(own_stub_.get()))) {
    own_->secret_set({});
    if (old_protocol) {
      scripted_ = carrier_harness::scripted_peer::attach(
          board_, carrier_harness::desk,
          [](carrier_harness::scripted_peer& peer, int32_t function, const netbuf& body) {
            if (function != k_channel_control || !is_init(body)) return;
            netbuf answer;
            vexa_packet<uint64_t>::push(answer, 0);
            vexa_packet<const char*>::push(answer, "init");
            peer.send(k_channel_control, answer);
          });
    } else {
      peer_stub_ = vexa::object<carrier_harness::session_stub>(new carrier_harness::session_stub("P.0 "));
      peer_ = vexa::object<vexa::rptSafeChannel>(
          new vexa::rptSafeChannel(false, k_channel_control, vexa::object<vexa::rptSafeChannelSink>(peer_stub_.get())));
      peer_->secret_set({});
      peer_->start(vexa::object<vexa::rptChannelFactory>(
                       new carrier_harness::switchboard_factory(board_, carrier_harness::desk)),
                   k_hello_code, netbuf::from_string("peer hello"));
    }
    own_->start(vexa::object<vexa::rptChannelFactory>(
                    new carrier_harness::switchboard_factory(board_, carrier_harness::client)),
                k_hello_code, netbuf::from_string("session hello"));
    EXPECT_TRUE(own_stub_->wait_for_status("session_connect"));
  }
  ~linked_peer() {
    own_->stop(0, true);
    EXPECT_TRUE(own_stub_->wait_for_status("stopped"));
    if (peer_) {
      peer_->stop(0, true);
      EXPECT_TRUE(peer_stub_->wait_for_status("stopped"));
    }
    if (scripted_) scripted_->close();
  }
  linked_peer(const linked_peer&) = delete;
  linked_peer& operator=(const linked_peer&) = delete;

  const vexa::object<vexa::rptSafeChannel>& channel() const { return own_; }

  // Everything the session sent under the control code before a marker
  // that the test sends after it: the channel keeps the order, so nothing
  // the session sent earlier can still be on its way.
  std::vector<std::string> control_texts_so_far() {
    own_->send(k_control_code, netbuf::from_string(k_marker));
    ++markers_sent_;
    for (;;) {
      const auto [texts, total] = arrived();
      std::vector<std::string> without;
      size_t markers = 0;
      for (const std::string& text : texts) {
        if (text == k_marker) {
          ++markers;
        } else {
          without.push_back(text);
        }
      }
      if (markers >= markers_sent_) return without;
      const bool more =
          peer_ ? peer_stub_->wait_for_packets(total + 1) : scripted_->wait_for_packets(total + 1).size() > total;
      if (!more) {
        ADD_FAILURE() << "the marker did not come";
        return without;
      }
    }
  }

  // Sends a text from the peer and waits until the session's channel has
  // it, so that the channel counts it as received.
  void send_to_session(const std::string& text) {
    const size_t before = own_stub_->packets()[k_control_code].size();
    if (peer_) {
      peer_->send(k_control_code, netbuf::from_string(text));
    } else {
      scripted_->send(k_control_code, netbuf::from_string(text));
    }
    EXPECT_TRUE(wait_for_own(before + 1));
  }

  carrier_harness::session_stub& own_stub() { return *own_stub_; }
  // The peer's own reliable channel and what reached it; only without the
  // older protocol.
  carrier_harness::session_stub& peer_stub() { return *peer_stub_; }
  const vexa::object<vexa::rptSafeChannel>& peer_channel() const { return peer_; }

private:
  static constexpr const char* k_marker = "test marker";
  size_t markers_sent_ = 0;

  // What arrived under the control code, and the number of all packets.
  std::pair<std::vector<std::string>, size_t> arrived() {
    std::vector<std::string> texts;
    size_t total = 0;
    if (peer_) {
      for (const auto& [code, packets] : peer_stub_->packets()) {
        total += packets.size();
        if (code == k_control_code) texts = packets;
      }
    } else {
      const auto packets = scripted_->packets();
      total = packets.size();
      for (const auto& p : packets) {
        if (p.function == k_control_code) texts.push_back(p.body);
      }
    }
    return {texts, total};
  }

  // Looked at under the stub's lock, in the wait itself: a packet that
  // arrives between a look and the start of the wait still ends it.
  bool wait_for_own(size_t count) {
    return own_stub_->wait_until(
        [&](const carrier_harness::session_stub& stub) { return stub.count_packets(k_control_code) >= count; });
  }

  static bool is_init(const netbuf& body) {
    netbuf copy = body;
    std::string name;
    try {
      vexa_packet<std::string>::pop(copy, name);
    } catch (const vexa::exception&) {
      return false;
    }
    return name == "init";
  }

  carrier_harness::switchboard board_;
  vexa::object<carrier_harness::session_stub> own_stub_;
  vexa::object<vexa::rptSafeChannel> own_;
  vexa::object<carrier_harness::session_stub> peer_stub_;
  vexa::object<vexa::rptSafeChannel> peer_;
  vexa::object<carrier_harness::scripted_peer> scripted_;
};

}  // namespace peer_link
