/*
 * Opens a capture or playback unit of the host for one device and connects its I/O thread to a
 * sink. Opening sets the unit up step by step, turns a refused step into an exception, and hands
 * the running unit to the device's data under the lock together with the opened report. Captured
 * blocks go through owned buffers to the sink as packets; playback blocks are filled by the sink
 * under the lock. Executor tasks run at once on the calling thread under that same lock. Closing
 * takes the unit out under the lock, stops it outside, and then reports to the sink.
 */
#include "hardware_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device_info.h"

namespace brenlo {
namespace {

using audio_host::ok;
using audio_host::stream_format;

// Lets a setup sequence read as straight steps: the first status other than ok leaves by
// exception, and its text is what open passes on after cleaning up.
void check(audio_host::status result, const char* text) {
  if (result != ok) throw vexa::exception(text);
}

// A device rate the client format can be built on: whole, and within what
// a block can hold.
bool usable_rate(double rate) { return std::isfinite(rate) && rate >= 1000 && rate <= 384000; }

// One channel of packed 16-bit samples, so a frame is 2 bytes and a non-interleaved list needs a
// single buffer.
stream_format s16_mono(uint32_t rate) {
  stream_format format;
  format.rate = rate;
  format.flags = stream_format::flag_signed | stream_format::flag_packed | stream_format::flag_non_interleaved;
  format.bits = 16;
  format.channels = 1;
  return format;
}

// Takes a null unit too, so a failed open can call it whatever step it reached. The stop comes
// first because callers free the buffers and data the callbacks use right afterwards.
template <class Unit>
void dispose(std::unique_ptr<Unit>& unit) {
  if (!unit) return;
  unit->stop();
  unit->uninitialize();
  unit.reset();
}

// Synchronous: both calls are over on return. The argument is released even when the task throws,
// which is why each call has its own try, and neither exception reaches the poster.
template <class Data>
void run_under_lock(Data* data, void (*run)(void*), void (*del)(void*), void* argument) {
  vexa::rec_lock lock(data->lock);
  try {
    run(argument);
  } catch (...) {
  }
  try {
    del(argument);
  } catch (...) {
  }
}

// The unit stopped on its own (the device or the server went): a device
// handed out tells its sink once. One that fails while it is being opened
// is not handed out, and its sink hears nothing: a closed report before the
// opened one would leave the sink with a device it takes for open.
template <class Data>
void report_failure(Data& data) {
  // Open reads failed and sets opened under this same lock, so a failure falls on one side or the
  // other: before, and open throws; after, and the sink has already heard that the device opened.
  vexa::rec_lock held(data.lock);
  if (!data.opened) {
    data.failed = true;
    return;
  }
  if (data.sink) data.sink->device_closed(nullptr);
}

}  // namespace

// State shared by the device, its executor tasks and the unit's callbacks. The callbacks reach it
// by plain pointer, so it must outlive the running unit.
class linux_capture_device::device_data final : public vexa::refc_obj_class {
public:
  // Guards unit, buffers, opened and failed, and keeps executor tasks apart from the opened and
  // closed reports. The input path does not take it, so packets arrive without it.
  vexa::rec_mutex lock;
  std::unique_ptr<audio_host::capture_unit> unit;
  std::unique_ptr<owned_buffer_list> buffers;
  const vexa::refc_obj<i_audio_capture_sink> sink;
  audio_frame_format frame_format;
  // The handle is fixed but open fills in what it refers to; the opened report and the packets all
  // refer to this one format.
  const shared_audio_format shared_format = shared_audio_format::make();

  // What the I/O thread reads, without the lock: set before the unit
  // starts and freed only after it has stopped.
  audio_host::capture_unit* io_unit = nullptr;
  owned_buffer_list* io_buffers = nullptr;

  explicit device_data(const vexa::refc_obj<i_audio_capture_sink>& sink) : sink(sink) {}

  // Both under the lock: whether the sink was told the device opened, and
  // whether the unit stopped for good before that.
  bool opened = false;
  bool failed = false;

  void on_failure() { report_failure(*this); }

  // Runs on the I/O thread: pulls the announced block out of the unit into the owned buffers and
  // passes the first buffer on as one packet. A failed render is returned to the unit and sends
  // nothing.
  audio_host::status on_input(uint32_t frames) {
    if (!io_unit || !io_buffers) return 1;
    // The size read below is the one render left in the list, so the full sizes are put back
    // before each call; otherwise a short block would shrink the room offered to the next.
    io_buffers->restore_sizes();
    const audio_host::status result = io_unit->render(frames, io_buffers->list());
    if (result != ok) return result;
    const audio_host::audio_buffer& first = io_buffers->list()[0];
    // Less than one sample is an empty block, not an error. Above that the size is rounded down to
    // whole samples: 961 bytes give a packet of 960.
    if (first.byte_size < 2) return ok;
    const netbuf samples = netbuf::from_buffer(static_cast<const char*>(first.data), int(first.byte_size / 2 * 2));
    if (sink) sink->device_packet({shared_format, samples});
    return ok;
  }
};

// Needs no buffers of its own, as the host brings the list to fill. The lock is also held during
// each sink render, so an executor task cannot overlap a block being written.
class linux_playback_device::device_data final : public vexa::refc_obj_class {
public:
  vexa::rec_mutex lock;
  std::unique_ptr<audio_host::playback_unit> unit;
  const vexa::refc_obj<i_audio_playback_sink> sink;
  // The format the unit takes, as read back from it.
  audio_frame_format frame_format;

  explicit device_data(const vexa::refc_obj<i_audio_playback_sink>& sink) : sink(sink) {}

  bool opened = false;
  bool failed = false;

  void on_failure() { report_failure(*this); }

  // The frame count comes from the first buffer's size, not from the callback's own count: with
  // 2-byte samples, 640 bytes are 320 mono frames or 160 stereo ones.
  audio_host::status on_render(audio_host::buffer_list& list) {
    if (list.empty()) return ok;
    const uint32_t frame_bytes = frame_format.bytes_per_sample() * frame_format.channels;
    if (sink) {
      vexa::rec_lock held(lock);
      sink->render(list[0].data, list[0].byte_size / frame_bytes);
    }
    // The sink fills only the first buffer and the others get copies of it. The smaller size
    // bounds each copy: a 320-byte buffer takes the first 320 of 640 bytes.
    for (size_t i = 1; i < list.size(); ++i) {
      std::memcpy(list[i].data, list[0].data, std::min(list[i].byte_size, list[0].byte_size));
    }
    return ok;
  }
};

linux_capture_device::linux_capture_device(std::string device_id, const vexa::refc_obj<i_audio_capture_sink>& sink)
    : executor_{&run_locked, this}, device_id_(std::move(device_id)), data_(new device_data(sink)) {}

linux_capture_device::~linux_capture_device() { close(); }

void linux_capture_device::run_locked(void* context, void (*run)(void*), void (*del)(void*), void* argument) {
  run_under_lock(static_cast<linux_capture_device*>(context)->data_.raw(), run, del, argument);
}

// Unit and buffers stay in locals until the unit runs, so a failing step can undo everything here.
// The order matters: callbacks before start, the granted block size before the buffers, the
// buffers before start.
vexa::refc_obj<linux_capture_device> linux_capture_device::open(linux_device_info& info,
                                                                const vexa::refc_obj<i_audio_capture_sink>& sink) {
  audio_host::host& host = *info.host();
  vexa::refc_obj<linux_capture_device> device(new linux_capture_device(info.id(), sink));
  device_data& data = *device->data_;
  // A failed open drops the data before the device goes, so that its
  // close tells the sink nothing.
  std::unique_ptr<audio_host::capture_unit> unit;
  std::unique_ptr<owned_buffer_list> buffers;
  try {
    if (!host.has_units()) throw vexa::exception("Couldn't find requested CoreAudio component");
    check(host.new_capture_unit(unit), "AudioComponentInstanceNew");
    check(unit->set_device(info.id()), "AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice");
    data.io_unit = unit.get();
    // A counted reference in the callbacks would tie data and the unit it comes to own into a
    // cycle. The plain pointer holds because the unit is stopped on each path before data is
    // dropped.
    device_data* raw_data = &data;
    check(unit->set_input_callback([raw_data](uint32_t frames) { return raw_data->on_input(frames); }),
          "AudioUnitSetProperty : kAudioUnitProperty_SetRenderCallback");
    unit->set_failure_callback([raw_data] { raw_data->on_failure(); });
    stream_format hardware;
    check(unit->device_format(hardware), "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
    // Checked before the cast below, since converting a NaN, negative or oversized double to
    // uint32_t is undefined.
    if (!usable_rate(hardware.rate)) throw vexa::exception("AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
    data.frame_format.rate = uint32_t(hardware.rate);
    const stream_format client = s16_mono(data.frame_format.rate);
    check(unit->set_client_format(client), "AudioUnitSetProperty : kAudioUnitProperty_StreamFormat");
    // The frames that last one block duration, fraction dropped: 20 ms at 44100 Hz would be 882.
    uint32_t frames = uint32_t(double(data.frame_format.duration_ms()) * client.rate / 1000.0);
    // Only a request, so its outcome is not checked. The next line overwrites frames with the size
    // really granted, and the buffers and block_frames_ follow that one.
    unit->set_block_frames(frames);
    check(unit->block_frames(frames), "AudioUnitGetProperty : kAudioDevicePropertyBufferFrameSize");
    check(unit->initialize(), "AudioUnitInitialize");
    // Bytes for one channel's block, 1764 for 882 frames, multiplied in 64 bits so that a large
    // granted size cannot wrap.
    buffers = owned_buffer_list::create(client.channels, uint64_t{client.bits / 8} * frames);
    if (!buffers) throw vexa::exception("create_buffer_list");
    data.io_buffers = buffers.get();
    // The input callback may run before start returns, so both I/O pointers are set by now;
    // on_input refuses blocks while either is null.
    check(unit->start(), "AudioOutputUnitStart");
    data.frame_format.channels = client.channels;
    data.frame_format.sample_type = sample_s16;
    data.shared_format->sample_type = data.frame_format.sample_type;
    data.shared_format->rate = data.frame_format.rate;
    data.shared_format->channels = data.frame_format.channels;
    device->block_frames_ = frames;
  } catch (const vexa::exception& error) {
    // Unit first, then buffers: a render still under way writes into them.
    dispose(unit);
    buffers.reset();
    device->data_.reset();
    throw vexa::exception(error.description());
  }
  bool failed = false;
  {
    // The opened report under the lock, so that a failure comes after it.
    vexa::rec_lock lock(data.lock);
    // The unit may have failed since start. Then only the flag was set, the unit stays in the
    // local, and the block below disposes of it once the lock is released.
    failed = data.failed;
    if (!failed) {
      data.unit = std::move(unit);
      data.buffers = std::move(buffers);
      data.opened = true;
      if (data.sink) data.sink->device_opened(device->device_id_, data.shared_format, device->executor_);
    }
  }
  if (failed) {
    dispose(unit);
    buffers.reset();
    device->data_.reset();
    throw vexa::exception("AudioOutputUnitStart");
  }
  return device;
}

// Does nothing after a failed open, which has already dropped data_.
void linux_capture_device::close() {
  if (!data_) return;
  device_data& data = *data_;
  std::unique_ptr<audio_host::capture_unit> unit;
  std::unique_ptr<owned_buffer_list> buffers;
  {
    vexa::rec_lock lock(data.lock);
    unit = std::move(data.unit);
    buffers = std::move(data.buffers);
  }
  // Stopped outside the lock: the host waits for its I/O thread, which may
  // be waiting for the lock in a render of the other direction.
  dispose(unit);
  buffers.reset();
  vexa::rec_lock lock(data.lock);
  // Reported after the unit has stopped, so no packet follows it.
  if (data.sink) data.sink->device_closed(nullptr);
}

linux_playback_device::linux_playback_device(std::string device_id,
                                             const vexa::refc_obj<i_audio_playback_sink>& sink)
    : executor_{&run_locked, this}, device_id_(std::move(device_id)), data_(new device_data(sink)) {}

linux_playback_device::~linux_playback_device() { close(); }

void linux_playback_device::run_locked(void* context, void (*run)(void*), void (*del)(void*), void* argument) {
  run_under_lock(static_cast<linux_playback_device*>(context)->data_.raw(), run, del, argument);
}

// Follows the capture side, except that the unit may settle on another client format than the one
// asked for, so rate and channels are taken from what it reports after initialize.
vexa::refc_obj<linux_playback_device> linux_playback_device::open(
    linux_device_info& info, const vexa::refc_obj<i_audio_playback_sink>& sink) {
  audio_host::host& host = *info.host();
  vexa::refc_obj<linux_playback_device> device(new linux_playback_device(info.id(), sink));
  device_data& data = *device->data_;
  std::unique_ptr<audio_host::playback_unit> unit;
  try {
    if (!host.has_units()) throw vexa::exception("Couldn't find requested CoreAudio component");
    check(host.new_playback_unit(unit), "OpenAComponent");
    device_data* raw_data = &data;
    check(unit->set_render_callback([raw_data](uint32_t, audio_host::buffer_list& list) {
      return raw_data->on_render(list);
    }),
          "AudioUnitSetProperty : kAudioUnitProperty_SetRenderCallback");
    unit->set_failure_callback([raw_data] { raw_data->on_failure(); });
    check(unit->set_device(info.id()), "AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice");
    stream_format hardware;
    check(unit->device_format(hardware), "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
    stream_format client = s16_mono(data.frame_format.rate);
    check(unit->set_client_format(client), "AudioUnitSetProperty : kAudioUnitProperty_StreamFormat");
    check(unit->initialize(), "AudioUnitInitialize");
    check(unit->client_format(client), "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
    // Render writes signed 16-bit samples: any other layout read back would
    // be filled wrongly.
    const bool is_s16 = client.bits == 16 && (client.flags & stream_format::flag_float) == 0;
    // A channel count of 0 would also make on_render divide by a frame size of 0.
    if (!is_s16 || !usable_rate(client.rate) || client.channels == 0 || client.channels > 8) {
      throw vexa::exception("AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
    }
    // Set before start, because on_render reads the format on the I/O thread from the first block
    // on.
    data.frame_format.rate = uint32_t(client.rate);
    data.frame_format.channels = client.channels;
    check(unit->start(), "AudioOutputUnitStart");
  } catch (const vexa::exception& error) {
    dispose(unit);
    device->data_.reset();
    throw vexa::exception(error.description());
  }
  bool failed = false;
  {
    vexa::rec_lock lock(data.lock);
    failed = data.failed;
    if (!failed) {
      data.unit = std::move(unit);
      data.opened = true;
      if (data.sink) {
        // Announces the rate and channels read back from the unit, which are what the sink has to
        // render.
        data.sink->device_opened(device->device_id_,
                                 shared_audio_format::make(sample_s16, data.frame_format.rate, data.frame_format.channels),
                                 device->executor_);
      }
    }
  }
  if (failed) {
    dispose(unit);
    device->data_.reset();
    throw vexa::exception("AudioOutputUnitStart");
  }
  return device;
}

void linux_playback_device::close() {
  if (!data_) return;
  device_data& data = *data_;
  std::unique_ptr<audio_host::playback_unit> unit;
  {
    vexa::rec_lock lock(data.lock);
    unit = std::move(data.unit);
  }
  // Outside the lock, since a render in progress needs it to finish and stopping waits for that
  // render.
  dispose(unit);
  vexa::rec_lock lock(data.lock);
  if (data.sink) data.sink->device_closed(nullptr);
}

}  // namespace brenlo
