#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"

// The client of the servers' web API: named methods ("utils/echo/1",
// "utils/login/1", ...) that take one JSON value and answer with one. The
// client runs over a relay connection of its own, on the multiplexer
// channel "WEBAPI2". Calls made before the connection exists are queued and
// the first one starts the connection. The session token the server hands
// out travels as the header "hs" of later requests.
namespace vexa::webapi2 {

using string_map = std::map<std::string, std::string>;

class i_client : public vexa::refc_obj_class {
public:
  // Closes the client: its connection is dropped and pending calls fail.
  virtual void stop() = 0;
  // Replaces the header map (including "hs"); it goes with the next request.
  virtual void set_headers(const string_map& headers) = 0;
  // Never blocks on the network; the future completes with the call's
  // result or fails with the reason ("cannot connect", "broken", ...).
  virtual vexa::fut<quorjson::element> call(const std::string& method, const quorjson::element& arguments) = 0;
  // The "hs" header, empty when there is none.
  virtual std::string get_session_token() = 0;
};

// Events of one client, told on the thread that causes them (the client's
// executor, the thread that completes or fails a call, or the one that
// stops the client) with no lock of the client held; whatever a sink
// throws is ignored.
class i_sink : public vexa::refc_obj_class {
public:
  virtual void connected() = 0;
  // The transport's connect options, parsed from its key=value&... text.
  virtual void connected_options(const string_map& options) {
    (void)options;
    connected();
  }
  // Called once, when the client closes for good.
  virtual void closed(const vexa::exception& reason) = 0;
  // Empty means the token was dropped.
  virtual void session_token_changed(const std::string& token) = 0;
};

// A client for options ("connect", "product", "service", "noping",
// "noreconnect", "nogeoreconnect" and everything the transport reads).
// With a sink: one client that reports to it and is never reconnected once
// closed. Without: a proxy that builds a new client (and connection) on
// first use and again after each close.
vexa::refc_obj<i_client> create(const string_map& options, const vexa::refc_obj<i_sink>& sink);

// Decides whether a reply changes the session token: changed is set when
// it does, token then holds the new token (none: the token is dropped).
void process_return_data(const quorjson::element& result, const std::string& method, bool& changed,
                         std::optional<std::string>& token);
// Sets "hs" to *token, or erases it when token is null.
void process_return_data_hs(string_map& headers, const std::string* token);

// Live clients (+1 per constructed one, -1 per destroyed one).
extern std::atomic<int32_t> g_webapi2_client_counter;
// The program's agent text, sent once per client with the first headers;
// null sends none. Set at start-up, before the first client.
extern const char* g_agent;

}  // namespace vexa::webapi2
