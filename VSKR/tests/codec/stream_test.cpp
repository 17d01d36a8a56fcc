#include "vskr/codec/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vskr/codec/mem_buf.h"

namespace {

using vexa_testing::raw;
using vexa_testing::thrown_text;

TEST(StreamIn, NeedSucceedsForWhatIsLeftAndKeepsThePositionWhenShort) {
  const std::string bytes = "abcdef";
  vskr::stream_in_mem in(bytes.data(), bytes.size());
  vskr::skip(in, 2);
  EXPECT_EQ(in.need(4), 4u);
  EXPECT_EQ(in.need(2, 2), 4u);
  const uint8_t* before = in.pos;
  EXPECT_THROW(in.need(5), vskr::incomplete);
  EXPECT_THROW(in.need(3, 2), vskr::incomplete);
  // A count whose product with the item size wraps is still too many.
  EXPECT_THROW(in.need(SIZE_MAX / 2 + 2, 2), vskr::incomplete);
  EXPECT_EQ(in.pos, before);
  try {
    in.need(5);
  } catch (const vskr::incomplete& signal) {
    EXPECT_EQ(signal.value, 0);
  }
}

TEST(StreamIn, DeliveriesAreReadAsOneViewAndWhatWasReadIsDropped) {
  vskr::stream_in_nb in;
  EXPECT_THROW(vskr::read_u8(in), vskr::incomplete);
  netbuf first = netbuf::from_string("ab");
  first.append(std::string("cdef"));
  in.add(first);
  EXPECT_EQ(in.remaining(), 6u);
  vskr::skip(in, 4);
  EXPECT_TRUE(in.consume());
  // The view outlives the caller's buffer.
  first.clear();
  EXPECT_EQ(vskr::read_plain_u16(in), ('e' << 8) | 'f');
  EXPECT_FALSE(in.consume());
  in.add(netbuf());
  EXPECT_EQ(in.remaining(), 0u);
}

// Messages of a length byte and that many bytes, cut into deliveries at
// every pair of places: each message is read whole exactly once, in
// order, whatever the cuts, as the decoder reads them (from the start of
// the message again after vskr::incomplete). Whenever the stream says it
// is not ready, parsing again indeed reads nothing more.
TEST(StreamIn, MessagesCutAnywhereAreReadWholeOnceInOrder) {
  const std::vector<std::string> messages{"hello", "", "a", std::string(200, 'x'), "end"};
  std::string bytes;
  for (const std::string& m : messages) bytes += char(m.size()) + m;
  int not_ready = 0;
  for (size_t first = 0; first <= bytes.size(); ++first) {
    for (size_t second = first; second <= bytes.size(); ++second) {
      SCOPED_TRACE(std::to_string(first) + "," + std::to_string(second));
      vskr::stream_in_nb in;
      std::vector<std::string> read;
      for (const std::string& part : {bytes.substr(0, first), bytes.substr(first, second - first),
                                      bytes.substr(second)}) {
        in.add(netbuf::from_string(part));
        const bool ready = in.ready();
        const size_t before = read.size();
        const uint8_t* start = in.pos;
        try {
          while (in.consume()) {
            start = in.pos;
            const uint8_t length = vskr::read_u8(in);
            in.need(length);
            read.emplace_back(reinterpret_cast<const char*>(in.pos), length);
            in.pos += length;
          }
        } catch (const vskr::incomplete&) {
          in.pos = start;
          in.consume();
        }
        if (!ready) {
          ++not_ready;
          EXPECT_EQ(read.size(), before);
        }
      }
      EXPECT_EQ(read, messages);
      EXPECT_EQ(in.remaining(), 0u);
    }
  }
  // The long message cut inside its body waits without parsing.
  EXPECT_GT(not_ready, 0);
}

// A string's length is not trusted: a huge one costs no allocation, only
// vskr::incomplete.
TEST(StreamIn, StringLongerThanTheInputIsIncomplete) {
  const std::string bytes = raw({0xFF, 0xFF, 0xFF, 0xF0, 'x'});
  vskr::stream_in_mem in(bytes.data(), bytes.size());
  EXPECT_THROW(vskr::read_string(in), vskr::incomplete);
}

TEST(StreamIn, VersionWithoutItsPrefixHasMajorMinusOne) {
  struct Case {
    std::string text;
    int major;
  };
  for (const Case& c : {Case{"RFB 003.008\n", 3}, Case{"XYZ 003.008\n", -1}, Case{"RFB 003x008\n", -1}}) {
    SCOPED_TRACE(c.text);
    vskr::stream_in_mem in(c.text.data(), c.text.size());
    EXPECT_EQ(vskr::read_version(in).major, c.major);
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(StreamOut, VersionAboveThreeDigitsIsAnInternalError) {
  netbuf target;
  vskr::stream_out_nb out(&target);
  EXPECT_EQ(thrown_text([&] { vskr::write_version(out, 1000, 8); }), "internal error");
}

// Areas grow in 128 KiB steps and commit leaves exactly the bytes written.
TEST(StreamOut, AreasAreGivenBackOnCommit) {
  netbuf target;
  vskr::stream_out_nb out(&target);
  vskr::write_u8(out, 1);
  EXPECT_EQ(target.size(), 131072);
  const std::string big(200000, 'z');
  out.put(big.data(), big.size());
  // The first area's free tail went back; the new one holds 200000 bytes
  // rounded up to the next step.
  EXPECT_EQ(target.size(), 1 + 262144);
  out.commit();
  EXPECT_EQ(target.size(), 200001);
  EXPECT_EQ(out.written(), 200001u);
  vskr::write_plain_u16(out, 0x4142);
  out.commit();
  EXPECT_EQ(target.to_string().substr(200001), "AB");
}

TEST(StreamOut, FixedAreaRefusesToOverflow) {
  uint8_t area[3];
  vskr::stream_out_mem out(area, sizeof area);
  vskr::write_plain_u16(out, 0x0102);
  EXPECT_EQ(thrown_text([&] { vskr::write_plain_u16(out, 0x0304); }), ":Error in 'stream_out_mem'");
  EXPECT_EQ(out.written(), 2u);
}

TEST(StreamOut, WritesEveryChunkOfANetbuf) {
  netbuf source = netbuf::from_string("ab");
  source.append(std::string("cd"));
  netbuf target;
  vskr::stream_out_nb out(&target);
  vskr::write_netbuf(out, source);
  out.commit();
  EXPECT_EQ(target.to_string(), "abcd");
}

TEST(ViewerEncodings, PreferredEncodingAndTheMonitorFlagShapeTheList) {
  struct Case {
    int32_t preferred;
    bool monitor_streams;
    std::vector<int32_t> tail;
  };
  const std::vector<int32_t> head = {-239, -223, -207, -175, -143, -142, -139};
  for (const Case& c : {Case{0, false, {-140, 123, -159, 1, 19, 16}}, Case{16, false, {-140, 123, -159, 1, 16, 19}},
                        Case{19, false, {-140, 123, -159, 1, 19, 16}}, Case{5, false, {-140, 123, -159, 1, 5, 19, 16}},
                        Case{0, true, {-138, -140, 123, -159, 1, 19, 16}}}) {
    SCOPED_TRACE(std::to_string(c.preferred) + (c.monitor_streams ? " monitor streams" : ""));
    vexa_testing::flag_switch monitor("2019-09-23 LIB-1043 decoder read monitor streams", c.monitor_streams);
    std::vector<int32_t> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(vskr::viewer_encodings(c.preferred), expected);
  }
}

TEST(MemBuf, ResizeAssignAndSwap) {
  vskr::mem_buf a;
  a.resize(4);
  std::memcpy(a.data(), "wxyz", 4);
  a.resize(2);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data()), 2), "wx");
  vskr::mem_buf b;
  b.assign(a);
  a.free();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 2), "wx");
  a.swap(b);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
