// What a peer's bytes do to a running video socket: a real session
// program's video socket, made and started as the host makes and starts it,
// is handed the input's packets one at a time, and everything they set off
// on the video handler runs before the next: the format exchange, codec
// choices, encoder starts (refused without this side's word unless the
// set-up gave it) and frames decoded for a player. Each input gets a socket
// of its own over the same session program.
//
// Input: one byte of set-up, then packets, each a 16-bit little-endian
// length and its bytes (the last one takes what is left). Bit 0 of the
// set-up picks the peer's version (9 or 10); bit 1 agrees to send video
// and plays the peer's stream before the first packet, so that encoder
// starts and frames reach their work.
//
// Broken packets must end in a log line, never in a crash; the socket stays
// up for the next packet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/tasks/task.h"
#include "talk/executors.h"
#include "talk/plugin_info.h"
#include "talk/video_socket.h"
#include "fuzz_support/fuzz_support.h"
#include "talk_fakes.h"
#include "two_sides.h"

namespace {

struct harness {
  harness() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::manager();
    side.add("video", &talk::video_session_new);
    side.node("talk").set_string("internal_status", "callEstablished");
  }
  two_sides::side side{false};
};

// The handler's work and what it posts to the library and back.
void settle() {
  for (int round = 0; round < 3; ++round) {
    for (int kind : {talk::video_library_work, talk::video_handler_work}) {
      vexa::start_call(talk::get_executor(kind), [] { return 0; }).sync();
    }
    talk_fakes::settle_queue();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness* made = new harness;  // lives with the process, as the host's plug-ins do
  harness& h = *made;
  if (size == 0) return 0;
  const int32_t version = (data[0] & 1) ? 10 : 9;
  plugin_abi::socket_sink* socket = h.side.open_socket("video", version);
  if (!socket) __builtin_trap();
  h.side.start("video");
  settle();
  if (data[0] & 2) {
    auto& actions = dynamic_cast<talk::sink&>(*socket);
    actions.handle("video_handler", talk_fakes::json(R"({"action":"request","camera":"1"})"));
    actions.handle("video_handler", talk_fakes::json(R"({"action":"player_start","value":"1"})"));
    settle();
  }
  for (netbuf& packet : fuzz_support::length_prefixed_messages(data + 1, size - 1)) {
    socket->received(packet.get_ptr());
    settle();
  }
  h.side.stop("video");
  settle();
  h.side.transport("video").clear();
  return 0;
}
