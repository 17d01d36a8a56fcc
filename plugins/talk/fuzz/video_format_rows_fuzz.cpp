// Format rows and their texts as a peer offers them: the size and codec
// parameter readers never accept a value outside their limits, and the
// negotiation answers any offer, probing encoders only for rows that hold.
//
// The first byte picks what the rest is: 0 a play size text, 1 a codec
// format text (the second byte picks the codec), else the fields of a
// "my_formats" message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "talk/video_format_rows.h"
#include "talk/video_messages.h"
#include "talk/video_negotiation.h"

namespace {

void check_size(const talk::video_size& size) {
  if (size.width < talk::k_min_video_width || size.width > talk::k_max_video_width) __builtin_trap();
  if (size.height < talk::k_min_video_height || size.height > talk::k_max_video_height) __builtin_trap();
}

void check_format(const talk::codec_format& format, talk::video_codec_kind kind) {
  check_size(format.size);
  if (kind == talk::video_codec_kind::vp8 &&
      (format.first < talk::k_min_vp8_bit_rate || format.first > talk::k_max_vp8_bit_rate ||
       format.second < talk::k_min_vp8_key_interval || format.second > talk::k_max_vp8_key_interval)) {
    __builtin_trap();
  }
  if (kind == talk::video_codec_kind::jpeg &&
      (format.first < talk::k_min_jpeg_quality || format.first > talk::k_max_jpeg_quality ||
       format.second < talk::k_min_jpeg_interval || format.second > talk::k_max_jpeg_interval)) {
    __builtin_trap();
  }
}

// A handler that drops what the negotiation asks of it.
class quiet_host final : public talk::video_negotiation_host {
public:
  void send_to_peer(const netbuf&) override {}
  void publish(const std::string&, const quorjson::element&) override {}
  void record(const netbuf&) override {}
  void stop_remote_player() override {}
  void start_remote_player() override {}
  void stop_local_encoder() override {}
  std::string preferred_codec_id() override { return "1"; }
  void store_preferred_codec(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    if (const std::optional<talk::video_size> read = talk::parse_video_size(rest)) check_size(*read);
    return 0;
  }
  if (data[0] == 1) {
    if (rest.empty()) return 0;
    const auto kind = static_cast<talk::video_codec_kind>(static_cast<uint8_t>(rest[0]) % 3);
    if (const std::optional<talk::codec_format> read = talk::parse_codec_format(rest.substr(1), kind)) {
      check_format(*read, kind);
    }
    return 0;
  }
  netbuf fields = netbuf::from_string(rest);
  try {
    const talk::video_format_list offer = talk::pop_format_list(fields);
    quiet_host host;
    talk::video_negotiation negotiation(host, 9);
    negotiation.receive_my_formats(offer);
    for (const talk::video_codec_row& row : negotiation.formats(talk::Side::remote)) {
      if (row.count("disabled")) continue;
      const talk::format_choice choice = talk::check_format_row(row);
      check_format(choice.format, choice.kind);
      check_size(choice.play_size);
    }
    negotiation.start_remote_player();
  } catch (const vexa::exception&) {
  }
  return 0;
}
