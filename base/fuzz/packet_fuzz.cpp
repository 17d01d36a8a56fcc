// The packet codec on received bytes: frames cut off a stream as a
// transport gets it, then fields of every type popped off the back of each
// frame and of the whole input. A field that pops must push and pop again
// as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "fuzz_support/fuzz_support.h"

namespace {

template <class T>
void pop_checked(netbuf& in) {
  T value{};
  vexa_packet<T>::pop(in, value);
  netbuf image;
  vexa_packet<T>::push(image, value);
  T again{};
  vexa_packet<T>::pop(image, again);
  if (!image.empty() || !(again == value)) std::abort();
}

void pop_netbuf(netbuf& in) {
  netbuf value;
  vexa_packet<netbuf>::pop(in, value);
  netbuf image;
  vexa_packet<netbuf>::push(image, value);
  netbuf again;
  vexa_packet<netbuf>::pop(image, again);
  if (!image.empty() || again.to_string() != value.to_string()) std::abort();
}

// Pops fields until the buffer is empty or one is broken; the types follow
// one another from first on.
void pop_fields(netbuf in, unsigned first) {
  for (unsigned step = first; !in.empty(); ++step) {
    try {
      switch (step % 10) {
        case 0: pop_checked<bool>(in); break;
        case 1: pop_checked<int>(in); break;
        case 2: pop_checked<unsigned int>(in); break;
        case 3: pop_checked<unsigned short>(in); break;
        case 4: pop_checked<long>(in); break;
        case 5: pop_checked<unsigned long>(in); break;
        case 6: pop_checked<long long>(in); break;
        case 7: pop_checked<unsigned long long>(in); break;
        case 8: pop_checked<std::string>(in); break;
        default: pop_netbuf(in); break;
      }
    } catch (const vexa::exception&) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned first = size ? data[0] : 0;
  netbuf stream;
  for (netbuf& piece : fuzz_support::deliveries(data, size)) {
    stream.append(piece);
    netbuf frame;
    while (vexa::depacketize(&stream, frame)) pop_fields(frame, first);
  }
  const netbuf whole = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  pop_fields(whole, first);
  uint64_t value = 0;
  int count = 0;
  try {
    netbuf front = whole;
    while (vexa::vint_pop_front(front, value)) {
    }
    vexa::vint_read_front(whole, value, count);
  } catch (const vexa::exception&) {
  }
  return 0;
}
