/*
 * Carries the operations of one video session from its callers to the video_handler_work executor,
 * where the bodies and the negotiation run. Most public methods wrap their arguments in a task
 * through post; consent, the capture attempt and, with the deadlock flag off, two setters are
 * written on the caller's thread instead. The helpers at the end send to the peer, hand recording
 * data to the program and publish state for the negotiation and encoder code.
 */
#include "talk/video_handler.h"

#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/task.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/item.h"
#include "talk/executors.h"
#include "talk/settings_nodes.h"
#include "talk/video_codec_table.h"
#include "talk/video_settings.h"
#include "video_flags.h"

namespace talk {

namespace {

// The constructor and start_now both read this flag and must get the same answer: on at
// construction but off at start, neither would take the video system.
flag::item g_deadlock_fix("2019-12-12 QUORLUMVAR-5424 fix deadlock in talk video", false);
flag::item g_retain_fix("2020-08-05 LIB-1125 fix memory retain counts on active and preferred devices", false);
flag::item g_enumerate("2020-08-12 LIB-1127 handle device enumeration after initialization", false);
flag::item g_flip_for_v3("2021-02-18 QUORLUMVAR-5685 talk plugin flip local video when other side is v3", false);
flag::item g_android_v4("2021-12-08 QUORLUMVAR-5906 talk plugin v4 android", false);

const vexa::errlog& handler_log() {
  static const vexa::errlog log("talk plugin - video");
  return log;
}

// The video system of the process; the base runtime's "get" without one.
vexa::refc_obj<Pelnor::System> switched_off_video_system() {
  vexa::refc_obj<Pelnor::System> system = Pelnor::System::instance();
  // Thrown from the constructor this fails the construction; thrown from start_now it ends that
  // task before a camera signal is connected.
  if (!system) throw vexa::exception::function("get");
  // The handler chooses the cameras itself.
  system->setEnabled(false);
  return system;
}

}  // namespace

namespace video_flags {
bool deadlock_fix() { return g_deadlock_fix.enabled(); }
bool retain_fix() { return g_retain_fix.enabled(); }
bool enumerate_after_init() { return g_enumerate.enabled(); }
bool flip_for_v3() { return g_flip_for_v3.enabled(); }
bool android_v4() { return g_android_v4.enabled(); }
}  // namespace video_flags

// The negotiation gets *this while the handler is still being built, which works because its
// constructor only stores the reference; a call to the host from there would reach a half-built
// handler.
video_handler::video_handler(plugin_abi::session_program_ifc& program, plugin_abi::socket_trans* transport,
                             int32_t peer_version)
    : talk_node_(talk_node_of(program)),
      program_(&program),
      transport_(transport),
      peer_version_(peer_version),
      negotiation_(*this, peer_version) {
  if (!video_flags::deadlock_fix()) video_system_ = switched_off_video_system();
  // The node starts at "0" so that it does not show a camera as active before the first capture.
  set_camera_active(false);
  video_settings::instance()->set_video_stream_formats(default_video_formats());
}

video_handler::~video_handler() = default;

// The work runs after the caller has returned, so whatever it captures has to be held by value.
template <class F>
void video_handler::post(F work) {
  // The task owns a counted reference, which keeps the handler alive until the work is done.
  const vexa::refc_obj<video_handler> self(this);
  // An exception that leaves the operation ends only that task.
  vexa::start_call(get_executor(video_handler_work), [self, work = std::move(work)] {
    work(*self.raw());
    return 0;
  });
}

// --- posted operations ---

void video_handler::start(const std::string&) {
  post([](video_handler& h) { h.start_now(); });
}

void video_handler::receive_my_formats(my_formats_message message) {
  post([message = std::move(message)](video_handler& h) { h.negotiation_.receive_my_formats(message.formats); });
}

void video_handler::receive_your_formats(your_formats_message message) {
  post([message = std::move(message)](video_handler& h) { h.negotiation_.receive_your_formats(message.formats); });
}

void video_handler::start_encoder(encoder_start_message message) {
  post([message = std::move(message)](video_handler& h) { h.start_encoder_now(message.row); });
}

// The negotiation's state belongs to the executor, so the codec choices are
// posted whatever the deadlock fix says: run on the caller's thread they
// would race with a format choice under way.
void video_handler::set_playback_codec(set_playback_codec_message message) {
  post([message = std::move(message)](video_handler& h) { h.negotiation_.set_playback_codec(message); });
}

void video_handler::set_recording_codec(set_recording_codec_message message) {
  post([message = std::move(message)](video_handler& h) { h.negotiation_.set_recording_codec(message); });
}

// Turning sending on needs consent at the moment the change is applied, not when it is asked for;
// turning it off needs none.
void video_handler::set_send_frames(bool on) {
  const auto apply = [on](video_handler& h) {
    if (on && !h.consented_) {
      handler_log().log("send_frames without consent: ignored");
      return;
    }
    h.send_frames_ = on;
  };
  if (video_flags::deadlock_fix()) {
    post(apply);
  } else {
    apply(*this);
  }
}

void video_handler::set_auto_start(bool on) {
  if (video_flags::deadlock_fix()) {
    post([on](video_handler& h) { h.auto_start_ = on; });
  } else {
    auto_start_ = on;
  }
}

void video_handler::request_stream() {
  // Set before the task is queued: the request leads the peer to send encoder_start, and
  // start_encoder_now drops that without consent.
  consented_ = true;
  post([](video_handler& h) { h.request_stream_now(); });
}

// This bars later encoder starts and set_send_frames(true); a capture under way goes on until it
// is stopped by stop_encoder or cancel_capture.
void video_handler::withdraw_consent() { consented_ = false; }

void video_handler::change_codec(const std::string& id, Side side) {
  post([id, side](video_handler& h) { h.negotiation_.change_codec(id, side); });
}

void video_handler::start_player(Side side) {
  post([side](video_handler& h) { h.start_player_now(side); });
}

void video_handler::stop_player(Side side) {
  post([side](video_handler& h) { h.stop_player_now(side); });
}

void video_handler::stop_encoder() {
  post([](video_handler& h) { h.stop_encoder_now(); });
}

void video_handler::restart_encoder() {
  post([](video_handler& h) { h.restart_encoder_now(); });
}

// on_frame calls this from the executor too, so a preview picture is decoded in a task of its own,
// not inside the encoding one.
void video_handler::decode_frame(Pelnor::VideoFrameRef frame, Side side) {
  post([frame, side](video_handler& h) { h.decode_frame_now(frame, side); });
}

void video_handler::resend_recording_options() {
  post([](video_handler& h) { h.resend_recording_options_now(); });
}

// The attempt is overwritten at once, ahead of the queued stop: a check for attempt 3 that runs in
// between finds -1, not 3, and shows nothing.
void video_handler::cancel_capture() {
  // No camera check or missing-camera message acts after this.
  capture_attempt_ = -1;
  post([](video_handler& h) { h.stop_capture(); });
}

int64_t video_handler::dropped_frames() const {
  const std::lock_guard<std::mutex> hold(frames_lock_);
  return dropped_frames_;
}

// --- bodies ---

void video_handler::start_now() {
  if (video_flags::deadlock_fix()) video_system_ = switched_off_video_system();
  const vexa::executor queue = get_executor(video_handler_work);
  // Passing the queue brings device signals onto the executor, beside the posted work. They are
  // connected before the listing below so that a camera plugged in meanwhile is not missed.
  video_system_->deviceAdded.connect(this, &video_handler::device_added, queue);
  if (video_flags::retain_fix()) {
    video_system_->deviceRemoved.connect(this, &video_handler::device_removed_guarded, queue);
  } else {
    video_system_->deviceRemoved.connect(this, &video_handler::device_removed_legacy, queue);
  }
  if (!video_flags::enumerate_after_init()) return;
  handler_log().log("enumerate list of capture devices");
  std::vector<camera_ref> present;
  Pelnor::listDevices(video_system_.get(), present);
  for (const camera_ref& camera : present) device_added(camera);
}

void video_handler::request_stream_now() { negotiation_.request_stream(); }

void video_handler::resend_recording_options_now() {
  // An empty buffer means that side has nothing to replay; start_encoder_now fills the local one
  // and start_remote_player the remote one.
  if (!local_recording_options_.empty()) record_data(local_recording_options_);
  const netbuf& remote = negotiation_.remote_recording_options();
  if (!remote.empty()) record_data(remote);
}

void video_handler::show_message(const std::string& text) {
  vexa::tr_callback* translator = plugin::get_translator();
  quorjson::element box;
  box["message"].make_string() = translator ? translator->translate("talk", text.c_str()) : text;
  box["buttons"].make_string() = "ok";
  talk_node_.call("message", box, true);
}

// --- shared helpers ---

void video_handler::send(const netbuf& message) {
  netbuf copy = message;
  // A send that fails is not retried: the peer asks again.
  transport_.raw()->send(copy.get_ptr());
}

void video_handler::set_camera_active(bool on) { talk_node_.set_string("video.camera.active", on ? "1" : "0"); }

void video_handler::record_data(const netbuf& message) {
  static const std::string name("rec.data");
  // The caller's buffer may be a stored one that resend_recording_options_now records again, so
  // the program is handed a copy.
  netbuf copy = message;
  program_.raw()->callback_invoke(xapi_in<std::string>::local(), &name, copy.get_ptr());
}

void video_handler::publish(const std::string& key, const quorjson::element& value) {
  plugin::state_set(talk_node_, key, value);
}

std::string video_handler::preferred_codec_id() { return video_settings::instance()->video_codecs(program_.raw()); }

void video_handler::store_preferred_codec(const std::string& id) {
  video_settings::instance()->set_preferred_video_codec(id, program_.raw());
}

}  // namespace talk
