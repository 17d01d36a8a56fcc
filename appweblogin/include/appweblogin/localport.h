#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/tasks/fut.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

// The program's end of a web login: the login page, once done in the
// system browser, loads http://127.0.0.1:<port>/__appweblogin__?response=...
// and the listener hands the "response" text to whoever waits for it.

namespace appweblogin {

// The listener's configuration. It must outlive every listener made from it.
struct i_localport {
  using create_listener_fn = vexa::refc_obj<vexa::i_tcp_listener> (*)(
      const vexa::refc_obj<vexa::i_netmt_accept_connection>& handler, int port, const std::string& address);

  // A listening socket on address and port that hands its connections to
  // handler; throws the network layer's binding errors.
  create_listener_fn create_listener;
  // How long a connection stays open after its reply, in milliseconds of
  // the relative clock.
  int64_t reply_timeout_ms;
  // Writes the "appweblogin localport" log lines.
  bool log_enabled;

  // The handle the web login dialog keeps; dropping it closes the listening
  // socket.
  class i_listener : public vexa::refc_obj_class {
  public:
    // The first local port of the listener; throws vexa::exception
    // "no ports" when it has none.
    virtual int port() = 0;
    // The login's outcome: the "response" text of the first request for
    // "/__appweblogin__" (empty without one), the first connection's
    // failure while the CORS fix flag is off, or "listener closed" once
    // the handle and every connection are gone. The first outcome stays.
    virtual vexa::fut<std::string> result() = 0;
  };

  // A listener on 127.0.0.1 with a port the system picks. Throws what
  // create_listener throws.
  vexa::refc_obj<i_listener> create_listener_random_port() const;
};

// The program's configuration: vexa::i_tcp_listener::create, 20000 ms,
// logging on.
extern const i_localport web_login_localport;

}  // namespace appweblogin
