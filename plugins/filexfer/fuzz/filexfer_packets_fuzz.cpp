// A run's packets as the dispatcher hands them over, type and id taken off:
// the first byte picks the type and the reader's form, the rest is the
// packet. Every reader and the run's packet handling must end in a value
// or the codec's exception, never read past the packet.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "filexfer/packet_handling.h"
#include "filexfer/wire.h"

namespace {

// Steps that decode what they get, as the run's logic will.
class decoding_steps final : public ft_impl::run_steps {
public:
  explicit decoding_steps(uint8_t form) : form_(form) {}
  void file_header(const netbuf& packet) override {
    ft::wire::read_file_header(packet, (form_ & 1) != 0, (form_ & 2) != 0);
  }
  void data_chunk(const netbuf& packet) override { ft::wire::read_data_chunk(packet, (form_ & 4) != 0); }
  void md5_answer(const netbuf& packet) override { ft::wire::read_md5_answer(packet); }
  void plain_ack() override {}
  void resume(int64_t) override {}
  void md5_request(int64_t) override {}
  void abort(int64_t, const netbuf& argument, bool) override { ft::wire::read_saved_report(argument); }
  void set_paused(bool) override {}
  void set_limit(int64_t) override {}
  void publish_options() override {}
  void count_received(int64_t) override {}
  bool blocked() override { return false; }
  bool finished() override { return false; }
  std::string status() override { return "running"; }

private:
  const uint8_t form_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const netbuf packet = netbuf::from_string(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  try {
    switch (pick >> 4) {
      case 0: ft::wire::read_file_header(packet, (pick & 1) != 0, (pick & 2) != 0); break;
      case 1: ft::wire::read_data_chunk(packet, (pick & 4) != 0); break;
      case 2: ft::wire::read_md5_answer(packet); break;
      case 3: ft::wire::read_saved_report(packet); break;
      default: break;
    }
  } catch (const vexa::exception&) {
  }
  decoding_steps steps(pick);
  ft_impl::packet_handling handling(steps, "recv_fuzz", true);
  handling.accept(static_cast<int64_t>(pick % 7), packet);
  return 0;
}
