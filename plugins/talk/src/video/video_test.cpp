/*
 * Shows the camera's picture after a round trip through the chosen codec: frames are captured,
 * encoded, decoded again and drawn in a local image published in the state tree. Restart and stop
 * requests become tasks on the video_handler_work executor, and so do the later steps. The
 * encoder, decoder and image have no lock, so they are left to those tasks. The capture thread
 * shares the queue of waiting frames and its posted flag with them, under frames_lock_. A start
 * sets up the encoder and the capture first, then the player in a task of its own.
 */
#include "talk/video_test.h"

#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "base/core/exception.h"
#include "base/core/refc_ex.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "common/plugin-host/plugin_abi.h"
#include "pelnor/pixels.h"
#include "pelnor/video_format.h"
#include "talk/executors.h"
#include "talk/value_members.h"
#include "talk/video_codec_table.h"
#include "talk/video_settings.h"

namespace talk {

namespace {

using program_ref = vexa_abi::refc_obj<plugin_abi::session_program_ifc>;

const vexa::errlog& test_log() {
  static const vexa::errlog log("Talk plugin video test");
  return log;
}

// Frame numbers of the test's local players, process-wide: 0, 1, 2, ...
std::atomic<int32_t> g_test_frames{0};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Builds the value of "image.local"; an empty path with 0 by 0 says that there is no image.
quorjson::element image_value(const std::string& path, int32_t width, int32_t height) {
  quorjson::element image;
  image["path"].make_string() = path;
  image["width"].make_number() = width;
  image["height"].make_number() = height;
  return image;
}

// The task holds a strong reference, so the test cannot be destroyed between the post and the
// step.
template <class F>
void post(const vexa::refc_obj<talk_plugin_video_test>& test, F work) {
  // An exception that leaves a step ends only that task.
  vexa::start_call(get_executor(video_handler_work), [test, work = std::move(work)] {
    work(*test.raw());
    return 0;
  });
}

}  // namespace

// "video_handler" on the process's "talk" node.
class talk_plugin_video_test::options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(talk_plugin_video_test& test) : test_(&test) {
    m_node.reset(plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()).child("talk"));
    state_callback_add("video_handler");
  }

  // Each return hands back a future that is already set, so the caller does not wait for the
  // posted work. A missing action gets its own argument back; a wrong name, an unknown action and
  // a known one get an empty element.
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override {
    static const vexa::errlog log("handle_callback_ex");
    vexa::fut<quorjson::element> answer;
    if (name != "video_handler") {
      log.log("wrong handler name");
      answer.set(quorjson::element());
      return answer;
    }
    const std::map<std::string, std::string> args = text_members(argument);
    if (!args.count("action")) {
      log.log(vexa::fmt("unspecified action for %1%").add(name).str());
      answer.set(argument);
      return answer;
    }
    const std::string action = member(args, "action");
    const vexa::refc_obj<talk_plugin_video_test> test = test_.lock();
    if (test && action == "test_camera_restart") {
      test->restart(nullptr);
    } else if (test && action == "test_camera_stop") {
      test->stop(nullptr);
    }
    answer.set(quorjson::element());
    return answer;
  }

private:
  ~options_state_callback() override = default;

  // Weak: the test holds this callback.
  const vexa::refc_obj_ex<talk_plugin_video_test> test_;
};

// The callback is made last: if the video system is missing, the throw comes before anything is
// registered, and ensure_camera_test turns it into a log line.
talk_plugin_video_test::talk_plugin_video_test() : system_(Pelnor::System::instance()) {
  if (!system_) throw vexa::exception("Video system is not initialized");
  callback_ = vexa::refc_obj<plugin::state_callback_proxy>(new options_state_callback(*this));
}

talk_plugin_video_test::~talk_plugin_video_test() { callback_->state_callback_clear(); }

// Both halves run in one task, so a separate stop cannot be queued between them. Each half posts
// its part of the player's work, the teardown before the setup.
void talk_plugin_video_test::restart(plugin_abi::session_program_ifc* program) {
  post(vexa::refc_obj<talk_plugin_video_test>(this), [program = program_ref(program)](talk_plugin_video_test& test) {
    test.stop_now(program);
    test.start_now(program);
  });
}

void talk_plugin_video_test::stop(plugin_abi::session_program_ifc* program) {
  post(vexa::refc_obj<talk_plugin_video_test>(this),
       [program = program_ref(program)](talk_plugin_video_test& test) { test.stop_now(program); });
}

plugin_abi::state_ref talk_plugin_video_test::test_node(plugin_abi::session_program_ifc* program) const {
  const std::string path = "talk.test.video";
  if (program) return plugin_abi::state_ref(program->state(xapi_in<std::string>::local(), &path));
  return plugin_abi::state_ref(plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()).child(path));
}

// Reads the settings anew at each start. Without a device, a codec row or an encoder it logs and
// leaves early; capturing_ is then not set, so stop_now does not stop a device that was not
// started.
void talk_plugin_video_test::start_now(const program_ref& program) {
  const vexa::refc_obj<video_settings> settings = video_settings::instance();
  capture_device_ = settings->get_preferred_video_capture_device(program.raw());
  const video_format_list formats = default_video_formats();
  const video_codec_row* row = find_format_by_id(formats, settings->video_codecs(program.raw()));
  // A choice that names no row must not start the last row found.
  codec_name_ = row ? row_text(*row, "CodecName") : "";
  codec_format_ = row ? row_text(*row, "CodecFormat") : "";
  video_size_ = row ? row_text(*row, "VideoSize") : "";
  if (!capture_device_) {
    test_log().log("capture device is not valid");
    return;
  }
  if (codec_name_.empty() || codec_format_.empty() || video_size_.empty()) {
    test_log().log("codec not found");
    return;
  }

  const std::optional<codec_format> format = parse_codec_format(codec_format_, codec_kind_of(codec_name_));
  Pelnor::VideoFormat input;
  Pelnor::CodecParameters parameters;
  if (format) {
    input.width = format->size.width;
    input.height = format->size.height;
    input.fourcc = Pelnor::fourcc(starts_with(codec_name_, "libjpeg") ? "BGR4" : "YU12");
    input.updateBitsPerPixel();
    parameters.quality = static_cast<uint32_t>(format->first);
    parameters.interval = format->second;
    try {
      encoder_ = Pelnor::VideoCodec::createEncoder(codec_name_, input, parameters, false);
    } catch (...) {
      // An encoder from an earlier start must not outlive a failed creation, or the check below
      // would take it for the new one.
      encoder_.reset();
    }
  }
  if (!encoder_) {
    // A format that does not read, or a codec the library cannot make:
    // nothing to capture for.
    test_log().log(vexa::fmt("could not create encoder [%1% - %2% - %3%]")
                       .add(codec_name_)
                       .add(format ? Pelnor::formatSize(input) : codec_format_)
                       .add(format ? Pelnor::formatRate(parameters) : "")
                       .str());
    return;
  }

  test_log().log(vexa::fmt("starting capturing with %1%").add(capture_device_->name).str());
  capture_device_->configure({});
  capture_device_->startLater();
  capturing_ = true;

  program_ = program;
  // Frames are taken on the capture thread and encoded here.
  capture_device_->frameSignal.connect(this, &talk_plugin_video_test::frame_arrived);
  // The first frames may reach decode before this task has made the decoder; decode logs and drops
  // them.
  post(vexa::refc_obj<talk_plugin_video_test>(this),
       [program](talk_plugin_video_test& test) { test.start_local_player(program); });
}

void talk_plugin_video_test::start_local_player(const program_ref& program) {
  try {
    const std::optional<video_size> size = parse_video_size(video_size_);
    if (!size) {
      test_log().log(vexa::fmt("invalid play size (%1% - %2%)")
                         .add(std::to_string(play_size_.width))
                         .add(std::to_string(play_size_.height))
                         .str());
      return;
    }
    play_size_ = *size;
    // Four bytes a pixel: decode counts on this for its size check and row stride.
    const uint32_t bgr4 = Pelnor::fourcc("BGR4");
    // The library reads no input format; this is what a camera delivers.
    decoder_ = Pelnor::VideoCodec::createDecoder(codec_name_, Pelnor::makeFormat(320, 240, bgr4),
                                                 Pelnor::makeFormat(play_size_.width, play_size_.height, bgr4), false);

    // fetch_add gives the value before the increment, so the first image is "vf_test_local_0" and
    // the next "vf_test_local_1". With a new name, image.local changes even when the size does
    // not.
    const int32_t number = g_test_frames.fetch_add(1);
    if (frame_) {
      frame_->unregister();
      frame_.reset();
    }
    const std::string name = "vf_test_local_" + std::to_string(number);
    const int32_t frame_size[2] = {play_size_.width, play_size_.height};
    // The host keeps its own reference; the pointer carries none for us.
    frame_ = frame_ifc_ref(
        plugin_abi::g_init_ifc->frame_alloc(xapi_in<std::string>::local(), &name, frame_size, nullptr));

    // In a restart, stop_local_player may have emptied this after start_now set it, so it is set
    // again.
    program_ = program;
    plugin::state_set(test_node(program.raw()), "image.local", image_value(name, play_size_.width, play_size_.height));
    test_log().log("local player has started");
  } catch (...) {
    test_log().log("error occured while trying to create local video decoder");
  }
}

// Runs on the capture thread. The first frame posts the encoding task; frames that come while it
// is outstanding just join the queue. Three quick frames thus cause one post here, and
// encode_next_frame posts itself again for the rest.
void talk_plugin_video_test::frame_arrived(const Pelnor::VideoFrameRef& frame) {
  bool start_encoding = false;
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    waiting_frames_.push_back(frame);
    // A call adds one frame, so dropping the oldest one is enough to keep the limit; a slow
    // encoder skips old frames instead of falling behind.
    if (waiting_frames_.size() > k_waiting_frames) waiting_frames_.pop_front();
    start_encoding = !encode_posted_;
    encode_posted_ = true;
  }
  if (!start_encoding) return;
  post(vexa::refc_obj<talk_plugin_video_test>(this), [](talk_plugin_video_test& test) { test.encode_next_frame(); });
}

void talk_plugin_video_test::encode_next_frame() {
  Pelnor::VideoFrameRef frame;
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    // stop_now may have cleared the queue after this task was posted. Lowering the flag lets the
    // next frame post again.
    if (waiting_frames_.empty()) {
      encode_posted_ = false;
      return;
    }
    frame = std::move(waiting_frames_.front());
    waiting_frames_.pop_front();
  }
  on_frame(frame);
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    // The check and the flag change share one lock. Otherwise a frame queued between them would
    // see the flag still up, post nothing and sit until another frame came.
    if (waiting_frames_.empty()) {
      encode_posted_ = false;
      return;
    }
  }
  // One frame a task, so that the test's other steps are not held up.
  post(vexa::refc_obj<talk_plugin_video_test>(this), [](talk_plugin_video_test& test) { test.encode_next_frame(); });
}

void talk_plugin_video_test::on_frame(const Pelnor::VideoFrameRef& frame) {
  if (!frame) {
    test_log().log("invalid frame");
    return;
  }
  if (!encoder_) {
    test_log().log("encoder is not valid");
    return;
  }
  // Exceptions must stay in here: encode_next_frame would end with encode_posted_ still set, and
  // later frames would post no task.
  try {
    const Pelnor::VideoFormat& input = encoder_->format;
    Pelnor::VideoFrameRef transformed = Pelnor::convertFrame(frame, input.fourcc);
    if (transformed) {
      transformed =
          Pelnor::scaleFrame(transformed, static_cast<uint32_t>(input.width), static_cast<uint32_t>(input.height));
    }
    if (!transformed) {
      test_log().log("transformed frame is invalid");
      return;
    }
    Pelnor::VideoFrameRef encoded(new Pelnor::VideoFrame);
    encoder_->encode(transformed, encoded);
    if (encoded->data.empty()) return;
    // The task carries its own program reference, since stop_local_player may empty program_
    // before it runs.
    post(vexa::refc_obj<talk_plugin_video_test>(this),
         [encoded, program = program_](talk_plugin_video_test& test) { test.decode(encoded, program); });
  } catch (...) {
    test_log().log("error occured while trying to encode video frame");
  }
}

void talk_plugin_video_test::decode(const Pelnor::VideoFrameRef& encoded, const program_ref& program) {
  if (encoded->data.empty()) {
    test_log().log("empty video frame");
    return;
  }
  Pelnor::VideoFrameRef input(new Pelnor::VideoFrame);
  input->data = encoded->data;
  input->format = encoded->format;
  input->description = encoded->description;
  input->flags = encoded->flags;
  Pelnor::VideoFrameRef output;
  if (!decoder_) {
    test_log().log("local decoder is not valid");
  } else {
    output = Pelnor::VideoFrameRef(new Pelnor::VideoFrame);
    decoder_->decode(input, output);
  }
  if (!output || output->data.empty()) {
    test_log().log("encoded frame is null or empty");
    return;
  }
  if (!frame_) {
    test_log().log("invalid local image");
    return;
  }
  const Pelnor::FrameBytes pixels = Pelnor::frameBytes(*output.raw());
  // For a 320 by 240 player this is 320 * 240 * 4 = 307200 bytes, and the stride given to write is
  // 1280. The match must be exact because the rows are passed on as having no padding. Widening
  // each factor first keeps the product out of int.
  const size_t expected = static_cast<size_t>(play_size_.width) * static_cast<size_t>(play_size_.height) * 4;
  if (pixels.length != expected) {
    test_log().log("decoded frame size mismatch");
    return;
  }
  frame_->write(vexa_abi::Rect{0, 0, play_size_.width, play_size_.height}, pixels.data, play_size_.width * 4);
  frame_->present_with(nullptr);
  if (!camera_shown_) {
    test_node(program.raw()).set_string("camera.active", "1");
    camera_shown_ = true;
  }
}

// The signal is disconnected before the queue is cleared, so that new frames do not refill it.
// capture_device_ is kept, so a second stop runs through here again; capturing_ keeps it from
// stopping the device twice.
void talk_plugin_video_test::stop_now(const program_ref& program) {
  if (!capture_device_) {
    test_log().log("no capture device");
    return;
  }
  capture_device_->frameSignal.disconnect(this);
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    // encode_posted_ stays as it is: a waiting encoding task lowers it on finding the queue empty.
    waiting_frames_.clear();
  }
  if (capturing_) {
    capture_device_->stopLater();
    capture_device_->closeLater();
    capturing_ = false;
  }
  encoder_.reset();
  post(vexa::refc_obj<talk_plugin_video_test>(this),
       [program](talk_plugin_video_test& test) { test.stop_local_player(program); });
  test_node(program.raw()).set_string("camera.active", "0");
}

void talk_plugin_video_test::stop_local_player(const program_ref& program) {
  if (frame_) {
    frame_->unregister();
    frame_.reset();
  }
  decoder_.reset();
  plugin::state_set(test_node(program.raw()), "image.local", image_value("", 0, 0));
  // Lets the next player's first shown frame set camera.active again.
  camera_shown_ = false;
  program_.reset();
  test_log().log("local player stopped");
}

namespace {

std::mutex g_holder_lock;
// Never destroyed: the test lives to the end of the process.
vexa::refc_obj<talk_plugin_video_test>* const g_held = new vexa::refc_obj<talk_plugin_video_test>;

}  // namespace

// Gives null until ensure_camera_test has succeeded.
vexa::refc_obj<talk_plugin_video_test> camera_test() {
  const std::lock_guard<std::mutex> hold(g_holder_lock);
  return *g_held;
}

// Creation happens under the lock, so callers on several threads end up with one test. A failure
// leaves the holder empty, and a later call tries again.
void ensure_camera_test() {
  const std::lock_guard<std::mutex> hold(g_holder_lock);
  if (*g_held) return;
  try {
    *g_held = vexa::refc_obj<talk_plugin_video_test>(new talk_plugin_video_test);
  } catch (...) {
    static const vexa::errlog log("talk plugin - video");
    log.log("cannot create video test");
  }
}

}  // namespace talk
