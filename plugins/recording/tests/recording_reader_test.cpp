// The recording reader on hand-made files: what a well-formed file gives,
// and the fault and its offset for each malformed one.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recording/recording_reader.h"
#include "testing/support.h"

namespace {

using quor_recording::read_recording;

const std::string k_head = std::string("QUORSRA=1\nB=x=y\n") + '\0';

std::string u16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string u32(uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }

std::string field(const std::string& name) { return name + std::string(33 - name.size(), '\0'); }
std::string define(uint32_t id, const std::string& kind, const std::string& source, const std::string& channel) {
  return std::string("C\0\0\0", 4) + u32(id) + field(kind) + field(source) + field(channel) + '\0';
}
std::string data(uint16_t id, int32_t time, const std::string& payload) {
  return std::string("D\0", 2) + u16(id) + u32(static_cast<uint32_t>(time)) + u32(uint32_t(payload.size())) + payload;
}

TEST(recording_reader, reads_header_streams_and_records_in_file_order) {
  const std::string c1 = define(1, "vnc", "desk", "0"), c2 = define(2, "audit", "client", "_");
  const std::string bytes = k_head + c1 + data(1, 0, "abc") + c2 + data(2, -5, "") + data(1, 40, "xyz");
  const auto file = read_recording(bytes);
  EXPECT_EQ(file.header,
            (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "x=y"}}));  // split at the first '='
  ASSERT_EQ(file.streams.size(), 2u);
  EXPECT_EQ(file.streams[1].id, 2u);
  EXPECT_EQ(file.streams[1].kind, "audit");
  EXPECT_EQ(file.streams[1].source, "client");
  EXPECT_EQ(file.streams[1].channel, "_");
  EXPECT_EQ(file.streams[1].offset, k_head.size() + c1.size() + 15);
  ASSERT_EQ(file.data.size(), 3u);
  EXPECT_EQ(file.data[1].time, -5);
  EXPECT_EQ(file.data[1].payload, "");
  EXPECT_EQ(file.data[2].payload, "xyz");
  EXPECT_EQ(file.stream_of(file.data[2]), &file.streams[0]);
}

TEST(recording_reader, a_32_byte_name_fills_its_field) {
  const std::string name(32, 'n');
  const auto file = read_recording(k_head + define(3, name, "s", "c"));
  EXPECT_EQ(file.streams.at(0).kind, name);
}

TEST(recording_reader, malformed_files_name_fault_and_offset) {
  const size_t h = k_head.size();
  const std::string c1 = define(1, "vnc", "desk", "0");
  struct bad_case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const bad_case cases[] = {
      {"wrong magic", "QUORSX" + k_head.substr(6), "magic) at offset 0"},
      {"empty file", "", "magic) at offset 0"},
      {"header without 0x00", "QUORSRA=1\n", "closing 0x00 at offset 10"},
      {"header line without line feed", std::string("QUORSRA=1") + '\0', "without line feed at offset 6"},
      {"header line without '='", std::string("QUORSRA=1\nnoequals\n") + '\0', "without '=' at offset 10"},
      {"unknown record type", k_head + "X", "unknown record type 88 at offset " + std::to_string(h)},
      {"truncated definition", k_head + c1.substr(0, 107), "truncated stream definition at offset " + std::to_string(h)},
      {"truncated data head", k_head + c1 + data(1, 0, "").substr(0, 11),
       "truncated data record at offset " + std::to_string(h + 108)},
      {"truncated payload", k_head + c1 + data(1, 0, "abcdef").substr(0, 16),
       "truncated data record at offset " + std::to_string(h + 108)},
      {"payload size past the end", k_head + c1 + std::string("D\0\1\0\0\0\0\0\xff\xff\xff\xff", 12),
       "truncated data record at offset " + std::to_string(h + 108)},
      {"data of an undefined stream", k_head + c1 + data(2, 0, "q"),
       "undefined stream 2 at offset " + std::to_string(h + 108)},
      {"data before its definition", k_head + data(1, 0, "q") + c1, "undefined stream 1 at offset " + std::to_string(h)},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = vexa_testing::thrown_text([&] { read_recording(c.bytes); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.rfind("malformed recording: ", 0), 0u) << text;
  }
}

TEST(recording_reader, missing_file_throws) {
  vexa_testing::temp_folder dir;
  EXPECT_FALSE(vexa_testing::thrown_text([&] { quor_recording::read_recording_file(dir.file("none")); }).empty());
}

}  // namespace
