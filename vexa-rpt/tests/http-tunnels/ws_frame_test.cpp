#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/ws_frame.h"

namespace {

using vexa::websocket_frame_header_13;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string encode(const websocket_frame_header_13& header) {
  std::string out(static_cast<size_t>(header.size_in_bytes()) + 8, '\x55');
  char* p = out.data();
  header.dump(p);
  EXPECT_EQ(p - out.data(), header.size_in_bytes());
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

uint32_t key_of(const char bytes[4]) {
  uint32_t key = 0;
  std::memcpy(&key, bytes, 4);
  return key;
}

// A buffer with one piece per part, so that the parser has to read across them.
netbuf pieces(const std::vector<std::string>& parts) {
  netbuf out;
  for (const std::string& part : parts) {
    netbuf piece = netbuf::from_string(part);
    out.append_move(piece);
  }
  return out;
}

std::string frame(websocket_frame_header_13 header, const std::string& payload) {
  header.length = payload.size();
  std::string out = encode(header);
  if (header.mask_mode == websocket_frame_header_13::masked) {
    netbuf masked;
    websocket_frame_header_13::apply_masking_key(masked, netbuf::from_string(payload), header.masking_key);
    out += masked.to_string();
  } else {
    out += payload;
  }
  return out;
}

TEST(WebSocketFrameHeader, ConstructorDefaults) {
  const websocket_frame_header_13 header;
  EXPECT_TRUE(header.fin);
  EXPECT_FALSE(header.rsv1);
  EXPECT_FALSE(header.rsv2);
  EXPECT_FALSE(header.rsv3);
  EXPECT_EQ(header.opcode, 1);
  EXPECT_EQ(header.length, 0u);
  EXPECT_EQ(header.mask_mode, websocket_frame_header_13::not_masked);
}

TEST(WebSocketFrameHeader, EncodesEveryLengthFormShortestFirst) {
  struct Case {
    uint64_t length;
    bool masked;
    int size;
    const char* hex;
  };
  const Case cases[] = {
      {0, false, 2, "8100"},
      {125, false, 2, "817d"},
      {126, false, 4, "817e007e"},
      {65535, false, 4, "817effff"},
      {65536, false, 10, "817f0000000000010000"},
      {0x0102030405060708ull, false, 10, "817f0102030405060708"},
      {0, true, 6, "818001020304"},
      {125, true, 6, "81fd01020304"},
      {126, true, 8, "81fe007e01020304"},
      {65535, true, 8, "81feffff01020304"},
      {65536, true, 14, "81ff000000000001000001020304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.masked ? " masked" : ""));
    websocket_frame_header_13 header;
    header.length = c.length;
    if (c.masked) {
      header.mask_mode = websocket_frame_header_13::masked;
      header.masking_key = key_of("\x01\x02\x03\x04");
    }
    EXPECT_EQ(header.size_in_bytes(), c.size);
    EXPECT_EQ(hex(encode(header)), c.hex);
  }
}

TEST(WebSocketFrameHeader, EncodesFlagsAndOpcode) {
  struct Case {
    bool fin, rsv1, rsv2, rsv3;
    int opcode;
    const char* hex;
  };
  const Case cases[] = {
      {true, false, false, false, 2, "8200"},  {false, false, false, false, 0, "0000"},
      {true, true, false, false, 1, "c100"},   {true, false, true, false, 8, "a800"},
      {true, false, false, true, 9, "9900"},   {true, false, false, false, 10, "8a00"},
      {false, true, true, true, 0x1f, "7f00"},  // opcode keeps its low 4 bits only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    websocket_frame_header_13 header;
    header.fin = c.fin;
    header.rsv1 = c.rsv1;
    header.rsv2 = c.rsv2;
    header.rsv3 = c.rsv3;
    header.opcode = c.opcode;
    EXPECT_EQ(hex(encode(header)), c.hex);
  }
}

TEST(WebSocketFrameHeader, MaskingIsItsOwnInverse) {
  const uint32_t key = key_of("\x01\x02\x03\x04");
  netbuf masked;
  websocket_frame_header_13::apply_masking_key(masked, pieces({std::string(2, '\0'), std::string(3, '\0')}), key);
  EXPECT_EQ(hex(masked.to_string()), "0102030401");

  netbuf restored = netbuf::from_string("kept");
  websocket_frame_header_13::apply_masking_key(restored, masked, key);
  EXPECT_EQ(restored.to_string(), std::string("kept") + std::string(5, '\0'));

  netbuf untouched = netbuf::from_string("kept");
  websocket_frame_header_13::apply_masking_key(untouched, netbuf(), key);
  EXPECT_EQ(untouched.to_string(), "kept");
}

TEST(WebSocketFrameHeader, MaskingKeepsTheKeyPhaseAcrossPiecesOfAnyLength) {
  const std::string key_text = "\x9a\x3c\x51\xe7";
  const uint32_t key = key_of(key_text.c_str());
  std::vector<std::string> parts;
  std::string whole;
  for (const size_t length : {3u, 13u, 1u, 20u, 8u, 7u}) {
    std::string part;
    for (size_t i = 0; i < length; ++i) part += static_cast<char>(whole.size() * 37 + i * 11 + 5);
    parts.push_back(part);
    whole += part;
  }
  std::string expected = whole;
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ key_text[i % 4]);
  netbuf masked;
  websocket_frame_header_13::apply_masking_key(masked, pieces(parts), key);
  EXPECT_EQ(hex(masked.to_string()), hex(expected));
}

TEST(WebSocketFrameParse, ReadsFramesOfEveryForm) {
  struct Case {
    const char* name;
    std::string wire;
    bool fin;
    bool rsv1;
    int opcode;
    uint64_t length;
    int mask_mode;
    std::string payload;
  };
  const std::string long_payload(65536, 'x');
  const Case cases[] = {
      {"short text", unhex("8105") + "hello", true, false, 1, 5, 1, "hello"},
      {"empty binary", unhex("8200"), true, false, 2, 0, 1, ""},
      {"continuation, no fin", unhex("0003") + "abc", false, false, 0, 3, 1, "abc"},
      {"rsv1 kept", unhex("c101") + "z", true, true, 1, 1, 1, "z"},
      {"16-bit length", unhex("827e0080") + std::string(128, 'q'), true, false, 2, 128, 1, std::string(128, 'q')},
      {"64-bit length", unhex("827f0000000000010000") + long_payload, true, false, 2, 65536, 1, long_payload},
      {"long form for a short length", unhex("827e0002") + "ab", true, false, 2, 2, 1, "ab"},
      {"masked ping", unhex("898401020304") + unhex("60606060"), true, false, 9, 4, 2, "abcd"},
      {"close", unhex("880203e8"), true, false, 8, 2, 1, unhex("03e8")},
      {"pong with 125 bytes", unhex("8a7d") + std::string(125, 'p'), true, false, 10, 125, 1, std::string(125, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    websocket_frame_header_13 header;
    netbuf payload;
    netbuf input = netbuf::from_string(c.wire);
    ASSERT_TRUE(vexa::parse_websocket_frame(header, payload, input, 1 << 20));
    EXPECT_EQ(header.fin, c.fin);
    EXPECT_EQ(header.rsv1, c.rsv1);
    EXPECT_EQ(header.opcode, c.opcode);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.mask_mode, c.mask_mode);
    EXPECT_EQ(payload.to_string(), c.payload);
    EXPECT_TRUE(input.empty());
  }
}

TEST(WebSocketFrameParse, RejectsWhatTheTunnelCannotUse) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"opcode 3", unhex("8300")},
      {"opcode 7", unhex("8700")},
      {"opcode 11", unhex("8b00")},
      {"opcode 15", unhex("8f00")},
      {"opcode 3, first byte only", unhex("83")},
      {"ping without fin", unhex("0900")},
      {"close without fin", unhex("0800")},
      {"ping with 16-bit length", unhex("897e0004") + "abcd"},
      {"pong with 64-bit length", unhex("8a7f0000000000000004") + "abcd"},
      {"ping with 16-bit length, length bytes missing", unhex("897e")},
      {"payload over max", unhex("8205") + "hello"},
      {"64-bit length with its top bit", unhex("827f8000000000000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    websocket_frame_header_13 header;
    netbuf payload;
    netbuf input = netbuf::from_string(c.wire);
    EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::parse_websocket_frame(header, payload, input, 4); }),
              ":Error in 'parse_websocket_frame'");
    EXPECT_TRUE(payload.empty());
  }
}

TEST(WebSocketFrameParse, LengthAtMaxIsTakenOneMoreIsRefusedBeforeItsPayload) {
  constexpr uint64_t max = 1048576;
  websocket_frame_header_13 header;
  header.opcode = 2;
  header.length = max + 1;
  netbuf input = netbuf::from_string(encode(header));
  netbuf payload;
  websocket_frame_header_13 parsed;
  EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::parse_websocket_frame(parsed, payload, input, max); }),
            ":Error in 'parse_websocket_frame'");
  EXPECT_EQ(parsed.length, max + 1);

  header.length = max;
  input = netbuf::from_string(encode(header));
  EXPECT_FALSE(vexa::parse_websocket_frame(parsed, payload, input, max));
  input.append(std::string(max, 'm'));
  ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, max));
  EXPECT_EQ(payload.size(), static_cast<int>(max));
  EXPECT_TRUE(input.empty());
}

TEST(WebSocketFrameParse, IncompleteFrameConsumesNothingAtAnySplit) {
  websocket_frame_header_13 header;
  header.opcode = 2;
  header.mask_mode = websocket_frame_header_13::masked;
  header.masking_key = key_of("\x11\x22\x33\x44");
  const std::string payload_text(300, 'w');
  const std::string wire = frame(header, payload_text);
  for (size_t split = 0; split < wire.size(); ++split) {
    SCOPED_TRACE(split);
    websocket_frame_header_13 parsed;
    netbuf payload;
    netbuf input = pieces({wire.substr(0, split)});
    EXPECT_FALSE(vexa::parse_websocket_frame(parsed, payload, input, 1 << 20));
    EXPECT_EQ(input.size(), static_cast<int>(split));
    EXPECT_TRUE(payload.empty());

    netbuf rest = netbuf::from_string(wire.substr(split));
    input.append_move(rest);
    ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, 1 << 20));
    EXPECT_EQ(parsed.opcode, 2);
    EXPECT_EQ(parsed.length, payload_text.size());
    EXPECT_EQ(parsed.mask_mode, websocket_frame_header_13::masked);
    EXPECT_EQ(parsed.masking_key, header.masking_key);
    EXPECT_EQ(payload.to_string(), payload_text);
    EXPECT_TRUE(input.empty());
  }
}

TEST(WebSocketFrameParse, HeaderSplitAcrossSeveralPieces) {
  websocket_frame_header_13 header;
  header.length = 70000;
  header.mask_mode = websocket_frame_header_13::masked;
  header.masking_key = key_of("\xa0\xb1\xc2\xd3");
  const std::string payload_text(70000, 'k');
  const std::string wire = frame(header, payload_text);
  std::vector<std::string> parts;
  for (size_t i = 0; i < 14; ++i) parts.push_back(wire.substr(i, 1));
  parts.push_back(wire.substr(14, 5000));
  parts.push_back(wire.substr(5014));
  netbuf input = pieces(parts);
  websocket_frame_header_13 parsed;
  netbuf payload;
  ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, 1 << 20));
  EXPECT_EQ(parsed.length, 70000u);
  EXPECT_EQ(payload.to_string(), payload_text);
}

TEST(WebSocketFrameParse, TwoFramesInOneInputAreTakenOneByOne) {
  websocket_frame_header_13 text;
  websocket_frame_header_13 ping;
  ping.opcode = 9;
  ping.mask_mode = websocket_frame_header_13::masked;
  ping.masking_key = key_of("\x05\x06\x07\x08");
  const std::string second = frame(ping, "are you there");
  netbuf input = netbuf::from_string(frame(text, "first") + second);

  websocket_frame_header_13 parsed;
  netbuf payload = netbuf::from_string(">");
  ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, 1 << 20));
  EXPECT_EQ(parsed.opcode, 1);
  EXPECT_EQ(payload.to_string(), ">first");
  EXPECT_EQ(input.to_string(), second);

  payload.clear();
  ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, 1 << 20));
  EXPECT_EQ(parsed.opcode, 9);
  EXPECT_EQ(payload.to_string(), "are you there");
  EXPECT_TRUE(input.empty());
}

TEST(WebSocketFrameParse, UnmaskedFrameAfterMaskedOneKeepsTheRecordsMaskMode) {
  websocket_frame_header_13 masked;
  masked.mask_mode = websocket_frame_header_13::masked;
  masked.masking_key = key_of("\x01\x01\x01\x01");
  const websocket_frame_header_13 plain;
  netbuf input = netbuf::from_string(frame(masked, "one") + frame(plain, "two"));
  websocket_frame_header_13 parsed;
  netbuf payload;
  ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, 100));
  ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, input, 100));
  EXPECT_EQ(parsed.mask_mode, websocket_frame_header_13::masked);
  EXPECT_EQ(payload.to_string(), "onetwo");
}

bool python_websockets_installed() {
  return std::system((vexa_testing::python_command() + " -c 'import websockets' >/dev/null 2>&1").c_str()) == 0;
}

// Each input line: "<mask 0|1> <hex of a frame>". Each output line: the
// frame as the independent parser reads it, then the same frame as that
// library writes it, masked as given.
const char* const k_cross_check_script = R"(
import sys
from websockets.frames import Frame
from websockets.streams import StreamReader
for line in sys.stdin:
    mask, data = line.split()
    reader = StreamReader()
    reader.feed_data(bytes.fromhex(data))
    reader.feed_eof()
    parser = Frame.parse(reader.read_exact, mask=mask == '1')
    try:
        next(parser)
        raise SystemExit('incomplete frame')
    except StopIteration as done:
        f = done.value
    print(f.opcode.value, int(f.fin), f.data.hex(), f.serialize(mask=mask == '1').hex())
)";

TEST(WebSocketFrameCrossCheck, AgreesWithPythonWebsockets) {
  if (!python_websockets_installed()) GTEST_SKIP() << "python3-websockets is not installed: cross-check skipped";
  struct Case {
    int opcode;
    bool fin;
    bool masked;
    size_t length;
  };
  const Case cases[] = {
      {1, true, false, 0},   {2, true, true, 125},     {2, false, false, 126}, {0, true, true, 65535},
      {2, true, false, 65536}, {9, true, true, 4},     {10, true, false, 125}, {8, true, true, 2},
  };
  std::vector<std::string> input;
  std::vector<std::string> payloads;
  for (const Case& c : cases) {
    websocket_frame_header_13 header;
    header.opcode = c.opcode;
    header.fin = c.fin;
    if (c.masked) {
      header.mask_mode = websocket_frame_header_13::masked;
      header.masking_key = key_of("\x9a\x3c\x00\xff");
    }
    std::string payload;
    for (size_t i = 0; i < c.length; ++i) payload += static_cast<char>('a' + i % 26);
    input.push_back(std::string(c.masked ? "1 " : "0 ") + hex(frame(header, payload)));
    payloads.push_back(payload);
  }
  const std::vector<std::string> lines = vexa_testing::python_lines(k_cross_check_script, input);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const std::string expected_prefix =
        std::to_string(c.opcode) + " " + (c.fin ? "1 " : "0 ") + hex(payloads[i]) + " ";
    ASSERT_EQ(lines[i].substr(0, expected_prefix.size()), expected_prefix);

    // The library's own encoding of the frame, with its own random key.
    netbuf wire = netbuf::from_string(unhex(lines[i].substr(expected_prefix.size())));
    websocket_frame_header_13 parsed;
    netbuf payload;
    ASSERT_TRUE(vexa::parse_websocket_frame(parsed, payload, wire, 1 << 20));
    EXPECT_EQ(parsed.opcode, c.opcode);
    EXPECT_EQ(parsed.fin, c.fin);
    EXPECT_EQ(parsed.mask_mode == websocket_frame_header_13::masked, c.masked);
    EXPECT_EQ(payload.to_string(), payloads[i]);
    EXPECT_TRUE(wire.empty());
  }
}

}  // namespace
