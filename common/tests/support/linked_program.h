#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "message_session.h"
#include "peer_link.h"

// A session program on a real reliable channel whose far end records what
// the program sends to the peer, with a local handler of the tests on the
// session node ("local.echo", "local.fail").

namespace linked_program {

using quor_lumvar::session;
using quor_lumvar::session_program_ifc_imp;

inline quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

// A handler of the tests on a session node: "local.echo" answers with its
// argument behind "echo:", "local.fail" fails.
class local_handler final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    calls.push_back(name);
    if (name == "local.fail") throw vexa::exception("refused here");
    std::string text;
    quorjson::simplify(&argument, text);
    quorjson::element answer;
    answer.make_string() = "echo:" + text;
    return answer;
  }
  std::vector<std::string> calls;

private:
  ~local_handler() override = default;
};

// One side of a session: its program on a reliable channel whose far end
// records what the program sends to the peer.
class side {
public:
  side(session::session_type type, const std::string& name, std::map<std::string, std::string> calls)
      : session_(type, name) {
    message_session::start_host();
    session_.session->remote_calls = std::move(calls);
    session_.session->m_safe_channel = link_.channel();
    program_ = vexa_abi::refc_obj<session_program_ifc_imp>(
        new session_program_ifc_imp(session_.session.get(), session_.config->get("this"), type == session::SESSION_CLIENT));
    handler_ = vexa_abi::refc_obj<local_handler>(new local_handler);
    const std::string empty;
    handler_->m_node = plugin_abi::state_ref(program_->state(xapi_in<std::string>::local(), &empty));
    for (const char* name : {"local.echo", "local.fail"}) handler_->state_callback_add(name);
  }
  ~side() {
    handler_->state_callback_clear();
    if (!program_->closed()) program_->clear();
    session_.session->m_safe_channel = {};
  }

  session_program_ifc_imp& program() { return *program_.get(); }
  local_handler& handler() { return *handler_.get(); }
  // A call made on the session node, as the GUI makes it.
  vexa::fut<quorjson::element> call(const std::string& path, const std::string& argument) {
    return plugin_abi::state_ref(program().state(xapi_in<std::string>::local(), &empty_)).call(path, text(argument), false);
  }
  // The next remote-call command this side sent to the peer.
  std::string next_sent() {
    for (;;) {
      std::map<int32_t, std::vector<std::string>> packets = link_.peer_stub().packets();
      std::vector<std::string> commands;
      for (const std::string& p : packets[peer_link::k_control_code]) {
        if (p.rfind("remote_call", 0) == 0) commands.push_back(p);
      }
      if (commands.size() > taken_) return commands[taken_++];
      size_t total = 0;
      for (const auto& [code, list] : packets) total += list.size();
      if (!link_.peer_stub().wait_for_packets(total + 1)) {
        ADD_FAILURE() << "nothing more was sent";
        return {};
      }
    }
  }
  // What the program sent on a plug-in channel, once count packets are
  // there (or all of them when they do not come).
  std::vector<std::string> sent_on(int32_t channel, size_t count) {
    for (;;) {
      std::map<int32_t, std::vector<std::string>> packets = link_.peer_stub().packets();
      if (packets[channel].size() >= count) return packets[channel];
      size_t total = 0;
      for (const auto& [code, list] : packets) total += list.size();
      if (!link_.peer_stub().wait_for_packets(total + 1)) return packets[channel];
    }
  }
  // Everything sent on the channel, after a marker on it has come through.
  std::vector<std::string> sent_so_far(int32_t channel) {
    const size_t before = sent_on(channel, 0).size();
    link_.channel()->send(channel, netbuf::from_string("marker"));
    std::vector<std::string> packets = sent_on(channel, before + 1);
    if (!packets.empty() && packets.back() == "marker") packets.pop_back();
    return packets;
  }
  quorjson::element state(const std::string& path) {
    return plugin_abi::state_ref(program().state(xapi_in<std::string>::local(), &empty_)).get(path);
  }

private:
  const std::string empty_;
  peer_link::linked_peer link_{false};
  peer_link::test_session session_;
  vexa_abi::refc_obj<session_program_ifc_imp> program_;
  vexa_abi::refc_obj<local_handler> handler_;
  size_t taken_ = 0;
};

}  // namespace linked_program
