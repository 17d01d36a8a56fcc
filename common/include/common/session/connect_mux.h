#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/rpc/rpc_wrapper.h"
#include "common/config/configuration.h"
#include "common/texts/tr_callback.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

namespace quor_lumvar {

// One multiplexer connect of a session, made by the session's channel
// set-up on its own stack. It reads the session's "connect_params", follows
// the relay's redirects by rewriting them, keeps the transport memory of
// the session up to date and writes the connect history into the session's
// state ("transport").
class connect_mux {
public:
  // name prefixes the log lines and names the multiplexers; transport_memory
  // is the session's and must outlive the object; service_sink hears the
  // service addresses that the address query announces; rpc_sink receives
  // the server's calls on "QUORRPC".
  connect_mux(std::string name, vexa::refc_obj<configuration_i> config, std::string& transport_memory,
              bool allow_georeconnect, vexa::refc_obj<vexa::rptSRMuxSink> service_sink,
              vexa::object<vexa::rpcWrapperSink> rpc_sink);
  ~connect_mux();
  connect_mux(const connect_mux&) = delete;
  connect_mux& operator=(const connect_mux&) = delete;

  // Connects; on return mux() is the working multiplexer with "QUORRPC"
  // open. Redirects are followed here; anything else that fails (such as
  // "Could not find any working transport" when no transport works) is
  // thrown to the caller, and the history record is closed as failed.
  void connect();
  // Points "connect_params" at target: ports, when given, become the port
  // list; otherwise the ports of the old original are kept.
  void update_original(const std::string& target, const std::string& ports);

  // The multiplexer made last; empty before connect.
  vexa::object<vexa::rptSRMux> mux() const;
  // Every report of the transport selection so far, one a line.
  std::string route() const;
  // Cleared by the redirects that must not be followed twice.
  bool allow_georeconnect() const { return allow_georeconnect_; }

private:
  class history;
  class address_query_sink;
  struct owner_link;

  static void append_report(void* self, std::string line);

  std::string name_;
  vexa::refc_obj<configuration_i> config_;
  std::string& transport_memory_;
  bool allow_georeconnect_;
  vexa::refc_obj<vexa::rptSRMuxSink> service_sink_;
  vexa::object<vexa::rpcWrapperSink> rpc_sink_;
  vexa::object<vexa::rptSRMux> mux_;
  mutable std::mutex route_mutex_;
  std::string route_;
  // Lets an address-query sink that outlives this object find it only
  // while it exists.
  std::shared_ptr<owner_link> link_;
};

// Whether a connect parameter holds a secret: a password, a token, a key or
// a secret. Such values are masked in the trace and left out of the state.
bool is_secret_parameter(const std::string& key);

// The parameters as JSON text for the trace, every secret value as "*".
std::string masked_parameters(const std::map<std::string, std::string>& parameters);

// What "connection.to" shows for the relay's server name: the digits after
// "server" when the name is "server" and a number (with anything after
// it), else the name itself.
std::string published_server_name(const std::string& server);

// The error text of a failed connect with the route that the transport
// selection reported, made fit for HTML, below it in the user's language.
std::string with_route(const std::string& error_text, const std::string& route, vexa::tr_callback& translator);

}  // namespace quor_lumvar
