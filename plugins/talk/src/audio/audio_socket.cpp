#include "talk/audio_socket.h"
#include "talk/audio_test.h"

#include <map>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "flags/item.h"
#include "talk/executors.h"
#include "talk/media_packet.h"
#include "talk/settings.h"
#include "talk/settings_nodes.h"
#include "talk/value_members.h"

namespace talk {

namespace audio_counters {
std::atomic<int32_t> session{0};
std::atomic<int32_t> socket{0};
std::atomic<int32_t> common{0};
}  // namespace audio_counters

namespace {

flag::item g_media_requests("2021-02-10 QUORLUMVAR-5674 talk plugin add support for individual media requests",
                            false);
flag::item g_unmute_on_end("2021-04-01 QUORLUMVAR-5730 talk plugin unmute microphone when call ends", false);
flag::item g_recipient_cancel("2022-03-31 QUORLUMVAR-5992 fix cancelling of a call from the recipients side", false);

vexa::executor audio_queue() { return get_executor(executor_kind::audio_work); }

// The names hold dots, so the members are made directly, not by path.
quorjson::element capabilities_object(const audio_capabilities& caps) {
  quorjson::element object;
  quorjson::element::object_type& members = object.make_object();
  members["playback.count"].make_number() = static_cast<long long>(caps.playback_count);
  members["capture.computer"].make_number() = caps.capture_computer ? 1 : 0;
  members["playback.computer"].make_number() = caps.playback_computer ? 1 : 0;
  return object;
}

plugin_abi::state_ref session_node(plugin_abi::session_program_ifc& program) {
  const std::string empty;
  return plugin_abi::state_ref(program.state(xapi_in<std::string>::local(), &empty));
}

}  // namespace

// --- the session ---

audio_session::audio_session(plugin_abi::session_program_ifc& program) : program_(&program) {
  ++audio_counters::session;
  const plugin_abi::state_ref node = session_node(program);
  quorjson::element on_connect;
  // Where --on-connect 'audio?stream=1' puts it: the host links a streamed
  // audio socket only once the call control enables it.
  if (node.try_get("app_on.connect.audio", on_connect) && on_connect.c_object() &&
      !member(text_members(on_connect), "stream").empty()) {
    program.socket_enable("audio", false);
  }
  quorjson::element kind;
  kind.make_string() = "audio";
  node.call("talk.check_handler", kind, true);
}

audio_session::~audio_session() { --audio_counters::session; }

void audio_session::release_session() {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  const std::lock_guard<std::mutex> hold(mutex_);
  program = std::move(program_);
}

bool audio_session::remote_version(int32_t version) {
  peer_version_ = version;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    program = program_;
  }
  if (program) talk_node_of(*program.raw()).set_int("audio.remote_version", version);
  return version >= 1;
}

plugin_abi::socket_sink* audio_session::create_socket(plugin_abi::socket_trans* transport) {
  try {
    vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      program = program_;
    }
    if (!program) throw vexa::exception::function("get");
    return new audio_socket(*program.raw(), transport, peer_version_);
  } catch (...) {
    static const vexa::errlog log("audio");
    log.log("cannot create socket");
    return nullptr;
  }
}

// --- the socket ---

audio_socket::audio_socket(plugin_abi::session_program_ifc& program, plugin_abi::socket_trans* transport,
                           int32_t peer_version)
    : state_(talk_node_of(program)), peer_version_(peer_version), session_(&program), socket_(transport) {
  ++audio_counters::socket;
  state_.set_string("audio.socket_created", "1");
  try {
    audio_log().log("start");
    engine_ = vexa::refc_obj<audio_engine>(new audio_engine(transport, &program));
    talk_plugin_audio_test::instance();
    audio_log().log("done");
  } catch (const vexa::exception& e) {
    audio_log().log(vexa::fmt("error: %1%").add(e.what()).str());
  } catch (...) {
    audio_log().log("error: N/A");
  }
  publish_active();
}

audio_socket::~audio_socket() { --audio_counters::socket; }

vexa::refc_obj<audio_engine> audio_socket::engine() {
  const std::lock_guard<std::mutex> hold(lock_);
  return engine_;
}

vexa_abi::refc_obj<plugin_abi::socket_trans> audio_socket::link() {
  const std::lock_guard<std::mutex> hold(lock_);
  return socket_;
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> audio_socket::program() {
  const std::lock_guard<std::mutex> hold(lock_);
  return session_;
}

void audio_socket::send(const netbuf& message) {
  const vexa_abi::refc_obj<plugin_abi::socket_trans> socket = link();
  if (!socket) throw vexa::exception::function("get");
  netbuf copy = message;
  socket.raw()->send(copy.get_ptr());
}

void audio_socket::call_handler(const std::string& handler, const quorjson::element& argument) {
  // The answer is not awaited.
  state_.call(handler, argument, true);
}

void audio_socket::start() {
  const vexa::refc_obj<audio_socket> self(this);
  const vexa::fut<bool> initialised = audio_system::instance()->initialised();
  initialised.then(audio_queue(), vexa::runnable_of([self, initialised] { self->start_routine(initialised.get()); }));
}

void audio_socket::stop() {
  const vexa::refc_obj<audio_socket> self(this);
  // The stream state belongs to the audio work executor; the host waits
  // for nothing.
  vexa::start_call(audio_queue(), [self] {
    self->cancel_call_timer();
    self->remote_ = audio_capabilities();
    // The start's wait for the peer's "init" holds the socket: a peer that
    // never sent one would keep it alive for good.
    if (self->remote_init_.status() == vexa::fut_pending) self->remote_init_.set(false);
    return 0;
  });
  state_.set_string("audio.socket_created", "0");
  plugin::state_set(state_, "audio.remote", quorjson::element());
  audio_system::instance()->stop_ringtone(this);
  vexa::refc_obj<audio_engine> engine;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> session;
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    engine = std::move(engine_);
    session = std::move(session_);
    socket = std::move(socket_);
  }
  if (engine) {
    try {
      const vexa::refc_obj<audio_engine> held = engine;
      vexa::start_call(audio_queue(), [self, held] {
        self->stop_engine_capture(*held);
        return 0;
      });
      engine->stop_playback(true);
    } catch (...) {
    }
  }
  manage(session.raw(), "audio_handler", vexa_abi::refc_obj<talk::sink>(this), false);
}

int32_t audio_socket::received(void* buffer) {
  try {
    netbuf body(buffer, true);
    if (take_media_tag(body)) {
      const vexa::refc_obj<audio_engine> engine = this->engine();
      if (!engine) return 0;
      vexa::start_call(engine->system->worker(), [engine, body] {
        engine->received(body);
        return 0;
      });
    } else {
      const vexa::refc_obj<audio_socket> self(this);
      vexa::start_call(audio_queue(), [self, body] {
        self->on_message(body);
        return 0;
      });
    }
  } catch (...) {
    // A buffer that cannot be handed on is dropped.
  }
  return 0;
}

quorjson::element audio_socket::handle(const std::string& action, const quorjson::element& value) {
  const vexa::refc_obj<audio_socket> self(this);
  vexa::start_call(audio_queue(), [self, action, value] {
    self->on_action(action, value);
    return 0;
  });
  return quorjson::element();
}

void audio_socket::publish_active() {
  const bool voip = (capture_running_ && capture_voip_) || (playback_running_ && playback_voip_);
  const bool computer = (capture_running_ && !capture_voip_) || (playback_running_ && !playback_voip_);
  quorjson::element active;
  active["computer"].make_number() = computer ? 1 : 0;
  active["voip"].make_number() = voip ? 1 : 0;
  plugin::state_set(state_, "audio.active", active);
  audio_log().log(vexa::fmt("active: %1%").add(active.to_javascript()).str());
}

// --- the peer's messages and the call actions ---

void audio_socket::start_routine(bool) {
  if (!engine()) audio_log().log("audio already stopped");
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> session = program();
  manage(session.raw(), "audio_handler", vexa_abi::refc_obj<talk::sink>(this), true);
  audio_capabilities local;
  local.playback_count = settings::instance()->audio_device_count(1);
  local.capture_computer = audio_system::instance()->capture_computer();
  local.playback_computer = local.playback_count != 0;
  send(init_message(local));
  state_.set_string("audio.socket_created", "1");
  const quorjson::element caps = capabilities_object(local);
  plugin::state_set(state_, "audio.local", caps);
  audio_log().log(vexa::fmt("local caps: %1%").add(caps.to_javascript()).str());
  const vexa::refc_obj<audio_socket> self(this);
  const vexa::fut<bool> remote = remote_init_;
  remote.then(audio_queue(), vexa::runnable_of([self, remote] {
    if (remote.exception() == nullptr && remote.get()) self->auto_start();
  }));
}

bool audio_socket::remote_sound_active() const {
  return (capture_running_ && !capture_voip_) || (playback_running_ && !playback_voip_);
}

void audio_socket::on_message(netbuf message) {
  try {
    const std::string name = take_message_name(message);
    audio_log().log(vexa::fmt("received: %1%").add(name).str());
    if (name == "init") {
      if (peer_version_ < 11) remote_.playback_count = 1;
      read_init(message, remote_);
      const quorjson::element caps = capabilities_object(remote_);
      plugin::state_set(state_, "audio.remote", caps);
      audio_log().log(vexa::fmt("remote caps: %1%").add(caps.to_javascript()).str());
      publish_active();
      remote_init_.set(true);
      return;
    }
    if (name == "request_remote_sound") {
      capture_remote_sound(read_switch(message));
      return;
    }
    const bool voip = read_switch(message);
    audio_log().log(vexa::fmt("voip_mode: %1%").add(voip ? "1" : "0").str());
    message_switch(name, voip);
  } catch (const vexa::exception& e) {
    audio_log().log(vexa::fmt("error: %1%").add(e.what()).str());
  }
}

void audio_socket::message_switch(const std::string& name, bool voip) {
  const bool old_peer = peer_version_ < 10;
  auto event = [this](const char* action, const char* value) {
    call_handler("audio_event", text_object({{"action", action}, {"value", value}, {"received", "1"}}));
  };
  auto end_of_media = [this] {
    set_muted(false);
    state_.set_string("video.request", "0");
  };
  if (name == "player_start") {
    if (!voip) {
      playback_start(false, false);
    } else if (remote_sound_active()) {
      audio_log().log("remote requesting player start while remote sound is active ...");
      if (peer_version_ <= 9) send(bare_message("encoder_stop"));
    } else {
      event("player_start", "1");
      call_handler("video_handler", text_object({{"action", "send_frames"}, {"value", "1"}}));
      notify_playback_on_accept_ = false;
    }
  } else if (name == "encoder_start") {
    if (!voip) return;
    if (remote_sound_active()) {
      audio_log().log("remote requesting encoder start while remote sound is active ...");
      if (peer_version_ <= 9) send(bare_message("player_stop"));
    } else {
      event("encoder_start", "1");
      notify_playback_on_accept_ = true;
    }
  } else if (name == "player_stop") {
    if (!voip) {
      playback_stop(false, false);
      return;
    }
    playback_stop(old_peer, true);
    if (g_media_requests.enabled()) return;
    capture_stop(old_peer, true);
    event("player_start", "0");
    end_of_media();
  } else if (name == "encoder_stop") {
    if (!voip) {
      capture_stop(false, false);
      return;
    }
    if (peer_version_ <= 10 && capture_running_ && !capture_voip_) {
      audio_log().log("faking encoder stop for capture computer");
      capture_stop(false, false);
      return;
    }
    capture_stop(old_peer, true);
    if (g_media_requests.enabled()) {
      call_handler("handler", g_recipient_cancel.enabled() ? text_object({{"action", "end_call"}, {"received", "1"}})
                                                           : text_object({{"action", "end_incoming_call"}}));
      return;
    }
    playback_stop(old_peer, true);
    event("encoder_start", "0");
    end_of_media();
  }
}

void audio_socket::cancel_call_timer() {
  if (call_timer_ != -1) vexa::cancel_task(call_timer_);
  call_timer_ = -1;
}

void audio_socket::on_action(const std::string& name, const quorjson::element& value) {
  if (name != "audio_handler") return;
  const std::map<std::string, std::string> args = text_members(value);
  if (args.find("action") == args.end()) {
    audio_log().log("action is not defined");
    return;
  }
  const std::string action = member(args, "action");
  const bool on = member(args, "value") == "1";
  const bool old_peer = peer_version_ < 10;
  const bool media_requests = g_media_requests.enabled();
  if (action == "capture_remote_sound") {
    capture_remote_sound(on);
  } else if (action == "request_remote_sound") {
    if (remote_.capture_computer && !capture_running_) {
      if (on != playback_running_) {
        if (!on && playback_voip_) {
          audio_log().log("cannot request share sound voip");
        } else {
          send(switch_message("request_remote_sound", on));
        }
      }
    } else {
      audio_log().log("cannot request remote sound");
    }
  } else if (action == "request_call") {
    playback_start(true, true);
  } else if (action == "player_start") {
    if (on && member(args, "currentState") == "callEstablished") {
      playback_start(false, true);
      if (!media_requests) capture_start(old_peer, true);
    } else if (member(args, "value") == "0") {
      playback_stop(!media_requests, true);
    }
  } else if (action == "end_call") {
    stopped_by_connection_loss_ = false;
    capture_stop(true, true);
    const bool stopped = playback_stop(true, true);
    if (!stopped && g_recipient_cancel.enabled() && member(args, "received") != "1") {
      send(switch_message("encoder_stop", true));
    }
    if (g_unmute_on_end.enabled()) set_muted(false);
    audio_system::instance()->stop_ringtone(this);
    cancel_call_timer();
  } else if (action == "accept_call") {
    if (media_requests) notify_playback_on_accept_ = member(args, "notify") == "1";
    capture_start(!(media_requests && peer_version_ <= 9), true);
    playback_start(notify_playback_on_accept_, true);
    notify_playback_on_accept_ = false;
  } else if (action == "accept_audio_request" && media_requests) {
    set_muted(false);
    capture_start(true, true);
  } else if (action == "toggle_ringtone") {
    const auto state = args.find("currentState");
    if (args.find("value") == args.end() || state == args.end()) {
      audio_log().log("you need to provide value and current state argument when toggling ringtone");
    } else if (!on) {
      audio_system::instance()->stop_ringtone(this);
      cancel_call_timer();
    } else if (state->second == "requestCall" || state->second == "incomingCall") {
      ringing_outgoing_ = state->second == "requestCall";
      audio_system::instance()->start_ringtone(this, ringing_outgoing_, false);
      if (call_timer_ == -1) {
        const vexa::refc_obj<audio_socket> self(this);
        vexa::schedule_task(&call_timer_, k_call_timeout_ms, vexa::stt_every, true, vexa::runnable_of([self] {
                              vexa::start_call(audio_queue(), [self] {
                                self->on_timeout();
                                return 0;
                              });
                            }));
      }
    }
  } else if (action == "request") {
    if (args.find("sound") == args.end()) return;
    const bool muted = member(args, "sound") == "0";
    set_muted(muted);
    if (media_requests && !muted && !capture_running_) capture_start(true, true);
  } else if (action == "connection_down") {
    if (playback_running_) {
      stopped_by_connection_loss_ = true;
      capture_stop(true, true);
      playback_stop(true, true);
    }
  } else if (action == "connection_up") {
    if (stopped_by_connection_loss_) {
      stopped_by_connection_loss_ = false;
      const vexa_abi::refc_obj<plugin_abi::session_program_ifc> session = program();
      if ((session && session.raw()->is_desk()) || peer_version_ <= 9) {
        call_handler("video_handler", text_object({{"action", "connection_up"}, {"audio", "1"}}));
      }
    }
  } else {
    const vexa::refc_obj<talk_plugin_audio_test> test = talk_plugin_audio_test::instance();
    vexa::start_call(test->system->queue(), [test, args] { return test->handle_test(args); });
  }
}

void audio_socket::on_timeout() {
  if (call_timer_ == -1) return;
  // The caller, whose tone rang outgoing, is the one that started the call,
  // so the caller's chat reads that nobody answered.
  call_handler("handler", text_object({{"action", "timeout"}, {"localUserStarted", ringing_outgoing_ ? "1" : "0"}}));
  cancel_call_timer();
}

void audio_socket::auto_start() {
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> session = program();
  if (!session) return;
  const plugin_abi::state_ref node = session_node(*session.raw());
  auto read = [&node](const char* key) {
    quorjson::element value;
    return node.try_get(key, value) ? text_members(value) : std::map<std::string, std::string>();
  };
  const auto video = read("app_on.connect.video");
  const auto audio = read("app_on.connect.audio");
  std::map<std::string, std::string> request;
  if (video.count("stream")) request["video"] = "1";
  if (audio.count("stream") || member(request, "video") == "1") request["audio"] = "1";
  if (member(audio, "remote_sound") == "true") {
    capture_start(true, false);
    return;
  }
  if (!request.count("audio")) return;
  request["action"] = "request_call";
  request["auto_start"] = "1";
  call_handler("handler", text_object(request));
}

// --- registration ---

plugin_abi::session_plugin_ifc* create_audio_session(plugin_abi::session_program_ifc* program) {
  if (!program) throw vexa::exception::function("create_audio_session");
  return new audio_session(*program);
}

void register_audio_plugin() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) throw vexa::exception::function("register_audio_plugin");
  host->register_counter("audio_session_count", &audio_counters::session);
  host->register_counter("audio_socket_count", &audio_counters::socket);
  host->register_counter("audio_common_count", &audio_counters::common);
  host->register_plugin("audio", &create_audio_session, nullptr);
}

}  // namespace talk
