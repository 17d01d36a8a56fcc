#include "audio/playback_mixer.h"

#include <map>
#include <mutex>

#include "base/tasks/task.h"

namespace brenlo {

namespace {

class brenlo_playback_mixer_obj;

// Passes a mixer's channel_ended on to the creator's sink while its
// channel belongs to the current mixer. When the mixer is replaced, the
// channel moves on and the old mixer's report at its end is no end of the
// stream, so it is not passed on.
class ended_forwarder final : public i_audio_mixer_channel_sink {
public:
  explicit ended_forwarder(const vexa::refc_obj<i_audio_mixer_channel_sink>& target) : target_(target) {}
  void channel_ended() override {
    if (armed) target_->channel_ended();
  }
  bool armed = true;

private:
  vexa::refc_obj<i_audio_mixer_channel_sink> target_;
};

class brenlo_playback_mixer_channel final : public i_audio_playback_device_mixer_channel {
public:
  brenlo_playback_mixer_channel(const vexa::refc_obj<brenlo_playback_mixer_obj>& state,
                                const vexa::refc_obj<i_audio_stream>& stream,
                                const vexa::refc_obj<i_audio_mixer_channel_sink>& sink)
      : state(state), stream(stream), sink(sink) {}

  void stop() override;
  void finish() override;

  vexa::refc_obj<brenlo_playback_mixer_obj> state;
  vexa::refc_obj<i_audio_stream> stream;
  vexa::refc_obj<i_audio_mixer_channel_sink> sink;
  // The channel in the current mixer; empty until attached.
  vexa::refc_obj<i_audio_mixer_channel> mixer_channel;
  vexa::refc_obj<ended_forwarder> forwarder;
};

using channel_ref = vexa::refc_obj<brenlo_playback_mixer_channel>;

// What the playback mixer, its device sink and its channels share. The
// channel set and the mixer change in tasks that run at once on the
// caller's thread and take turns with the device's calls on one lock. They
// never go through the executor the device hands over: that executor
// reaches the device itself, and a task that a thread had handed to it
// while the device closed reached a device that had gone (a device
// replaced, or one whose successor failed to open, right as a ring tone's
// channel was made). Only rendering calls the channels' sinks, and a sink's
// stop or finish made from there runs on the same thread, so the lock is
// never awaited while another is held the other way.
class brenlo_playback_mixer_obj final : public vexa::refc_obj_class {
public:
  explicit brenlo_playback_mixer_obj(const vexa::refc_obj<i_audio_playback_device_mixer_sink>& upper)
      : upper(upper), mixer(create_mixer(placeholder_format())) {}

  // Runs member at once; what it throws ends that task only.
  template <class M, class... A>
  void run_now(M member, A... args) {
    (void)vexa::start_member_call(vexa::executor::immediate(), vexa::refc_obj<brenlo_playback_mixer_obj>(this),
                                  member, std::move(args)...);
  }

  void add_channel(const channel_ref& channel) {
    const std::lock_guard<std::recursive_mutex> turn(turn_);
    channels_.emplace(channel.raw(), channel);
    attach(*channel);
  }

  void stop_channel(const channel_ref& channel, bool drain) {
    const std::lock_guard<std::recursive_mutex> turn(turn_);
    if (!channel->mixer_channel) return;
    if (drain) {
      channel->mixer_channel->finish();
    } else {
      channel->mixer_channel->close();
    }
  }

  void shutdown() {
    const std::lock_guard<std::recursive_mutex> turn(turn_);
    for (auto& [identity, channel] : channels_) {
      if (channel->mixer_channel) channel->mixer_channel->close();
    }
    channels_.clear();
  }

  // Every channel moves onto a mixer in the device's format before the
  // old mixer goes.
  void use_format(const audio_format& format) {
    const std::lock_guard<std::recursive_mutex> turn(turn_);
    if (mixer->format() == format) return;
    const vexa::refc_obj<i_audio_mixer> old = mixer;
    mixer = create_mixer(format);
    for (auto& [identity, channel] : channels_) {
      try {
        attach(*channel);
      } catch (const vexa::exception&) {
        // A channel without a stream plays nowhere; the others move on.
      }
    }
  }

  uint32_t mix(void* buffer, uint32_t frames) {
    const std::lock_guard<std::recursive_mutex> turn(turn_);
    return mixer->mix(buffer, frames);
  }
  void advance(uint32_t count) {
    const std::lock_guard<std::recursive_mutex> turn(turn_);
    mixer->advance(count);
  }

  const vexa::refc_obj<i_audio_playback_device_mixer_sink> upper;

private:
  // Throws "invalid_stream" for a channel without a stream, which then
  // stays without a mixer channel.
  void attach(brenlo_playback_mixer_channel& channel) {
    if (channel.forwarder) channel.forwarder->armed = false;
    channel.forwarder.reset();
    channel.mixer_channel.reset();
    vexa::refc_obj<ended_forwarder> forwarder;
    if (channel.sink) forwarder.reset(new ended_forwarder(channel.sink));
    channel.mixer_channel = mixer->add_channel(channel.stream, forwarder);
    channel.forwarder = forwarder;
  }

  std::recursive_mutex turn_;
  vexa::refc_obj<i_audio_mixer> mixer;
  // Every channel created and not yet shut down.
  std::map<brenlo_playback_mixer_channel*, channel_ref> channels_;
};

void brenlo_playback_mixer_channel::stop() {
  state->run_now(&brenlo_playback_mixer_obj::stop_channel, channel_ref(this), false);
}

void brenlo_playback_mixer_channel::finish() {
  state->run_now(&brenlo_playback_mixer_obj::stop_channel, channel_ref(this), true);
}

class brenlo_audio_playback_sink final : public i_audio_playback_sink {
public:
  explicit brenlo_audio_playback_sink(const vexa::refc_obj<brenlo_playback_mixer_obj>& state) : state_(state) {}

  void device_opened(const std::string& device_id, const shared_audio_format& format,
                     const vexa::executor& executor) override {
    if (state_->upper) state_->upper->device_opened(device_id, format, executor);
    if (format) state_->run_now(&brenlo_playback_mixer_obj::use_format, audio_format(*format));
  }

  void device_closed(const vexa::exception* error) override {
    if (state_->upper) state_->upper->device_closed(error);
  }

  void device_progress(uint32_t count) override {
    state_->advance(count);
    if (state_->upper) state_->upper->device_progress(count);
  }

  uint32_t render(void* buffer, uint32_t frames) override {
    const uint32_t mixed = state_->mix(buffer, frames);
    if (state_->upper) state_->upper->device_data(buffer, frames);
    return mixed;
  }

private:
  vexa::refc_obj<brenlo_playback_mixer_obj> state_;
};

class brenlo_playback_mixer final : public i_audio_playback_device_mixer {
public:
  explicit brenlo_playback_mixer(const vexa::refc_obj<i_audio_playback_device_mixer_sink>& upper)
      : state_(new brenlo_playback_mixer_obj(upper)), sink_(new brenlo_audio_playback_sink(state_)) {}
  ~brenlo_playback_mixer() override { close(); }

  vexa::refc_obj<i_audio_playback_sink> device_sink() override { return sink_; }

  vexa::refc_obj<i_audio_playback_device_mixer_channel> create_channel(
      const vexa::refc_obj<i_audio_stream>& stream, const vexa::refc_obj<i_audio_mixer_channel_sink>& sink) override {
    channel_ref channel(new brenlo_playback_mixer_channel(state_, stream, sink));
    state_->run_now(&brenlo_playback_mixer_obj::add_channel, channel);
    return channel;
  }

  void close() override { state_->run_now(&brenlo_playback_mixer_obj::shutdown); }

private:
  vexa::refc_obj<brenlo_playback_mixer_obj> state_;
  vexa::refc_obj<i_audio_playback_sink> sink_;
};

}  // namespace

vexa::refc_obj<i_audio_playback_device_mixer> create_playback_mixer(
    const vexa::refc_obj<i_audio_playback_device_mixer_sink>& upper) {
  return vexa::refc_obj<i_audio_playback_device_mixer>(new brenlo_playback_mixer(upper));
}

}  // namespace brenlo
