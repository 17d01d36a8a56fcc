// What a peer's bytes do to an audio socket as a whole: a real session
// program's audio socket, started as the host starts it and on a virtual
// sound server, is handed the input's packets one at a time as the
// session's channel hands them, and everything they set off runs before
// the next: the peer messages and the stream changes they make, and the
// media packets read, decoded and played while a stream plays. Each input
// gets a socket of its own over the same session program.
//
// Input: one byte of set-up, then packets, each a 16-bit little-endian
// length and its bytes (the last one takes what is left). The set-up's low
// two bits pick the peer's audio version (9, 10, 11, 11); bit 2 accepts a
// call before the first packet, so that voice plays and is captured.
//
// Every "rec.data" copy the socket hands the session must name a received
// stream; broken packets must end in a log line, never in a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "talk/audio_socket.h"
#include "talk/executors.h"
#include "talk/plugin_info.h"
#include "fuzz_support/fuzz_support.h"
#include "talk_fakes.h"
#include "two_sides.h"
#include "virtual_audio.h"

namespace {

// Checks each copy the engine offers the session's recording: a frame
// from the peer, then "_", "speex" and the received stream's name.
class recording_check final : public plugin_abi::callback_ifc {
public:
  void add_ref() override {}
  void release() override {}
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    netbuf copy(data, true);
    std::string source, codec, marker;
    vexa_packet<std::string>::pop(copy, source);
    vexa_packet<std::string>::pop(copy, codec);
    vexa_packet<std::string>::pop(copy, marker);
    // Only frames the peer sent are received here: nothing is captured
    // while the virtual microphone is not run.
    if (marker != "_" || codec != "speex" || (source != "remote" && source != "remote_comp")) __builtin_trap();
    return 0;
  }
};

struct harness {
  harness() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::audio();
    talk_fakes::manager();
    side.add("audio", &talk::create_audio_session);
    const std::string name = "rec.data";
    side.program().callback_manage(xapi_in<std::string>::local(), &name, &recording, true);
  }
  two_sides::side side{false};
  recording_check recording;
};

// Everything the delivered packets set off: the socket's work and the
// engine's alternate between the two executors, so a few rounds of both.
void settle() {
  for (int round = 0; round < 3; ++round) {
    vexa::start_call(talk::get_executor(talk::audio_work), [] { return 0; }).sync();
    vexa::start_call(talk_fakes::audio().system->worker(), [] { return 0; }).sync();
    talk_fakes::settle_queue();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness* made = new harness;  // lives with the process, as the host's plug-ins do
  harness& h = *made;
  if (size == 0) return 0;
  const int32_t versions[] = {9, 10, 11, 11};
  const int32_t version = versions[data[0] & 3];
  plugin_abi::socket_sink* socket = h.side.open_socket("audio", version);
  if (!socket) __builtin_trap();
  h.side.start("audio");
  // The start waits for the audio system; its first message is "init".
  h.side.transport("audio").wait_sent(1);
  settle();
  if (data[0] & 4) {
    dynamic_cast<talk::sink&>(*socket).handle("audio_handler", talk_fakes::json(R"({"action":"accept_call"})"));
    settle();
  }
  for (netbuf& packet : fuzz_support::length_prefixed_messages(data + 1, size - 1)) {
    socket->received(packet.get_ptr());
    settle();
  }
  h.side.stop("audio");
  settle();
  h.side.transport("audio").clear();
  return 0;
}
