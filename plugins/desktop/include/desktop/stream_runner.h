#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_state_counter.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/lock_on_lost_network.h"
#include "desktop/socket_session.h"
#include "vskr/protocol/transport.h"
#include "vskr/protocol/vocabulary.h"
#include "vskr/sharing/encoder_ifc.h"

// The sharing side of one desktop stream: it owns the screen encoder (in
// the stream proxy process), keeps the settings it tells the encoder, and
// relays what the encoder reports to the state tree, the local user and
// the peer. The encoder's output goes to the peer transport.

namespace desktop {

class stream_runner final : public vskr::encoder_ifc::transport, public sink {
public:
  // Makes the encoder that drives this runner as its transport.
  using encoder_factory =
      std::function<vexa::refc_obj<vskr::encoder_ifc>(const vexa::refc_obj<vskr::encoder_ifc::transport>&)>;

  // The first part of making a runner; create_stream_runner finishes it
  // once a reference holds it.
  stream_runner(const vexa::refc_obj<socket_session>& session, const vexa::refc_obj<vskr::transport_i>& peer);
  stream_runner(const stream_runner&) = delete;
  stream_runner& operator=(const stream_runner&) = delete;

  // Makes the encoder (in process only when make_encoder gives none) and
  // announces the stream.
  void start_encoder(const encoder_factory& make_encoder);

  // What the encoder tells the runner; any encoder thread.
  // Throws vexa::exception ("get") once disconnected.
  void send(const netbuf& data) override;
  void disconnect() override;
  void message(const std::string& text) override;
  void user_active(bool active) override;
  void notice() override {}
  void black_screen_end(int64_t& code) override;
  void desktop_driver_up(uint32_t kind) override;
  void elevated() override;
  void region(vexa_abi::Rect& rect) override;
  void pause(int32_t& type) override;

  // What the desktop socket asks of the stream.
  void stop() override;
  void received(const netbuf& data) override;
  void options(std::map<std::string, std::string>& out) override;
  std::string ioctl(const std::string& name, const std::string& value) override;
  void start() override;

  // Control of keyboard, mouse and clipboard by the peer, and the peer's
  // clipboard; on only where the local settings allow it. Applied at once.
  void enable_control(bool on);
  void enable_clipboard(bool on, bool notice);
  // The session's link went up or down (the link watcher): the settings
  // follow and are applied at once, started or not.
  void have_connection(bool up);

  int32_t stream_number() const { return number_; }

protected:
  ~stream_runner() override;

private:
  // The stream's state callbacks (stream_runner_commands.h).
  class options_state_callback;

  // The command rules: a settings field set from the command's value.
  template <class T>
  void set_field(const std::string& name, const std::string& value, T vskr::encoder_settings::*field,
                 const T& parsed);
  void set_select_region(const std::string& value);
  void request_control(const std::string& name);
  void call_proxy(const netbuf& packet);
  void register_options_callback();

  // Sends the settings to the encoder when they changed and publishes
  // them; hold is locked on entry and on return, and open while the
  // state tree is written.
  void apply_settings(std::unique_lock<std::recursive_mutex>& hold);

  std::recursive_mutex lock_;
  plugin::state_counter stream_counter_;
  const int32_t number_;
  plugin_abi::state_ref node_;
  vskr::encoder_settings settings_;  // lock_
  bool settings_dirty_ = true;       // lock_
  vexa::refc_obj<vskr::transport_i> peer_;  // lock_
  vexa::refc_obj<vskr::encoder_ifc> encoder_;
  vexa::refc_obj<socket_session> session_;
  vexa::refc_obj<options_state_callback> options_callback_;  // lock_
  vexa::refc_obj<have_connection_callback> connection_callback_;  // lock_
  bool started_ = false;  // lock_
  std::atomic<bool> elevated_{false};
  bool announced_ = false;
};

// A sharing stream of the session towards peer, encoded in the stream
// proxy process. Failures of its making reach the caller.
vexa::refc_obj<sink> create_stream_runner(const vexa::refc_obj<socket_session>& session,
                                          const vexa::refc_obj<vskr::transport_i>& peer);
// The same over the given encoder.
vexa::refc_obj<sink> create_stream_runner(const vexa::refc_obj<socket_session>& session,
                                          const vexa::refc_obj<vskr::transport_i>& peer,
                                          const stream_runner::encoder_factory& make_encoder);

// "stream.id_" and the number: the stream's node under the session's.
std::string stream_id_text(int32_t number);
// The capture driver kind's name for log lines; empty above 8.
std::string desktop_driver_display_name(uint32_t kind);

}  // namespace desktop
