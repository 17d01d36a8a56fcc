#include "audio_host/host.h"

namespace audio_host {

std::shared_ptr<host> open_host() {
  // The sound server's backend and the virtual device's file form come
  // with their own hosts; until then a process has no host.
  return nullptr;
}

}  // namespace audio_host
