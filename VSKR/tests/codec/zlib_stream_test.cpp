#include "vskr/codec/zlib_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"

namespace {

using vexa_testing::thrown_text;

// Tile-like data: runs of a few colours with some noise, so that it
// compresses but not to nothing.
std::string tile_data(uint32_t seed, size_t size) {
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    const char colour = static_cast<char>(random() % 4);
    data.append(random() % 40 + 1, colour);
    data.push_back(static_cast<char>(random()));
  }
  data.resize(size);
  return data;
}

std::string compress(vskr::stream_compress& compressor, const std::string& data) {
  netbuf in = netbuf::from_string(data);
  netbuf out;
  vskr::compress_netbuf(compressor, in, out);
  return out.to_string();
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

// Python's zlib reads the payloads in order as one stream, and starts a new
// stream where the compressor was reset.
TEST(ZlibStream, PayloadsContinueOneStreamForAnotherInflater) {
  const std::string script = R"(
import sys, zlib
d = zlib.decompressobj()
for line in sys.stdin:
    line = line.strip()
    if line == "reset":
        d = zlib.decompressobj()
        continue
    print(d.decompress(bytes.fromhex(line)).hex())
)";
  auto compressor = vskr::create_compressor();
  std::vector<std::string> tiles;
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < 6; ++i) {
    if (i == 3) {
      compressor->reset();
      lines.push_back("reset");
    }
    tiles.push_back(tile_data(i, 4096 + i * 1000));
    lines.push_back(to_hex(compress(*compressor, tiles.back())));
  }
  const std::vector<std::string> inflated = vexa_testing::python_lines(script, lines);
  ASSERT_EQ(inflated.size(), tiles.size());
  for (size_t i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inflated[i], to_hex(tiles[i]));
  }
}

// A ZRLE payload as it travels: the compressed length, then the bytes.
std::string zrle_payload(vskr::stream_compress& compressor, const std::string& data, bool compact) {
  netbuf out;
  vskr::stream_out_nb writer(&out);
  writer.compact = compact;
  const std::string bytes = compress(compressor, data);
  vskr::write_u32(writer, static_cast<uint32_t>(bytes.size()));
  writer.put(bytes.data(), bytes.size());
  writer.commit();
  return out.to_string();
}

TEST(ZlibStream, InflatedViewReadsTheRectanglesInTurn) {
  auto compressor = vskr::create_compressor();
  vexa::refc_obj<vskr::stream_decompress> holder;
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    const std::string data = tile_data(compact, 3000);
    const std::string payload = zrle_payload(*compressor, data, compact);
    vskr::stream_in_mem in(payload.data(), payload.size());
    in.compact = compact;
    vskr::stream_in_zip zip(in, holder);
    std::string back(data.size(), '\0');
    vskr::read_bytes(zip, back.data(), back.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(thrown_text([&] { vskr::read_u8(zip); }), "no more data");
  }
  EXPECT_TRUE(holder);
}

// Until the last compressed byte has come nothing is inflated, so the
// message can be parsed again from its start with the same decompressor.
TEST(ZlibStream, PartlyReceivedPayloadIsIncompleteAndInflatesNothing) {
  auto compressor = vskr::create_compressor();
  const std::string data = tile_data(7, 2000);
  const std::string payload = zrle_payload(*compressor, data, false);
  vexa::refc_obj<vskr::stream_decompress> holder;
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, payload.size() / 2, payload.size() - 1}) {
    SCOPED_TRACE(cut);
    vskr::stream_in_mem in(payload.data(), cut);
    EXPECT_THROW(
        {
          vskr::stream_in_zip zip(in, holder);
          vskr::read_u8(zip);
        },
        vskr::incomplete);
  }
  vskr::stream_in_mem in(payload.data(), payload.size());
  vskr::stream_in_zip zip(in, holder);
  std::string back(data.size(), '\0');
  vskr::read_bytes(zip, back.data(), back.size());
  EXPECT_EQ(back, data);
}

// A rectangle whose data ends inside what the reader needs fails with "no
// more data"; its bytes were all inflated, so the next one reads correctly.
TEST(ZlibStream, ShortRectangleFailsAndTheNextOneStillInflates) {
  auto compressor = vskr::create_compressor();
  vexa::refc_obj<vskr::stream_decompress> holder;
  const std::string first = tile_data(1, 100);
  const std::string second = tile_data(2, 5000);
  std::string payloads = zrle_payload(*compressor, first, false);
  payloads += zrle_payload(*compressor, second, false);
  vskr::stream_in_mem in(payloads.data(), payloads.size());
  {
    vskr::stream_in_zip zip(in, holder);
    std::string tile(200, '\0');
    EXPECT_EQ(thrown_text([&] { vskr::read_bytes(zip, tile.data(), tile.size()); }), "no more data");
  }
  vskr::stream_in_zip zip(in, holder);
  std::string back(second.size(), '\0');
  vskr::read_bytes(zip, back.data(), back.size());
  EXPECT_EQ(back, second);
}

TEST(ZlibStream, ResetOnBothSidesStartsANewStream) {
  auto compressor = vskr::create_compressor();
  auto decompressor = vskr::create_decompressor();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string data = tile_data(round, 1500);
    const std::string bytes = compress(*compressor, data);
    // A new stream begins with zlib's header.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x78);
    decompressor->push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    decompressor->flush();
    netbuf out;
    decompressor->take(out);
    EXPECT_EQ(out.to_string(), data);
    compressor->reset();
    decompressor->reset();
  }
}

TEST(ZlibStream, CloneContinuesFromTheSameState) {
  auto compressor = vskr::create_compressor();
  auto decompressor = vskr::create_decompressor();
  const std::string a = tile_data(3, 1000);
  const std::string b = tile_data(4, 1000);
  const std::string first = compress(*compressor, a);
  auto copy = compressor->clone();
  const std::string second = compress(*copy, b);
  EXPECT_EQ(second, compress(*compressor, b));
  for (const std::string* bytes : {&first, &second}) {
    decompressor->push(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  }
  decompressor->flush();
  netbuf out;
  decompressor->take(out);
  EXPECT_EQ(out.to_string(), a + b);
  EXPECT_EQ(compressor->query(), 0);
}

TEST(ZlibStream, CompressorNeverPushedDoesNothing) {
  auto compressor = vskr::create_compressor();
  compressor->flush();
  compressor->reset();
  netbuf out;
  compressor->take(out);
  EXPECT_TRUE(out.empty());
  // A clone of it starts fresh as well.
  EXPECT_EQ(static_cast<unsigned char>(compress(*compressor->clone(), "x")[0]), 0x78);
  // An empty push or a repeated flush is no failure either.
  compressor->push(nullptr, 0);
  compressor->flush();
  compressor->flush();
}

TEST(ZlibStream, CorruptDataAndTheEndOfTheStreamFail) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string ended;
  {
    // A whole zlib stream with its end: the stream knows no end, so its
    // final block is an error.
    netbuf out;
    vexa::zlib_compress finished(false);
    finished.push(out, "abc", 3);
    finished.finish(out);
    ended = out.to_string();
  }
  for (const Case& c : {Case{"bad header", std::string("\x12\x34\x56\x78", 4)}, Case{"stream end", ended}}) {
    SCOPED_TRACE(c.name);
    auto decompressor = vskr::create_decompressor();
    EXPECT_EQ(thrown_text([&] {
                decompressor->push(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
                decompressor->flush();
              }),
              ":Error in 'stream_'");
  }
}

TEST(ZlibStream, InflatingStopsAtTheLimit) {
  auto compressor = vskr::create_compressor();
  const std::string data(1 << 20, 'a');
  const std::string payload = zrle_payload(*compressor, data, false);
  vexa::refc_obj<vskr::stream_decompress> holder;
  vskr::stream_in_mem in(payload.data(), payload.size());
  vskr::stream_in_zip zip(in, holder, 100000);
  EXPECT_EQ(thrown_text([&] { vskr::read_u8(zip); }), "zlib_stream: inflated data over limit");
}

// The rectangles' road: one contiguous block that grows across rectangles
// of a connection, output that push left untaken first, the limit exact to
// the byte, and corrupt input refused as push refuses it.
TEST(ZlibStream, WholeInflateOfRectangles) {
  auto compressor = vskr::create_compressor();
  auto decompressor = vskr::create_decompressor();
  auto inflate = [&](const std::string& bytes, size_t max_output) {
    const auto out =
        decompressor->inflate_whole(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), max_output);
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  };
  for (size_t size : {size_t{100}, size_t{200000}, size_t{3} << 20, size_t{10}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const std::string data = tile_data(static_cast<uint32_t>(size), size);
    EXPECT_EQ(inflate(compress(*compressor, data), SIZE_MAX), data);
  }

  const std::string pushed = tile_data(5, 3000);
  const std::string bytes = compress(*compressor, pushed);
  decompressor->push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::string next = tile_data(6, 70000);
  EXPECT_EQ(inflate(compress(*compressor, next), SIZE_MAX), pushed + next);

  // 131072 bytes fill a doubled block exactly: only more output is over.
  for (size_t size : {size_t{80000}, size_t{131072}}) {
    SCOPED_TRACE(size);
    const std::string exact = tile_data(7, size);
    for (size_t limit : {size, size - 1}) {
      auto sender = vskr::create_compressor();
      auto limited = vskr::create_decompressor();
      const std::string bytes = compress(*sender, exact);
      auto run = [&] {
        return limited->inflate_whole(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limit);
      };
      if (limit == size) {
        const auto out = run();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), exact);
      } else {
        EXPECT_EQ(thrown_text(run), "zlib_stream: inflated data over limit");
      }
    }
  }

  auto fresh = vskr::create_decompressor();
  const std::string corrupt("\x12\x34\x56\x78", 4);
  EXPECT_EQ(thrown_text([&] {
              fresh->inflate_whole(reinterpret_cast<const uint8_t*>(corrupt.data()), corrupt.size(), SIZE_MAX);
            }),
            ":Error in 'stream_'");
  // A whole stream with its end and a byte behind it: input left over.
  netbuf ended;
  vexa::zlib_compress finished(false);
  finished.push(ended, "abc", 3);
  finished.finish(ended);
  const std::string trailing = ended.to_string() + "x";
  auto other = vskr::create_decompressor();
  EXPECT_EQ(thrown_text([&] {
              other->inflate_whole(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size(), SIZE_MAX);
            }),
            ":Error in 'stream_'");
}

TEST(ZlibStream, EmptyHolderGivesGet) {
  vexa::refc_obj<vskr::stream_compress> holder;
  EXPECT_EQ(thrown_text([&] { holder->flush(); }), ":Error in 'get'");
  vskr::ensure(holder).flush();
  EXPECT_TRUE(holder);
}

}  // namespace
