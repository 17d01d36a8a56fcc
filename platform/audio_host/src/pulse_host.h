#pragma once

#include <memory>

#include "audio_host/host.h"

namespace audio_host {

// The sound server the process's environment names (PULSE_SERVER or the
// user's own); empty when none answers.
std::shared_ptr<host> open_pulse_host();

}  // namespace audio_host
