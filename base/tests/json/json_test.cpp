/*
 * Checks the JSON element in memory: its kinds and ownership, the path syntax, equality, and the
 * helper functions built on them. Most tests walk a table whose rows are parsed from text, apply
 * one operation and compare the text that comes out, so parse and to_javascript are relied on
 * throughout. Paths behave differently by operation: get creates what is missing, c_get only
 * reads, and reset removes or fails. Elements with an unknown tag are made by writing over the
 * tag, which has to be put back to null afterwards.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "base/core/exception.h"
#include "base/json/json_text.h"
#include "testing/support.h"

namespace {

using quorjson::element;

element from(const std::string& text) {
  element e;
  quorjson::parse(e, text);
  return e;
}

std::string text_of(const element& e) { return e.to_javascript(); }

element netbuf_string(const std::string& text) {
  element e;
  e.make_netbuf() = netbuf::from_string(text);
  return e;
}


// An element is a tag and a pointer; the tests reach the tag to build
// elements that no operation makes (an unknown tag).
static_assert(std::is_standard_layout_v<element> && sizeof(element) == 16);

// Changes the tag alone and leaves the pointer, so it suits only an element without a payload.
void set_raw_tag(element& e, int32_t tag) { std::memcpy(static_cast<void*>(&e), &tag, sizeof tag); }

// ---- kinds and ownership ----

TEST(JsonElement, DefaultIsNullWithTagZero) {
  element e;
  EXPECT_TRUE(e.is_null());
  EXPECT_EQ(e.type(), 0);
  EXPECT_EQ(text_of(e), "null");
}

TEST(JsonElement, MakeKeepsAPayloadOfTheSameKindAndReplacesOthers) {
  element e;
  e.make_string() = "abc";
  e.make_string() += "d";
  EXPECT_EQ(*e.c_string(), "abcd");

  // The kind changes from string to number, so the text is dropped and the new payload starts at
  // 0. The second make_number below finds the same kind and returns the stored 12.
  EXPECT_EQ(e.make_number(), 0);
  EXPECT_EQ(e.type(), element::k_number);
  e.make_number() = 12;
  EXPECT_EQ(e.make_number(), 12);

  EXPECT_TRUE(e.make_array().empty());
  e.make_array().emplace_back();
  EXPECT_EQ(e.make_array().size(), 1u);

  EXPECT_TRUE(e.make_object().empty());
  EXPECT_TRUE(e.make_raw_javascript().empty());
  EXPECT_EQ(e.type(), element::k_raw_javascript);
  EXPECT_TRUE(e.make_netbuf().empty());
  EXPECT_EQ(e.type(), element::k_netbuf);
  EXPECT_TRUE(e.make_raw_javascript_nb().empty());
  EXPECT_EQ(e.type(), element::k_raw_javascript_nb);
}

TEST(JsonElement, ReadAccessorsAnswerOnlyForTheirKind) {
  element s = from("'x'");
  EXPECT_NE(s.c_string(), nullptr);
  EXPECT_EQ(s.c_number(), nullptr);
  EXPECT_EQ(s.c_array(), nullptr);
  EXPECT_EQ(s.c_object(), nullptr);
  EXPECT_EQ(s.c_raw_javascript(), nullptr);
  EXPECT_EQ(s.c_netbuf(), nullptr);
  EXPECT_EQ(s.c_raw_javascript_nb(), nullptr);
  element raw;
  raw.make_raw_javascript() = "[1]";
  // Raw text is a kind of its own and is not handed out as a string, although it holds text too.
  EXPECT_EQ(raw.c_string(), nullptr);
  EXPECT_EQ(*raw.c_raw_javascript(), "[1]");
}

TEST(JsonElement, CopyIsDeepAndMoveLeavesTheSourceNull) {
  element original = from(R"({"a":[1,"x",{"b":2}]})");
  element copy(original);
  // The edits go through the copy at two depths, so a payload shared at either level would show up
  // in the original.
  copy["a[2].b"].make_number() = 3;
  copy["a[1]"].make_string() = "y";
  EXPECT_EQ(text_of(original), R"({"a":[1,"x",{"b":2}]})");
  EXPECT_EQ(text_of(copy), R"({"a":[1,"y",{"b":3}]})");

  element moved(std::move(copy));
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(text_of(moved), R"({"a":[1,"y",{"b":3}]})");

  element assigned;
  assigned = original;
  EXPECT_TRUE(assigned.equal(original));
  assigned = std::move(moved);
  EXPECT_TRUE(moved.is_null());
  EXPECT_EQ(text_of(assigned), R"({"a":[1,"y",{"b":3}]})");
}

TEST(JsonElement, NetbufPayloadCopiesKeepTheirBytes) {
  element a = netbuf_string("shared");
  element b(a);
  // Appends to the copy only. The bytes seen through the first element must stay at six characters
  // whatever the two buffers have in common.
  b.make_netbuf().append("!", 1);
  EXPECT_EQ(a.c_netbuf()->to_string(), "shared");
  EXPECT_EQ(b.c_netbuf()->to_string(), "shared!");
}

TEST(JsonElement, AssigningAPartOfItselfKeepsThatPart) {
  element e = from(R"({"a":{"b":[1,2]},"c":3})");
  // The source lies inside the target, so the part has to be secured before the old value is
  // freed. The move below has the same need, and assigning e to itself must keep the value.
  e = e["a"];
  EXPECT_EQ(text_of(e), R"({"b":[1,2]})");
  e = std::move(e["b"]);
  EXPECT_EQ(text_of(e), "[1,2]");
  e = e;
  EXPECT_EQ(text_of(e), "[1,2]");
}

TEST(JsonElement, SwapExchangesWholeValues) {
  element a = from("[1]");
  element b = from("'x'");
  a.swap(b);
  EXPECT_EQ(text_of(a), "\"x\"");
  EXPECT_EQ(text_of(b), "[1]");
}

TEST(JsonElement, LowLevelStepsMoveAndFree) {
  element source = from("[1,2]");
  element target;
  target.move_from_(source);
  EXPECT_TRUE(source.is_null());
  EXPECT_EQ(text_of(target), "[1,2]");
  element copy;
  copy.copy_from_(target);
  EXPECT_TRUE(copy.equal(target));
  copy.destroy_();
  // The first move has already left source null, so this one brings a null into the element that
  // was just destroyed.
  copy.move_from_(source);
  EXPECT_TRUE(copy.is_null());
}

TEST(JsonElement, AnUnknownTagFailsCopyAndEquality) {
  element bad;
  set_raw_tag(bad, 9);
  element target;
  // A failed copy leaves the target null, as it was before. The copy constructor below reports the
  // same error because it goes through copy_from_.
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { target.copy_from_(bad); }), ":Error in 'copy_from_'");
  EXPECT_TRUE(target.is_null());
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { element copy(bad); }), ":Error in 'copy_from_'");
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { (void)bad.equal(target); }), ":Error in 'equal'");
  // The kind on the left decides how to compare. A null on the left is simply unequal to the
  // unknown tag, while the unknown tag on the left raises the error.
  EXPECT_FALSE(target.equal(bad));
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { (void)bad.to_javascript(); }), ":Error in 'to_javascript'");
  // The element never had a payload, so the null tag describes it correctly again before it is
  // destroyed.
  set_raw_tag(bad, 0);
}

// The conversion changes the element itself, so its kind is k_string afterwards and the returned
// pointer refers to its own text. For other kinds the result is null and the element keeps its
// kind; raw text in a buffer is not converted either.
TEST(JsonElement, AsStringConvertsANetbufStringInPlace) {
  element nb = netbuf_string("bytes");
  std::string* text = nb.as_string();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "bytes");
  EXPECT_EQ(nb.type(), element::k_string);

  element raw_nb;
  raw_nb.make_raw_javascript_nb() = netbuf::from_string("[1]");
  EXPECT_EQ(raw_nb.as_string(), nullptr);
  EXPECT_EQ(raw_nb.type(), element::k_raw_javascript_nb);

  element number = from("3");
  EXPECT_EQ(number.as_string(), nullptr);
  EXPECT_EQ(number.type(), element::k_number);
}

TEST(JsonElement, ToStdstringGivesTextOnlyForTheTwoStringKinds) {
  struct Case {
    element value;
    std::string text;
    bool found;
  };
  element raw;
  raw.make_raw_javascript() = "\"r\"";
  const Case cases[] = {
      {from("'abc'"), "abc", true}, {netbuf_string("nb"), "nb", true}, {from("5"), "", false},
      {from("null"), "", false},    {from("['a']"), "", false},        {raw, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.type());
    // The flag starts at the wrong value, so it must be written in both outcomes. An empty text
    // alone cannot tell a missing string from an empty one.
    bool found = !c.found;
    EXPECT_EQ(c.value.to_stdstring(&found), c.text);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(c.value.to_stdstring(), c.text);
  }
}

// ---- paths ----

// get(path) on start, then the result is set to 7 and the whole value
// compared; created marks whether the result was a fresh null.
TEST(JsonPath, GetCreatesWhatIsMissing) {
  struct Case {
    const char* start;
    const char* path;
    bool created;
    const char* after;
  };
  // "[5]" fills the gap with nulls, so an empty list ends up with six items. "[+1]" inserts before
  // the item at 1, or pads when the list is shorter. "[]" and "[-1]" append, while "[+]" and
  // "[+-1]" insert at the front. Leading blanks are skipped, "[x]" counts as 0 and "[2x]" as 2.
  // Text after the bracket within a step is ignored, so "[1][2]" is index 1; a deeper index needs
  // a dot, as in "[1].[0]".
  const Case cases[] = {
      {"null", "", true, "7"},
      {"[1]", "", false, "7"},
      {"5", "a.b", true, R"({"a":{"b":7}})"},
      {R"({"list":[]})", "list[5]", true, R"({"list":[null,null,null,null,null,7]})"},
      {R"({"list":["s"]})", "list[+0]", true, R"({"list":[7,"s"]})"},
      {R"({"list":["s","t"]})", "list[+1]", true, R"({"list":["s",7,"t"]})"},
      {R"({"list":["s"]})", "list[+3]", true, R"({"list":["s",null,null,7]})"},
      {"[1,2]", "[]", true, "[1,2,7]"},
      {"[1,2]", "[-1]", true, "[1,2,7]"},
      {"[1,2]", "[+]", true, "[7,1,2]"},
      {"[1,2]", "[+-1]", true, "[7,1,2]"},
      {"[]", "[+]", true, "[7]"},
      {"[1,2]", "[1]", false, "[1,7]"},
      {"[1,2]", "[ 1]", false, "[1,7]"},
      {"[1,2]", "[x]", false, "[7,2]"},
      {"[]", "[2x]", true, "[null,null,7]"},
      {R"({"a":1})", "a[1]", true, R"({"a":[null,7]})"},
      {R"({"a":"text"})", "a.b", true, R"({"a":{"b":7}})"},
      {"{}", "a[2].b", true, R"({"a":[null,null,{"b":7}]})"},
      {"{}", "a[1]x.b", true, R"({"a":[null,{"b":7}]})"},
      {"[[1],[2]]", "[1][2]", false, "[[1],7]"},
      {"[[1],[2]]", "[1].[0]", false, "[[1],[7]]"},
      {"{}", "a..b", true, R"({"a":{"":{"b":7}}})"},
      {"{}", ".a", true, R"({"":{"a":7}})"},
      {"{}", "a.", true, R"({"a":7})"},
      {"{}", ".", true, R"({"":7})"},
      {"{}", "a[", true, R"({"a[":7})"},
      {"{}", "a]", true, R"({"a]":7})"},
      {R"({"a":{"b":1,"c":2}})", "a.c", false, R"({"a":{"b":1,"c":7}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " get " + c.path);
    element e = from(c.start);
    element& got = e.get(c.path);
    // A value of the wrong kind on the way is replaced, so 5 becomes an object for "a.b". The
    // first row starts with a null, so its result is null without anything being created.
    EXPECT_EQ(got.is_null(), c.created);
    got.make_number() = 7;
    EXPECT_EQ(text_of(e), c.after);
  }
}

TEST(JsonPath, GetOfAnAppendingIndexAppendsEveryTime) {
  element e;
  // The bare expression is enough to change the element: each use of "list[]" adds one null, even
  // if nothing is assigned.
  e["list[]"];
  e["list[]"];
  EXPECT_EQ(text_of(e), R"({"list":[null,null]})");
  e["list[]"].make_string() = "x";
  EXPECT_EQ(text_of(e), R"({"list":[null,null,"x"]})");
}

TEST(JsonPath, OperatorIndexIsGet) {
  element e;
  // The path has no appending index, so whichever call runs second finds the member that the other
  // created, and both give the same address.
  EXPECT_EQ(&e["a.b"], &e.get("a.b"));
}

TEST(JsonPath, GetRefusesIndicesItWillNotCreate) {
  struct Case {
    const char* start;
    const char* path;
    const char* error;
  };
  // Only -1 has a meaning among negative indices. The upper limit applies to plain and inserting
  // indices alike, and a number too large for 32 bits is reported as above the limit instead of
  // wrapping around.
  const Case cases[] = {
      {"[1,2]", "[-2]", ":Error in 'get': index below -1"},
      {"[]", "[1000001]", ":Error in 'get': index above 1000000"},
      {"{}", "a[99999999999]", ":Error in 'get': index above 1000000"},
      {"null", "a[+1000001]", ":Error in 'get': index above 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    element e = from(c.start);
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { e.get(c.path); }), c.error);
  }
}

TEST(JsonPath, GetCreatesTheLargestAllowedIndex) {
  element e;
  e["[1000000]"].make_number() = 1;
  // The index 1000000 is the last one allowed and needs 1000001 items, of which all but the last
  // are padding.
  ASSERT_EQ(e.c_array()->size(), 1000001u);
  EXPECT_EQ(*e.c_array()->back().c_number(), 1);
  EXPECT_TRUE(e.c_array()->front().is_null());
}

TEST(JsonPath, CGetReadsWithoutChanging) {
  struct Case {
    const char* doc;
    const char* path;
    const char* found;  // nullptr: none
  };
  // Reading takes "[]", "[-1]" and "[+]" all as the last item, while get appends for the first two
  // and inserts at the front for the third. An empty step is looked up as the name "", so "a..b"
  // finds nothing in {"a":{"b":1}}. A trailing dot adds no step.
  const Case cases[] = {
      {"[1,2]", "", "[1,2]"},
      {"[1,2]", "[]", "2"},
      {"[1,2]", "[-1]", "2"},
      {"[]", "[]", nullptr},
      {"[5,6]", "[x]", "5"},
      {"[5,6]", "[1]", "6"},
      {"[5,6]", "[ 1]", "6"},
      {"[5,6]", "[+0]", "5"},
      {"[5,6]", "[+]", "6"},
      {"[5]", "[1]", nullptr},
      {"[5]", "[-2]", nullptr},
      {"[5]", "a", nullptr},
      {"5", "a", nullptr},
      {"5", "[0]", nullptr},
      {R"({"a":1})", "b", nullptr},
      {R"({"a":1})", "a.b", nullptr},
      {R"({"a":[1,{"b":"x"}]})", "a[1].b", "\"x\""},
      {R"({"a":[[1,2],[3,4]]})", "a[1].[0]", "3"},
      {R"({"a":[[1,2],[3,4]]})", "a[1][0]", "[3,4]"},
      {R"({"":{"b":1}})", ".b", "1"},
      {R"({"a":{"":{"b":1}}})", "a..b", "1"},
      {R"({"a":{"b":1}})", "a..b", nullptr},
      {R"({"a[":1,"a]":2})", "a[", "1"},
      {R"({"a[":1,"a]":2})", "a]", "2"},
      {R"({"a":{"b":3}})", "a.", R"({"b":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " c_get " + c.path);
    const element e = from(c.doc);
    const element* got = e.c_get(c.path);
    if (c.found) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(text_of(*got), c.found);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // Compared with a freshly parsed document, so a lookup that created or padded anything would
    // be noticed.
    EXPECT_EQ(text_of(e), text_of(from(c.doc)));
  }
}

TEST(JsonPath, CGetOfTheEmptyPathIsTheElementItself) {
  const element e = from("{}");
  EXPECT_EQ(e.c_get(""), &e);
}

TEST(JsonPath, ResetRemovesOrFailsWithoutChange) {
  struct Case {
    const char* doc;
    const char* path;
    const char* after;  // nullptr: "invalid_path" and unchanged
  };
  // As in c_get, "[]" and "[+]" mean the last item; "[+1]" is the item at 1. Empty steps are
  // skipped here, unlike in get and c_get: "a..b" removes b from a, and ".a" removes a. A path
  // made of dots only leaves no name and is refused, whereas the empty path sets the whole element
  // to null.
  const Case cases[] = {
      {R"({"a":{"b":1}})", "", "null"},
      {R"({"a":1,"b":2})", "a", R"({"b":2})"},
      {R"({"list":[1,2]})", "list[]", R"({"list":[1]})"},
      {R"({"list":[1,2]})", "list[0]", R"({"list":[2]})"},
      {R"({"list":[1,2,3]})", "list[1]", R"({"list":[1,3]})"},
      {R"({"list":[1,2,3]})", "list[+1]", R"({"list":[1,3]})"},
      {R"({"list":[1,2,3]})", "list[+]", R"({"list":[1,2]})"},
      {R"({"list":[1,2,3]})", "list[-1]", R"({"list":[1,2]})"},
      {"[1,2]", "[]", "[1]"},
      {"[1,2]", "[0]", "[2]"},
      {"[[1,2]]", "[0].[0]", "[[2]]"},
      {R"({"a":[{"b":[1,2]}]})", "a[0].b[]", R"({"a":[{"b":[1]}]})"},
      {R"({"a":{"b":1,"c":2}})", "a..b", R"({"a":{"c":2}})"},
      {R"({"a":{"b":1,"c":2}})", "a.b.", R"({"a":{"c":2}})"},
      {R"({"a":{"b":1}})", ".a", "{}"},
      {R"({"x":1})", "a.b", nullptr},
      {R"({"a":1})", "b", nullptr},
      {R"({"a":1})", "a.b", nullptr},
      {"[]", "[]", nullptr},
      {"[1]", "[1]", nullptr},
      {"[1]", "[-2]", nullptr},
      {"5", "[0]", nullptr},
      {"5", "a", nullptr},
      {R"({"a":5})", "a[0]", nullptr},
      {R"({"a":[]})", "a[]", nullptr},
      {R"({"a":[1]})", "b[0]", nullptr},
      {R"({"a":1})", ".", nullptr},
      {R"({"a":1})", "..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " reset " + c.path);
    element e = from(c.doc);
    const std::string error = vexa_testing::thrown_text_or_none([&] { e.reset(c.path); });
    if (c.after) {
      EXPECT_EQ(error, "no exception");
      EXPECT_EQ(text_of(e), c.after);
    } else {
      // A failure at any step, the last one included, must leave the document as it was, without
      // members created on the way.
      EXPECT_EQ(error, "invalid_path");
      EXPECT_EQ(text_of(e), text_of(from(c.doc)));
    }
  }
}

TEST(JsonPath, ValueAutoReadsTextOrGivesTheFallback) {
  element e = from(R"({"s":"text","n":5,"a":[1]})");
  e["nb"].make_netbuf() = netbuf::from_string("buffer");
  struct Case {
    const char* path;
    bool found;
    const char* text;
  };
  const Case cases[] = {
      {"s", true, "text"}, {"nb", true, "buffer"}, {"n", false, "fallback"},
      {"a", false, "fallback"}, {"missing", false, "fallback"}, {"", false, "fallback"},
  };
  // The lookup exists for std::string and netbuf fallbacks and returns the type it is given. Both
  // must find either string kind; numbers, containers and missing paths give the fallback.
  const netbuf fallback = netbuf::from_string("fallback");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool found = !c.found;
    EXPECT_EQ(e.c_get_value_auto(c.path, &found, std::string("fallback")), c.text);
    EXPECT_EQ(found, c.found);
    found = !c.found;
    EXPECT_EQ(e.c_get_value_auto(c.path, &found, fallback).to_string(), c.text);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(e.c_get_value_auto(c.path, nullptr, std::string("fallback")), c.text);
  }
}

// ---- equality ----

TEST(JsonEquality, ComparesKindAndContentDeeply) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // No conversion takes place between kinds: 1 differs from '1', and null from 0 and ''. The rows
  // with a shorter left side make sure that items or members left over on the right count as a
  // difference.
  const Case cases[] = {
      {"null", "null", true},
      {"null", "0", false},
      {"0", "null", false},
      {"1", "1", true},
      {"1", "2", false},
      {"1", "'1'", false},
      {"'1'", "1", false},
      {"''", "null", false},
      {"'abc'", "'abc'", true},
      {"'abc'", "'abd'", false},
      {"'ab'", "'abc'", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,2]", false},
      {"[]", "{}", false},
      {"{}", "{}", true},
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":[1,{"b":"x"}]})", R"({"a":[1,{"b":"x"}]})", true},
      {R"({"a":[1,{"b":"x"}]})", R"({"a":[1,{"b":"y"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(from(c.a).equal(from(c.b)), c.equal);
  }
}

// The two string kinds are equal when their bytes are, in either order. The shorter and longer
// texts check that a common beginning is not enough.
TEST(JsonEquality, StringsAndNetbufStringsCompareByBytes) {
  const element text = from("'abc'");
  const element buffer = netbuf_string("abc");
  EXPECT_TRUE(text.equal(buffer));
  EXPECT_TRUE(buffer.equal(text));
  EXPECT_TRUE(buffer.equal(netbuf_string("abc")));
  EXPECT_FALSE(buffer.equal(netbuf_string("abd")));
  EXPECT_FALSE(buffer.equal(netbuf_string("ab")));
  EXPECT_FALSE(text.equal(netbuf_string("abcd")));
  EXPECT_FALSE(buffer.equal(from("'abcd'")));
  EXPECT_FALSE(buffer.equal(from("5")));
}

TEST(JsonEquality, RawKindsFailOnTheLeftAndDifferOnTheRight) {
  element raw;
  raw.make_raw_javascript() = "1";
  element raw_nb;
  raw_nb.make_raw_javascript_nb() = netbuf::from_string("1");
  const element one = from("1");
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { (void)raw.equal(one); }), ":Error in 'equal'");
  // Even an element compared with itself raises the error, so the kind is looked at before any
  // shortcut for the same address could apply.
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { (void)raw_nb.equal(raw_nb); }), ":Error in 'equal'");
  EXPECT_FALSE(one.equal(raw));
  EXPECT_FALSE(one.equal(raw_nb));
  element list = from("[1]");
  // Puts the raw element inside an array, to show that the rule holds below the top: on the right
  // it makes the arrays unequal, on the left the error comes out of the nested comparison.
  list["[0]"] = raw;
  EXPECT_FALSE(from("[1]").equal(list));
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { (void)list.equal(from("[1]")); }), ":Error in 'equal'");
}

// ---- helpers ----

TEST(JsonHelpers, MergeOverwriteMergesObjectsAndReplacesTheRest) {
  struct Case {
    const char* target;
    const char* source;
    const char* after;
  };
  // Only an object merged into an object keeps members of the target, and this repeats for members
  // of the same name. Everything else is replaced: [1,2] merged with [3] is [3], not a longer
  // list. A null in the source overwrites as well, while an empty object changes nothing.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":1}})", R"({"b":{"d":2},"e":3})", R"({"a":1,"b":{"c":1,"d":2},"e":3})"},
      {R"({"a":{"x":1,"y":{"z":1}}})", R"({"a":{"y":{"z":2,"w":3}}})", R"({"a":{"x":1,"y":{"w":3,"z":2}}})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {"[1,2]", "[3]", "[3]"},
      {R"({"a":1})", "[1]", "[1]"},
      {"5", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", "{}", R"({"a":1})"},
      {"{}", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
    element target = from(c.target);
    const element source = from(c.source);
    quorjson::merge_overwrite(target, source);
    EXPECT_EQ(text_of(target), c.after);
    EXPECT_EQ(text_of(source), text_of(from(c.source)));
  }
}

TEST(JsonHelpers, MergeOverwriteOfAnElementWithItselfChangesNothing) {
  element e = from(R"({"a":{"b":1}})");
  // Target and source are the same object here, so the merge must not free or empty a value that
  // it still has to read.
  quorjson::merge_overwrite(e, e);
  EXPECT_EQ(text_of(e), R"({"a":{"b":1}})");
}

TEST(JsonHelpers, SimplifyToNumber) {
  struct Case {
    element value;
    bool ok;
    long long out;
  };
  const Case cases[] = {
      {from("5"), true, 5}, {from("-9"), true, -9}, {from("'5'"), false, 42}, {from("null"), false, 42},
      {from("[5]"), false, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.value));
    // The 42 shows whether out was written: a failed call must leave it alone, so a caller can put
    // a default there beforehand.
    long long out = 42;
    EXPECT_EQ(quorjson::simplify(&c.value, out), c.ok);
    EXPECT_EQ(out, c.out);
  }
  long long out = 42;
  // A null pointer is accepted and reported as a failure, so a result of c_get can be passed on
  // without a check.
  EXPECT_FALSE(quorjson::simplify(static_cast<const element*>(nullptr), out));
  EXPECT_EQ(out, 42);
}

TEST(JsonHelpers, SimplifyToText) {
  struct Case {
    element value;
    bool ok;
    std::string out;
  };
  // An empty string is a success that overwrites out with "", which sets it apart from a failure,
  // where "untouched" stays.
  const Case cases[] = {
      {from("'x'"), true, "x"}, {netbuf_string("nb"), true, "nb"}, {from("''"), true, ""},
      {from("5"), false, "untouched"}, {from("{}"), false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.value));
    std::string out = "untouched";
    EXPECT_EQ(quorjson::simplify(&c.value, out), c.ok);
    EXPECT_EQ(out, c.out);
  }
  std::string out = "untouched";
  EXPECT_FALSE(quorjson::simplify(static_cast<const element*>(nullptr), out));
  EXPECT_EQ(out, "untouched");
}

TEST(JsonHelpers, SimplifyToBool) {
  struct Case {
    element value;
    bool ok;
    bool out;  // meaningful when ok
  };
  // Every number and string converts, but only the number 1 and the exact text "true" give true.
  // So 2, -1, 'TRUE' and '1' succeed with false, and ok alone does not say that the value was a
  // sensible flag.
  const Case cases[] = {
      {from("1"), true, true},       {from("2"), true, false},      {from("0"), true, false},
      {from("-1"), true, false},     {from("'true'"), true, true},  {from("'TRUE'"), true, false},
      {from("'True'"), true, false}, {from("'1'"), true, false},    {from("' true'"), true, false},
      {netbuf_string("true"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.value));
    // Both start values are tried, because a result equal to the start would not show whether out
    // had been written.
    for (bool start : {false, true}) {
      bool out = start;
      EXPECT_EQ(quorjson::simplify(&c.value, out), c.ok);
      EXPECT_EQ(out, c.out);
    }
  }
  // Null and the containers are not converted: the call fails and out keeps either start value.
  for (const char* text : {"[1]", "{}", "null"}) {
    SCOPED_TRACE(text);
    const element value = from(text);
    for (bool start : {false, true}) {
      bool out = start;
      EXPECT_FALSE(quorjson::simplify(&value, out));
      EXPECT_EQ(out, start);
    }
  }
  bool out = true;
  EXPECT_FALSE(quorjson::simplify(static_cast<const element*>(nullptr), out));
  EXPECT_TRUE(out);
}

TEST(JsonHelpers, PrefixPathJoinsWithOneDot) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* joined;
  };
  // A dot is put in only when neither side brings one and both are non-empty. Dots already there
  // are not reduced, so "a." and ".b" give "a..b", a path with an empty step in it.
  const Case cases[] = {
      {"a", "b", "a.b"},  {"a.", "b", "a.b"}, {"a", ".b", "a.b"}, {"a.", ".b", "a..b"},
      {"", "b", "b"},     {"a", "", "a"},     {"", "", ""},       {"a.b", "c[1]", "a.b.c[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " + " + c.path);
    EXPECT_EQ(quorjson::prefix_path(c.prefix, c.path), c.joined);
  }
}

TEST(JsonHelpers, EncodeMapSetsPairsUpToTheFirstNull) {
  struct Case {
    const char* start;
    std::vector<const char*> pairs;
    const char* after;
  };
  // The list alternates keys and values and has no length, so it needs a null to end it. In the
  // first row the null stands where the value of k2 should be, and k2 is not stored; in the second
  // it stands for a key, and the entries behind it are not used. An object keeps its other
  // members, while any other start value becomes an object, even with no pairs.
  const Case cases[] = {
      {"null", {"k1", "v1", "k2", nullptr}, R"({"k1":"v1"})"},
      {"null", {"k1", "v1", nullptr, "v2", "k3", "v3"}, R"({"k1":"v1"})"},
      {R"({"k1":5,"z":1})", {"k1", "v1", "k2", "v2", nullptr}, R"({"k1":"v1","k2":"v2","z":1})"},
      {"[1]", {nullptr}, "{}"},
      {"7", {"a", "", nullptr}, R"({"a":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    element target = from(c.start);
    quorjson::encode_map(target, c.pairs.data());
    EXPECT_EQ(text_of(target), c.after);
  }
  element target = from("3");
  // A null list counts as an empty one, and the number still turns into an empty object.
  quorjson::encode_map(target, nullptr);
  EXPECT_EQ(text_of(target), "{}");
}

TEST(JsonHelpers, ElementToStringMapTakesTheTextMembersOfAnObject) {
  element e = from(R"({"action":"save","n":1,"list":["x"],"sub":{"a":"b"},"empty":""})");
  e["nb"].make_netbuf() = netbuf::from_string("buffer");
  // The stale entry must be gone after each call, failed ones included, so the map never mixes old
  // pairs with new ones. Members that are not text are left out without making the call fail, and
  // nested objects are not searched.
  std::map<std::string, std::string> out = {{"stale", "value"}};
  EXPECT_TRUE(quorjson::element_to_string_map(&e, out));
  const std::map<std::string, std::string> expected = {{"action", "save"}, {"empty", ""}, {"nb", "buffer"}};
  EXPECT_EQ(out, expected);

  for (const char* text : {"null", "'text'", "[\"a\"]", "5"}) {
    SCOPED_TRACE(text);
    const element other = from(text);
    out = {{"stale", "value"}};
    EXPECT_FALSE(quorjson::element_to_string_map(&other, out));
    EXPECT_TRUE(out.empty());
  }
  out = {{"stale", "value"}};
  EXPECT_FALSE(quorjson::element_to_string_map(nullptr, out));
  EXPECT_TRUE(out.empty());

  const element empty = from("{}");
  out = {{"stale", "value"}};
  // An object without text members is still a success. Only the return value separates it from a
  // value that is no object, since the map is empty in both cases.
  EXPECT_TRUE(quorjson::element_to_string_map(&empty, out));
  EXPECT_TRUE(out.empty());
}

TEST(JsonHelpers, ModifyCarriesAPathAndAValue) {
  quorjson::modify change{"a.b", from("1")};
  EXPECT_EQ(change.path, "a.b");
  EXPECT_EQ(text_of(change.value), "1");
  // A null value is how a change asks for a removal, so a change cannot at the same time mean
  // "store a null here".
  quorjson::modify removal{"a", element()};
  EXPECT_TRUE(removal.value.is_null());
}

}  // namespace

TEST(JsonHelpers, MapsBecomeObjectsOfStringMembers) {
  struct Case {
    const char* start;
    std::map<std::string, std::string> pairs;
    const char* assigned;
    const char* made;
  };
  // element_assign_map adds to an existing object and overwrites equal names, so "keep" stays and
  // the old "a" goes. element_from_map starts anew and holds the given pairs only. For a start
  // value that is not an object both give the same result. Values stay text, so "true" and "1" do
  // not turn into other kinds.
  const Case cases[] = {
      {"null", {}, "{}", "{}"},
      {R"({"keep":1,"a":"old"})", {{"a", "1"}, {"b", ""}}, R"({"a":"1","b":"","keep":1})", R"({"a":"1","b":""})"},
      // Keys are member names, never paths.
      {R"({"x":{"y":"deep"}})", {{"x.y", "flat"}, {"", "true"}}, R"({"":"true","x":{"y":"deep"},"x.y":"flat"})",
       R"({"":"true","x.y":"flat"})"},
      {"[1,2]", {{"k", "v"}}, R"({"k":"v"})", R"({"k":"v"})"},
      {"'text'", {{"k", "v"}}, R"({"k":"v"})", R"({"k":"v"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    element assigned = from(c.start);
    quorjson::element_assign_map(assigned, c.pairs);
    EXPECT_EQ(text_of(assigned), c.assigned);
    element made = from(c.start);
    quorjson::element_from_map(made, c.pairs);
    EXPECT_EQ(text_of(made), c.made);
  }
}
