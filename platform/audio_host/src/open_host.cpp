#include <cstdlib>
#include <string>

#include "audio_host/host.h"
#include "pulse_host.h"

namespace audio_host {

std::shared_ptr<host> open_host() {
  const char* chosen = std::getenv("QUOR_AUDIO_HOST");
  if (chosen && std::string(chosen).rfind("virtual:", 0) == 0) {
    // The virtual device's file form comes with the tools that use it.
    return nullptr;
  }
  return open_pulse_host();
}

}  // namespace audio_host
