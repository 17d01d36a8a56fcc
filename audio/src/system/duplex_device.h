#pragma once

#include <memory>
#include <string>

#include "audio/device.h"
#include "audio_host/host.h"
#include "base/tasks/queued_executor.h"

namespace brenlo {

// The voice device: a capture unit on the default source and a playback
// unit on the default sink, with the echo of what was played cancelled
// from what is captured in-process. Both sides hand over 32-bit float mono.
// Two sides share it, each with one sink; the units run while either has
// one.
class linux_duplex_device final : public vexa::refc_obj_class {
public:
  // Throws the failing step's text when the units cannot be set up.
  linux_duplex_device(std::shared_ptr<audio_host::host> host, const vexa::queued_executor& executor);
  ~linux_duplex_device() override;

  vexa::refc_obj<i_audio_capture> open_capture(const vexa::refc_obj<i_audio_capture_sink>& sink);
  vexa::refc_obj<i_audio_playback> open_playback(const vexa::refc_obj<i_audio_playback_sink>& sink);

  // On the audio system's executor: rebuilds the units when a default
  // device changed since they were opened.
  void on_default_device_changed();
  // Rebuilds done so far.
  int rebuilds() const;

  class device_data;

private:
  std::shared_ptr<device_data> data_;
};

// Reads a unit's format as the framework's sample types; false for a
// layout the framework does not take (not packed and non-interleaved, or
// another sample size).
bool to_audio_format(const audio_host::stream_format& from, audio_frame_format& to);

}  // namespace brenlo
