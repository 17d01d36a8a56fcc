// What the peer's video plug-in sends on the video socket, as the socket
// reads it: the strict reader either refuses a message with the packet
// codec's exception or gives a message that, written again, reads back the
// same; the rows it carries are then checked as a player would check them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "talk/video_format_rows.h"
#include "talk/video_messages.h"

namespace {

void check_rows(const talk::video_format_list& rows) {
  for (const talk::video_codec_row& row : rows) {
    try {
      (void)talk::check_format_row(row);
    } catch (const vexa::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netbuf received;
  received.append(reinterpret_cast<const char*>(data), static_cast<int>(size));
  try {
    const talk::video_message message = talk::read_video_message(received);
    std::visit(
        [&](const auto& m) {
          using type = std::decay_t<decltype(m)>;
          if constexpr (!std::is_same_v<type, talk::unknown_video_message>) {
            // A peer may order keys or size numbers its own way; what is
            // written back must read back to the same message.
            const netbuf written = talk::write_message(m);
            const auto again = std::get<type>(talk::read_video_message(written));
            if (talk::write_message(again).to_string() != written.to_string()) __builtin_trap();
          }
          if constexpr (std::is_same_v<type, talk::my_formats_message> ||
                        std::is_same_v<type, talk::your_formats_message>) {
            if (m.formats.size() > talk::k_max_format_rows) __builtin_trap();
            check_rows(m.formats);
          } else if constexpr (std::is_same_v<type, talk::encoder_start_message>) {
            check_rows({m.row});
          }
        },
        message);
  } catch (const vexa::exception&) {
  }
  return 0;
}
