#pragma once

#include <atomic>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/plugin-host/session_program.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "common/session/session_executors.h"
#include "common/texts/tr_callback.h"
#include "fuzz_support/peer_transport.h"
#include "testing/test_executors.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

// The session with do-nothing GUI hooks that the tests use too.
#include "../tests/support/quiet_session.h"

// One support session as the server and the peer reach it, made afresh for
// each input: a desk with its GUI attached and the program's own plug-in
// list (with no plug-ins loaded), a control RPC object whose calls the
// server answers at once with success, and a reliable channel that was
// never started, so that what the session sends to the peer waits in it.
// The session layer's pools run on the input's thread: everything a
// command sets off has run before the input is done.

namespace session_fixture {

class translator : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return text; }
  std::string language() override { return "en"; }
};

// The pools of the session layer, drained by the input's thread.
inline vexa_testing::manual_executor& pools() {
  static vexa_testing::manual_executor& executor = *new vexa_testing::manual_executor;
  return executor;
}

// The session layer and the program's plug-in host, once per process.
inline void start_layer() {
  static const bool started = [] {
    static translator words;
    quor_lumvar::session::startup(&words);
    for (const quor_lumvar::ThreadPool pool :
         {quor_lumvar::POOL_SESSION, quor_lumvar::POOL_CONNECT, quor_lumvar::POOL_PLUGINS, quor_lumvar::POOL_SPARE})
      quor_lumvar::exchange_executor(pool, pools().as_executor());
    plugin::startup(nullptr, true);
    plugin::register_basic_plugins();
    quor_lumvar::install_plugin_list();
    return true;
  }();
  (void)started;
}

class quiet_channel_sink : public vexa::rptSafeChannelSink {
public:
  std::string name() override { return "fuzz "; }
  void received(const netbuf&) override {}
  void received_channel(int32_t, const netbuf&) override {}
  void channel_status(const std::string&) override {}
  void queue_empty() override {}
  void channel_reinit() override {}
};

class fixture {
public:
  fixture() : config_(quor_lumvar::configuration_create_session("fuzz_session")) {
    start_layer();
    session = vexa::object<quiet_session>(new quiet_session);
    session->init(false, config_, vexa::refc_obj<quor_lumvar::notification_i>());
    session->m_session_type = quor_lumvar::session::SESSION_DESK;
    session->m_callback_set = true;
    config_->set("session_params.sid_string", "SID-1");
    config_->set("session_params.key_string", "KEY-1");
    server_->on_send = [this](const netbuf& message) { answer(message); };
    wrapper = vexa::object<vexa::rpcWrapper>(new vexa::rpcWrapper(
        fuzz_support::as<rptTransport>(server_), fuzz_support::as<vexa::rpcWrapperSink>(session)));
    const vexa::object<vexa::rptSafeChannel> channel(
        new vexa::rptSafeChannel(false, -2, vexa::object<vexa::rptSafeChannelSink>(new quiet_channel_sink)));
    channel->secret_set({});
    vexa::rec_lock lock(session->m_lock);
    session->m_control_rpc = vexa::object<quor::control_rpc>(new quor::control_rpc(wrapper));
    session->m_safe_channel = channel;
  }
  ~fixture() {
    pools().execute_tasks();
    {
      // The session and its wrapper hold each other through the control
      // RPC object.
      vexa::rec_lock lock(session->m_lock);
      session->m_control_rpc = vexa::object<quor::control_rpc>();
      session->m_safe_channel = vexa::object<vexa::rptSafeChannel>();
    }
    server_->on_send = nullptr;
    wrapper->broken();
    pools().execute_tasks();
    session = vexa::object<quiet_session>();
    config_->erase_value("");
  }
  fixture(const fixture&) = delete;
  fixture& operator=(const fixture&) = delete;

  vexa::object<quiet_session> session;
  vexa::object<vexa::rpcWrapper> wrapper;

private:
  // Every call of the session succeeds; replies to the server's own calls
  // go nowhere.
  void answer(const netbuf& message) {
    const int line_end = message.find('\n');
    if (line_end < 0) return;
    const std::string header = netbuf(message, 0, line_end).to_string();
    if (header.rfind("result ", 0) == 0) return;
    netbuf reply = netbuf::from_string("result " + header + "\n");
    vexa_packet<long>::push(reply, 2);
    wrapper->received(reply);
  }

  const vexa::refc_obj<quor_lumvar::configuration_i> config_;
  const vexa::object<fuzz_support::peer_transport> server_{new fuzz_support::peer_transport};
};

}  // namespace session_fixture
