#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "common/session/session.h"

// A session whose GUI hooks do nothing, for tests that look at a few hooks
// or none: they override only those.
class quiet_session : public quor_lumvar::session {
public:
  void cb_canceled() override {}
  void cb_connected() override {}
  void cb_running() override {}
  void cb_session_continue() override {}
  void cb_stopped() override {}
  void cb_restarting() override {}
  void cb_connect_error(const std::string&) override {}
  void cb_service_seen(const std::string&) override {}
  void cb_rpc(const netbuf&) override {}
  bool cb_auth(std::string&, std::string&) override { return false; }
  void cb_got_code(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
};
