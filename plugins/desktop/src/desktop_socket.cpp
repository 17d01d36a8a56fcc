#include "desktop/desktop_socket.h"

#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "desktop/counters.h"
#include "desktop/options_state_callback.h"
#include "desktop/restart_resume.h"
#include "desktop/seam_calls.h"
#include "vskr/protocol/clipboard.h"

namespace {

const vexa::errlog g_fwd_log("fwd_cmd");

constexpr char k_rec_init[] = "rec.init";
constexpr int64_t k_start_delay_ms = 200;

// The options of a broadcast start: every entry's key and value, then the
// entry count. The count only bounds the loop, which ends with the codec's
// error once the packet runs out.
std::map<std::string, std::string> pop_options(netbuf& packet) {
  unsigned long long count = 0;
  vexa_packet<unsigned long long>::pop(packet, count);
  std::map<std::string, std::string> options;
  for (unsigned long long i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    vexa_packet<std::string>::pop(packet, value);
    vexa_packet<std::string>::pop(packet, key);
    options[key] = value;
  }
  return options;
}

// Whatever a step of the stop throws stays inside that step.
template <class F>
void quietly(F step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

desktop_socket::desktop_socket(const vexa::refc_obj<desktop::socket_session>& session)
    : caps_(session ? &session->caps() : nullptr),
      session_(session),
      basic_channel_(session ? &session->basic_channel() : nullptr),
      stream_channel_(session ? &session->stream_channel() : nullptr),
      lock_(session ? &session->lock() : nullptr),
      executor_(vexa::scheduler_pool()) {
  if (!session) throw vexa::exception::function("get");
  ++desktop::counters::socket;
  if (!session->broadcast_group().empty()) broadcast_name_ = session->broadcast_group() + ".desktop.stream";
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = session->program();
  client_side_ = program && program->is_client();
}

desktop_socket::~desktop_socket() { --desktop::counters::socket; }

std::string desktop_socket::option_value(const option_map& options, const std::string& key) {
  const auto found = options.find(key);
  return found == options.end() ? std::string() : found->second;
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> desktop_socket::get_program() {
  return get_socket_session()->program();
}

vexa::refc_obj<desktop::socket_session> desktop_socket::get_socket_session() {
  if (!session_) throw vexa::exception::function("get");
  return session_;
}

const plugin_abi::state_ref& desktop_socket::program_root() { return session_->program_root(); }

void desktop_socket::create_options_callback() {
  vexa::refc_obj<options_state_callback> callback(new options_state_callback(this));
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    options_callback_ = callback;
  }
  callback->register_handlers();
}

void desktop_socket::start() {
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    if (connected) return;
  }
  vexa::refc_obj<desktop_socket> self(this);
  vexa::schedule_task_executor(vexa::relative_time() + k_start_delay_ms, vexa::stt_absolute,
                               executor_.as_executor(),
                               vexa::runnable_of([self] { self->connected_and_running_task(); }));
}

// Without the stream channel a socket runs one stream at a time, and the
// two sides number it differently (the side's base id for sharing, the
// other side's for viewing): untagged data belongs to whichever stream
// this socket runs, and only without one to the default id.
uint32_t desktop_socket::untagged_stream_id() {
  const std::lock_guard<std::recursive_mutex> hold(*lock_);
  if (sharing_stream_id >= 0) return static_cast<uint32_t>(sharing_stream_id);
  if (viewing_stream_id >= 0) return static_cast<uint32_t>(viewing_stream_id);
  return default_stream_id;
}

int32_t desktop_socket::received(const netbuf& buffer) {
  try {
    netbuf rest(buffer);
    std::string tag;
    if (!*stream_channel_) {
      if (!*basic_channel_) {
        stream_received(untagged_stream_id(), rest);
        return 0;
      }
      vexa_packet<std::string>::pop(rest, tag);
      if (tag == "rfb") stream_received(untagged_stream_id(), rest);
      return 0;
    }
    vexa_packet<std::string>::pop(rest, tag);
    if (tag == "r") {
      int id = 0;
      vexa_packet<int>::pop(rest, id);
      stream_received(static_cast<uint32_t>(id), rest);
    } else if (tag == "c") {
      handle_cmds(rest);
    }
  } catch (...) {
    // A short or foreign message from the peer is not worth a line: the
    // stream protocol above recovers or ends by itself.
  }
  return 0;
}

int32_t desktop_socket::forwarded_command(const netbuf& buffer) {
  try {
    handle_cmds(buffer);
  } catch (const vexa::exception& e) {
    g_fwd_log.log(vexa::fmt("err: %1%").add(e.description()).str());
  } catch (const std::exception& e) {
    g_fwd_log.log(vexa::fmt("err: %1%").add(e.what()).str());
  }
  return 0;
}

int32_t desktop_socket::callback(const xapi_in<std::string>* name_table, const void* name, void* data) {
  return callback(xapi_in<std::string>::str(name_table, name), data ? netbuf(data, true) : netbuf());
}

int32_t desktop_socket::callback(const std::string& name, const netbuf& argument) {
  try {
    if (name == k_rec_init) {
      const vexa::refc_obj<desktop::socket_session> session = get_socket_session();
      if (session->sharing_streams != 0) {
        signal_restart();
      } else if (session->viewing_streams != 0) {
        netbuf restart;
        vexa_packet<std::string>::push(restart, "restart_streaming");
        session->send_packet(restart);
      }
    } else if (!broadcast_name_.empty() && name == broadcast_name_) {
      netbuf packet(argument);
      std::string kind;
      vexa_packet<std::string>::pop(packet, kind);
      if (kind == "stream") {
        streaming_start(pop_options(packet));
      }
    }
  } catch (...) {
    // A callback's caller ignores the answer: a broken argument or a socket
    // without its session ends here.
  }
  return 0;
}

vexa::refc_obj<desktop::sink> desktop_socket::get_stream(int32_t id, bool remove) {
  std::unique_lock<std::recursive_mutex> hold(*lock_);
  const auto found = streams_.find(id);
  if (found == streams_.end()) return {};
  vexa::refc_obj<desktop::sink> stream = found->second;
  if (!remove) return stream;
  streams_.erase(found);
  if (viewing_stream_id == id) viewing_stream_id = -1;
  if (sharing_stream_id != id) return stream;
  sharing_stream_id = -1;
  if (restarting_stream_id == id) {
    hold.unlock();
    option_map kept;
    stream->options(kept);
    hold.lock();
    saved_options = std::move(kept);
  }
  return stream;
}

vexa::refc_obj<desktop::sink> desktop_socket::sharing_stream() {
  const std::lock_guard<std::recursive_mutex> hold(*lock_);
  return get_stream(sharing_stream_id, false);
}

vexa::refc_obj<desktop::sink> desktop_socket::viewing_stream() {
  const std::lock_guard<std::recursive_mutex> hold(*lock_);
  return get_stream(viewing_stream_id, false);
}

void desktop_socket::end_streams() {
  int32_t viewing = -1;
  int32_t sharing = -1;
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    viewing = viewing_stream_id;
    sharing = sharing_stream_id;
  }
  for (const int32_t id : {viewing, sharing}) {
    quietly([&] {
      if (const vexa::refc_obj<desktop::sink> stream = get_stream(id, true)) stream->stop();
    });
  }
}

vexa::refc_obj<desktop::sink> desktop_socket::add_stream(int32_t id, const vexa::refc_obj<desktop::sink>& stream) {
  const std::lock_guard<std::recursive_mutex> hold(*lock_);
  return std::exchange(streams_[id], stream);
}

void desktop_socket::send_packet(const netbuf& packet) { get_socket_session()->send_packet(packet); }

void desktop_socket::send_command(const std::string& text) { get_socket_session()->send_command(text); }

void desktop_socket::stop() {
  quietly([&] { running_.set_exception(vexa::exception::function("release")); });
  const vexa::refc_obj<desktop::socket_session> session = session_;
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = session->program();
  quietly([&] {
    if (broadcast_name_.empty() || !plugin_abi::g_init_ifc) return;
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &broadcast_name_, this, false);
  });
  quietly([&] {
    if (!program) return;
    const std::string name = k_rec_init;
    program->callback_manage(xapi_in<std::string>::local(), &name, this, false);
  });
  std::map<int32_t, vexa::refc_obj<desktop::sink>> streams;
  vexa::refc_obj<options_state_callback> options;
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    std::swap(streams, streams_);
    std::swap(options, options_callback_);
    connected = true;
  }
  quietly([&] {
    // The session notes clipboard use only while clearing at the end is on.
    if (session->clipboard_used()) vskr::clear_local_clipboard();
  });
  quietly([&] { session->disconnect(); });
  // The map is ordered: the streams stop in ascending id.
  for (auto& entry : streams) {
    quietly([&] { entry.second->stop(); });
  }
  quietly([&] {
    if (options) options->state_callback_clear();
  });
  // The watcher holds the socket: without this the two would keep each
  // other alive.
  quietly([&] { drop_restart_watcher(); });
}
