#include "talk/video_socket.h"

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "talk/executors.h"
#include "talk/video_codec_table.h"
#include "talk/settings_nodes.h"
#include "talk/value_members.h"
#include "talk/video_messages.h"

namespace talk {

namespace {

const vexa::errlog& socket_log() {
  static const vexa::errlog log("talk plugin - video");
  return log;
}

}  // namespace

video_socket::video_socket(plugin_abi::session_program_ifc& program, plugin_abi::socket_trans* transport,
                           int32_t peer_version)
    : talk_node_(talk_node_of(program)), peer_version_(peer_version), program_(&program), transport_(transport) {
  ++video_counters::socket;
}

video_socket::~video_socket() { --video_counters::socket; }

void video_socket::attach_handler(const vexa::refc_obj<video_handler>& handler) {
  {
    const vexa::rec_lock hold(mutex_);
    handler_ = handler;
  }
  handler->start("");
}

vexa::refc_obj<video_handler> video_socket::handler() {
  const vexa::rec_lock hold(mutex_);
  if (!handler_) throw vexa::exception::function("get");
  return handler_;
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> video_socket::program() {
  const vexa::rec_lock hold(mutex_);
  if (!program_) throw vexa::exception::function("get");
  return program_;
}

vexa_abi::refc_obj<plugin_abi::socket_trans> video_socket::transport() {
  const vexa::rec_lock hold(mutex_);
  if (!transport_) throw vexa::exception::function("get");
  return transport_;
}

void video_socket::send(const netbuf& message) {
  netbuf copy = message;
  // A failed send is not retried: the peer asks again.
  transport().raw()->send(copy.get_ptr());
}

void video_socket::send_after_handler(const netbuf& message) {
  const vexa_abi::refc_obj<plugin_abi::socket_trans> link = transport();
  vexa::start_call(get_executor(video_handler_work), [link, message] {
    netbuf copy = message;
    link.raw()->send(copy.get_ptr());
    return 0;
  });
}

// --- start and stop ---

void video_socket::start() {
  manage(program().raw(), "video_handler", vexa_abi::refc_obj<talk::sink>(this), true);
  send(write_message(my_formats_message{default_video_formats()}));
  talk_node_.set_string("video.socket_created", "1");
}

void video_socket::stop() {
  talk_node_.set_string("video.socket_created", "0");
  vexa::refc_obj<video_handler> handler;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport;
  {
    const vexa::rec_lock hold(mutex_);
    handler = std::move(handler_);
    program = std::move(program_);
    transport = std::move(transport_);
  }
  // A second stop finds nothing left to let go.
  if (!program) return;
  if (handler) handler->cancel_capture();
  const std::string rec_init = "rec.init";
  program.raw()->callback_manage(xapi_in<std::string>::local(), &rec_init, this, false);
  manage(program.raw(), "video_handler", vexa_abi::refc_obj<talk::sink>(this), false);
}

// --- the peer's messages ---

int32_t video_socket::received(void* buffer) {
  const netbuf message(buffer, true);
  try {
    dispatch(message);
  } catch (const vexa::exception& e) {
    socket_log().log(vexa::fmt("%1%").add(e.what()).str());
  } catch (const std::exception& e) {
    const char* what = e.what();
    socket_log().log(vexa::fmt("%1%").add(what ? what : "(null)").str());
  } catch (...) {
    socket_log().log("exception occurred when received video data");
  }
  return 0;
}

void video_socket::dispatch(const netbuf& message) {
  // A stopped socket has no handler: whatever still arrives is dropped.
  const vexa::refc_obj<video_handler> handler = this->handler();
  std::visit(
      [&](auto&& read) {
        using message_type = std::decay_t<decltype(read)>;
        if constexpr (std::is_same_v<message_type, video_frame_message>) {
          Pelnor::VideoFrameRef frame(new Pelnor::VideoFrame);
          frame->data = std::move(read.frame);
          handler->decode_frame(frame, Side::remote);
        } else if constexpr (std::is_same_v<message_type, my_formats_message>) {
          handler->receive_my_formats(std::move(read));
        } else if constexpr (std::is_same_v<message_type, your_formats_message>) {
          handler->receive_your_formats(std::move(read));
        } else if constexpr (std::is_same_v<message_type, set_playback_codec_message>) {
          handler->set_playback_codec(std::move(read));
        } else if constexpr (std::is_same_v<message_type, set_recording_codec_message>) {
          handler->set_recording_codec(std::move(read));
        } else if constexpr (std::is_same_v<message_type, encoder_start_message>) {
          handler->start_encoder(std::move(read));
        } else if constexpr (std::is_same_v<message_type, player_start_message> ||
                             std::is_same_v<message_type, player_stop_message>) {
          // The talk core knows one player action, switched by its value.
          const char* value = std::is_same_v<message_type, player_start_message> ? "1" : "0";
          talk_node_.set_string("video.request", value);
          raise_event({{"action", "player_start"}, {"value", value}, {"received", "1"}});
        } else if constexpr (std::is_same_v<message_type, encoder_restart_message>) {
          std::map<std::string, std::string> event{
              {"action", "encoder_restart"}, {"value", "1"}, {"received", "1"}};
          // Only a request that named an auto start carries one.
          if (read.auto_start) event["auto_start"] = *read.auto_start;
          raise_event(event);
        } else if constexpr (std::is_same_v<message_type, encoder_stop_message>) {
          raise_event({{"action", "encoder_stop"}, {"value", "0"}, {"received", "1"}});
        } else {
          static_assert(std::is_same_v<message_type, unknown_video_message>);
          socket_log().log(vexa::fmt("received unknown fun: %1%").add(read.name).str());
        }
      },
      read_video_message(message));
}

void video_socket::raise_event(const std::map<std::string, std::string>& event) {
  // The talk core answers in its own time.
  talk_node_.call("video_event", text_object(event), true);
}

// --- the recording's callback ---

int32_t video_socket::callback(const xapi_in<std::string>* name_table, const void* name, void*) {
  try {
    if (xapi_in<std::string>::str(name_table, name) != "rec.init") return 0;
    handler()->resend_recording_options();
  } catch (const vexa::exception& e) {
    socket_log().log(vexa::fmt("%1%").add(e.what()).str());
  }
  return 0;
}

}  // namespace talk
