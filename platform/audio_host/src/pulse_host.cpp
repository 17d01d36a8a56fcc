/*
 * Opens a host over a PulseAudio server and makes capture and playback units for it. Host and
 * units share one connection by shared pointer, so the server thread lives until the last of them
 * goes. Calls that ask the server take the mainloop's lock, start an operation and wait until a
 * callback on that thread signals. Audio moves in the stream callbacks: captured bytes gather in a
 * unit until its input callback takes them by render, and for playback the render callback fills
 * the server's buffer. Event and failure reports go out on the notifier's thread, because waiting
 * for the server on its own thread would block it.
 */
#include "pulse_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <thread>
#include <vector>

namespace audio_host {
namespace {

// Names and descriptions from the server, read up to a bound of our own.
std::string bounded(const char* text) {
  // Null gives an empty string, which default_device then treats as no default device.
  if (!text) return {};
  return std::string(text, strnlen(text, 4096));
}

// Calls the listeners and the units' failure callbacks on a thread of its
// own, off the server's thread, so that they may ask the server again.
class notifier {
public:
  notifier() : thread_([this] { run(); }) {}
  // Ends only after the work already queued has run, so whatever that work uses must still exist
  // here.
  ~notifier() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> work) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    changed_.notify_all();
  }
  // Held while work runs: taking it waits for a call in progress.
  std::recursive_mutex running;

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      // Reached with ending_ set, since the wait lets an empty queue through only then. With two
      // items left at the end, the loop runs both and returns on its third turn.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while work runs, so that the work itself may post more and the server's thread
      // never waits here for a slow listener.
      lock.unlock();
      {
        // Recursive because a failure callback may destroy its unit, whose destructor takes this
        // mutex again on the same thread.
        const std::lock_guard<std::recursive_mutex> held(running);
        work();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;
  // Declared last: the thread starts in the constructor and uses the mutex, condition and queue at
  // once, so they have to exist before it.
  std::thread thread_;
};

class pulse_host;

// The server connection with its thread. Every call from outside takes the
// thread's lock; callbacks run on the thread with it held.
struct connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Held by the notifier's thread while listeners run; recursive so that a listener may call
  // add_listener from inside its call.
  std::recursive_mutex listeners_mutex;
  std::map<uint64_t, std::pair<subject, std::function<void()>>> listeners;
  // Counts up from 1 and is not reused, so 0 never names a listener.
  uint64_t next_token = 1;
  // Index to name of the devices last listed, for the volume events that
  // name a device by index.
  std::map<uint32_t, std::string> sink_names, source_names;
  // Changed and walked with the loop's lock held; a unit enters in its constructor and leaves in
  // its destructor.
  std::set<class pulse_unit*> units;
  // Set once, on the server's thread, when the context fails or ends. connect and run look at it
  // under the lock and refuse to start.
  bool dead = false;
  // Last, so that it ends first: its pending work uses the rest.
  notifier notify;

  // The thread stops first, so no callback runs while the context is taken down, and the loop is
  // freed last because the context was built on its API. Either pointer may be null when
  // open_pulse_host gave up halfway. The loop's lock must not be held here: stopping joins the
  // thread, which needs that lock.
  ~connection() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  void lock() { pa_threaded_mainloop_lock(loop); }
  void unlock() { pa_threaded_mainloop_unlock(loop); }

  // Waits, with the lock held, for an operation to end.
  void finish(pa_operation* operation) {
    // Null means the library did not start the operation. The wait below gives up the lock while
    // it sleeps, which is what lets the callback run; the state is tested again after each wake
    // because all waiters share one signal. Callers pass pointers to their own locals as callback
    // data, and these stay valid because they return only after this wait.
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
  }

  // Runs in two passes, since a listener may change the map while it is being called: matching
  // tokens are gathered first, then each is looked up again, and one removed meanwhile is skipped.
  // The subject is copied because the caller's is often a temporary.
  void notify_matching(const subject& what) {
    notify.post([this, what] {
      const std::lock_guard<std::recursive_mutex> held(listeners_mutex);
      std::vector<uint64_t> tokens;
      for (const auto& [token, entry] : listeners) {
        const subject& s = entry.first;
        if (s.kind != what.kind) continue;
        // Only volume subjects are told apart by direction and device. A new sink therefore also
        // reaches device_list listeners that were registered for capture.
        if (s.kind == event::volume && (s.dir != what.dir || s.device != what.device)) continue;
        tokens.push_back(token);
      }
      for (const uint64_t token : tokens) {
        const auto found = listeners.find(token);
        if (found != listeners.end()) found->second.second();
      }
    });
  }
};

class guard {
public:
  explicit guard(connection& c) : c_(c) { c_.lock(); }
  ~guard() { c_.unlock(); }

private:
  connection& c_;
};

pa_sample_spec sample_format_of(const stream_format& format) {
  pa_sample_spec sample_format;
  // Looks at the float flag alone; supported makes sure that the bit count agrees with it.
  sample_format.format = (format.flags & stream_format::flag_float) ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  sample_format.rate = uint32_t(format.rate);
  sample_format.channels = uint8_t(format.channels);
  return sample_format;
}

// Flag and bits must match, because the stream's format comes from the flag and the byte counts
// from the bits. 48000 Hz stereo at 16 bits passes without the float flag and fails with it.
bool supported(const stream_format& format) {
  const bool is_float = (format.flags & stream_format::flag_float) != 0;
  return format.rate >= 1000 && format.rate <= 384000 && format.channels >= 1 && format.channels <= 2 &&
         ((is_float && format.bits == 32) || (!is_float && format.bits == 16));
}

class pulse_unit {
public:
  pulse_unit(std::shared_ptr<connection> c, bool capture) : c_(std::move(c)), capture_(capture) {
    // The lock is needed because on_context_state may be walking the set on the server's thread.
    guard g(*c_);
    c_->units.insert(this);
  }
  // The order matters. The stream's callbacks go first, then the unit leaves the set so that a
  // lost server no longer calls fail on it. Next the box is emptied, so a queued report finds
  // nothing to call, and only then does the wait let a running one finish; waiting first would let
  // a new report start afterwards. The wait covers any work on the notifier, so the caller must
  // not hold a lock that a listener or failure callback is waiting for.
  virtual ~pulse_unit() {
    release_stream();
    {
      guard g(*c_);
      c_->units.erase(this);
    }
    {
      const std::lock_guard<std::mutex> held(failure_->mutex);
      failure_->call = nullptr;
    }
    // A failure report in progress on the notifier ends first.
    const std::lock_guard<std::recursive_mutex> wait(c_->notify.running);
  }

  // Only stored. A wrong name shows up later, in get_device_format or connect, and a stream
  // already connected stays on its device.
  status set_device_name(const std::string& id) {
    device_ = id;
    return ok;
  }
  struct format_query {
    pulse_unit* unit;
    stream_format* out;
    bool* found;
  };
  // A source's or a sink's own rate and channels, whichever the unit asks.
  template <class device_info>
  static void take_format(pa_context*, const device_info* info, int eol, void* data) {
    auto* query = static_cast<format_query*>(data);
    // The library calls once for the device with eol 0 and once more with eol set and no info, and
    // with an unknown name only the latter comes. found then stays false and the query fails.
    if (eol == 0 && info) {
      *query->out = stream_format{};
      query->out->rate = info->sample_spec.rate;
      query->out->channels = info->sample_spec.channels;
      *query->found = true;
    }
    pa_threaded_mainloop_signal(query->unit->c_->loop, 0);
  }
  status get_device_format(stream_format& out) {
    guard g(*c_);
    bool found = false;
    format_query result{this, &out, &found};
    pa_operation* op =
        capture_ ? pa_context_get_source_info_by_name(c_->context, device_.c_str(), &take_format<pa_source_info>, &result)
                 : pa_context_get_sink_info_by_name(c_->context, device_.c_str(), &take_format<pa_sink_info>, &result);
    c_->finish(op);
    return found ? ok : failed;
  }
  status set_client(const stream_format& format) {
    // A refused format leaves the previous one in place. Set it before connect: the stream keeps
    // the format it was opened with, while the callbacks count bytes by client_.
    if (!supported(format)) return failed;
    client_ = format;
    return ok;
  }
  status get_client(stream_format& out) {
    out = client_;
    return ok;
  }
  status set_failure(std::function<void()> callback) {
    const std::lock_guard<std::mutex> held(failure_->mutex);
    failure_->call = std::move(callback);
    return ok;
  }

  // Connects the stream corked; the block size asked for is one fragment.
  status connect() {
    guard g(*c_);
    if (stream_) return ok;
    if (c_->dead) return failed;
    const pa_sample_spec sample_format = sample_format_of(client_);
    stream_ = pa_stream_new(c_->context, capture_ ? "capture" : "playback", &sample_format, nullptr);
    if (!stream_) return failed;
    pa_stream_set_state_callback(stream_, &pulse_unit::on_state, this);
    // One sample for each channel: 16-bit stereo is 16 / 8 * 2 = 4 bytes.
    const uint32_t frame_bytes = client_.bits / 8 * client_.channels;
    pa_buffer_attr attr;
    // A field of -1 leaves the choice to the server; the branches below fill in those that matter
    // for their direction.
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // A unit plays on or records from the device it was opened for: when
    // that device goes, the stream ends (and the unit reports it) instead
    // of the server moving it elsewhere.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int result;
    if (capture_) {
      // 320 frames of 16-bit mono ask for fragments of 640 bytes.
      attr.fragsize = block_frames_ * frame_bytes;
      pa_stream_set_read_callback(stream_, &pulse_unit::on_read, this);
      result = pa_stream_connect_record(stream_, device_.c_str(), &attr, flags);
    } else {
      // Two blocks are kept queued and requests come for at least one: for 320 frames of 16-bit
      // mono, 1280 and 640 bytes. A prebuf of 0 lets playback begin without waiting for the buffer
      // to fill, and go on after it ran empty.
      attr.tlength = block_frames_ * frame_bytes * 2;
      attr.minreq = block_frames_ * frame_bytes;
      attr.prebuf = 0;
      pa_stream_set_write_callback(stream_, &pulse_unit::on_write, this);
      result = pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (result < 0) return failed;
    // on_state signals at each change of state, which wakes this loop. The stream is ready but
    // still corked when it ends; no sound moves until run(true).
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return failed;
      pa_threaded_mainloop_wait(c_->loop);
    }
    // A server that sends larger fragments than asked for (a source with a
    // fixed latency) still gets its data handed on in blocks of the size
    // asked: the unit splits what arrives.
    granted_frames_ = block_frames_;
    // Without attributes the size asked for stands. Asked for 320 frames of 2 bytes, a grant of
    // 400 bytes gives 200 frames, while 4096 bytes would be 2048 frames and is capped at 320. A
    // grant below one frame is ignored, so granted_frames_ cannot become 0.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
      const uint32_t size = capture_ ? granted->fragsize : granted->minreq;
      if (size >= frame_bytes) granted_frames_ = std::min(block_frames_, size / frame_bytes);
    }
    return ok;
  }
  status run(bool on) {
    guard g(*c_);
    // Stopping a unit that has no stream, or whose server has gone, counts as done; starting it
    // does not.
    if (!stream_ || c_->dead) return on ? failed : ok;
    // Set before the cork request, so that the first callbacks after a start already pass audio
    // on, and those during a stop no longer do.
    running_ = on;
    c_->finish(pa_stream_cork(stream_, on ? 0 : 1, [](pa_stream*, int, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }, c_->loop));
    // Drops the bytes short of a full block, so that the next start does not open with sound from
    // before the stop.
    if (!on) pending_.clear();
    return ok;
  }
  // May be called again, as the destructor does after uninitialize. The state callback is cleared
  // before the disconnect, since on_state would otherwise take the ended stream for a failure and
  // report it.
  void release_stream() {
    guard g(*c_);
    running_ = false;
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // The server ended or the stream failed: stop for good and tell the
  // owner once, off the server's thread.
  void fail() {
    running_ = false;
    // The box is captured, not the unit, which may be gone by the time the notifier gets here.
    c_->notify.post([box = failure_] {
      std::function<void()> call;
      {
        const std::lock_guard<std::mutex> held(box->mutex);
        // Taking the callback out makes the report a single one: when the stream and the context
        // both fail, the second report finds null. It is called after the box's mutex is released,
        // so it may set a new callback or destroy the unit.
        call = std::exchange(box->call, nullptr);
      }
      if (call) call();
    });
  }

  // The block size asked for; granted_frames_ is the size that input callbacks get, never more
  // than this.
  uint32_t block_frames_ = 320;
  uint32_t granted_frames_ = 320;
  // Both callbacks run on the server's thread with its lock held, so they must not call anything
  // that waits for the server, such as start, stop or volume.
  capture_unit::input_callback input_;
  playback_unit::render_callback render_;

  // For a capture unit's render: the block taken off the stream.
  status take_block(uint32_t frames, buffer_list& list) {
    const size_t bytes = size_t{frames} * (client_.bits / 8) * client_.channels;
    // All or nothing: with no buffer, too small a buffer or too few bytes pending, nothing is
    // consumed. No lock is taken here; pending_ is guarded when the call comes from inside the
    // input callback.
    if (list.empty() || list[0].byte_size < bytes || pending_.size() < bytes) return failed;
    std::memcpy(list[0].data, pending_.data(), bytes);
    // Goes in as the buffer's capacity and comes out as the bytes written, so a list used again
    // for a larger block needs its capacity put back.
    list[0].byte_size = uint32_t(bytes);
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(bytes));
    return ok;
  }

private:
  static void on_state(pa_stream* stream, void* data) {
    auto* unit = static_cast<pulse_unit*>(data);
    // Covers a failed stream as well as an ended one, such as when its device goes away.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) unit->fail();
    pa_threaded_mainloop_signal(unit->c_->loop, 0);
  }
  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* unit = static_cast<pulse_unit*>(data);
    const void* bytes = nullptr;
    size_t size = 0;
    // A size of 0 from peek means that nothing is left, and then there is nothing to drop.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
      // Data that arrives while stopped is not kept, but is still dropped from the stream below so
      // that reading moves on.
      if (unit->running_) {
        if (bytes) {
          const auto* begin = static_cast<const uint8_t*>(bytes);
          unit->pending_.insert(unit->pending_.end(), begin, begin + size);
        } else {
          // Null bytes with a size mark a hole in the recording. Zeros, silent in both sample
          // formats, fill it so that later sound keeps its place in time.
          unit->pending_.insert(unit->pending_.end(), size, 0);
        }
      }
      // Comes after the copy, because the peeked memory is no longer valid once it is dropped.
      pa_stream_drop(stream);
    }
    // With blocks of 640 bytes, 1500 pending bytes give two calls and leave 220 for the next read.
    const size_t block = size_t{unit->granted_frames_} * (unit->client_.bits / 8) * unit->client_.channels;
    while (unit->running_ && unit->input_ && block > 0 && unit->pending_.size() >= block) {
      // Render shrinks pending_, so an unchanged size shows that the callback took nothing.
      // Without the drop below, this loop would then never end.
      const size_t before = unit->pending_.size();
      unit->input_(unit->granted_frames_);
      // A block the callback did not take is dropped, never handed twice.
      if (unit->pending_.size() == before) {
        unit->pending_.erase(unit->pending_.begin(), unit->pending_.begin() + ptrdiff_t(block));
      }
    }
  }
  static void on_write(pa_stream* stream, size_t size, void* data) {
    auto* unit = static_cast<pulse_unit*>(data);
    const uint32_t frame_bytes = unit->client_.bits / 8 * unit->client_.channels;
    void* buffer = nullptr;
    size_t granted = size;
    // granted goes in as the size wanted and comes back as what the library's own buffer offers,
    // which may be less.
    if (pa_stream_begin_write(stream, &buffer, &granted) < 0 || !buffer) return;
    // Whole frames only: 1022 bytes at 4 a frame become 1020.
    granted -= granted % frame_bytes;
    if (granted == 0) {
      // A write once begun has to be either written or cancelled.
      pa_stream_cancel_write(stream);
      return;
    }
    if (unit->running_ && unit->render_) {
      // The list points straight at the server's buffer. All granted bytes are sent, whatever the
      // callback leaves in the list's byte_size, so it must fill the whole of them.
      buffer_list list{{unit->client_.channels, uint32_t(granted), buffer}};
      unit->render_(uint32_t(granted / frame_bytes), list);
    } else {
      // The server's request is answered with silence when the unit is stopped or has no callback.
      std::memset(buffer, 0, granted);
    }
    pa_stream_write(stream, buffer, granted, nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::shared_ptr<connection> c_;
  const bool capture_;
  std::string device_;
  stream_format client_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  std::vector<uint8_t> pending_;
  // Shared with a report on its way, which finds it empty once the unit
  // has gone.
  struct failure_box {
    std::mutex mutex;
    std::function<void()> call;
  };
  std::shared_ptr<failure_box> failure_ = std::make_shared<failure_box>();
};

// The steps both units share, over the stream they hold.
template <class unit_kind>
class pulse_unit_steps : public unit_kind, public pulse_unit {
public:
  // pulse_unit does not derive from unit_kind, so its methods cannot override the interface; the
  // overrides here forward to them.
  pulse_unit_steps(std::shared_ptr<connection> c, bool capture) : pulse_unit(std::move(c), capture) {}
  status set_device(const std::string& id) override { return set_device_name(id); }
  status device_format(stream_format& out) override { return get_device_format(out); }
  status set_client_format(const stream_format& format) override { return set_client(format); }
  status client_format(stream_format& out) override { return get_client(out); }
  status initialize() override { return connect(); }
  status start() override { return run(true); }
  status stop() override { return run(false); }
  status uninitialize() override {
    release_stream();
    return ok;
  }
  void set_failure_callback(std::function<void()> callback) override { set_failure(std::move(callback)); }
};

class pulse_capture_unit final : public pulse_unit_steps<capture_unit> {
public:
  explicit pulse_capture_unit(std::shared_ptr<connection> c) : pulse_unit_steps(std::move(c), true) {}
  status set_input_callback(input_callback callback) override {
    // Stored without the lock, while on_read uses it on the server's thread, so set it before
    // start.
    input_ = std::move(callback);
    return ok;
  }
  status set_block_frames(uint32_t frames) override {
    // At least one frame, so that the fragment asked for is never empty. Takes effect at the next
    // connect.
    block_frames_ = std::max<uint32_t>(frames, 1);
    return ok;
  }
  // The granted size is known once the stream is connected.
  status block_frames(uint32_t& out) override {
    // Asking for the size connects the stream, so the device, client format and wanted block size
    // have to be set before.
    const status result = connect();
    if (result != ok) return result;
    out = granted_frames_;
    return ok;
  }
  status render(uint32_t frames, buffer_list& list) override { return take_block(frames, list); }
};

class pulse_playback_unit final : public pulse_unit_steps<playback_unit> {
public:
  explicit pulse_playback_unit(std::shared_ptr<connection> c) : pulse_unit_steps(std::move(c), false) {}
  status set_render_callback(render_callback callback) override {
    // Like the input callback, to be set before start, since on_write reads it on the server's
    // thread.
    render_ = std::move(callback);
    return ok;
  }
};

class pulse_host final : public host {
public:
  explicit pulse_host(std::shared_ptr<connection> c) : c_(std::move(c)) {}
  // Units still held may keep the connection alive after the host. Its event and state callbacks
  // end here, while each stream keeps its own.
  ~pulse_host() override {
    guard g(*c_);
    pa_context_set_subscribe_callback(c_->context, nullptr, nullptr);
    pa_context_set_state_callback(c_->context, nullptr, nullptr);
  }

  std::string system_name() override { return "LINUX PULSEAUDIO"; }

  status list_devices(direction dir, std::vector<device_entry>& out) override {
    guard g(*c_);
    struct result_t {
      connection* c;
      std::vector<device_entry>* out;
      std::map<uint32_t, std::string> names;
    } result{c_.get(), &out, {}};
    // Emptied before the request, so a failed call leaves no old entries behind.
    out.clear();
    pa_operation* op;
    if (dir == direction::capture) {
      op = pa_context_get_source_info_list(
          c_->context,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* r = static_cast<result_t*>(data);
            if (eol == 0 && info) {
              r->out->push_back({bounded(info->name), bounded(info->description)});
              r->names[info->index] = r->out->back().id;
            }
            pa_threaded_mainloop_signal(r->c->loop, 0);
          },
          &result);
    } else {
      op = pa_context_get_sink_info_list(
          c_->context,
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* r = static_cast<result_t*>(data);
            if (eol == 0 && info) {
              r->out->push_back({bounded(info->name), bounded(info->description)});
              r->names[info->index] = r->out->back().id;
            }
            pa_threaded_mainloop_signal(r->c->loop, 0);
          },
          &result);
    }
    // The names of the previous listing stay in use when the request cannot be made.
    if (!op) return failed;
    c_->finish(op);
    (dir == direction::capture ? c_->source_names : c_->sink_names) = std::move(result.names);
    return ok;
  }

  status default_device(direction dir, std::string& out) override {
    guard g(*c_);
    struct result_t {
      connection* c;
      direction dir;
      std::string name;
    } result{c_.get(), dir, {}};
    pa_operation* op = pa_context_get_server_info(
        c_->context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* r = static_cast<result_t*>(data);
          if (info) r->name = bounded(r->dir == direction::capture ? info->default_source_name : info->default_sink_name);
          pa_threaded_mainloop_signal(r->c->loop, 0);
        },
        &result);
    if (!op) return failed;
    c_->finish(op);
    // Covers missing server info as well as a server without a default; out is then left as it
    // was.
    if (result.name.empty()) return failed;
    out = result.name;
    return ok;
  }

  status volume(direction dir, const std::string& device, uint32_t element, float& out) override {
    pa_cvolume levels;
    guard g(*c_);
    if (!read_volume(dir, device, levels)) return failed;
    pa_volume_t value;
    // Element 0 is the average over the channels; 1 and 2 are single channels, counted from one.
    // Element 2 reads values[1] on a stereo device and fails on a mono one.
    if (element == 0) {
      value = pa_cvolume_avg(&levels);
    } else if (element <= levels.channels && element <= 2) {
      value = levels.values[element - 1];
    } else {
      return failed;
    }
    // PA_VOLUME_NORM, 65536, is full volume: 32768 gives 0.5. A device amplified beyond it, say at
    // 98304, reads as 1.5, which set_volume would not accept.
    out = float(double(value) / PA_VOLUME_NORM);
    return ok;
  }

  status set_volume(direction dir, const std::string& device, uint32_t element, float value) override {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // average, element 0, can be read but not set.
    if (element == 0 || element > 2 || !(value >= 0.0f && value <= 1.0f)) return failed;
    pa_cvolume levels;
    guard g(*c_);
    // The current levels are read first because the server takes all channels at once; the others
    // are sent back as they were.
    if (!read_volume(dir, device, levels) || element > levels.channels) return failed;
    // Adding 0.5 rounds to the nearest step: 0.3 gives about 19660.8, stored as 19661 where a bare
    // cast would give 19660.
    levels.values[element - 1] = pa_volume_t(double(value) * PA_VOLUME_NORM + 0.5);
    struct result_t {
      connection* c;
      int success = 0;
    } result{c_.get()};
    const auto done = [](pa_context*, int success, void* data) {
      auto* r = static_cast<result_t*>(data);
      r->success = success;
      pa_threaded_mainloop_signal(r->c->loop, 0);
    };
    pa_operation* op = dir == direction::capture
                           ? pa_context_set_source_volume_by_name(c_->context, device.c_str(), &levels, done, &result)
                           : pa_context_set_sink_volume_by_name(c_->context, device.c_str(), &levels, done, &result);
    if (!op) return failed;
    c_->finish(op);
    return result.success ? ok : failed;
  }

  uint64_t add_listener(const subject& what, std::function<void()> listener) override {
    const std::lock_guard<std::recursive_mutex> held(c_->listeners_mutex);
    const uint64_t token = c_->next_token++;
    c_->listeners.emplace(token, std::make_pair(what, std::move(listener)));
    return token;
  }
  void remove_listener(uint64_t token) override {
    // Waits for a round of listeners in progress, so a removed listener is not running when this
    // returns, unless the call came from inside a listener. The caller must not hold a lock that a
    // listener needs.
    const std::lock_guard<std::recursive_mutex> held(c_->listeners_mutex);
    c_->listeners.erase(token);
  }

  bool has_units() override { return true; }
  bool voice_available() override { return true; }
  // Succeeds without asking the server; a missing device or a lost connection shows only when the
  // unit connects.
  status new_capture_unit(std::unique_ptr<capture_unit>& out) override {
    out = std::make_unique<pulse_capture_unit>(c_);
    return ok;
  }
  status new_playback_unit(std::unique_ptr<playback_unit>& out) override {
    out = std::make_unique<pulse_playback_unit>(c_);
    return ok;
  }

private:
  // Takes no lock itself: call it with the guard held, as volume and set_volume do. A device
  // without channels counts as not found, so there is always a level to read.
  bool read_volume(direction dir, const std::string& device, pa_cvolume& out) {
    struct result_t {
      connection* c;
      pa_cvolume* out;
      bool found = false;
    } result{c_.get(), &out};
    pa_operation* op;
    if (dir == direction::capture) {
      op = pa_context_get_source_info_by_name(
          c_->context, device.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* r = static_cast<result_t*>(data);
            if (eol == 0 && info) {
              *r->out = info->volume;
              r->found = true;
            }
            pa_threaded_mainloop_signal(r->c->loop, 0);
          },
          &result);
    } else {
      op = pa_context_get_sink_info_by_name(
          c_->context, device.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* r = static_cast<result_t*>(data);
            if (eol == 0 && info) {
              *r->out = info->volume;
              r->found = true;
            }
            pa_threaded_mainloop_signal(r->c->loop, 0);
          },
          &result);
    }
    if (!op) return false;
    c_->finish(op);
    return result.found && result.out->channels > 0;
  }

  std::shared_ptr<connection> c_;
};

void on_context_state(pa_context* context, void* data) {
  auto* c = static_cast<connection*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    // Tells the units once, even if the context first fails and then ends. fail only posts to the
    // notifier, so the set does not change during the walk.
    if (!c->dead) {
      c->dead = true;
      for (pulse_unit* unit : c->units) unit->fail();
    }
  }
  // Wakes open_pulse_host, which waits for the context to become ready.
  pa_threaded_mainloop_signal(c->loop, 0);
}

void on_subscription(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* data) {
  auto* c = static_cast<connection*>(data);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The event does not say which default changed, so both are reported and a listener may find its
  // device unchanged.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    c->notify_matching({event::default_capture, direction::capture, {}});
    c->notify_matching({event::default_playback, direction::playback, {}});
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  const direction dir = facility == PA_SUBSCRIPTION_EVENT_SINK ? direction::playback : direction::capture;
  if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    // The event carries an index but listeners go by name, and this thread cannot wait for the
    // server to look it up. The last listing answers instead; an index it lacks is not reported.
    // Any change of the device counts as a volume event, so the volume read afterwards may be the
    // same as before.
    const auto& names = dir == direction::playback ? c->sink_names : c->source_names;
    const auto found = names.find(index);
    if (found != names.end()) c->notify_matching({event::volume, dir, found->second});
  } else {
    // A device that came or went; the listener has to list the devices again, which also renews
    // the names used above.
    c->notify_matching({event::device_list, dir, {}});
  }
}

}  // namespace

std::shared_ptr<host> open_pulse_host() {
  auto c = std::make_shared<connection>();
  c->loop = pa_threaded_mainloop_new();
  if (!c->loop) return nullptr;
  c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "quor lumvar");
  if (!c->context) return nullptr;
  // Set before connecting, so that no change of state is missed. The raw pointer holds because the
  // connection's destructor stops the thread first; a shared one would keep the connection alive
  // for ever.
  pa_context_set_state_callback(c->context, &on_context_state, c.get());
  // With PA_CONTEXT_NOAUTOSPAWN the library starts no server of its own when none is running.
  if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(c->loop) < 0) return nullptr;
  {
    // In a scope of its own, so that an early return gives up the lock before c is destroyed and
    // its destructor joins the server's thread.
    guard g(*c);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(c->context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
      pa_threaded_mainloop_wait(c->loop);
    }
    pa_context_set_subscribe_callback(c->context, &on_subscription, c.get());
    c->finish(pa_context_subscribe(
        c->context,
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop));
  }
  auto result = std::make_shared<pulse_host>(c);
  // The device names the volume events need.
  std::vector<device_entry> ignored;
  result->list_devices(direction::capture, ignored);
  result->list_devices(direction::playback, ignored);
  return result;
}

}  // namespace audio_host
