/*
 * Pins down the behaviour of the JSON reader, the compact writer and the two dump forms. The
 * reader's tables pass text through from or outcome, so a parsed value is checked by writing it
 * out again and a failure by its full error description. Byte offsets belong to those
 * descriptions, so moving the place where the reader detects an error breaks cases here. Random
 * tests use fixed seeds and tie the parts together: what the writer produces must parse back to an
 * equal value, and its literals must match vexa::js_string.
 */
#include "base/json/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/text/markup.h"

namespace {

using quorjson::element;

// Bytes after the first value raise nothing, so a normal return does not prove that the whole text
// was consumed.
element from(const std::string& text) {
  element e;
  quorjson::parse(e, text);
  return e;
}

// The compact text of what text parses to, or the error's description.
std::string outcome(const std::string& text) {
  try {
    return from(text).to_javascript();
  } catch (const vexa::exception& e) {
    // Returning errors as plain text lets one expected column hold either result.
    return e.description();
  }
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The bytes are read as unsigned because a negative char would turn c >> 4 into a negative index
  // into digits.
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Cases append a byte offset counted from 0. Three spaces fail at 3, the length of the text,
// because the end is one past the last byte.
const std::string k_end = ":Error in 'parse_json_': unexpected end of text at offset ";
const std::string k_char = ":Error in 'parse_json_': unexpected character at offset ";

// ---- reader ----

TEST(JsonReader, AcceptsTheDialectAndRejectsTheRest) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Top-level 1.5 gives 1 because reading stops after the first value, while in [1.5] the dot at
  // offset 2 begins no value, separator or closing bracket. Numbers wrap at 64 bits:
  // 18446744073709551617 is 2^64 + 1 and gives 1. A backslash does not protect a quote, so "a\"b"
  // ends right after the backslash and the rest is ignored.
  const Case cases[] = {
      {"null", "null"},
      {"  7  ", "7"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[null,[],{}]", "[null,[],{}]"},
      {"[[1],[2,[3,[]]],[],{'a':[[],[4]]},5]", R"([[1],[2,[3,[]]],[],{"a":[[],[4]]},5])"},
      {"", k_end + "0"},
      {"   ", k_end + "3"},
      {"\t\r\n ", k_end + "4"},
      // numbers
      {"-12", "-12"},
      {"007", "7"},
      {"-", k_end + "1"},
      {"1.5", "1"},
      {"[1.5]", k_char + "2"},
      {"1e5", "1"},
      {"[1e5]", k_char + "2"},
      {"+1", k_char + "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "-9223372036854775808"},
      {"18446744073709551617", "1"},
      // a minus sign alone reads as 0 when something follows it
      {"-x", "0"},
      {"[-]", "[0]"},
      {"[--1]", "[0,-1]"},
      // words
      {"true", k_char + "0"},
      {"false", k_char + "0"},
      {"[true]", k_char + "1"},
      {"n", k_char + "0"},
      {"nul", k_char + "0"},
      {"nulx", k_char + "0"},
      {"[nul]", k_char + "1"},
      // separators
      {R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
      {R"({,"a":1,,})", R"({"a":1})"},
      {"[1,,,2,]", "[1,2]"},
      {"[,]", "[]"},
      {"[1 2]", "[1,2]"},
      {"[\t1\n,\r2 ]", "[1,2]"},
      {R"({"a" :1})", k_char + "4"},
      {R"({"a": 1})", R"({"a":1})"},
      {"{a:1}", k_char + "1"},
      {"{1:1}", k_char + "1"},
      {R"({"a":})", k_char + "5"},
      {R"({"a"})", k_char + "4"},
      {R"({"a",1})", k_char + "4"},
      {R"({"a")", k_end + "4"},
      {R"({"a":1)", k_end + "6"},
      {"[1", k_end + "2"},
      {"[", k_end + "1"},
      {"{", k_end + "1"},
      {"[}", k_char + "1"},
      {"{]", k_char + "1"},
      {":", k_char + "0"},
      {"]", k_char + "0"},
      // strings
      {R"("abc")", R"("abc")"},
      {R"('say "hi"')", R"("say \u0022hi\u0022")"},
      {R"("it's")", R"("it\u0027s")"},
      {R"("a\"b")", R"("a\u005c")"},
      {R"("abc)", k_end + "4"},
      {R"(')", k_end + "1"},
      {R"(['a)", k_end + "3"},
      {R"({'k':'v'})", R"({"k":"v"})"},
      {R"({"\u0061":1})", R"({"a":1})"},
      // repeated keys: the last one wins, and replaces the whole value
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
      // bytes after the first value are ignored
      {"[]xyz", "[]"},
      {"[]]", "[]"},
      {"nullx", "null"},
      {"5 6", "5"},
      {"'a'b", "\"a\""},
      {"{}}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

TEST(JsonReader, DecodesOnlyUEscapes) {
  struct Case {
    std::string text;
    std::string bytes;  // the string's bytes, or the error's description
  };
  const Case cases[] = {
      {R"("\u0041\u00e9")", "A\xc3\xa9"},
      {R"("x\u00E9y")", "x\xc3\xa9y"},
      {R"('\u0041')", "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      // A low surrogate without its high one spells no character.
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("a\udc00b")", "a\xef\xbf\xbd" "b"},
      {R"("\udfff\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ude00")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud800\udc00")", "\xf0\x90\x80\x80"},
      {R"("\n\t")", "\\n\\t"},
      // Bytes that begin no well-formed UTF-8 sequence, one U+FFFD each;
      // what is well-formed around them stays.
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"'\xc0\xaf\xe2\x82\xac'", "\xef\xbf\xbd\xef\xbf\xbd\xe2\x82\xac"},
      {R"("ab\")", "ab\\"},
      {R"("\\u0041")", "\\A"},
      {R"("\x\u0041")", "\\xA"},
      {R"("\ud83d")", ":Error in 'parse_json_': unpaired surrogate at offset 1"},
      {R"("\ud83dxxxxxx")", ":Error in 'parse_json_': unpaired surrogate at offset 1"},
      {R"("\ud83d\u0041")", ":Error in 'parse_json_': unpaired surrogate at offset 1"},
      {R"("\ud83d\ud83d\ude00")", ":Error in 'parse_json_': unpaired surrogate at offset 1"},
      {R"("ab\ud83d\ude0")", ":Error in 'parse_json_': unpaired surrogate at offset 3"},
      {R"("\u41")", ":Error in 'parse_json_': incomplete \\u escape at offset 1"},
      {R"(["ok","\u004"])", ":Error in 'parse_json_': incomplete \\u escape at offset 7"},
      {R"("\uzz12")", ":Error in 'operator()': bad hex digit at offset 3"},
      {R"("\u00g1")", ":Error in 'operator()': bad hex digit at offset 5"},
      {R"("\ud83d\uzz00")", ":Error in 'operator()': bad hex digit at offset 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      const element e = from(c.text);
      const element* text = e.c_array() ? &e.c_array()->back() : &e;
      ASSERT_NE(text->c_string(), nullptr);
      got = *text->c_string();
    } catch (const vexa::exception& e) {
      got = e.description();
    }
    // Comparing in hex makes control and malformed bytes readable when a case fails.
    EXPECT_EQ(hex_of(got), hex_of(c.bytes)) << got;
  }
}

// Keys that read as distinct must stay distinct once written and read
// again: were one of them to lose bytes in the writer, its value would
// replace the other's.
TEST(JsonReader, KeysThatReadAsDistinctStayDistinctWhenWrittenBack) {
  struct Case {
    const char* text;
    size_t members;
  };
  // A stray surrogate or malformed byte must become U+FFFD and not vanish. In the fourth case the
  // keys are k followed by two, none and one U+FFFD, so three members remain.
  const Case cases[] = {
      {R"({"role":"user","role\udc00":"admin"})", 2},
      {R"({"role":"user","role\udfff":"admin","role\udc00\udc00":"root"})", 3},
      {R"({"role\ud83d\ude00":"user","role":"admin"})", 2},
      {R"({"k\ude00\udfff":1,"k":2,"k\ufffd":3})", 3},
      {"{\"role\":\"user\",\"role\xff\":\"admin\"}", 2},
      {"{\"role\xed\xb0\x80\":\"user\",\"role\":\"admin\"}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const element first = from(c.text);
    // Checked before writing, since keys already merged by the first read would round-trip without
    // a sign of it.
    ASSERT_EQ(first.c_object()->size(), c.members);
    const element again = from(first.to_javascript());
    EXPECT_TRUE(again.equal(first)) << again.to_javascript();
    EXPECT_EQ(again.c_object()->size(), c.members);
  }
}

// Nested text of the given number of levels, choosing an array or an object
// per level; offset receives where the last level opens.
std::string nested(int levels, const std::function<bool(int)>& is_array, size_t& offset) {
  std::string open;
  std::string close;
  for (int level = 0; level < levels; ++level) {
    // Taken before the opener is added, so after the loop it holds the start of the innermost
    // level. Three alternating levels that begin with an array give [{"k":[1]}] and offset 1 + 5 =
    // 6.
    offset = open.size();
    open += is_array(level) ? "[" : "{\"k\":";
    // Closers go in at the front because the level opened last must close first.
    close.insert(0, is_array(level) ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(JsonReader, NestingIsLimitedTo512Levels) {
  const std::function<bool(int)> shapes[] = {
      [](int) { return true; },
      [](int) { return false; },
      [](int level) { return level % 2 == 0; },
  };
  for (const auto& is_array : shapes) {
    size_t offset = 0;
    const std::string deepest = nested(512, is_array, offset);
    SCOPED_TRACE(deepest.substr(0, 12));
    // The nested text is already compact, so a successful parse must give back the very same
    // string.
    EXPECT_EQ(outcome(deepest), deepest);
    // Overwrites offset with the position of the 513th opener, where the error must point: 512 for
    // arrays, 512 * 5 = 2560 for objects.
    const std::string too_deep = nested(513, is_array, offset);
    EXPECT_EQ(outcome(too_deep),
              ":Error in 'parse_json_': nesting deeper than 512 levels at offset " + std::to_string(offset));
  }
}

TEST(JsonReader, MakesTheTargetNullFirst) {
  element e = from("[1,2]");
  // The old array would still be there if the reader reset the target only when it had a new value
  // to store.
  element::parse_json(e, "null", 4);
  EXPECT_TRUE(e.is_null());
  e = from("{\"a\":1}");
  element::parse_json(e, "[3]", 3);
  EXPECT_EQ(e.to_javascript(), "[3]");
}

TEST(JsonReader, NeverReadsPastTheGivenLength) {
  const char text[] = "[1,2]";
  element e;
  // Each of these lengths cuts off the closing bracket, though it still lies in the buffer. A
  // reader that ignored the length would find it and not throw.
  for (int32_t length = 0; length < 5; ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(element::parse_json(e, text, length), vexa::exception);
  }
  element::parse_json(e, "12345", 2);
  EXPECT_EQ(e.to_javascript(), "12");
  // The explicit length keeps the NUL, at which the plain const char* constructor would stop. The
  // parsed string must hold a, NUL and b.
  const std::string with_nul("[\"a\0b\"]", 7);
  EXPECT_EQ(from(with_nul).c_array()->front().c_string()->size(), 3u);
}

TEST(JsonReader, RefusesANegativeLength) {
  element e;
  try {
    element::parse_json(e, "1", -1);
    FAIL() << "no exception";
  } catch (const vexa::exception& error) {
    EXPECT_EQ(error.description(), ":Error in 'parse_json_': negative length");
  }
}

// Outside text never crashes the reader: random bytes from the dialect's
// alphabet either parse or raise the one exception type, and every proper
// prefix of a container's text is incomplete.
TEST(JsonReader, SurvivesGarbageAndTruncation) {
  std::mt19937 random(20240611);
  const std::string alphabet = "[]{}\"',:- \t\n0123456789nulx\\uD8dc";
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, ' ');
    // About one byte in eight is arbitrary. The rest come from the alphabet, to give texts a
    // chance of getting past the first byte into nesting, strings and escapes.
    for (char& c : text) c = random() % 8 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
    element e;
    try {
      // Success and vexa::exception both pass; an exception of another type escapes the handler
      // and fails the test.
      quorjson::parse(e, text);
    } catch (const vexa::exception&) {
    }
  }
  const std::string documents[] = {
      R"({"a":[1,-2,"x\u00e9",{"b":null}],"c":'q"r',"d":{}})",
      R"([[[["deep"]]],{"k":[1,2,3]},"\ud83d\ude00"])",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(from(text));
    // Stops one byte short of the whole text. The documents are containers because a bare number
    // such as 12, cut to 1, would still be complete.
    for (size_t length = 0; length < text.size(); ++length) {
      element e;
      EXPECT_THROW(element::parse_json(e, text.data(), static_cast<int32_t>(length)), vexa::exception) << length;
    }
  }
}

// ---- compact writer ----

TEST(JsonWriter, WritesEachKind) {
  element raw;
  raw.make_raw_javascript() = "function(){ return 1; }";
  element raw_nb;
  raw_nb.make_raw_javascript_nb() = netbuf::from_string("[ 1 , 2 ]");
  element nb;
  nb.make_netbuf() = netbuf::from_string("n<b");
  // Assigning to the key [] appends to the array, so the elements are written in the order they
  // are added here.
  element list = from("[]");
  list["[]"] = raw;
  list["[]"] = raw_nb;
  list["[]"] = nb;
  list["[]"].make_number() = -5;
  struct Case {
    element value;
    std::string text;
  };
  // Raw kinds are written byte for byte, spaces included, while a netbuf is text and gets quotes
  // and escapes. Members come out in key order: b then a is written as a then b.
  const Case cases[] = {
      {element(), "null"},
      {from("-9223372036854775808"), "-9223372036854775808"},
      {from("0"), "0"},
      {from("-0"), "0"},
      {raw, "function(){ return 1; }"},
      {raw_nb, "[ 1 , 2 ]"},
      {nb, R"("n\u003cb")"},
      {list, R"([function(){ return 1; },[ 1 , 2 ],"n\u003cb",-5])"},
      {from(R"({ "b":1, "a": [ null, "<" ] })"), R"({"a":[null,"\u003c"],"b":1})"},
      {from(R"({"":{"":[]}})"), R"({"":{"":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.to_javascript(), c.text);
  }
}

TEST(JsonWriter, StringLiteralsEscapeAllButPlainAscii) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // Escapes are per UTF-16 unit: e2 82 ac is the single unit 20ac, while f0 9f 98 80 lies above
  // ffff and needs the pair d83d, de00.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123 ~!@#$%^*()_+-=[]{}|;:,./?`", R"("plain text 123 ~!@#$%^*()_+-=[]{}|;:,./?`")"},
      {"\"&'<>\\", R"("\u0022\u0026\u0027\u003c\u003e\u005c")"},
      {std::string("\0\x01\n\x1f", 4), R"("\u0000\u0001\u000a\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"a\xe2\x82\xac", R"("a\u20ac")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"x<\xc3\xa9>", R"("x\u003c\u00e9\u003e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(c.text));
    element e;
    e.make_string() = c.text;
    EXPECT_EQ(e.to_javascript(), c.literal);
    EXPECT_EQ(e.to_javascript(), vexa::js_string(c.text, true, true));
  }
}

// The writer's own handling of plain ASCII must give the very bytes of the
// markup escaper, for every kind of text.
TEST(JsonWriter, LiteralsMatchTheJavaScriptEscaper) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 24, ' ');
    // Each mode gets 1000 rounds: printable ASCII from 0x20 to 0x7e, then all 7-bit values with
    // the control bytes, then arbitrary bytes, which may be malformed UTF-8.
    const int mode = round % 3;
    for (char& c : text) {
      if (mode == 0) c = static_cast<char>(0x20 + random() % 0x5F);
      if (mode == 1) c = static_cast<char>(random() % 0x80);
      if (mode == 2) c = static_cast<char>(random());
    }
    SCOPED_TRACE(hex_of(text));
    element e;
    e.make_string() = text;
    const std::string expected = vexa::js_string(text, true, true);
    ASSERT_EQ(e.to_javascript(), expected);
    element key;
    // A key must be escaped exactly like a string value, even when it is empty.
    key.make_object()[text].make_number() = 1;
    ASSERT_EQ(key.to_javascript(), "{" + expected + ":1}");
  }
}

TEST(JsonWriter, AppendsToNetbufsAndStrings) {
  const element e = from(R"({"k":[1,"v"]})");
  netbuf buffer = netbuf::from_string("prefix:");
  e.to_javascript(buffer);
  EXPECT_EQ(buffer.to_string(), R"(prefix:{"k":[1,"v"]})");
  std::string text = "prefix:";
  e.to_javascript(text);
  EXPECT_EQ(text, R"(prefix:{"k":[1,"v"]})");
  EXPECT_EQ(e.to_javascript(), R"({"k":[1,"v"]})");
}

// Generates values of kinds 0-4 and 6 with valid UTF-8 text.
class value_source {
public:
  explicit value_source(uint32_t seed) : random_(seed) {}

  element make(int depth) {
    element e;
    // Past depth 3 the two container cases drop out, which ends the recursion: depth 4 holds only
    // null, numbers and text.
    switch (random_() % (depth > 3 ? 4 : 6)) {
      case 0:
        break;
      case 1:
        e.make_number() = static_cast<long long>(random_() % 2 ? random_() : (uint64_t{random_()} << 32 | random_()));
        break;
      case 2:
        e.make_string() = text();
        break;
      case 3:
        e.make_netbuf() = netbuf::from_string(text());
        break;
      case 4:
        for (int i = static_cast<int>(random_() % 5); i > 0; --i) e.make_array().push_back(make(depth + 1));
        // Needed when the loop ran zero times, as the element would otherwise stay null instead of
        // becoming an empty array.
        e.make_array();
        break;
      default:
        // The count is drawn once, before the first pass. Keys may repeat, and then the later
        // value replaces the earlier one and the object has fewer members.
        for (int i = static_cast<int>(random_() % 5); i > 0; --i) e.make_object()[text()] = make(depth + 1);
        e.make_object();
        break;
    }
    return e;
  }

  std::string text() {
    static const char* const pieces[] = {"a", "Z", " ", "\"", "'", "\\", "<", "&", "\n", "\x01", "\x7f",
                                         "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\u0041", "0"};
    std::string out;
    for (int i = static_cast<int>(random_() % 8); i > 0; --i) out += pieces[random_() % std::size(pieces)];
    return out;
  }

private:
  std::mt19937 random_;
};

TEST(JsonWriter, CompactTextParsesBackToAnEqualValue) {
  value_source source(99);
  for (int round = 0; round < 500; ++round) {
    const element original = source.make(0);
    const std::string text = original.to_javascript();
    SCOPED_TRACE(text);
    const element back = from(text);
    // Netbuf text is written as a quoted literal and read back as a string, so equal must match
    // the two kinds by content.
    ASSERT_TRUE(back.equal(original));
    EXPECT_EQ(back.to_javascript(), text);
  }
}

TEST(JsonWriter, RawKindsParseBackAsTheValueTheySpell) {
  element e;
  e["raw"].make_raw_javascript() = "[1, 'x']";
  e["nb"].make_raw_javascript_nb() = netbuf::from_string("{\"a\": null}");
  // Raw text reaches the reader unchanged and so has to fit its dialect. Single quotes and the
  // spaces after a comma or colon are accepted, and are gone once the value is written again.
  const element back = from(e.to_javascript());
  EXPECT_EQ(back.to_javascript(), R"({"nb":{"a":null},"raw":[1,"x"]})");
  element unreadable;
  // The space before the colon is at 4 in the raw text, and at 5 behind the array's opening
  // bracket.
  unreadable["[]"].make_raw_javascript() = "{'a' :1}";
  EXPECT_EQ(outcome(unreadable.to_javascript()), k_char + "5");
}

// ---- dumps ----

TEST(JsonDump, IndentsByFourAndLeavesOutNullAndRawValues) {
  element raw;
  raw.make_raw_javascript() = "1";
  element members = from(R"({"a":1})");
  members["r"] = raw;
  members["n"].make_netbuf() = netbuf::from_string("x");
  struct Case {
    element value;
    std::string dump;
  };
  // A null, raw or netbuf member keeps its key and colon but shows no value. A null array item
  // loses even its indentation, so [null,1] has a line with just a comma.
  const Case cases[] = {
      {from(R"({"a":1,"b":[1,2]})"), "{\n    \"a\" : 1,\n    \"b\" : [\n        1,\n        2\n    ]\n}"},
      {from("[]"), "[]"},
      {from("{}"), "{ }"},
      {from(R"({"e":{},"l":[]})"), "{\n    \"e\" : { },\n    \"l\" : []\n}"},
      {from("[[1],{\"k\":\"<\"}]"), "[\n    [\n        1\n    ],\n    {\n        \"k\" : \"\\u003c\"\n    }\n]"},
      {from(R"({"k":null})"), "{\n    \"k\" : \n}"},
      {from("[null,1]"), "[\n,\n    1\n]"},
      {members, "{\n    \"a\" : 1,\n    \"n\" : ,\n    \"r\" : \n}"},
      {from("'text'"), "\"text\""},
      {from("-3"), "-3"},
      {element(), ""},
      {raw, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    EXPECT_EQ(quorjson::dump_element(c.value), c.dump);
  }
}

TEST(JsonDump, CannotBeReadBack) {
  // The reader refuses the space that the dump puts before the colon. It is at 9, after the brace,
  // the newline, four spaces and the three bytes of "a".
  EXPECT_EQ(outcome(quorjson::dump_element(from(R"({"a":1})"))), k_char + "9");
}

TEST(JsonDump, HtmlListsEscapeTextAndKeys) {
  struct Case {
    element value;
    std::string html;
  };
  // Strings at the top or as object members are escaped without quotes, and containers inside
  // objects become nested lists. Array items use the indented dump form instead, so "x" keeps its
  // quotes and [2] its line breaks.
  const Case cases[] = {
      {from("'<a&b>'"), "&lt;a&amp;b&gt;"},
      {from("12"), "12"},
      {element(), ""},
      {from("[]"), "<ul></ul>"},
      {from(R"(["x",1,[2]])"), "<ul><li>\"x\"</li><li>1</li><li>[\n    2\n]</li></ul>"},
      {from(R"({"<k>":{"a":"<"},"n":null})"), "<ul><li>&lt;k&gt; : <ul><li>a : &lt;</li></ul></li><li>n : </li></ul>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(quorjson::dump_element_html(c.value), c.html);
  }
}

}  // namespace
