#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../../../vexa-rpt/vexa-conn-quorlumvar/tests/support/recording_transport.h"
#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/session_program.h"
#include "peer_link.h"
#include "vexa-rpt/session-mux/message_channel.h"

// A session program of a session whose message channel to the server
// records every message, and whose plug-in list records the callbacks the
// program's parts invoke through the session.

namespace message_session {

// One message as the server reads it: its name, and the payload fields in
// front of the name.
struct message {
  std::string name;
  netbuf payload;
};

inline void start_host() {
  static const bool started = [] {
    plugin::init_base(nullptr);
    return true;
  }();
  (void)started;
}

class program_on_session {
public:
  program_on_session(quor_lumvar::session::session_type side, const std::string& name)
      : session_(side, name), transport_(new transport_double::recording_transport) {
    start_host();
    msg_ = vexa::object<vexa::rptMsg>(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(session_.session.get())));
    msg_->start(vexa::object<rptTransport>(transport_));
    session_.session->m_msg = msg_;
    program_ = vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp>(new quor_lumvar::session_program_ifc_imp(
        session_.session.get(), session_.config->get("this"), side == quor_lumvar::session::SESSION_CLIENT));
  }
  ~program_on_session() {
    if (!program_->closed()) program_->clear();
    session_.session->m_msg = vexa::object<vexa::rptMsg>();
  }
  program_on_session(const program_on_session&) = delete;
  program_on_session& operator=(const program_on_session&) = delete;

  quor_lumvar::session_program_ifc_imp& program() { return *program_.get(); }
  peer_link::test_session& session() { return session_; }
  // The session loses its message channel: sending fails from now on.
  void drop_channel() { session_.session->m_msg = vexa::object<vexa::rptMsg>(); }
  void restore_channel() { session_.session->m_msg = msg_; }

  // Every message sent so far, oldest first.
  std::vector<message> sent() const {
    std::vector<message> messages;
    for (const std::string& bytes : transport_->sends) {
      message m;
      m.payload = netbuf::from_string(bytes);
      int reserved = -1;
      vexa_packet<int>::pop(m.payload, reserved);
      vexa_packet<std::string>::pop(m.payload, m.name);
      messages.push_back(std::move(m));
    }
    return messages;
  }
  // The record argument of each message of the name (the last field).
  std::vector<std::string> records(const std::string& name) const {
    std::vector<std::string> found;
    for (message& m : sent()) {
      if (m.name != name) continue;
      netbuf record;
      vexa_packet<netbuf>::pop(m.payload, record);
      found.push_back(record.to_string());
    }
    return found;
  }
  void forget_sent() { transport_->sends.clear(); }
  // What the program's parts handed to the session's plug-in callbacks of
  // the name.
  std::vector<std::string> invoked(const std::string& callback) {
    return session_.plugins->payloads("invoke_callback " + callback);
  }

private:
  peer_link::test_session session_;
  transport_double::recording_transport* transport_;
  vexa::object<vexa::rptMsg> msg_;
  vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp> program_;
};

}  // namespace message_session
