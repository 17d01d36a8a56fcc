// HTTP heads from proxies, tunnels and the relay, fed in the pieces the
// connection brings them. Whole or in pieces, the same bytes must give the
// same head, and a head read, written and read again must stay the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "fuzz_support/fuzz_support.h"
#include "vexa-rpt/http-tunnels/http_head.h"

namespace {

struct outcome {
  bool complete = false;
  bool failed = false;
  xstd::http head;
  std::string rest;
};

outcome read(const std::vector<netbuf>& deliveries) {
  outcome o;
  for (const netbuf& piece : deliveries) {
    netbuf rest;
    try {
      if (o.complete) {
        o.rest += piece.to_string();
      } else if (o.head.push(piece, rest)) {
        o.complete = true;
        o.rest = rest.to_string();
      }
    } catch (const vexa::exception&) {
      o.failed = true;
      break;
    }
  }
  return o;
}

bool same_head(const xstd::http& a, const xstd::http& b, bool reason_too) {
  return a.is_request == b.is_request && a.version == b.version && a.method == b.method && a.uri == b.uri &&
         a.status == b.status && a.fields == b.fields && (!reason_too || a.reason == b.reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const outcome whole = read({netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size))});
  const outcome split = read(fuzz_support::deliveries(data, size));
  if (whole.complete != split.complete || whole.failed != split.failed) std::abort();
  if (!whole.complete) return 0;
  if (!same_head(whole.head, split.head, true) || whole.rest != split.rest) std::abort();
  (void)whole.head.get_field("Content-Length");
  try {
    (void)whole.head.content_length();
  } catch (const vexa::exception&) {
  }
  netbuf written;
  try {
    whole.head.pop(written);
  } catch (const vexa::exception&) {
    return 0;
  }
  const outcome again = read({written});
  if (!again.complete || !again.rest.empty() || !same_head(whole.head, again.head, !whole.head.reason.empty()))
    std::abort();
  return 0;
}
