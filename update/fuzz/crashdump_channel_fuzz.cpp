// The server's messages on the crash-dump channel, read as the error report
// upload reads them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "update/crash/crashdump_channel.h"

namespace {

class counting_sink final : public vexa::crashdumpChannelSink {
public:
  void crashdump_received(uint64_t) override { ++calls; }
  void crashdump_error(uint64_t) override { ++calls; }
  void accept_answer(uint64_t, const std::vector<uint64_t>& ids) override {
    ++calls;
    id_count = ids.size();
  }
  void options(const std::map<std::string, std::string>&) override { ++calls; }

  int calls = 0;
  size_t id_count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netbuf message = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  counting_sink sink;
  try {
    vexa::crashdumpChannel::received(message, sink);
  } catch (const vexa::exception&) {
    return 0;
  }
  // One call at most, and every id took a byte of the input.
  if (sink.calls > 1 || sink.id_count > size) std::abort();
  return 0;
}
