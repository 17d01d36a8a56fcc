#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "desktop/desktop_socket.h"
#include "desktop/seam_calls.h"
#include "desktop/socket_session.h"
#include "peer_fakes.h"
#include "support/socket_pair.h"
#include "testing/support.h"

namespace peer_fixture {

using peer_fakes::fields;

// One desktop socket over the host's stand-ins, made straight from its
// socket session for a peer of a given version.
class socket_test : public ::testing::Test {
protected:
  socket_test() {
    socket_pair::start_host();
    desktop::seam_calls::clear();
  }

  // transport, when given, takes the place of the noting plug-in socket;
  // broadcast names the session's broadcast group.
  void open(int32_t peer_version, bool desk = true, plugin_abi::socket_trans* transport = nullptr,
            const std::string& broadcast = {}) {
    static int serial = 0;
    if (socket_) socket_->stop();
    wire_.clear();
    program_ = vexa_abi::refc_obj<socket_pair::fake_program>(
        new socket_pair::fake_program(wire_, "peer_fixture.s" + std::to_string(++serial), !desk, broadcast));
    recording_ = vexa_abi::refc_obj<peer_fakes::recording>(new peer_fakes::recording);
    const std::string name = "rec.data";
    program_->callback_manage(xapi_in<std::string>::local(), &name, recording_.raw(), true);
    transport_ = vexa_abi::refc_obj<plugin_abi::socket_trans>(
        transport ? transport : new socket_pair::fake_transport(wire_));
    session_.reset(new desktop::socket_session(transport_.raw(), program_.raw(), peer_version));
    socket_.reset(new desktop_socket(session_));
  }

  // Stores a noting stream under id, as the sharing or the viewing stream.
  void add_stream(int32_t id, bool sharing) {
    socket_->add_stream(id, vexa::refc_obj<desktop::sink>(new peer_fakes::stream(streams_, std::to_string(id))));
    std::lock_guard<std::recursive_mutex> lock(socket_->lock());
    (sharing ? socket_->sharing_stream_id : socket_->viewing_stream_id) = id;
  }

  // What went to the peer on one road ("socket" or "session") since the
  // last call, oldest first; the plug-in socket's packets as hex.
  std::vector<std::string> sent(const std::string& road) {
    std::vector<std::string> out;
    for (const auto& [on, bytes] : wire_.sent()) {
      if (on == road) out.push_back(road == "socket" ? vexa_testing::hex(bytes) : bytes);
    }
    return out;
  }
  void clear_sent() { wire_.clear(); }

  // Waits (bounded, on the real clock) until done holds, for what tasks of
  // the socket's executor or of the pool do.
  static bool soon(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Waits until what was posted to the socket's executor so far has run.
  bool drained() {
    vexa::fut<int> done;
    socket_->executor().execute(vexa::runnable_of([done]() mutable { done.set(1); }));
    return soon([&] { return done.status() == vexa::fut_set; });
  }

  void TearDown() override {
    if (socket_) socket_->stop();
  }

  socket_pair::wire wire_;
  vexa_abi::refc_obj<socket_pair::fake_program> program_;
  vexa_abi::refc_obj<peer_fakes::recording> recording_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  vexa::refc_obj<desktop::socket_session> session_;
  vexa::refc_obj<desktop_socket> socket_;
  peer_fakes::notes streams_;
};

// The hex of a packet, as sent() gives the plug-in socket's packets.
inline std::string hex_of(const netbuf& packet) { return vexa_testing::hex(packet.to_string()); }

}  // namespace peer_fixture
