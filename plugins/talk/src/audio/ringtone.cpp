/*
 * Plays the call or ring tone through one shared buffer and channel. start() waits on ready until
 * the playback device's format is known, then start_timer() writes the tone at a fixed interval
 * until stop() clears everything. Each new buffer and each stop raises generation, so delayed
 * tasks that carry an older number do nothing. Starts, stops and their delayed tasks run on the
 * system's queue, which is why the fields have no lock.
 */
#include <limits>
#include <utility>

#include "audio/stream_buffer.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "talk/audio_system.h"

namespace talk {

namespace {

// Settles ready without a device. It matches no real generation, so start_timer returns without
// playing.
constexpr uint64_t k_no_device = std::numeric_limits<uint64_t>::max();
constexpr int64_t k_feed_period_ms = 4000;
constexpr int64_t k_give_up_ms = 10000;
constexpr int64_t k_test_ms = 1000;
constexpr int64_t k_stop_delay_ms = 300;

void complete(vexa::fut<uint64_t>& ready, uint64_t value) {
  if (ready.status() == vexa::fut_pending) ready.set(value);
}

// Runs work on ex once ms have passed on the relative clock.
template <class F>
void after(int64_t ms, const vexa::executor& ex, F work) {
  vexa::schedule_task_executor(vexa::relative_time() + ms, vexa::stt_absolute, ex, vexa::runnable_of(std::move(work)));
}

}  // namespace

// A start while a buffer exists reuses the buffer and waits on the same future, so a ringing tone
// is not cut off.
void audio_system::ringtone::start(bool outgoing, bool test) {
  if (tones.format.bits_per_sample() == 0) {
    audio_log().log("format not set");
    return;
  }
  bool waits = false;
  if (!buffer) {
    try {
      if (channel) channel->stop();
    } catch (...) {
    }
    channel.reset();
    // A future settles once, so each new buffer needs its own, with a new generation to tell its
    // tasks from older ones.
    ready = vexa::fut<uint64_t>();
    ++generation;
    buffer = brenlo::create_audio_buffer(tones.format);
    waits = true;
    try {
      const std::string device = system_.select_playback_device();
      brenlo::audio_format device_format;
      // A device that is already open may send no further notice, so its known format completes
      // the wait at once.
      if (!device.empty() && system_.playback_device_format(device, device_format)) {
        audio_log().log(vexa::fmt("playback device already opened:m %1%").add(device).str());
        buffer->set_output_format(brenlo::audio_format(device_format.sample_type, device_format.rate, tones.format.channels));
        complete(ready, generation);
        waits = false;
      }
    } catch (...) {
      waits = false;
    }
  }
  if (!channel) channel = system_.mixer()->create_playback_channel(buffer, {});
  const vexa::refc_obj<ringtone> self(this);
  // The task keeps this start's future, since the member may be replaced by a later start before
  // the task runs.
  const vexa::fut<uint64_t> waited = ready;
  waited.then(system_.queue(), vexa::runnable_of([self, waited, outgoing, test] {
    self->start_timer(outgoing, test, waited.get());
  }));
  if (waits) {
    const uint64_t for_generation = generation;
    after(k_give_up_ms, system_.queue(), [self, for_generation] { self->give_up(for_generation); });
  }
}

// A start in generation 5 that was stopped has moved on to 6 or higher, so its late give_up(5)
// leaves the newer wait alone.
void audio_system::ringtone::give_up(uint64_t for_generation) {
  if (generation == for_generation) complete(ready, k_no_device);
}

// Several starts may wait on one future. The first to arrive sets timer, and the others return
// here because it is no longer -1.
void audio_system::ringtone::start_timer(bool outgoing, bool test, uint64_t for_generation) {
  audio_log().log(vexa::fmt("start ringtone timer: %1%/%2%")
                      .add(std::to_string(generation))
                      .add(std::to_string(for_generation))
                      .str());
  if (for_generation != generation || !buffer || timer != -1) return;
  if (playing) {
    audio_log().log("already playing ringtone");
    return;
  }
  playing = true;
  audio_log().log("trying to play ringtone");
  static const vexa::errlog feeder_log("play_ringtone");
  feeder_log.log("in ctor");
  // The repeating task holds its own references to the buffer and the tone, so it never reads the
  // members that stop() resets.
  const vexa::refc_obj<brenlo::i_audio_stream_buffer> target = buffer;
  const netbuf tone = outgoing ? tones.call_tone : tones.ring_tone;
  vexa::schedule_task(&timer, k_feed_period_ms, vexa::stt_every_now, true, vexa::runnable_of([target, tone] {
                        static const vexa::errlog run_log("run");
                        if (!target) {
                          run_log.log("buffer is not valid");
                          return;
                        }
                        run_log.log("puting samples");
                        target->write(tone);
                      }));
  // Counted from the first playing, not from start(), so waiting for the device does not shorten
  // the test tone.
  if (test) {
    const vexa::refc_obj<ringtone> self(this);
    after(k_test_ms, system_.queue(), [self] { self->stop(); });
  }
}

// May be called when nothing plays. An error from the channel is swallowed so that the rest is
// still reset. A pending wait is released with k_no_device, and raising generation makes earlier
// delayed tasks void.
void audio_system::ringtone::stop() {
  if (timer != -1) {
    vexa::cancel_task(timer);
    timer = -1;
  }
  try {
    if (channel) channel->stop();
  } catch (...) {
  }
  channel.reset();
  buffer.reset();
  playing = false;
  complete(ready, k_no_device);
  ++generation;
}

// requester serves only as an identity. Requests form a set, so one requester asking twice is
// cleared by a single stop_ringtone.
void audio_system::start_ringtone(const void* requester, bool outgoing, bool test) {
  const vexa::refc_obj<audio_system> self(this);
  initialised_.then(queue(), vexa::runnable_of([self, requester, outgoing, test] {
    // The test's tone stops by itself.
    if (!test) self->ring_requests_.insert(requester);
    self->ringtone_->start(outgoing, test);
  }));
}

void audio_system::stop_ringtone(const void* requester) {
  const vexa::refc_obj<audio_system> self(this);
  initialised_.then(queue(), vexa::runnable_of([self, requester] {
    self->ring_requests_.erase(requester);
    // The set is checked after 300 ms, not now. If A stops at 0 ms and B asks at 100 ms, the set
    // holds B at 300 ms and the tone goes on without a break.
    after(k_stop_delay_ms, self->queue(), [self] {
      if (self->ring_requests_.empty()) self->ringtone_->stop();
    });
  }));
}

}  // namespace talk
