// Any bytes as a message of the peer's recording plug-in: the parser either
// gives one of its kinds or throws its error, and a message it parsed reads
// the same once built again.

#include <cstddef>
#include <cstdint>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "recording/peer_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kind = quor_recording::peer_message::kind;
  try {
    const quor_recording::peer_message parsed = quor_recording::parse_peer_message(
        netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    netbuf again;
    if (parsed.what == kind::consent_request) again = quor_recording::consent_request_message();
    if (parsed.what == kind::consent_answer) again = quor_recording::consent_answer_message(parsed.value);
    if (parsed.what == kind::recording_notice) again = quor_recording::recording_notice_message(parsed.value);
    if (parsed.what != kind::other) {
      const quor_recording::peer_message reread = quor_recording::parse_peer_message(again);
      if (reread.what != parsed.what || reread.value != parsed.value) __builtin_trap();
    }
  } catch (const vexa::exception&) {
    // A truncated message or a field of the wrong type.
  }
  return 0;
}
