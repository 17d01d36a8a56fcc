#pragma once

#include <string>
#include <utility>

#include "audio/system_mixer.h"
#include "noted_lines.h"

// The system mixer with a note of what the plug-in asks of its processing:
// every switch and every capture it makes, in order ("echo 1", "gain 0",
// "capture ID"), each handed on to the real mixer beneath, so that devices
// open and frames flow as without it. Installed through
// talk::audio_system::set_mixer_factory.

namespace talk_fakes {

class noting_mixer final : public brenlo::i_audio_system_mixer {
public:
  noting_mixer(vexa::refc_obj<brenlo::i_audio_system_mixer> real, noted_lines& notes)
      : real_(std::move(real)), notes_(notes) {}

  vexa::executor executor() override { return real_->executor(); }
  void set_playback_device(const vexa::refc_obj<brenlo::i_audio_device_info>& info) override {
    real_->set_playback_device(info);
  }
  vexa::refc_obj<brenlo::i_audio_playback_device_mixer_channel> create_playback_channel(
      const vexa::refc_obj<brenlo::i_audio_stream>& stream,
      const vexa::refc_obj<brenlo::i_audio_mixer_channel_sink>& sink) override {
    return real_->create_playback_channel(stream, sink);
  }
  vexa::refc_obj<brenlo::i_audio_capture> create_capture(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                                                         const vexa::refc_obj<brenlo::i_audio_dsp_capture_sink>& sink) override {
    notes_.note("capture " + (info ? info->id() : std::string()));
    return real_->create_capture(info, sink);
  }
  void set_echo_cancelation(bool value) override {
    notes_.note(value ? "echo 1" : "echo 0");
    real_->set_echo_cancelation(value);
  }
  void set_auto_gain(bool value) override {
    notes_.note(value ? "gain 1" : "gain 0");
    real_->set_auto_gain(value);
  }

private:
  const vexa::refc_obj<brenlo::i_audio_system_mixer> real_;
  noted_lines& notes_;
};

}  // namespace talk_fakes
