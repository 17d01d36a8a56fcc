// The relay's replies on the download channels: the same payload read by
// every channel's decoder, as each channel gets its payloads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "vexa-rpt/relay-mux/download_protocols.h"

namespace {

void check_maps(const vexa::download_maps& maps) {
  if (maps.size() > vexa::k_max_map_list) std::abort();
  for (const vexa::download_map& map : maps)
    if (map.size() > vexa::k_max_map_entries) std::abort();
}

class sinks : public vexa::plugins_list,
              public vexa::plugins,
              public vexa::programsSink,
              public vexa::programsListSink,
              public vexa::translations {
public:
  void list_reply(const vexa::download_maps& list) override { check_maps(list); }
  void complete(uint64_t) override {}
  void pkt(uint64_t, const netbuf&) override {}
  void error(uint64_t, const std::string&) override {}
  void error(const std::string&, const std::string&) override {}
  void done(const std::string&) override {}
  void start(const std::string&, const std::string&, uint64_t, const std::string&, uint64_t) override {}
  void data(const std::string&, const netbuf&) override {}
  void cancelled(const std::string&) override {}
  void list(const vexa::download_maps& list) override { check_maps(list); }
  void boot_none() override {}
  void translations(const netbuf&) override {}
  void start(uint64_t, uint64_t) override {}
  void data(uint64_t, const netbuf&) override {}
  void done(uint64_t) override {}
};

template <class Decode>
void decode(const uint8_t* data, size_t size, Decode decoder) {
  netbuf payload = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  try {
    decoder(payload);
  } catch (const vexa::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sinks s;
  decode(data, size, [&](netbuf& p) { vexa::plugins_list::received(p, s); });
  decode(data, size, [&](netbuf& p) { vexa::plugins::received(p, s); });
  decode(data, size, [&](netbuf& p) { vexa::programs::received(p, s); });
  decode(data, size, [&](netbuf& p) { vexa::programsList::received(p, s); });
  decode(data, size, [&](netbuf& p) { vexa::translations::received(p, s); });
  return 0;
}
