#include "recording/recording_reader.h"

#include <set>

#include "base/core/exception.h"
#include "base/files/xfile.h"

namespace quor_recording {

namespace {

constexpr std::string_view k_magic = "QUORSR";
constexpr size_t k_define_size = 108;
constexpr size_t k_data_head_size = 12;
constexpr size_t k_name_field = 33;

[[noreturn]] void malformed(const std::string& what, size_t offset) {
  throw vexa::exception("malformed recording: " + what + " at offset " + std::to_string(offset));
}

uint32_t u32_at(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

uint16_t u16_at(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::string name_at(std::string_view bytes, size_t at) {
  const std::string_view field = bytes.substr(at, k_name_field);
  return std::string(field.substr(0, field.find('\0')));
}

// The header lines up to the closing 0x00; returns the offset after it.
size_t read_header(std::string_view bytes, size_t at, recording_contents& out) {
  for (;;) {
    if (at >= bytes.size()) malformed("header without its closing 0x00", at);
    if (bytes[at] == '\0') return at + 1;
    const size_t end = bytes.find_first_of(std::string_view("\n\0", 2), at);
    if (end == std::string_view::npos) malformed("header without its closing 0x00", bytes.size());
    if (bytes[end] != '\n') malformed("header line without line feed", at);
    const std::string_view line = bytes.substr(at, end - at);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) malformed("header line without '='", at);
    out.header.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    at = end + 1;
  }
}

}  // namespace

const recording_stream* recording_contents::stream_of(const recording_data& record) const {
  for (const recording_stream& s : streams)
    if ((s.id & 0xFFFF) == record.stream) return &s;
  return nullptr;
}

recording_contents read_recording(std::string_view bytes) {
  recording_contents out;
  if (bytes.substr(0, k_magic.size()) != k_magic) malformed("not a recording (magic)", 0);
  size_t at = read_header(bytes, k_magic.size(), out);
  std::set<uint16_t> defined;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    switch (bytes[at]) {
      case 'C': {
        if (left < k_define_size) malformed("truncated stream definition", at);
        recording_stream s;
        s.id = u32_at(bytes, at + 4);
        s.kind = name_at(bytes, at + 8);
        s.source = name_at(bytes, at + 8 + k_name_field);
        s.channel = name_at(bytes, at + 8 + 2 * k_name_field);
        s.offset = at;
        defined.insert(static_cast<uint16_t>(s.id & 0xFFFF));
        out.streams.push_back(std::move(s));
        at += k_define_size;
        break;
      }
      case 'D': {
        if (left < k_data_head_size) malformed("truncated data record", at);
        recording_data d;
        d.stream = u16_at(bytes, at + 2);
        d.time = static_cast<int32_t>(u32_at(bytes, at + 4));
        const uint32_t size = u32_at(bytes, at + 8);
        if (left - k_data_head_size < size) malformed("truncated data record", at);
        if (!defined.count(d.stream)) malformed("data of undefined stream " + std::to_string(d.stream), at);
        d.payload = std::string(bytes.substr(at + k_data_head_size, size));
        d.offset = at;
        out.data.push_back(std::move(d));
        at += k_data_head_size + size;
        break;
      }
      default:
        malformed("unknown record type " + std::to_string(static_cast<unsigned char>(bytes[at])), at);
    }
  }
  return out;
}

recording_contents read_recording_file(const std::string& path) {
  std::string bytes;
  vexa::get_file(bytes, path);
  return read_recording(bytes);
}

}  // namespace quor_recording
