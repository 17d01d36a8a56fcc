/*
 * Checks the binary form of JSON elements by pushing values into a netbuf and popping them back.
 * Data comes off the end of the buffer, so an image reads from right to left: first the tag, then
 * the size or count, then the content. The helpers turn hex text into buffers and back and build
 * the string and raw kinds by hand. The tests then cover exact bytes, popping onto a filled
 * target, broken or too deeply nested images, and random values carried inside packets and frames.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/net-buffers/packet.h"
#include "testing/support.h"

namespace {

using quorjson::element;

element from(const std::string& text) {
  element e;
  quorjson::parse(e, text);
  return e;
}

// Bytes are read as unsigned char, so c >> 4 stays between 0 and 15 for bytes from 0x80 up. A
// blank goes before each byte but the first, which is the layout that bytes_of reads.
std::string hex_of(const netbuf& buffer) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : buffer.to_string()) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Takes two digits and skips one character, so bytes need exactly one separator: "05 01" gives 05
// from position 0 and 01 from position 3. An empty text gives an empty buffer, and a lone digit at
// the end is not read.
netbuf bytes_of(const std::string& hex) {
  netbuf buffer;
  for (size_t at = 0; at + 1 < hex.size(); at += 3) buffer.append(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return buffer;
}

element netbuf_string(const std::string& text) {
  element e;
  e.make_netbuf() = netbuf::from_string(text);
  return e;
}

// The text is stored as it is. Nothing parses it here, so unreadable text is noticed only when the
// element is pushed.
element raw(const std::string& text) {
  element e;
  e.make_raw_javascript() = text;
  return e;
}

element raw_nb(const std::string& text) {
  element e;
  e.make_raw_javascript_nb() = netbuf::from_string(text);
  return e;
}

TEST(JsonBinary, ByteImagesOfEachKind) {
  // arrives_as: strings of both kinds travel as strings, raw text as the
  // value that it spells.
  struct Case {
    element value;
    const char* image;
    const char* arrives_as;
  };
  // Read from the right, "05 01 04 01" is a size of 1, the number tag 04, a size of 1 and the
  // value 05. Magnitudes are little-endian, so 256 is 00 01 with the size 02. The high bit of the
  // size byte is the minus sign: 81 for -5, 88 for the lowest 64-bit number. A zero has no
  // magnitude byte, so a null tag, an empty length and a zero count are a single 00 each.
  const Case cases[] = {
      {element(), "00", "null"},
      {from("5"), "05 01 04 01", "5"},
      {from("-5"), "05 81 04 01", "-5"},
      {from("0"), "00 04 01", "0"},
      {from("256"), "00 01 02 04 01", "256"},
      {from("-9223372036854775808"), "00 00 00 00 00 00 00 80 88 04 01", "-9223372036854775808"},
      {from("'ab'"), "61 62 02 01 01 01", "\"ab\""},
      {from("''"), "00 01 01", "\"\""},
      {netbuf_string("ab"), "61 62 02 01 01 01", "\"ab\""},
      {from("[5]"), "05 01 04 01 01 01 02 01", "[5]"},
      {from("[]"), "00 02 01", "[]"},
      {from("[1,'x',null]"), "00 78 01 01 01 01 01 01 04 01 03 01 02 01", "[1,\"x\",null]"},
      {from("{'k':5}"), "05 01 04 01 6b 01 01 01 01 03 01", "{\"k\":5}"},
      {from("{}"), "00 03 01", "{}"},
      {from("{'b':2,'a':1}"), "01 01 04 01 61 01 01 02 01 04 01 62 01 01 02 01 03 01", "{\"a\":1,\"b\":2}"},
      {from("{'':null}"), "00 00 01 01 03 01", "{\"\":null}"},
      {raw("[5]"), "05 01 04 01 01 01 02 01", "[5]"},
      {raw_nb("{'k':5}"), "05 01 04 01 6b 01 01 01 01 03 01", "{\"k\":5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrives_as);
    netbuf buffer;
    // Array items go in last first so that pop meets them in order: for [1,'x',null] the null's 00
    // is at the front and the 1 sits next to the count 03 01. Object members go in by key order,
    // each value before its key, so a key comes off before its value.
    c.value.push(buffer);
    EXPECT_EQ(hex_of(buffer), c.image);
    element back;
    back.pop(buffer, false);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(back.to_javascript(), c.arrives_as);
  }
}

TEST(JsonBinary, ANullAloneIsOneZeroByte) {
  netbuf buffer = netbuf::from_string("keep");
  element().push(buffer);
  // Four bytes are there already, so a size of 5 shows that push appends and that a null costs one
  // byte.
  EXPECT_EQ(buffer.size(), 5);
  netbuf alone = bytes_of("00");
  element target;
  target.pop(alone, true);
  EXPECT_TRUE(target.is_null());
  EXPECT_TRUE(alone.empty());
}

// The flag given to pop sets the kind of the strings at every depth; "l[1].[0]" reaches the 'b'
// two arrays down. The comparison with the parsed value holds for both settings because equal
// compares the two string kinds by their bytes.
TEST(JsonBinary, TheFlagChoosesTheStringKind) {
  const element value = from("{'s':'text','l':['a',['b']]}");
  for (bool netbuf_strings : {false, true}) {
    SCOPED_TRACE(netbuf_strings);
    netbuf buffer;
    value.push(buffer);
    element back;
    back.pop(buffer, netbuf_strings);
    const int expected = netbuf_strings ? element::k_netbuf : element::k_string;
    EXPECT_EQ(back.c_get("s")->type(), expected);
    EXPECT_EQ(back.c_get("l[0]")->type(), expected);
    EXPECT_EQ(back.c_get("l[1].[0]")->type(), expected);
    EXPECT_TRUE(back.equal(value));
  }
  netbuf buffer;
  // Both string kinds share one tag, so the kind on the pushing side is lost and the flag alone
  // decides what comes back.
  netbuf_string("nb").push(buffer);
  element back;
  back.pop(buffer, false);
  EXPECT_EQ(*back.c_string(), "nb");
}

TEST(JsonBinary, PopOntoAValueExtendsMergesOrKeeps) {
  struct Case {
    const char* target;
    const char* pushed;
    const char* after;
  };
  // Pop works on the target in place. An array gets the new items behind its own, and an object
  // pops each value into the member of that name, so the same rule applies again one level down. A
  // null changes nothing, which is why {'a':null} leaves a at 1. Numbers, strings and values of
  // another kind replace the target.
  const Case cases[] = {
      {"[1]", "[2,3]", "[1,2,3]"},
      {"{'a':1,'b':{'x':1}}", "{'b':{'y':2},'c':3}", "{\"a\":1,\"b\":{\"x\":1,\"y\":2},\"c\":3}"},
      {"{'a':[1]}", "{'a':[2]}", "{\"a\":[1,2]}"},
      {"[1]", "null", "[1]"},
      {"{'a':1}", "{'a':null}", "{\"a\":1}"},
      {"[1]", "'s'", "\"s\""},
      {"'s'", "[1]", "[1]"},
      {"7", "8", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.pushed);
    netbuf buffer;
    from(c.pushed).push(buffer);
    element target = from(c.target);
    target.pop(buffer, false);
    EXPECT_EQ(target.to_javascript(), c.after);
  }
}

TEST(JsonBinary, PushFailsForUnreadableRawTextAndUnknownTags) {
  netbuf buffer;
  // The text is parsed during push. In {'a' :1} the brace is at offset 0, the closing quote at 3
  // and the blank before the colon at 4, where parsing stops.
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { raw("{'a' :1}").push(buffer); }),
            ":Error in 'parse_json_': unexpected character at offset 4");
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { raw_nb("").push(buffer); }), ":Error in 'parse_json_': unexpected end of text at offset 0");
  element bad;
  const int32_t tag = 8;
  std::memcpy(static_cast<void*>(&bad), &tag, sizeof tag);
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { bad.push(buffer); }), ":Error in 'push'");
  const int32_t null_tag = 0;
  // The element was a null before the tag was overwritten and has no payload, so the null tag goes
  // back before it is destroyed.
  std::memcpy(static_cast<void*>(&bad), &null_tag, sizeof null_tag);
}

// Items come off one by one, so a broken image fails at the field that is
// not there and the target keeps what was taken before it; a count larger
// than the bytes left is no different.
TEST(JsonBinary, BrokenImagesRaiseTheCodecsErrorsAndKeepWhatWasTaken) {
  struct Case {
    const char* image;
    const char* error;
    const char* target;
  };
  // In "61 05 01 01 01" a string tag and a length of 5 are followed by one byte only. In "05 01 02
  // 01 02 01" an array of 2 starts with an item of the unknown tag 5. An item is appended as null
  // before it is read, hence [null] after a failure in the first one.
  const Case cases[] = {
      {"", "error parsing packet", "null"},
      {"05 01", ":Error in 'pop'", "null"},
      {"ff 81", ":Error in 'pop'", "null"},
      {"01 01", "error parsing packet", "null"},
      {"61 05 01 01 01", "error parsing packet", "null"},
      {"01 02 03 04 05 06 07 08 09 09 04 01", "number too big to be stored in native variable", "null"},
      {"04 01", "error parsing packet", "null"},
      {"01 01 02 01", "error parsing packet", "[null]"},
      {"05 01 02 01 02 01", ":Error in 'pop'", "[null]"},
      {"05 01 03 01 02 01", ":Error in 'pop'", "[null]"},
      {"00 05 01 04 01 03 01 02 01", "error parsing packet", "[5,null,null]"},
      {"ff ff ff ff 04 02 01", "error parsing packet", "[null]"},
      {"00 00 00 00 00 00 00 01 08 02 01", "error parsing packet", "[null]"},
      {"00 01 01 03 01", "error parsing packet", "{\"\":null}"},
      {"05 01 04 01 ff 01 01 03 01", "error parsing packet", "{}"},
      {"05 01 04 01 6b 01 01 05 01 03 01", "error parsing packet", "{\"k\":5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    netbuf buffer = bytes_of(c.image);
    element target;
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { target.pop(buffer, false); }), c.error);
    // The count ff ff ff ff leaves a single null, so items are added as they are read and not in
    // advance. A member appears once its key is read: an unreadable key leaves {}, a missing value
    // leaves a null under the key.
    EXPECT_EQ(target.to_javascript(), c.target);
  }
}

// Nested arrays around an empty one, as pushed.
std::string nested_arrays(int levels) {
  std::string image = "00 02 01";
  // Each round wraps the image in a count of 1 and an array tag, so 3 levels spell [[[]]].
  for (int i = 1; i < levels; ++i) image += " 01 01 02 01";
  return image;
}

TEST(JsonBinary, NestingIsLimitedTo512Levels) {
  netbuf deepest = bytes_of(nested_arrays(512));
  element target;
  target.pop(deepest, false);
  EXPECT_TRUE(deepest.empty());
  EXPECT_EQ(target.to_javascript(), std::string(512, '[') + std::string(512, ']'));

  netbuf too_deep = bytes_of(nested_arrays(513));
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { element().pop(too_deep, false); }), ":Error in 'pop': nesting deeper than 512 levels");

  netbuf objects;
  element value;
  element* at = &value;
  // Makes 513 objects, the innermost holding a null under "k". Push writes them all; the limit is
  // met in pop, for objects as for arrays.
  for (int i = 0; i < 513; ++i) at = &at->make_object()["k"];
  value.push(objects);
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { element().pop(objects, false); }), ":Error in 'pop': nesting deeper than 512 levels");
}

// Values of every wire kind, nested.
element random_value(std::mt19937& random, int depth) {
  element e;
  // Containers are drawn only at depths 0 to 3 and have at most four entries, so the recursion
  // ends with plain values at depth 4.
  switch (random() % (depth > 3 ? 4 : 6)) {
    case 0:
      break;
    case 1:
      e.make_number() = static_cast<long long>(uint64_t{random()} << 32 | random());
      break;
    case 2:
      e.make_string() = std::string(random() % 6, static_cast<char>(random()));
      break;
    case 3:
      // Sizes reach 299, so some lengths need two bytes, which starts at 256.
      e.make_netbuf() = netbuf::from_string(std::string(random() % 300, 'n'));
      break;
    case 4:
      e.make_array();
      for (int i = static_cast<int>(random() % 5); i > 0; --i) e.make_array().push_back(random_value(random, depth + 1));
      break;
    default:
      e.make_object();
      // Names are up to two equal letters, so a repeated name overwrites its member and the object
      // may end up smaller than the number drawn.
      for (int i = static_cast<int>(random() % 5); i > 0; --i)
        e.make_object()[std::string(random() % 3, static_cast<char>('a' + random() % 3))] = random_value(random, depth + 1);
      break;
  }
  return e;
}

TEST(JsonBinary, RoundTripsInsidePacketsAndFrames) {
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    const element value = random_value(random, 0);
    SCOPED_TRACE(value.to_javascript());
    netbuf payload;
    vexa_packet<int>::push(payload, 7);
    value.push(payload);
    vexa_packet<std::string>::push(payload, "tail");
    netbuf framed = vexa::packetize(payload);
    netbuf received;
    ASSERT_TRUE(vexa::depacketize(&framed, received));

    // The buffer works as a stack: what was pushed last, the tail, has to be popped first and the
    // head last.
    std::string tail;
    vexa_packet<std::string>::pop(received, tail);
    element back;
    back.pop(received, round % 2 == 0);
    int head = 0;
    vexa_packet<int>::pop(received, head);
    EXPECT_EQ(tail, "tail");
    EXPECT_EQ(head, 7);
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(back.equal(value));
  }
}

// Outside bytes never crash pop: random images fail with the one exception
// type, and every image that has lost bytes at its front is incomplete.
TEST(JsonBinary, SurvivesGarbageAndTruncation) {
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(random() % 24, '\0');
    // About a quarter of the bytes lie between 0 and 5, where tags and small sizes are found, so
    // more images get past their first field.
    for (char& c : bytes) c = static_cast<char>(random() % 4 == 0 ? random() % 6 : random());
    netbuf buffer = netbuf::from_string(bytes);
    element target;
    try {
      target.pop(buffer, round % 2 == 0);
    } catch (const vexa::exception&) {
    }
  }
  const element value = from("{'a':[1,-2,'x',{'b':null}],'c':'qr','d':{},'e':[[[]]]}");
  netbuf image;
  value.push(image);
  // Pop reads the front of the buffer last, so a shortened image still begins with a valid tag and
  // count and fails only further in. The loop leaves out cut 0, the complete image.
  for (int cut = 1; cut < image.size(); ++cut) {
    netbuf shorter(image, cut, image.size() - cut);
    element target;
    EXPECT_THROW(target.pop(shorter, false), vexa::exception) << cut;
  }
}

}  // namespace
