/*
 * Runs a two-way voice device over one host capture unit and one host playback unit, with Speex
 * taking the played sound out of the captured one. What is rendered is queued in far; what is
 * captured gathers in near, is cut into 320-sample frames, paired with far, cleaned and sent to
 * the capture sink. Both sides share one device_data, which outlives the device while a side is
 * open. Opening or closing a side posts a task that starts or stops both units together. A change
 * of default device rebuilds the units beneath the open sides.
 */
#include "duplex_device.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "base/tasks/runnable.h"
#include "base/threads/locks.h"
#include "buffer_list.h"

namespace brenlo {
namespace {

using audio_host::ok;
using audio_host::stream_format;

constexpr uint32_t k_rate = 16000;
// 20 ms at 16 kHz (320 / 16000), and the fixed block size of the canceller.
constexpr uint32_t k_frame = 320;
// 240 ms of echo tail.
constexpr int k_filter = 12 * k_frame;
// Played audio kept for pairing while nothing is captured: one second.
constexpr size_t k_far_limit = k_rate;

// For steps the device cannot do without. The printed text must hold one %d for the status; the
// thrown text is passed on as it stands.
void check(audio_host::status result, const char* printed, const char* thrown) {
  if (result == ok) return;
  std::printf(printed, int(result));
  std::fflush(stdout);
  throw vexa::exception(thrown);
}

// For steps whose failure is noted but does not stop the work.
void print_failure(audio_host::status result) {
  if (result == ok) return;
  std::printf("(%d)\n\r", int(result));
  std::fflush(stdout);
}

int16_t to_s16(float value) { return int16_t(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f)); }

}  // namespace

// Accepts packed, non-interleaved samples of three types. The target is written after all checks
// have passed, so a refused format leaves it as it was, and its frame length is kept in either
// case.
bool to_audio_format(const stream_format& from, audio_frame_format& to) {
  const uint32_t layout = stream_format::flag_packed | stream_format::flag_non_interleaved;
  if ((from.flags & layout) != layout) return false;
  uint32_t type;
  if ((from.flags & stream_format::flag_float) && from.bits == 32) {
    type = sample_float;
  } else if ((from.flags & stream_format::flag_signed) && from.bits == 32) {
    type = sample_s32;
  } else if ((from.flags & stream_format::flag_signed) && from.bits == 16) {
    type = sample_s16;
  } else {
    return false;
  }
  // Checked before the cast, since converting a non-finite or out-of-range rate to an integer is
  // undefined. A fraction is cut off: 44100.5 becomes 44100.
  if (!std::isfinite(from.rate) || from.rate < 1 || from.rate > 384000 || from.channels == 0) return false;
  to.sample_type = type;
  to.rate = uint32_t(from.rate);
  to.channels = from.channels;
  return true;
}

// The state behind the device and its open sides. The unit callbacks hold a bare this, which works
// because tear_down stops the units before anything they use is released.
class linux_duplex_device::device_data {
public:
  device_data(std::shared_ptr<audio_host::host> host, const vexa::queued_executor& executor)
      : host(std::move(host)), executor(executor) {}
  // Often a second run after the device's own. It then finds no units and null Speex states, and
  // does nothing more than clear.
  ~device_data() { tear_down(); }

  // Held wherever a callback or a side touches the sinks or the sample queues, and also while a
  // sink is being called. A sink must therefore not wait for another thread that needs it.
  vexa::rec_mutex lock;
  // Guards the units themselves: their set-up, start, stop and end come
  // from the system's executor and from whoever drops the device last.
  // Callbacks never take it.
  std::recursive_mutex units_mutex;
  const std::shared_ptr<audio_host::host> host;
  std::unique_ptr<audio_host::capture_unit> capture_unit;
  std::unique_ptr<audio_host::playback_unit> playback_unit;
  std::unique_ptr<owned_buffer_list> capture_buffers;
  // The default devices the units were built for, compared on each default change. Empty while
  // nothing is built.
  std::string default_input;
  std::string default_output;
  // Before the first build this supplies the rate and frame length to ask for; the unit's reported
  // format then replaces the type, rate and channels.
  audio_frame_format capture_frame_format{audio_format(sample_s16, k_rate, 1), k_frame};
  // One object for the whole life of the data: each build rewrites its fields in place, and sides
  // and packets are handed this same object.
  const shared_audio_format capture_format = shared_audio_format::make();
  vexa::refc_obj<i_audio_capture_sink> capture_sink;
  audio_frame_format playback_frame_format{audio_format(sample_s16, k_rate, 1), k_frame};
  const shared_audio_format playback_format = shared_audio_format::make();
  vexa::refc_obj<i_audio_playback_sink> playback_sink;
  vexa::queued_executor executor;
  // What update_running last asked of the units, not a state read from them.
  bool running = false;
  int rebuilds = 0;

  // The canceller and the preprocessor that suppresses what echo is left;
  // far holds played samples not yet paired with captured ones.
  SpeexEchoState* canceller = nullptr;
  SpeexPreprocessState* preprocessor = nullptr;
  std::deque<int16_t> far;
  // Captured samples short of a whole frame, carried over to the next block.
  std::vector<int16_t> near;

  void open_voice_unit();
  void tear_down();
  void update_running();
  // The task owns a share of the data, so it can still run after the device and both sides are
  // gone; it then finds no units and returns.
  void post_update_running(const std::shared_ptr<device_data>& self) {
    executor.execute(vexa::runnable_of([self] { self->update_running(); }));
  }

  audio_host::status on_input(uint32_t frames);
  audio_host::status on_render(audio_host::buffer_list& list);
  // A unit stopped on its own: both sides hear it once per build.
  void on_failure() {
    vexa::rec_lock held(lock);
    if (failure_told) return;
    failure_told = true;
    if (capture_sink) capture_sink->device_closed(nullptr);
    if (playback_sink) playback_sink->device_closed(nullptr);
  }
  // Reset by tear_down, so that rebuilt units can report a failure again.
  bool failure_told = false;

private:
  void process_frame(const int16_t* near_frame);
};

// Builds both units and the Speex states but does not start them. A throw part way leaves what was
// already set to a later tear_down, which copes with a half-built state.
void linux_duplex_device::device_data::open_voice_unit() {
  const std::lock_guard<std::recursive_mutex> units_held(units_mutex);
  if (!host->has_units()) throw vexa::exception("Couldn't find requested CoreAudio component");
  // Kept in locals until the voice device is known to be available and both defaults are found, so
  // a refusal up to there leaves the members empty.
  std::unique_ptr<audio_host::capture_unit> capture;
  std::unique_ptr<audio_host::playback_unit> playback;
  audio_host::status created = host->new_capture_unit(capture);
  if (created == ok) created = host->new_playback_unit(playback);
  check(created, "AudioComponentInstanceNew(defaultInput, &aUnit) [%d]\n\r",
        "AudioComponentInstanceNew(defaultInput, &aUnit)");
  std::string input, output;
  if (!host->voice_available() || host->default_device(audio_host::direction::capture, input) != ok ||
      host->default_device(audio_host::direction::playback, output) != ok) {
    throw vexa::exception("AudioUnitVoiceProcessionIONotAvailable");
  }
  capture_unit = std::move(capture);
  playback_unit = std::move(playback);
  // All callbacks are installed before any unit starts, so none can be missed.
  capture_unit->set_failure_callback([this] { on_failure(); });
  playback_unit->set_failure_callback([this] { on_failure(); });
  default_input = input;
  default_output = output;

  audio_host::status result = capture_unit->set_device(input);
  if (result == ok) result = capture_unit->set_input_callback([this](uint32_t frames) { return on_input(frames); });
  check(result,
        "AudioUnitSetProperty(m_data.get().m_audioUnit, kAudioOutputUnitProperty_SetInputCallback, "
        "kAudioUnitScope_Global, 1, &callback, sizeof(AURenderCallbackStruct)) [%d]\n\r",
        "AudioUnitSetProperty(m_data.get().m_audioUnit, kAudioOutputUnitProperty_SetInputCallback, "
        "kAudioUnitScope_Global, 1, &callback, sizeof(AURenderCallbackStruct))");
  result = playback_unit->set_device(output);
  if (result == ok) {
    // The frame count is ignored, as on_render goes by the byte sizes of the buffers.
    result = playback_unit->set_render_callback(
        [this](uint32_t, audio_host::buffer_list& list) { return on_render(list); });
  }
  check(result,
        "AudioUnitSetProperty(m_data.get().m_audioUnit, kAudioUnitProperty_SetRenderCallback, "
        "kAudioUnitScope_Input, 0, &callback, sizeof(AURenderCallbackStruct)) [%d]\n\r",
        "AudioUnitSetProperty(m_data.get().m_audioUnit, kAudioUnitProperty_SetRenderCallback, "
        "kAudioUnitScope_Input, 0, &callback, sizeof(AURenderCallbackStruct))");

  // Both units are asked for the same mono float format at one rate, because the canceller pairs
  // played and captured samples one to one.
  stream_format wanted;
  wanted.rate = capture_frame_format.rate;
  wanted.flags = stream_format::flag_float | stream_format::flag_packed | stream_format::flag_non_interleaved;
  wanted.bits = 32;
  wanted.channels = 1;
  // A refusal is only printed here; the formats read back below decide whether the device can be
  // used.
  print_failure(capture_unit->set_client_format(wanted));
  print_failure(playback_unit->set_client_format(wanted));
  capture_unit->set_block_frames(capture_frame_format.frame_length);

  stream_format reported;
  check(capture_unit->client_format(reported),
        "AudioUnitGetProperty(m_data.get().m_audioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, "
        "&capFormat, &param) [%d]\n\r",
        "AudioUnitGetProperty(m_data.get().m_audioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, "
        "&capFormat, &param)");
  // The canceller works on mono float at its own rate; anything else
  // would feed it the wrong samples.
  if (!to_audio_format(reported, capture_frame_format) || capture_frame_format.sample_type != sample_float ||
      capture_frame_format.channels != 1) {
    throw vexa::exception("VoiceProcessingIO Unit has unhandled capture format");
  }
  {
    // The sides' sinks read these objects on their own threads.
    vexa::rec_lock held(lock);
    capture_format->sample_type = capture_frame_format.sample_type;
    capture_format->rate = capture_frame_format.rate;
    capture_format->channels = capture_frame_format.channels;
  }
  check(playback_unit->client_format(reported),
        "AudioUnitGetProperty(m_data.get().m_audioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, "
        "&playFormat, &param) [%d]\n\r",
        "AudioUnitGetProperty(m_data.get().m_audioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, "
        "&playFormat, &param)");
  if (!to_audio_format(reported, playback_frame_format) || playback_frame_format.sample_type != sample_float ||
      playback_frame_format.channels != 1) {
    throw vexa::exception("VoiceProcessingIO Unit has unhandled playback format");
  }
  {
    vexa::rec_lock held(lock);
    playback_format->sample_type = playback_frame_format.sample_type;
    playback_format->rate = playback_frame_format.rate;
    playback_format->channels = playback_frame_format.channels;
  }

  uint32_t granted = 0;
  result = capture_unit->block_frames(granted);
  if (result == ok) {
    // Four bytes for each mono float sample, so 320 frames need 1280 bytes. Multiplied in 64 bits,
    // so a huge granted count reaches the size limit in create instead of wrapping round to a
    // small one. A count of zero is refused there too.
    capture_buffers = owned_buffer_list::create(1, uint64_t{granted} * 4);
    if (!capture_buffers) throw vexa::exception("create_buffer_list");
  }
  // Each step runs only if the one before it succeeded, so the check below reports the first
  // failure, including that of block_frames.
  if (result == ok) result = capture_unit->initialize();
  if (result == ok) result = playback_unit->initialize();
  check(result, "AudioUnitInitialize(m_data.get().m_audioUnit) [%d]\n\r",
        "AudioUnitInitialize(m_data.get().m_audioUnit)");

  int rate = int(capture_frame_format.rate);
  canceller = speex_echo_state_init(int(k_frame), k_filter);
  speex_echo_ctl(canceller, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  preprocessor = speex_preprocess_state_init(int(k_frame), rate);
  // Gives the preprocessor the canceller's state, from which it estimates the echo that is left.
  speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_ECHO_STATE, canceller);
}

// Takes down the units and the Speex states but leaves the sinks in place, so that open sides
// carry on once the units are built again.
void linux_duplex_device::device_data::tear_down() {
  const std::lock_guard<std::recursive_mutex> units_held(units_mutex);
  // Stopped first: after stop no callback runs, so the rest can go.
  for (audio_host::unit* unit : {static_cast<audio_host::unit*>(capture_unit.get()),
                                 static_cast<audio_host::unit*>(playback_unit.get())}) {
    if (!unit) continue;
    print_failure(unit->stop());
    print_failure(unit->uninitialize());
  }
  capture_unit.reset();
  playback_unit.reset();
  capture_buffers.reset();
  // Lets the next update_running start the new units if a side is still open.
  running = false;
  default_input.clear();
  default_output.clear();
  // The preprocessor goes first because it refers to the canceller.
  if (preprocessor) speex_preprocess_state_destroy(preprocessor);
  if (canceller) speex_echo_state_destroy(canceller);
  preprocessor = nullptr;
  canceller = nullptr;
  far.clear();
  near.clear();
  failure_told = false;
}

// On the system's executor, which alone changes the units. The units start
// and stop outside the lock: a host waits for its I/O thread there, which
// may be waiting for the lock in a callback.
void linux_duplex_device::device_data::update_running() {
  const std::lock_guard<std::recursive_mutex> units_held(units_mutex);
  bool wanted;
  {
    vexa::rec_lock held(lock);
    // The answer may be out of date once the lock is released, but whoever changes a sink posts
    // another task, which puts it right.
    wanted = capture_sink || playback_sink;
  }
  // Makes repeated tasks harmless: opening both sides posts two, and the second finds the units
  // already running.
  if (!capture_unit || !playback_unit || wanted == running) return;
  if (wanted) {
    // Both units run even for a single side: capture needs the played samples as its echo
    // reference, and frames captured during playback alone keep the canceller adapting.
    capture_unit->start();
    playback_unit->start();
  } else {
    capture_unit->stop();
    playback_unit->stop();
    vexa::rec_lock held(lock);
    // Old samples would otherwise be paired with new ones after the next start.
    far.clear();
    near.clear();
  }
  running = wanted;
}

audio_host::status linux_duplex_device::device_data::on_input(uint32_t frames) {
  if (!capture_buffers) return 1;
  // The last render may have left a smaller byte size, which would pass for the room available
  // now.
  capture_buffers->restore_sizes();
  // Pulled in before the lock is taken, so the other callbacks do not wait for the host.
  const audio_host::status result = capture_unit->render(frames, capture_buffers->list());
  if (result != ok) return result;
  const audio_host::audio_buffer& first = capture_buffers->list()[0];
  const auto* samples = static_cast<const float*>(first.data);
  vexa::rec_lock held(lock);
  // Goes by the bytes delivered rather than the frames announced, since a render may return fewer.
  for (uint32_t i = 0; i < first.byte_size / 4; ++i) near.push_back(to_s16(samples[i]));
  size_t at = 0;
  // Takes out whole frames and keeps the rest. With 100 samples left over and 512 new ones, one
  // frame is processed and 292 samples stay for the next call.
  for (; at + k_frame <= near.size(); at += k_frame) process_frame(near.data() + at);
  near.erase(near.begin(), near.begin() + ptrdiff_t(at));
  return ok;
}

// Expects the lock to be held and near_frame to point at 320 samples.
void linux_duplex_device::device_data::process_frame(const int16_t* near_frame) {
  // Starts as silence, so a short far queue is padded: with 100 samples queued, the other 220 are
  // zeros.
  int16_t far_frame[k_frame] = {};
  for (uint32_t i = 0; i < k_frame && !far.empty(); ++i) {
    far_frame[i] = far.front();
    far.pop_front();
  }
  int16_t cleaned[k_frame];
  speex_echo_cancellation(canceller, near_frame, far_frame, cleaned);
  speex_preprocess_run(preprocessor, cleaned);
  // Tested after the cleaning, so that far keeps draining and the filter keeps learning while
  // nobody captures.
  if (!capture_sink) return;
  float out[k_frame];
  // Dividing by 32768 keeps the result within -1 to just under 1, even for -32768.
  for (uint32_t i = 0; i < k_frame; ++i) out[i] = float(cleaned[i]) / 32768.0f;
  capture_sink->device_packet({capture_format, netbuf::from_buffer(reinterpret_cast<const char*>(out), sizeof out)});
}

// Fills the unit's buffers from the playback sink and records the same samples as the echo
// reference.
audio_host::status linux_duplex_device::device_data::on_render(audio_host::buffer_list& list) {
  if (list.empty()) return ok;
  vexa::rec_lock held(lock);
  audio_host::audio_buffer& first = list[0];
  if (playback_sink) {
    playback_sink->render(first.data, first.byte_size / 4);
  } else {
    // Without a playback sink the buffer must be silenced, or its old contents would be played.
    // The zeros also go into far, which keeps it in step with the capture.
    std::memset(first.data, 0, first.byte_size);
  }
  // Every further channel repeats the first; the smaller size bounds the copy when the buffers
  // differ.
  for (size_t i = 1; i < list.size(); ++i) std::memcpy(list[i].data, first.data, std::min(list[i].byte_size, first.byte_size));
  const auto* played = static_cast<const float*>(first.data);
  // Queued after the sink has filled the buffer, so far holds what is really played. Above 16000
  // samples the oldest are dropped and the newest second stays.
  for (uint32_t i = 0; i < first.byte_size / 4; ++i) far.push_back(to_s16(played[i]));
  while (far.size() > k_far_limit) far.pop_front();
  return ok;
}

namespace {

// The handle of one open side. The member pointer picks the sink slot in the shared data, so that
// capture and playback use the same code.
template <class Base, class Sink>
class duplex_side final : public Base {
public:
  using sink_member = vexa::refc_obj<Sink> linux_duplex_device::device_data::*;
  duplex_side(std::shared_ptr<linux_duplex_device::device_data> data, sink_member member)
      : data_(std::move(data)), member_(member) {}
  ~duplex_side() override { close(); }

  // Empty, as in the opened report: the sinks are called directly on the thread that runs the
  // callback.
  vexa::executor executor() override { return {}; }
  std::string device_id() override { return "system"; }
  void close() override {
    vexa::rec_lock held(data_->lock);
    // An explicit close is followed by the one in the destructor, which must not report the
    // closing twice.
    if (!open_) return;
    open_ = false;
    auto& sink = (*data_).*member_;
    if (sink) sink->device_closed(nullptr);
    // Callbacks read the slot under the same lock, so once close has returned none of them reaches
    // this sink.
    sink.reset();
    data_->post_update_running(data_);
  }
  void open(const vexa::refc_obj<Sink>& sink, const shared_audio_format& format) {
    // The lock is held until the opened report is done, so no packet or render can reach the sink
    // ahead of it.
    vexa::rec_lock held(data_->lock);
    (*data_).*member_ = sink;
    open_ = true;
    if (sink) sink->device_opened("system", format, vexa::executor{});
    // Posted rather than run here, because starting a unit may wait for an I/O thread that wants
    // the lock held here.
    data_->post_update_running(data_);
  }

private:
  const std::shared_ptr<linux_duplex_device::device_data> data_;
  const sink_member member_;
  bool open_ = false;
};

}  // namespace

linux_duplex_device::linux_duplex_device(std::shared_ptr<audio_host::host> host, const vexa::queued_executor& executor)
    : data_(std::make_shared<device_data>(std::move(host), executor)) {
  // A throw from here leaves no device behind; the data's destructor takes down whatever was
  // built.
  data_->open_voice_unit();
}

// Sides still open keep the data, with no unit behind it.
linux_duplex_device::~linux_duplex_device() { data_->tear_down(); }

vexa::refc_obj<i_audio_capture> linux_duplex_device::open_capture(const vexa::refc_obj<i_audio_capture_sink>& sink) {
  auto* side = new duplex_side<i_audio_capture, i_audio_capture_sink>(data_, &device_data::capture_sink);
  // Owned before open is called, so the side is released if the sink throws in its opened report.
  vexa::refc_obj<i_audio_capture> result(side);
  side->open(sink, data_->capture_format);
  return result;
}

vexa::refc_obj<i_audio_playback> linux_duplex_device::open_playback(const vexa::refc_obj<i_audio_playback_sink>& sink) {
  auto* side = new duplex_side<i_audio_playback, i_audio_playback_sink>(data_, &device_data::playback_sink);
  vexa::refc_obj<i_audio_playback> result(side);
  side->open(sink, data_->playback_format);
  return result;
}

// Runs on the system's executor and rebuilds the units when either default differs from the one in
// use.
void linux_duplex_device::on_default_device_changed() {
  std::string input, output;
  // A default that cannot be read counts as an empty id. It differs from the stored one, so the
  // units go; open_voice_unit then throws, and a later event that finds both devices builds them
  // again.
  if (data_->host->default_device(audio_host::direction::capture, input) != ok) input.clear();
  if (data_->host->default_device(audio_host::direction::playback, output) != ok) output.clear();
  if (input == data_->default_input && output == data_->default_output) return;
  data_->tear_down();
  {
    vexa::rec_lock held(data_->lock);
    // Counted before the build, so an attempt that throws is included.
    ++data_->rebuilds;
  }
  data_->open_voice_unit();
  // Called directly, since this is already the executor's thread. The sides that stayed open get
  // sound again without a new opened report.
  data_->update_running();
}

int linux_duplex_device::rebuilds() const {
  vexa::rec_lock held(data_->lock);
  return data_->rebuilds;
}

}  // namespace brenlo
