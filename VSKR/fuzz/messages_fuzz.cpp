// The streaming protocol's message readers as the two sides run them over
// a byte stream that arrives in pieces: the viewer from the handshake
// through the messages and rectangle headers of the sharing side, the
// sharing side through the viewer's handshake answers and messages. The
// viewer also reads the payloads of the rectangles that are no pixels. The
// first byte picks the side (bit 0), whether 3.9's compact integers are
// allowed (bit 1) and whether monitor names are taken (bit 2). A message
// read whole is read once more from the same bytes and must give the same
// record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "fuzz_support/fuzz_support.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"

namespace {

// One step of a side: reads one whole message from `in` or throws.
struct viewer {
  int state = 0;
  uint32_t rects_left = 0;
  bool compact_allowed;
  bool monitor_names;
  bool update_compact = false;
  bool read_message = false;
  int bytes_per_pixel = 4;

  void read_payload(vskr::stream_in& in, const vskr::rect_header& header) {
    switch (header.encoding) {
      case vskr::encoding::monitor_streams:
        (void)vskr::read_monitor_streams(in, monitor_names);
        break;
      case vskr::encoding::cursor:
        (void)vskr::read_cursor(in, header, bytes_per_pixel).visible();
        break;
      case vskr::encoding::back_buffer:
        if (vskr::read_back_buffer(in, header).ends_update) rects_left = 1;
        break;
      case vskr::encoding::accept_encodings:
        (void)vskr::read_accept_encodings(in);
        break;
      case vskr::encoding::pixel_format:
        bytes_per_pixel = vskr::read_pixel_format(in).bytes_per_pixel();
        break;
      case vskr::encoding::update_options:
        (void)vskr::decode_update_options(header);
        break;
      case vskr::encoding::unicode_keys:
      case -191:
        (void)vskr::decode_unicode_keys(header);
        break;
      default:
        break;
    }
  }

  void step(vskr::stream_in& in) {
    netbuf answer;
    vskr::stream_out_nb out(&answer);
    read_message = false;
    switch (state) {
      case 0:
        vskr::viewer_read_version(in, out);
        break;
      case 1:
        vskr::viewer_read_security_types(in, out);
        break;
      case 2:
        vskr::viewer_read_security_result(in, out);
        break;
      case 3:
        bytes_per_pixel = vskr::viewer_read_server_init(in).format.bytes_per_pixel();
        break;
      default:
        if (rects_left > 0) {
          in.compact = update_compact;
          const vskr::rect_header header = vskr::read_rect_header(in);
          (void)vskr::rect_inside(header, 1920, 1080);
          if (vskr::has_s16_position(header.encoding)) {
            (void)vskr::s16_position(header.x, update_compact);
            (void)vskr::s16_position(header.y, update_compact);
          }
          read_payload(in, header);
          --rects_left;
          return;
        }
        const vskr::server_message message = vskr::read_server_message(in, compact_allowed);
        read_message = true;
        if (const auto* header = std::get_if<vskr::update_header>(&message)) {
          rects_left = header->rect_count;
          update_compact = header->compact;
        }
        return;
    }
    ++state;
  }
};

struct sharing_side {
  int state = 1;
  bool read_message = false;

  void step(vskr::stream_in& in) {
    netbuf answer;
    vskr::stream_out_nb out(&answer);
    switch (state) {
      case 1:
        vskr::server_read_version(in, out);
        break;
      case 2:
        vskr::server_read_security_type(in, out);
        break;
      case 3:
        vskr::server_read_client_init(in);
        break;
      default:
        (void)vskr::read_client_message(in);
        read_message = true;
        return;
    }
    ++state;
  }
};

void check_same_record_again(const std::string& bytes, bool compact_allowed, bool viewer_side) {
  vskr::stream_in_mem first(bytes.data(), bytes.size());
  vskr::stream_in_mem second(bytes.data(), bytes.size());
  if (viewer_side) {
    if (vskr::read_server_message(first, compact_allowed) != vskr::read_server_message(second, compact_allowed))
      std::abort();
  } else if (vskr::read_client_message(first) != vskr::read_client_message(second)) {
    std::abort();
  }
}

template <class Side>
void run(Side& side, const uint8_t* data, size_t size, bool compact_allowed, bool viewer_side) {
  std::string pending;
  for (const netbuf& delivery : fuzz_support::deliveries(data, size)) {
    pending += delivery.to_string();
    for (;;) {
      vskr::stream_in_mem in(pending.data(), pending.size());
      try {
        side.step(in);
      } catch (const vskr::incomplete&) {
        break;
      } catch (const vexa::exception&) {
        return;
      }
      const size_t used = pending.size() - in.remaining();
      if (side.read_message) check_same_record_again(pending.substr(0, used), compact_allowed, viewer_side);
      pending.erase(0, used);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool viewer_side = (data[0] & 1) == 0;
  const bool compact_allowed = (data[0] & 2) != 0;
  if (viewer_side) {
    viewer side{0, 0, compact_allowed, (data[0] & 4) != 0};
    run(side, data + 1, size - 1, compact_allowed, true);
  } else {
    sharing_side side;
    run(side, data + 1, size - 1, compact_allowed, false);
  }
  return 0;
}
