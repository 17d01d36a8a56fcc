#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/tasks/timed_task.h"
#include "foreign_holder.h"
#include "grid_process.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

// What the tests of connect files and of taking a session over put around
// a session: a reliable channel and a relay connection that are only asked
// for what a snapshot of the session reads, and a lock held by another
// process.

namespace connect_file_fixtures {

// The reliable channel of a session is only asked for its secrets here.
class quiet_channel_sink : public vexa::rptSafeChannelSink {
public:
  std::string name() override { return "connect_file_fixtures "; }
  void received(const netbuf&) override {}
  void received_channel(int32_t, const netbuf&) override {}
  void channel_status(const std::string&) override {}
  void queue_empty() override {}
  void channel_reinit() override {}
};

class quiet_rpc_sink : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const vexa::object<reply>&) override {}
  void broken() override {}
  void ping() override {}
};

// One relay connection to a grid of the test program's own, with its own
// home for the relay keys: the snapshot of a session asks it for the
// remote address.
class relay {
public:
  relay()
      : roots_(home_.file("user"), home_.file("machine")),
        grid_("{}"),
        selector_(options(), last_success_, vexa::qexecutor{}, "connect_file_fixtures "),
        mux(new vexa::rptSRMux("connect_file_fixtures ")) {
    if (grid_.port() == 0) return;
    connected = mux->start_and_wait(10, vexa::scheduler_pool(), selector_,
                                    vexa::object<vexa::rpcWrapperSink>(rpc_.get()), false, target(), target(), "",
                                    grid_.relay_key_mux_options());
  }
  ~relay() { mux->disconnect(); }
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  std::string target() const { return "127.0.0.1:" + std::to_string(grid_.port()); }
  std::string errors() const { return grid_.errors(); }

private:
  vexa::string_map options() const { return {{"connect", target()}, {"force", "direct"}, {"noreadopt", "1"}}; }

  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_;
  net_test::grid_process grid_;
  std::string last_success_;
  vexa::AutoTransport selector_;
  vexa::object<quiet_rpc_sink> rpc_{new quiet_rpc_sink};

public:
  vexa::object<vexa::rptSRMux> mux;
  bool connected = false;
};

}  // namespace connect_file_fixtures
