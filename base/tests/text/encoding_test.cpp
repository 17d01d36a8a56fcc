#include "base/text/encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "testing/support.h"

namespace {

using namespace std::string_literals;
using vexa_testing::run_tool;
using vexa_testing::thrown_text;

std::string hex(const std::string& bytes) { return xstd::hexcode(bytes); }

std::string wide_hex(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += std::to_string(static_cast<uint32_t>(c)) + " ";
  return out;
}

class Base64 : public ::testing::Test {
protected:
  static std::string encode(const std::string& data, const char* alphabet = xstd::base64_encoding) {
    return xstd::encode_base64(data.data(), data.size(), alphabet).to_string();
  }
};

TEST_F(Base64, EncodesGroupsWithPadding) {
  struct Case {
    std::string data;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {"foobar", "Zm9vYmFy"},
      {"\0"s, "AA=="},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
      {"\x00\x10\x83\x10\x51\x87"s, "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(encode(c.data), c.expected);
  }
}

TEST_F(Base64, UsesTheGivenAlphabetAndPad) {
  const char url_safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  EXPECT_EQ(encode("\xfb\xef\xbe\xff", url_safe), "----_w..");
  std::string text = "----_w..";
  xstd::decode_base64(text, url_safe);
  EXPECT_EQ(text, "\xfb\xef\xbe\xff");
}

TEST_F(Base64, EncodesAllPiecesOfANetbuf) {
  netbuf data;
  data.append("ab");
  data.append("cd", 2);
  data.append(std::string(300, 'x'));
  data.prepend("0");
  const std::string flat = data.to_string();
  EXPECT_EQ(xstd::encode_base64(data, xstd::base64_encoding).to_string(), encode(flat));
  EXPECT_EQ(xstd::encode_base64(netbuf(), xstd::base64_encoding).size(), 0);
}

TEST_F(Base64, DecodesInPlace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjYQ", "abc"},
      {"YWJjZA==", "abcd"},
      {"YWJjY", "abc"},
      {"YWJj\n", "abc"},
      {"Y", ""},
      {"YQ=", ""},
      {"YWJjYQ=", "abc"},
      {"", ""},
      {"AA==", "\0"s},
      {"////", "\xff\xff\xff"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    xstd::decode_base64(text, xstd::base64_encoding);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(Base64, RejectsBadCharactersAndMisplacedPads) {
  const std::string cases[] = {
      "YQ==YWJj", "YWI=YWJj", "YQ==Y",    "YQ=A",     "=AAA",     "A=AA",     "YW J", "YWJj\nYWJj",
      "YWJ\x80",  "YW-j",     "YW_j",     "YWJjYQ=x", "====",     "\0AAA"s,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    std::string text = c;
    EXPECT_EQ(thrown_text([&] { xstd::decode_base64(text, xstd::base64_encoding); }),
              "/xstd/base64/decode:Decode error");
  }
}

TEST_F(Base64, GroupsBeforeAnErrorAreAlreadyWritten) {
  std::string text = "YWJjYWJj!AAA";
  EXPECT_THROW(xstd::decode_base64(text, xstd::base64_encoding), vexa::exception);
  EXPECT_EQ(text.substr(0, 6), "abcabc");
}

TEST_F(Base64, AgreesWithTheSystemTool) {
  std::mt19937 random(20240611);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 1000, 4095, 65537}) lengths.push_back(n);
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    const std::string expected = run_tool("base64 -w 0", data);
    const std::string text = encode(data);
    EXPECT_EQ(text, expected);
    std::string decoded = expected;
    xstd::decode_base64(decoded, xstd::base64_encoding);
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(run_tool("base64 -d", text), data);
  }
}

TEST(Hex, DigitTableIsLowercase) { EXPECT_STREQ(vexa_hex__, "0123456789abcdef"); }

TEST(Hex, EncodesTwoLowercaseDigitsPerByte) {
  struct Case {
    std::string data;
    std::string expected;
  };
  const Case cases[] = {
      {"\x00\xAB"s, "00ab"},
      {"", ""},
      {"\xff\x10\x09", "ff1009"},
      {"Az", "417a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(xstd::hexcode(c.data), c.expected);
    EXPECT_EQ(xstd::hexcode(c.data.data(), c.data.size()), c.expected);
  }
}

TEST(Hex, DecodesPairsInPlace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"00AB", "\x00\xAB"s}, {"00ab", "\x00\xAB"s}, {"zz", "\0"s}, {"", ""},
      {"7g", "\x70"},        {"g7", "\x07"},        {"fF", "\xff"}, {"416263", "Abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    xstd::dehexcode(text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Hex, OddLengthThrowsAndLeavesTheText) {
  for (const std::string& c : {"abc"s, "a"s, "00112"s}) {
    SCOPED_TRACE(c);
    std::string text = c;
    EXPECT_EQ(thrown_text([&] { xstd::dehexcode(text); }), ":Error in 'dehexcode'");
    EXPECT_EQ(text, c);
  }
}

TEST(Hex, DigitValues) {
  for (int c = 0; c < 256; ++c) {
    const char digit = static_cast<char>(c);
    int expected = 0;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(xstd::dehex(digit), expected) << c;
  }
}

TEST(Hex, PushAndPopRoundTripEveryByte) {
  for (int b = 0; b < 256; ++b) {
    std::string out = "x";
    xstd::push_hexchar(out, static_cast<char>(b));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], vexa_hex__[b >> 4]);
    EXPECT_EQ(out[2], vexa_hex__[b & 15]);
    EXPECT_EQ(static_cast<unsigned char>(xstd::pop_hexchar(out[1], out[2])), b);
    EXPECT_EQ(static_cast<unsigned char>(xstd::pop_hexchar(static_cast<char>(std::toupper(out[1])),
                                                           static_cast<char>(std::toupper(out[2])))),
              b);
  }
}

// Collects what the callback forms hand over, piece by piece.
struct code_point_pieces {
  std::vector<std::vector<unsigned int>> pieces;
  static void add(void* context, const unsigned int* code_points, size_t count) {
    static_cast<code_point_pieces*>(context)->pieces.emplace_back(code_points, code_points + count);
  }
  std::wstring joined() const {
    std::wstring out;
    for (const auto& piece : pieces)
      for (unsigned int c : piece) out += static_cast<wchar_t>(c);
    return out;
  }
};

struct byte_pieces {
  std::vector<std::string> pieces;
  static void add(void* context, const unsigned char* bytes, size_t length) {
    static_cast<byte_pieces*>(context)->pieces.emplace_back(reinterpret_cast<const char*>(bytes), length);
  }
  std::string joined() const {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
  }
};

// UTF-8 input through every UTF-8 reader, from a heap copy of exactly its
// size so that a read past the end shows under the address sanitizer.
std::wstring utf8_to_wide_checked(const std::string& utf8) {
  const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, utf8);

  std::wstring appended = L"pre";
  xstd::llvm_convert_utf8_to_w(utf8, appended);
  EXPECT_EQ(appended, L"pre" + wide);

  const std::vector<unsigned char> exact(utf8.begin(), utf8.end());
  code_point_pieces pieces;
  xstd::llvm_convert_utf8_to_native_utf32(exact.data(), exact.size(), code_point_pieces::add, &pieces);
  EXPECT_EQ(pieces.joined(), wide);
  if (wide.empty()) {
    EXPECT_TRUE(pieces.pieces.empty());
  }

  // No surrogate value comes out of UTF-8, so both roads to UTF-16 agree.
  EXPECT_EQ(hex(xstd::to_utf16le(utf8)), hex(xstd::from_wide(XSTD_CP_UTF16, wide)));
  std::string big = "pre";
  xstd::llvm_convert_utf8_to_utf16(utf8, big, false);
  EXPECT_EQ(hex(big), hex("pre" + xstd::from_wide(XSTD_CP_UTF16BE, wide)));
  return wide;
}

TEST(Utf8, ValidSequencesAtTheRangeLimits) {
  struct Case {
    std::string utf8;
    std::wstring expected;
  };
  const Case cases[] = {
      {"", L""},
      {"A", L"A"},
      {"\0"s, std::wstring(1, L'\0')},
      {"\x7f", L"\x7f"},
      {"\xc2\x80", L"\x80"},
      {"\xdf\xbf", L"\x7ff"},
      {"\xe0\xa0\x80", L"\x800"},
      {"\xed\x9f\xbf", L"\xd7ff"},
      {"\xee\x80\x80", L"\xe000"},
      {"\xef\xbf\xbf", L"\xffff"},
      {"\xf0\x90\x80\x80", L"\x10000"},
      {"\xf0\x9f\x98\x80", L"\x1f600"},
      {"\xf4\x8f\xbf\xbf", L"\x10ffff"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\x96\xf0\x9f\x98\x80!", L"Gr\xfc\xdf" "e \x4e16\x1f600!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.utf8));
    EXPECT_EQ(wide_hex(utf8_to_wide_checked(c.utf8)), wide_hex(c.expected));
    const UTF8* start = reinterpret_cast<const UTF8*>(c.utf8.data());
    const UTF8* end = start + c.utf8.size();
    EXPECT_TRUE(isLegalUTF8String(&start, end));
    EXPECT_EQ(start, end);
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF8, c.expected)), hex(c.utf8));
  }
}

TEST(Utf8, IllFormedBytesAreDroppedOneAtATime) {
  struct Case {
    std::string utf8;
    std::wstring expected;
    size_t first_bad;
  };
  const Case cases[] = {
      {"\x80", L"", 0},                             // stray continuation byte
      {"A\x80" "B", L"AB", 1},                      //
      {"\xbf\xbf", L"", 0},                         //
      {"\xc0\x80", L"", 0},                         // overlong NUL
      {"\xc1\xbf", L"", 0},                         // overlong two-byte
      {"\xe0\x80\x80", L"", 0},                     // overlong three-byte
      {"\xe0\x9f\xbf", L"", 0},                     //
      {"\xf0\x80\x80\x80", L"", 0},                 // overlong four-byte
      {"\xf0\x8f\xbf\xbf", L"", 0},                 //
      {"\xed\xa0\x80", L"", 0},                     // encoded high surrogate
      {"\xed\xbf\xbf", L"", 0},                     // encoded low surrogate
      {"\xed\xa0\xbd\xed\xb8\x80", L"", 0},         // encoded surrogate pair
      {"\xf4\x90\x80\x80", L"", 0},                 // above U+10FFFF
      {"\xf5\x80\x80\x80", L"", 0},                 // lead above F4
      {"\xf8\x88\x80\x80\x80", L"", 0},             // old five-byte form
      {"\xfc\x84\x80\x80\x80\x80", L"", 0},         // old six-byte form
      {"\xfe", L"", 0},                             //
      {"\xff" "A", L"A", 0},                        //
      {"A\xc3\x28" "B", L"A(B", 1},                 // cut by a non-continuation byte
      {"\xe2\x28\xa1", L"(", 0},                    //
      {"\xc3\xc3\xa4", L"\xe4", 0},                 //
      {"A\xf0", L"A", 1},                           // truncated at the end
      {"A\xe2\x82", L"A", 1},                       //
      {"A\xf0\x9f\x98", L"A", 1},                   //
      {"\xe2\x82\xac\xe2\x82", L"\x20ac", 3},       //
      {"x\xf0" "ab", L"xab", 1},                    // cut lead near the end keeps what follows
      {"x\xe2" "a", L"xa", 1},                      //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.utf8));
    EXPECT_EQ(wide_hex(utf8_to_wide_checked(c.utf8)), wide_hex(c.expected));
    const std::vector<UTF8> exact(c.utf8.begin(), c.utf8.end());
    const UTF8* start = exact.data();
    EXPECT_FALSE(isLegalUTF8String(&start, exact.data() + exact.size()));
    EXPECT_EQ(static_cast<size_t>(start - exact.data()), c.first_bad);
  }
}

TEST(Utf8, LongTextCrossesPieceBoundaries) {
  std::string utf8;
  std::wstring expected;
  for (int i = 0; i < 700; ++i) {
    utf8 += "\xf0\x9f\x98\x80" "a\xc3\xa4\x80";
    expected += L"\x1f600" L"a\xe4";
  }
  EXPECT_EQ(utf8_to_wide_checked(utf8), expected);
  EXPECT_EQ(xstd::to_utf16le(utf8).size(), 700u * 8);
}

std::string utf16_bytes(const std::vector<uint16_t>& units, bool little_endian) {
  std::string out;
  for (uint16_t u : units) {
    const char low = static_cast<char>(u & 0xff), high = static_cast<char>(u >> 8);
    out += little_endian ? low : high;
    out += little_endian ? high : low;
  }
  return out;
}

TEST(Utf16, PairsJoinAndUnpairedSurrogatesPassThrough) {
  struct Case {
    std::vector<uint16_t> units;
    std::wstring expected;
  };
  const Case cases[] = {
      {{}, L""},
      {{0x0041}, L"A"},
      {{0xd83d, 0xde00}, L"\x1f600"},
      {{0xdbff, 0xdfff}, L"\x10ffff"},
      {{0xde00}, L"\xde00"},
      {{0xd83d, 0x0041}, L"\xd83d" L"A"},
      {{0x0041, 0xd83d}, L"A"},
      {{0xd83d, 0xd83d, 0xde00}, L"\xd83d\x1f600"},
      {{0xde00, 0xd83d}, L"\xde00"},
      {{0xfffe, 0xffff, 0x0000}, std::wstring(L"\xfffe\xffff") + L'\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wide_hex(c.expected));
    const std::string little = utf16_bytes(c.units, true);
    const std::string big = utf16_bytes(c.units, false);
    EXPECT_EQ(wide_hex(xstd::to_wide(XSTD_CP_UTF16, little)), wide_hex(c.expected));
    EXPECT_EQ(wide_hex(xstd::to_wide(XSTD_CP_UTF16LE, little)), wide_hex(c.expected));
    EXPECT_EQ(wide_hex(xstd::to_wide(XSTD_CP_UTF16BE, big)), wide_hex(c.expected));
    std::wstring appended = L"x";
    xstd::llvm_convert_utf16_to_w(big, false, appended);
    EXPECT_EQ(wide_hex(appended), wide_hex(L"x" + c.expected));
  }
}

TEST(Utf16, OddLastByteIsIgnored) {
  EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF16, "A\0B"s), L"A");
  EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF16BE, "\0AB"s), L"A");
  EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF16, "A"), L"");
}

TEST(Utf16, PairAcrossAPieceBoundaryStaysOnePoint) {
  for (size_t prefix : {254, 255, 256, 257, 511, 512}) {
    SCOPED_TRACE(prefix);
    std::vector<uint16_t> units(prefix, 0x0041);
    units.insert(units.end(), {0xd83d, 0xde00, 0x0042});
    const std::wstring expected = std::wstring(prefix, L'A') + L"\x1f600" + L"B";
    EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF16, utf16_bytes(units, true)), expected);

    // A high surrogate as the very last unit is still dropped after a long text.
    units.push_back(0xd83d);
    EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF16BE, utf16_bytes(units, false)), expected);
  }
}

TEST(WideOut, ToUtf8WritesSurrogatesAndReplacesTooLargeValues) {
  struct Case {
    uint32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0x0, "\0"s},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1f600, "\xf0\x9f\x98\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xed\xa0\x80"},
      {0xdfff, "\xed\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd"},
      {0xffffffff, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    const std::wstring text(1, static_cast<wchar_t>(c.code_point));
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF8, text)), hex(c.expected));
    std::string appended = "x";
    xstd::llvm_convert_w_to_utf8(text, appended);
    EXPECT_EQ(hex(appended), hex("x" + c.expected));
    const unsigned int native[] = {c.code_point};
    byte_pieces pieces;
    xstd::llvm_convert_native_utf32_to_utf8(native, 1, byte_pieces::add, &pieces);
    EXPECT_EQ(hex(pieces.joined()), hex(c.expected));
  }
}

TEST(WideOut, ToUtf16ReplacesSurrogatesAndTooLargeValues) {
  struct Case {
    uint32_t code_point;
    std::vector<uint16_t> expected;
  };
  const Case cases[] = {
      {0x41, {0x0041}},
      {0xffff, {0xffff}},
      {0x1f600, {0xd83d, 0xde00}},
      {0x10000, {0xd800, 0xdc00}},
      {0x10ffff, {0xdbff, 0xdfff}},
      {0xd800, {0xfffd}},
      {0xdbff, {0xfffd}},
      {0xdc00, {0xfffd}},
      {0xdfff, {0xfffd}},
      {0x110000, {0xfffd}},
      {0xffffffff, {0xfffd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    const std::wstring text(1, static_cast<wchar_t>(c.code_point));
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF16, text)), hex(utf16_bytes(c.expected, true)));
    std::string big = "x";
    xstd::llvm_convert_w_to_utf16(text, big, false);
    // Appended rather than "x" + ..., which optimised g++ 12 builds warn
    // about falsely.
    std::string expected_big = "x";
    expected_big += utf16_bytes(c.expected, false);
    EXPECT_EQ(hex(big), hex(expected_big));
  }
  EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF16LE, L"\x1f600")), "3dd800de");
}

TEST(Utf32, UnitsAreCopiedUnchanged) {
  const std::wstring text = {L'A', static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0x110000),
                             static_cast<wchar_t>(0xffffffff), L'\0'};
  const std::string little = "41000000" "00d80000" "00001100" "ffffffff" "00000000";
  const std::string big = "00000041" "0000d800" "00110000" "ffffffff" "00000000";
  EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF32, text)), little);
  EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF32LE, text)), little);
  EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF32BE, text)), big);
  for (const std::string& tail : {""s, "\x01"s, "\x01\x02"s, "\x01\x02\x03"s}) {
    SCOPED_TRACE(tail.size());
    EXPECT_EQ(wide_hex(xstd::to_wide(XSTD_CP_UTF32, xstd::from_wide(XSTD_CP_UTF32, text) + tail)), wide_hex(text));
    std::wstring appended = L"x";
    xstd::llvm_convert_utf32_to_w(xstd::from_wide(XSTD_CP_UTF32BE, text) + tail, false, appended);
    EXPECT_EQ(wide_hex(appended), wide_hex(L"x" + text));
  }
}

TEST(CodePage, DispatchesOnThePage) {
  struct Case {
    XSTD_CP_ page;
    std::string bytes;
  };
  const Case cases[] = {
      {XSTD_CP_UTF8, "41f09f9880"},
      {XSTD_CP_UTF16LE, "41003dd800de"},
      {XSTD_CP_UTF16BE, "0041d83dde00"},
      {XSTD_CP_UTF16, "41003dd800de"},
      {XSTD_CP_UTF32LE, "4100000000f60100"},
      {XSTD_CP_UTF32BE, "000000410001f600"},
      {XSTD_CP_UTF32, "4100000000f60100"},
  };
  const std::wstring text = L"A\x1f600";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.page));
    const std::string bytes = xstd::from_wide(c.page, text);
    EXPECT_EQ(hex(bytes), c.bytes);
    EXPECT_EQ(xstd::to_wide(c.page, bytes), text);
  }
}

TEST(CodePage, UnknownPagesThrow) {
  for (int page : {7, -1, 100}) {
    SCOPED_TRACE(page);
    const auto cp = static_cast<XSTD_CP_>(page);
    EXPECT_EQ(thrown_text([&] { xstd::from_wide(cp, L"A"); }), ":Error in 'from_wide'");
    EXPECT_EQ(thrown_text([&] { xstd::to_wide(cp, "A"); }), ":Error in 'to_wide'");
  }
}

TEST(Callbacks, HandOverPiecesOfAtMost256) {
  std::vector<unsigned int> code_points;
  std::wstring wide;
  for (unsigned int i = 0; i < 1000; ++i) {
    const unsigned int c = i % 3 == 0 ? 0x1f600 : i % 3 == 1 ? 0x41 : 0x20ac;
    code_points.push_back(c);
    wide += static_cast<wchar_t>(c);
  }
  const std::string utf8 = xstd::from_wide(XSTD_CP_UTF8, wide);

  byte_pieces bytes;
  xstd::llvm_convert_native_utf32_to_utf8(code_points.data(), code_points.size(), byte_pieces::add, &bytes);
  EXPECT_GT(bytes.pieces.size(), 1u);
  for (const std::string& piece : bytes.pieces) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), 256u);
  }
  EXPECT_EQ(bytes.joined(), utf8);

  const std::vector<unsigned char> exact(utf8.begin(), utf8.end());
  code_point_pieces points;
  xstd::llvm_convert_utf8_to_native_utf32(exact.data(), exact.size(), code_point_pieces::add, &points);
  EXPECT_EQ(points.pieces.size(), 4u);
  for (const auto& piece : points.pieces) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), 256u);
  }
  EXPECT_EQ(points.joined(), wide);
}

TEST(Callbacks, NothingToHandOverMakesNoCall) {
  byte_pieces bytes;
  xstd::llvm_convert_native_utf32_to_utf8(nullptr, 0, byte_pieces::add, &bytes);
  EXPECT_TRUE(bytes.pieces.empty());

  code_point_pieces points;
  xstd::llvm_convert_utf8_to_native_utf32(nullptr, 0, code_point_pieces::add, &points);
  const unsigned char invalid[] = {0x80, 0xc0, 0xf5};
  xstd::llvm_convert_utf8_to_native_utf32(invalid, sizeof invalid, code_point_pieces::add, &points);
  EXPECT_TRUE(points.pieces.empty());
}

enum class routine { utf8_to_utf32, utf8_to_utf16, utf16_to_utf32, utf32_to_utf16, utf32_to_utf8 };

struct outcome {
  ConversionResult result;
  size_t consumed;
  std::vector<uint32_t> produced;
};

// Runs a reference routine from and into heap buffers of exactly the given
// sizes.
template <class Source, class Target, class Convert>
outcome run_routine(Convert convert, const std::vector<uint32_t>& input, size_t room, ConversionFlags flags) {
  const std::vector<Source> source(input.begin(), input.end());
  std::vector<Target> target(room);
  const Source* from = source.data();
  Target* to = target.data();
  const ConversionResult result = convert(&from, source.data() + source.size(), &to, target.data() + room, flags);
  const Target* written = target.data();
  return {result, static_cast<size_t>(from - source.data()),
          std::vector<uint32_t>(written, static_cast<const Target*>(to))};
}

outcome run_routine(routine r, const std::vector<uint32_t>& input, size_t room, ConversionFlags flags) {
  switch (r) {
    case routine::utf8_to_utf32:
      return run_routine<UTF8, UTF32>(ConvertUTF8toUTF32, input, room, flags);
    case routine::utf8_to_utf16:
      return run_routine<UTF8, UTF16>(ConvertUTF8toUTF16, input, room, flags);
    case routine::utf16_to_utf32:
      return run_routine<UTF16, UTF32>(ConvertUTF16toUTF32, input, room, flags);
    case routine::utf32_to_utf16:
      return run_routine<UTF32, UTF16>(ConvertUTF32toUTF16, input, room, flags);
    case routine::utf32_to_utf8:
      return run_routine<UTF32, UTF8>(ConvertUTF32toUTF8, input, room, flags);
  }
  return {};
}

TEST(ReferenceRoutines, ReportWhereAndWhyTheyStop) {
  struct Case {
    const char* name;
    routine r;
    std::vector<uint32_t> source;
    size_t room;
    ConversionFlags flags;
    ConversionResult result;
    size_t consumed;
    std::vector<uint32_t> produced;
  };
  const auto lenient = lenientConversion;
  const auto strict = strictConversion;
  const Case cases[] = {
      {"8>32 whole", routine::utf8_to_utf32, {0x41, 0xc3, 0xa4}, 8, lenient, conversionOK, 3, {0x41, 0xe4}},
      {"8>32 full target", routine::utf8_to_utf32, {0x41, 0x42}, 1, lenient, targetExhausted, 1, {0x41}},
      {"8>32 no room", routine::utf8_to_utf32, {0xf0, 0x9f, 0x98, 0x80}, 0, lenient, targetExhausted, 0, {}},
      {"8>32 cut", routine::utf8_to_utf32, {0x41, 0xf0, 0x9f}, 8, lenient, sourceExhausted, 1, {0x41}},
      {"8>32 illegal", routine::utf8_to_utf32, {0x41, 0x80, 0x42}, 8, strict, sourceIllegal, 1, {0x41}},
      {"8>32 surrogate", routine::utf8_to_utf32, {0xed, 0xa0, 0x80}, 8, lenient, sourceIllegal, 0, {}},
      {"8>16 pair", routine::utf8_to_utf16, {0xf0, 0x9f, 0x98, 0x80}, 2, lenient, conversionOK, 4, {0xd83d, 0xde00}},
      {"8>16 pair no room", routine::utf8_to_utf16, {0x41, 0xf0, 0x9f, 0x98, 0x80}, 2, lenient, targetExhausted, 1,
       {0x41}},
      {"8>16 illegal", routine::utf8_to_utf16, {0xc0, 0x80}, 2, lenient, sourceIllegal, 0, {}},
      {"16>32 pair", routine::utf16_to_utf32, {0xd83d, 0xde00}, 1, strict, conversionOK, 2, {0x1f600}},
      {"16>32 last high", routine::utf16_to_utf32, {0x41, 0xd83d}, 4, lenient, sourceExhausted, 1, {0x41}},
      {"16>32 lone low lenient", routine::utf16_to_utf32, {0xde00}, 4, lenient, conversionOK, 1, {0xde00}},
      {"16>32 lone low strict", routine::utf16_to_utf32, {0x41, 0xde00}, 4, strict, sourceIllegal, 1, {0x41}},
      {"16>32 high then other strict", routine::utf16_to_utf32, {0xd83d, 0x41}, 4, strict, sourceIllegal, 0, {}},
      {"16>32 high then other lenient", routine::utf16_to_utf32, {0xd83d, 0x41}, 4, lenient, conversionOK, 2,
       {0xd83d, 0x41}},
      {"16>32 pair no room", routine::utf16_to_utf32, {0x41, 0xd83d, 0xde00}, 1, lenient, targetExhausted, 1, {0x41}},
      {"32>16 lenient", routine::utf32_to_utf16, {0xd800, 0x110000, 0x41}, 4, lenient, conversionOK, 3,
       {0xfffd, 0xfffd, 0x41}},
      {"32>16 strict surrogate", routine::utf32_to_utf16, {0x41, 0xdfff}, 4, strict, sourceIllegal, 1, {0x41}},
      {"32>16 strict too large", routine::utf32_to_utf16, {0x110000}, 4, strict, sourceIllegal, 0, {}},
      {"32>16 pair no room", routine::utf32_to_utf16, {0x41, 0x1f600}, 2, lenient, targetExhausted, 1, {0x41}},
      {"32>8 lenient", routine::utf32_to_utf8, {0xd800, 0x110000}, 6, lenient, conversionOK, 2,
       {0xed, 0xa0, 0x80, 0xef, 0xbf, 0xbd}},
      {"32>8 strict surrogate", routine::utf32_to_utf8, {0x41, 0xd800}, 6, strict, sourceIllegal, 1, {0x41}},
      {"32>8 strict too large", routine::utf32_to_utf8, {0x110000}, 6, strict, sourceIllegal, 0, {}},
      {"32>8 no room", routine::utf32_to_utf8, {0x41, 0x10000}, 4, lenient, targetExhausted, 1, {0x41}},
      {"32>8 exact room", routine::utf32_to_utf8, {0x10000}, 4, lenient, conversionOK, 1, {0xf0, 0x90, 0x80, 0x80}},
      {"empty", routine::utf32_to_utf8, {}, 0, lenient, conversionOK, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome got = run_routine(c.r, c.source, c.room, c.flags);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.consumed, c.consumed);
    EXPECT_EQ(got.produced, c.produced);
  }
}

TEST(IsLegalUtf8String, EmptyRangeIsLegal) {
  const UTF8 byte = 0x80;
  const UTF8* start = &byte;
  EXPECT_TRUE(isLegalUTF8String(&start, &byte));
  EXPECT_EQ(start, &byte);
}

// UTF-8 texts with sequences of every length, for comparison with iconv.
const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = {
      "",
      "plain ASCII text",
      "\x7f\x01",
      "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln",
      "\xc2\x80\xdf\xbf",
      "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
      "\xe2\x82\xac \xe4\xb8\x96\xe7\x95\x8c",
      "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
      "mixed \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 end",
  };
  return texts;
}

TEST(SystemTools, Utf8AgreesWithIconv) {
  for (const std::string& text : sample_texts()) {
    SCOPED_TRACE(hex(text));
    EXPECT_EQ(hex(xstd::to_utf16le(text)), hex(run_tool("iconv -f UTF-8 -t UTF-16LE", text)));
    const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, text);
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF16, wide)), hex(run_tool("iconv -f UTF-8 -t UTF-16LE", text)));
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF16BE, wide)), hex(run_tool("iconv -f UTF-8 -t UTF-16BE", text)));
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF32, wide)), hex(run_tool("iconv -f UTF-8 -t UTF-32LE", text)));
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF32BE, wide)), hex(run_tool("iconv -f UTF-8 -t UTF-32BE", text)));
    const std::string utf16 = run_tool("iconv -f UTF-8 -t UTF-16LE", text);
    EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF8, xstd::to_wide(XSTD_CP_UTF16, utf16))), hex(text));
  }
}

TEST(SystemTools, RandomCodePointsAgreeWithIconv) {
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> any(0, 0x10ffff);
  std::uniform_int_distribution<int> band(0, 3);
  std::wstring wide;
  while (wide.size() < 3000) {
    // Every length of UTF-8 sequence equally often, surrogates excluded.
    static const uint32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
    const uint32_t c = any(random) % limits[band(random)];
    if (c >= 0xd800 && c <= 0xdfff) continue;
    wide += static_cast<wchar_t>(c);
  }
  const std::string utf32 = xstd::from_wide(XSTD_CP_UTF32LE, wide);
  const std::string utf8 = run_tool("iconv -f UTF-32LE -t UTF-8", utf32);
  EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF8, wide)), hex(utf8));
  EXPECT_EQ(hex(xstd::to_utf16le(utf8)), hex(run_tool("iconv -f UTF-32LE -t UTF-16LE", utf32)));
  EXPECT_EQ(hex(xstd::from_wide(XSTD_CP_UTF32LE, xstd::to_wide(XSTD_CP_UTF8, utf8))),
            hex(run_tool("iconv -f UTF-8 -t UTF-32LE", utf8)));
  EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF16BE, run_tool("iconv -f UTF-32LE -t UTF-16BE", utf32)), wide);
}

}  // namespace
