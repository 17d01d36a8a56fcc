// The protocol's byte layouts as one table: each row's writer gives exactly
// its bytes, its reader reads those bytes back to the same record, and
// every cut of them reads as vskr::incomplete until the last byte.
// Each part of the protocol adds its rows as a block of its own below.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/netbuf.h"
#include "testing/support.h"
#include "vskr/stream.h"

namespace {

using vexa_testing::hex;
using vexa_testing::raw;

struct wire_case {
  std::string name;
  bool compact;
  std::string bytes;
  // Writes the record; empty for layouts that only one side reads.
  std::function<void(vskr::stream_out&)> write;
  // Reads the record and tells it as text; empty for layouts only written.
  std::function<std::string(vskr::stream_in&)> read;
  std::string record;
};

std::string number(uint64_t value) { return std::to_string(value); }

wire_case compact_u32(uint32_t value, std::string bytes) {
  return {"compact " + number(value), true, std::move(bytes),
          [value](vskr::stream_out& out) { vskr::write_u32(out, value); },
          [](vskr::stream_in& in) { return number(vskr::read_u32(in)); }, number(value)};
}

// Compact integers and the fields built on them.
std::vector<wire_case> compact_integer_cases() {
  auto rect_text = [](vskr::stream_in& in) {
    const vexa_abi::Rect rect = vskr::read_rect(in);
    const auto encoding = static_cast<int32_t>(vskr::read_u32(in));
    return number(rect.x) + "," + number(rect.y) + " " + number(rect.width) + "x" + number(rect.height) + " " +
           std::to_string(encoding);
  };
  std::vector<wire_case> cases = {
      compact_u32(0, raw({0x00})),
      compact_u32(127, raw({0x7F})),
      compact_u32(128, raw({0x80, 0x80})),
      compact_u32(16383, raw({0xBF, 0xFF})),
      compact_u32(16384, raw({0xC0, 0x40, 0x00})),
      compact_u32(2097151, raw({0xDF, 0xFF, 0xFF})),
      compact_u32(2097152, raw({0xE0, 0x00, 0x20, 0x00, 0x00})),
      compact_u32(0xFFFFFFFF, raw({0xE0, 0xFF, 0xFF, 0xFF, 0xFF})),
      // The reader ignores the low bits of a five-byte lead.
      {"compact lead FF", true, raw({0xFF, 0x00, 0x00, 0x01, 0x00}), nullptr,
       [](vskr::stream_in& in) { return number(vskr::readCompactU32(in)); }, "256"},
      // A compact U16 is the compact form of the value's low 16 bits, and
      // a read one can exceed 65535.
      {"compact u16", true, raw({0xBF, 0xFF}), [](vskr::stream_out& out) { vskr::write_u16(out, 16383); },
       [](vskr::stream_in& in) { return number(vskr::read_u16(in)); }, "16383"},
      {"compact u16 above 65535", true, raw({0xC1, 0x00, 0x00}), nullptr,
       [](vskr::stream_in& in) { return number(vskr::read_u16(in)); }, "65536"},
      {"plain u16 and u32", false, raw({0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF}),
       [](vskr::stream_out& out) {
         vskr::write_u16(out, 0x1234);
         vskr::write_u32(out, 0x89ABCDEF);
       },
       [](vskr::stream_in& in) {
         const uint32_t a = vskr::read_u16(in);
         return number(a) + " " + number(vskr::read_u32(in));
       },
       "4660 2309737967"},
      {"compact rectangle and encoding Cursor", true, raw({0x05, 0x81, 0x00, 0x10, 0x20, 0xE0, 0xFF, 0xFF, 0xFF, 0x11}),
       [](vskr::stream_out& out) {
         vskr::write_rect(out, {5, 256, 16, 32});
         vskr::write_u32(out, static_cast<uint32_t>(-239));
       }, rect_text,
       "5,256 16x32 -239"},
      {"plain rectangle and encoding ZRLE", false,
       raw({0x00, 0x01, 0x00, 0x02, 0x00, 0x40, 0x00, 0x41, 0x00, 0x00, 0x00, 0x10}),
       [](vskr::stream_out& out) {
         vskr::write_rect(out, {1, 2, 64, 65});
         vskr::write_u32(out, 16);
       }, rect_text, "1,2 64x65 16"},
      {"string", false, raw({0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}),
       [](vskr::stream_out& out) { vskr::write_string(out, "abc"); },
       [](vskr::stream_in& in) { return vskr::read_string(in); }, "abc"},
      {"version", false, "RFB 003.008\n", [](vskr::stream_out& out) { vskr::write_version(out, 3, 8); },
       [](vskr::stream_in& in) {
         const vskr::version v = vskr::read_version(in);
         return std::to_string(v.major) + "." + std::to_string(v.minor);
       },
       "3.8"},
  };
  return cases;
}

std::vector<wire_case> all_cases() {
  std::vector<wire_case> cases;
  for (auto block : {compact_integer_cases}) {
    auto more = block();
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

TEST(WireVectors, WritersGiveTheBytes) {
  for (const wire_case& c : all_cases()) {
    if (!c.write) continue;
    SCOPED_TRACE(c.name);
    netbuf target;
    vskr::stream_out_nb out(&target);
    out.compact = c.compact;
    c.write(out);
    out.commit();
    EXPECT_EQ(hex(target.to_string()), hex(c.bytes));
    EXPECT_EQ(out.written(), c.bytes.size());
  }
}

TEST(WireVectors, ReadersTakeTheBytesWholeOrNotAtAll) {
  for (const wire_case& c : all_cases()) {
    if (!c.read) continue;
    SCOPED_TRACE(c.name);
    vskr::stream_in_mem whole(c.bytes.data(), c.bytes.size());
    whole.compact = c.compact;
    EXPECT_EQ(c.read(whole), c.record);
    EXPECT_EQ(whole.remaining(), 0u);
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      vskr::stream_in_mem part(c.bytes.data(), cut);
      part.compact = c.compact;
      EXPECT_THROW(c.read(part), vskr::incomplete);
    }
  }
}

}  // namespace
