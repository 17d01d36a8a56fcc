#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/session/control_rpc.h"
#include "common/plugin-host/plugins.h"
#include "common/session/session.h"
#include "common/session/notification.h"
#include "common/texts/tr_callback.h"
#include "fake_plugins.h"
#include "rpc_server_end.h"
#include "session_pools.h"
#include "testing/manual_clock.h"

// What the tests of the session's life cycle and channel events put around
// a session: a subclass that records its hooks, a server that answers the
// session's RPC calls, and the fixture that holds them with the test clock
// and the session's pools.

namespace core_session {

// A log of texts written from any thread.
class call_log {
public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), text));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // Waits a generous while for text to be logged.
  bool wait_for(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return std::find(entries_.begin(), entries_.end(), text) != entries_.end(); });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The session as the GUI's object would be, with every hook recorded.
class recording_session : public quor_lumvar::session {
public:
  explicit recording_session(std::shared_ptr<call_log> hooks) : hooks_(std::move(hooks)) {}

  void cb_connecting() override { hooks_->add("cb_connecting"); }
  void cb_canceled() override { hooks_->add("cb_canceled"); }
  void cb_before_connect(int) override { hooks_->add("cb_before_connect"); }
  void cb_connected() override { hooks_->add("cb_connected"); }
  void cb_running() override { hooks_->add("cb_running"); }
  void cb_session_continue() override { hooks_->add("cb_session_continue"); }
  void cb_session_connect() override { hooks_->add("cb_session_connect"); }
  void cb_stopped() override { hooks_->add("cb_stopped"); }
  void cb_restarting() override { hooks_->add("cb_restarting"); }
  void cb_reconnecting() override { hooks_->add("cb_reconnecting"); }
  void cb_connect_error(const std::string& text) override { hooks_->add("cb_connect_error " + text); }
  void cb_service_seen(const std::string& address) override { hooks_->add("cb_service_seen " + address); }
  void cb_rpc(const netbuf& payload) override { hooks_->add("cb_rpc " + payload.to_string()); }
  bool cb_auth(std::string&, std::string&) override { return false; }
  void cb_got_code(const std::string& code, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {
    hooks_->add("cb_got_code " + code);
  }
  void cb_test(const std::string& text) override { hooks_->add("cb_test " + text); }

private:
  std::shared_ptr<call_log> hooks_;
};

// Plays the server end of "QUORRPC": records the function code of every
// call and answers each at once, with the reply set for its code or, by
// default, success without a value.
class rpc_server : public rpc_server_end {
public:
  explicit rpc_server(std::shared_ptr<call_log> calls) : calls_(std::move(calls)) {}
  // Tells that the last holder of the RPC channel let go of it.
  ~rpc_server() override { calls_->add("gone"); }

  void reply_for(int64_t code, const netbuf& reply) { replies_[code] = reply; }
  void disconnect() override { calls_->add("disconnect"); }

protected:
  netbuf answer(long long code, const netbuf&) override {
    calls_->add("function " + std::to_string(code));
    const auto scripted = replies_.find(code);
    return scripted != replies_.end() ? scripted->second : success();
  }

private:
  std::shared_ptr<call_log> calls_;
  std::map<int64_t, netbuf> replies_;
};

using ::control_rpc_on;

// A session's world under the test's control: the test clock, the
// session and connect pools held in queues, recorders for the hooks, the
// plug-ins and the server calls, and a configuration of its own. Every
// timer still pending is handed over before the queues go. Start is the
// test program's start of the session layer, run before the pools are
// taken over.
template <bool (*Start)()>
class session_fixture : public testing::Test {
protected:
  void TearDown() override { session_pools::settle(clock, clock.now() + 120000); }

  vexa::object<recording_session> new_session() {
    vexa::object<recording_session> s(new recording_session(hooks));
    // A new session may sit where an ended one was, and records go by
    // address.
    plugins_of(*s).clear();
    return s;
  }
  fake_plugins::call_record& plugins_of(const quor_lumvar::session& s) { return *host.record_of(s); }
  vexa::object<recording_session> initialised_session(
      bool client, const vexa::refc_obj<quor_lumvar::notification_i>& notification = {}) {
    vexa::object<recording_session> s = new_session();
    s->init(client, config, notification);
    return s;
  }
  // A reliable channel as the session's first connect would leave it, but
  // reporting to a sink of its own.
  static void give_channel(quor_lumvar::session& s) {
    const vexa::object<vexa::rptSafeChannel> channel(
        new vexa::rptSafeChannel(false, -2, vexa::object<vexa::rptSafeChannelSink>(new quiet_sink)));
    vexa::rec_lock lock(s.m_lock);
    s.m_safe_channel = channel;
  }
  static void drop_channel_and_rpc(quor_lumvar::session& s) {
    vexa::rec_lock lock(s.m_lock);
    s.m_safe_channel = vexa::object<vexa::rptSafeChannel>();
    s.m_control_rpc = vexa::object<quor::control_rpc>();
  }
  static bool keep_running(quor_lumvar::session& s) {
    vexa::rec_lock lock(s.m_lock);
    return s.m_keep_running;
  }

  class quiet_sink : public vexa::rptSafeChannelSink {
  public:
    std::string name() override { return "TESTCHANNEL "; }
    void received(const netbuf&) override {}
    void received_channel(int32_t, const netbuf&) override {}
    void channel_status(const std::string&) override {}
    void queue_empty() override {}
    void channel_reinit() override {}
  };

  const bool layer_started = Start();
  fake_plugins::fake_host host;
  vexa_testing::manual_clock clock;
  session_pools::queued_pool session_pool{quor_lumvar::POOL_SESSION};
  session_pools::queued_pool connect_pool{quor_lumvar::POOL_CONNECT};
  std::shared_ptr<call_log> hooks = std::make_shared<call_log>();
  std::shared_ptr<call_log> rpc_calls = std::make_shared<call_log>();
  vexa::refc_obj<quor_lumvar::configuration_i> config =
      quor_lumvar::configuration_create_session("core_session_" + std::to_string(next_serial()));

private:
  static int next_serial() {
    static std::atomic<int> serial{0};
    return ++serial;
  }
};

}  // namespace core_session
