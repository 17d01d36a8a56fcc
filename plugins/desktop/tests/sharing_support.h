#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "desktop/desktop_socket.h"
#include "stream_runner_support.h"
#include "support/desktop_settings.h"
#include "support/socket_pair.h"
#include "vskr/sharing/platform_hooks.h"

// A desktop socket that can share: real stream runners over encoders that
// note their calls, settings of its own that allow streaming, and a
// monitor list the test chooses.

namespace sharing_testing {

// The platform's monitor list for as long as it lives.
class scripted_monitors {
public:
  explicit scripted_monitors(std::vector<vskr::monitor_info> monitors) : previous_(vskr::x11::list_monitors) {
    listed() = std::move(monitors);
    vskr::x11::list_monitors = [] { return listed(); };
  }
  ~scripted_monitors() { vskr::x11::list_monitors = previous_; }
  scripted_monitors(const scripted_monitors&) = delete;
  scripted_monitors& operator=(const scripted_monitors&) = delete;

private:
  static std::vector<vskr::monitor_info>& listed() {
    static std::vector<vskr::monitor_info> monitors;
    return monitors;
  }
  vskr::x11::list_monitors_fn previous_;
};

class sharing_test : public stream_runner_testing::stream_runner_test {
protected:
  sharing_test() { reopen(11); }

  // A new socket to a peer of that version, streaming allowed; its
  // settings start empty.
  void reopen(int32_t peer_version, bool desk = true, const std::string& broadcast = {}) {
    desktop_settings::give_fresh_settings("peer_fixture");
    open(peer_version, desk, nullptr, broadcast);
    session_->set_ready();
    socket_->use_encoder_factory(recording_encoders());
    set("desktop.stream", "true");
    seen_notes_ = 0;
    program_notes();
    calls_.take();
  }

  void set(const std::string& setting, const std::string& value) {
    ASSERT_TRUE(session_->program_root().settings_set(setting, desktop_settings::text(value),
                                                      plugin_abi::settings_origin::RunningSession));
  }

  int32_t sharing_id() {
    const std::lock_guard<std::recursive_mutex> hold(socket_->lock());
    return socket_->sharing_stream_id;
  }
  vexa::refc_obj<desktop::sink> sharing() { return socket_->sharing_stream(); }

  // Waits (bounded) until the socket's executor has run what was posted
  // to it so far.
  void drain() {
    vexa::fut<int32_t> done;
    socket_->executor().execute(vexa::runnable_of([done]() mutable { done.set(0); }));
    ASSERT_TRUE(done.wait(60000, false));
  }
};

}  // namespace sharing_testing
