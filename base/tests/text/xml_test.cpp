#include "base/text/xml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/text/xml_sax.h"
#include "base/text/xml_writer.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using namespace std::string_literals;
using vexa_testing::flag_switch;

const char* const k_apos_flag = "2020-09-03 LIB-1134 xml attr apos";

// Writes every event down as a short text.
class recorder : public vexa::xml_sax_events {
public:
  std::vector<std::string> events;

  void xml_sax_element_begin(const std::string& name) override { events.push_back("begin(" + name + ")"); }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    events.push_back("attr(" + name + "=" + value + ")");
  }
  void xml_sax_element_children() override { events.push_back("children"); }
  void xml_sax_element_end(const std::string& name) override { events.push_back("end(" + name + ")"); }
  void xml_sax_element_end_empty() override { events.push_back("empty"); }
  void xml_sax_text(const std::string& text) override { events.push_back("text(" + text + ")"); }
  void xml_sax_comment(const std::string& text) override { events.push_back("comment(" + text + ")"); }
};

std::vector<std::string> parse(const std::string& text, int mode, bool* ok) {
  recorder r;
  *ok = vexa::xml_sax_parser::parse_memory(r, text.data(), text.size(), mode);
  return r.events;
}

// The same text pushed one byte at a time, then finished.
std::vector<std::string> parse_bytewise(const std::string& text, int mode, bool* ok) {
  recorder r;
  vexa::xml_sax_parser parser(mode);
  *ok = true;
  for (char c : text) {
    if (!parser.push(r, &c, 1)) {
      *ok = false;
      break;
    }
  }
  if (*ok) parser.finish(r);
  return r.events;
}

using events = std::vector<std::string>;

TEST(XmlEscape, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;       // escaped in text mode
    std::string attribute;  // escaped in attribute mode
  };
  const Case cases[] = {
      {"markup and apostrophes", "a<b & 'c'", "a&lt;b &amp; 'c'", "a&lt;b &amp; 'c'"},
      {"double quote", "say \"hi\"", "say \"hi\"", "say &quot;hi&quot;"},
      {"greater than", "a>b", "a&gt;b", "a&gt;b"},
      {"empty", "", "", ""},
      {"tab, LF, CR and U+0085 stay", "\t\n\r\xC2\x85", "\t\n\r\xC2\x85", "\t\n\r\xC2\x85"},
      {"vertical tab dropped", "a\x0B" "b", "ab", "ab"},
      {"other controls, DEL and NUL dropped", "\x01\x1F\x7F"s + '\0' + "x", "x", "x"},
      {"C1 controls dropped", "\xC2\x80\xC2\x9F|", "|", "|"},
      {"edges of the allowed ranges", "\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xEF\xB7\x8F\xEF\xB7\xA0\xEF\xBF\xBD",
       "\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xEF\xB7\x8F\xEF\xB7\xA0\xEF\xBF\xBD",
       "\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xEF\xB7\x8F\xEF\xB7\xA0\xEF\xBF\xBD"},
      {"U+FDD0 to U+FDDF dropped", "a\xEF\xB7\x90\xEF\xB7\x9F" "b", "ab", "ab"},
      {"U+FFFE and U+FFFF dropped", "a\xEF\xBF\xBE\xEF\xBF\xBF" "b", "ab", "ab"},
      {"U+1F600 stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"plane ends dropped, U+10FFFD stays", "\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD",
       "\xF4\x8F\xBF\xBD"},
      {"ill-formed bytes dropped", "a\xFF" "b\xC0\xAF" "c", "abc", "abc"},
      {"encoded surrogate dropped", "a\xED\xA0\x80" "b", "ab", "ab"},
      {"sequence cut at the end dropped", "a\xE2\x82", "a", "a"},
      {"entity next to dropped code point", "<\x01&", "&lt;&amp;", "&lt;&amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[", attribute = "[";
    vexa::escape_xml_text(text, c.input.data(), c.input.size());
    vexa::escape_xml_attribute(attribute, c.input.data(), c.input.size());
    EXPECT_EQ(text, "[" + c.text);
    EXPECT_EQ(attribute, "[" + c.attribute);

    netbuf text_buffer = netbuf::from_string("[");
    netbuf attribute_buffer = netbuf::from_string("[");
    vexa::escape_xml_text(text_buffer, c.input.data(), c.input.size());
    vexa::escape_xml_attribute(attribute_buffer, c.input.data(), c.input.size());
    EXPECT_EQ(text_buffer.to_string(), "[" + c.text);
    EXPECT_EQ(attribute_buffer.to_string(), "[" + c.attribute);
  }
}

TEST(XmlEscape, LongMixedTextKeepsItsOrder) {
  // Far more code points than one decoding step hands over, so runs are
  // carried across steps.
  std::string input, expected;
  for (int i = 0; i < 2000; ++i) {
    input += "\xC3\xA9<\x02";
    expected += "\xC3\xA9&lt;";
  }
  std::string out;
  vexa::escape_xml_text(out, input.data(), input.size());
  EXPECT_EQ(out, expected);
}

TEST(XmlWhitespace, OnlyTheFourXmlSpaces) {
  for (char c : {'\t', '\n', '\r', ' '}) EXPECT_TRUE(vexa::xml_whitespace(c)) << int(c);
  for (char c : {'\v', '\f', '\0', 'a', '\xA0', '\x85'}) EXPECT_FALSE(vexa::xml_whitespace(c)) << int(c);
}

TEST(XmlPrepare, AttributeAndText) {
  struct Case {
    std::string input;
    std::string attribute;
    std::string text;
  };
  const Case cases[] = {
      {"a\r\nb", "a b", "a\nb"},
      {"a\rb", "a b", "a\nb"},
      {"a\nb", "a b", "a\nb"},
      {"a\tb", "a b", "a\tb"},
      {"\r\r\n\n", "   ", "\n\n\n"},
      {"\n\r", "  ", "\n\n"},
      {"\r", " ", "\n"},
      {"plain", "plain", "plain"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string attribute = c.input, text = c.input;
    vexa::xml_sax_events::prepare_attribute(attribute);
    vexa::xml_sax_events::prepare_text(text);
    EXPECT_EQ(attribute, c.attribute);
    EXPECT_EQ(text, c.text);
  }
}

struct parse_case {
  const char* name;
  std::string input;
  int mode;
  bool apos;
  bool ok;
  events expected;
};

const std::string k_sample = "<?xml version='1.0'?><r a='1' b='2'>t&amp;u<!-- c --><e/></r>";

const parse_case parse_cases[] = {
    {"sample, apostrophe flag on", k_sample, 0, true, true,
     {"begin(r)", "attr(a=1)", "attr(b=2)", "children", "text(t&u)", "comment( c )", "begin(e)", "empty", "end(r)"}},
    {"sample, apostrophe flag off: waits for a double quote", k_sample, 0, false, true, {"begin(r)"}},
    {"double quotes need no flag", "<r a=\"1\">x</r>", 0, false, true,
     {"begin(r)", "attr(a=1)", "children", "text(x)", "end(r)"}},
    {"flag on: each quote closes only itself", "<a x='say \"hi\"' y=\"it's\"/>", 0, true, true,
     {"begin(a)", "attr(x=say \"hi\")", "attr(y=it's)", "empty"}},
    {"flag off: an apostrophe is part of a double-quoted value", "<a y=\"it's\"/>", 0, false, true,
     {"begin(a)", "attr(y=it's)", "empty"}},
    {"character references", "&#65;&#x42;&#;", 0, false, true, {"text(AB\0)"s}},
    {"named entities, unknown and empty ones dropped", "&lt;&gt;&amp;&quot;&apos;&nbsp;&;", 0, false, true,
     {"text(<>&\"')"}},
    {"#x alone and bad hex digits give 0", "&#x;&#xg;", 0, false, true, {"text(\0\0)"s}},
    {"upper-case hex digits", "&#x4a;&#x4A;", 0, false, true, {"text(JJ)"}},
    {"UTF-8 forms of references", "&#xE9;&#x800;&#128512;", 0, false, true,
     {"text(\xC3\xA9\xE0\xA0\x80\xF0\x9F\x98\x80)"}},
    {"old 5- and 6-byte forms", "&#x200000;&#x4000000;", 0, false, true,
     {"text(\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80)"}},
    {"decimal reference wraps at 32 bits", "&#4294967361;", 0, false, true, {"text(A)"}},
    {"encoded tab in a value becomes a space", "<a x=\"a&#9;b\"/>", 0, false, true,
     {"begin(a)", "attr(x=a b)", "empty"}},
    {"values are decoded, then prepared", "<a v=\"1&#10;2\r\n3\t4\"/>", 0, false, true,
     {"begin(a)", "attr(v=1 2 3 4)", "empty"}},
    {"CR LF in content becomes LF", "<p>a\r\nb</p>", 0, false, true, {"begin(p)", "children", "text(a\nb)", "end(p)"}},
    {"CR LF at the end keeps its CR", "<p>a\r\nb", 0, false, true, {"begin(p)", "children", "text(a\r\nb)"}},
    {"start tag then end tag is empty", "<a></a>", 0, false, true, {"begin(a)", "empty"}},
    {"end tag name not compared", "<a>x</b>", 0, false, true, {"begin(a)", "children", "text(x)", "end(b)"}},
    {"nesting", "<a><b>t</b></a>", 0, false, true,
     {"begin(a)", "children", "begin(b)", "children", "text(t)", "end(b)", "end(a)"}},
    {"white space between elements is text", "<a> <b/> </a>", 0, false, true,
     {"begin(a)", "children", "text( )", "begin(b)", "empty", "text( )", "end(a)"}},
    {"text outside elements", "hi<a/>bye", 0, false, true, {"text(hi)", "begin(a)", "empty", "text(bye)"}},
    {"declaration skipped, white space after it too", "<!DOCTYPE html>  \n<a/>", 0, false, true,
     {"begin(a)", "empty"}},
    {"processing instruction with question marks", "<?x ?? a?>t", 0, false, true, {"text(t)"}},
    {"CDATA skipped up to the first >", "<![CDATA[a>b]]>", 0, false, true, {"text(b]]>)"}},
    {"comment keeps single dashes", "<!-- a-b -->", 0, false, true, {"comment( a-b )"}},
    {"comment line breaks prepared", "<!--a\r\nb\rc-->", 0, false, true, {"comment(a\nb\nc)"}},
    {"white space inside an end tag", "<a>t</ a >", 0, false, true, {"begin(a)", "children", "text(t)", "end(a)"}},
    {"empty end tag", "</>", 0, false, true, {"end()"}},
    {"spaces around =", "<a   x = \"1\" ></a>", 0, false, true, {"begin(a)", "attr(x=1)", "empty"}},
    {"lenient: attribute name swallows > and /", "<a b>c</a>", 0, false, true, {"begin(a)"}},
    {"strict: > in an attribute name", "<a b>c</a>", 1, false, false, {"begin(a)"}},
    {"lenient: junk before = skipped", "<a x y=\"1\"/>", 0, false, true, {"begin(a)", "attr(x=1)", "empty"}},
    {"strict: junk before =", "<a x y=\"1\"/>", 1, false, false, {"begin(a)"}},
    {"strict: white space before = allowed", "<a x  =\"1\"/>", 1, false, true, {"begin(a)", "attr(x=1)", "empty"}},
    {"lenient: < in a value", "<a x=\"1<2\"/>", 0, false, true, {"begin(a)", "attr(x=1<2)", "empty"}},
    {"strict: < in a value", "<a x=\"1<2\"/>", 1, false, false, {"begin(a)"}},
    {"strict: any non-zero mode", "<a x=\"1<2\"/>", 7, false, false, {"begin(a)"}},
    {"strict accepts the sample", k_sample, 1, true, true,
     {"begin(r)", "attr(a=1)", "attr(b=2)", "children", "text(t&u)", "comment( c )", "begin(e)", "empty", "end(r)"}},
    {"nothing", "", 0, false, true, {}},
    {"unfinished value dropped", "<a x=\"unfinished", 0, false, true, {"begin(a)"}},
    {"unfinished comment dropped", "<!-- open", 0, false, true, {}},
    {"unfinished entity dropped, text kept", "ab&amp", 0, false, true, {"text(ab)"}},
    {"a value may hold >", "<a x=\"a>b\"/>", 1, false, true, {"begin(a)", "attr(x=a>b)", "empty"}},
};

TEST(XmlParser, EventSequences) {
  for (const parse_case& c : parse_cases) {
    SCOPED_TRACE(c.name);
    flag_switch apos(k_apos_flag, c.apos);
    bool ok = false;
    EXPECT_EQ(parse(c.input, c.mode, &ok), c.expected);
    EXPECT_EQ(ok, c.ok);
    // The machine keeps its state between pushes, so the pieces make no
    // difference.
    EXPECT_EQ(parse_bytewise(c.input, c.mode, &ok), c.expected);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(XmlParser, Limits) {
  const std::string name_8192(8192, 'n'), name_8193(8193, 'n');
  const std::string value_max(0x80000, 'v'), value_over(0x80001, 'v');
  const std::string entity_30(30, 'e'), entity_31(31, 'e');
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    size_t events;  // how many were delivered
  };
  const Case cases[] = {
      {"element name at the limit", "<" + name_8192 + "/>", true, 2},
      {"element name over it", "<" + name_8193 + "/>", false, 0},
      {"end tag name at the limit", "</" + name_8192 + ">", true, 1},
      {"end tag name over it", "</" + name_8193 + ">", false, 0},
      {"attribute name at the limit", "<a " + name_8192 + "=\"1\"/>", true, 3},
      {"attribute name over it", "<a " + name_8193 + "=\"1\"/>", false, 1},
      {"attribute value at the limit", "<a x=\"" + value_max + "\"/>", true, 3},
      {"attribute value over it", "<a x=\"" + value_over + "\"/>", false, 1},
      {"comment at the limit", "<!--" + value_max + "-->", true, 1},
      {"comment over it", "<!--" + value_over + "-->", false, 0},
      {"comment with a dash reaching the limit", "<!--" + std::string(0x80000 - 2, 'c') + "-x-->", true, 1},
      {"comment with a dash passing the limit", "<!--" + std::string(0x80000 - 1, 'c') + "-x-->", false, 0},
      {"entity name at the limit in text", "a&" + entity_30 + ";b", true, 1},
      {"entity name over it in text", "a&" + entity_31 + ";b", false, 0},
      {"entity name at the limit in a value", "<a x=\"&" + entity_30 + ";\"/>", true, 3},
      {"entity name over it in a value", "<a x=\"&" + entity_31 + ";\"/>", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int mode : {0, 1}) {
      bool ok = false;
      EXPECT_EQ(parse(c.input, mode, &ok).size(), c.events);
      EXPECT_EQ(ok, c.ok);
    }
  }
}

TEST(XmlParser, ValueOfReferencesOnlyIsBoundedToo) {
  std::string references;
  for (int i = 0; i < 0x80000; ++i) references += "&#65;";
  bool ok = false;
  const events at_limit = parse("<a x=\"" + references + "\"/>", 0, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(at_limit.size(), 3u);
  EXPECT_EQ(at_limit[1].size(), std::string("attr(x=)").size() + 0x80000);
  EXPECT_EQ(parse("<a x=\"" + references + "&#65;\"/>", 0, &ok).size(), 1u);
  EXPECT_FALSE(ok);
}

TEST(XmlParser, FailureStopsAtTheOffendingByte) {
  recorder r;
  vexa::xml_sax_parser parser(1);
  const std::string first = "<a x=\"<\"/><b/>";
  EXPECT_FALSE(parser.push(r, first.data(), first.size()));
  EXPECT_EQ(r.events, events{"begin(a)"});
  const std::string more = "<c/>";
  EXPECT_FALSE(parser.push(r, more.data(), more.size()));
  EXPECT_TRUE(parser.finish(r));
  EXPECT_EQ(r.events, events{"begin(a)"});
}

TEST(XmlParser, LongTextArrivesInPiecesWithoutSplittingCrLf) {
  struct Case {
    const char* name;
    std::string content;
    size_t shortest;  // of every piece but the last, after CR LF became LF
  };
  const Case cases[] = {
      {"plain", std::string(3000, 'x'), 1024},
      {"CR LF across the piece edge", std::string(1023, 'x') + "\r\n" + std::string(2000, 'y'), 1023},
      {"many CR LF",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "ab\r\n";
         return s;
       }(),
       768},
      {"entities",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "&amp;x";
         return s;
       }(),
       1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder r;
    const std::string input = "<p>" + c.content + "</p>";
    ASSERT_TRUE(vexa::xml_sax_parser::parse_memory(r, input.data(), input.size(), 0));
    ASSERT_GE(r.events.size(), 4u);
    std::string joined;
    for (size_t i = 2; i + 1 < r.events.size(); ++i) {
      const std::string& e = r.events[i];
      ASSERT_EQ(e.substr(0, 5), "text(");
      const std::string piece = e.substr(5, e.size() - 6);
      EXPECT_FALSE(piece.empty());
      EXPECT_NE(piece.back(), '\r');
      if (i + 2 < r.events.size()) {
        EXPECT_GE(piece.size(), c.shortest);
      }
      joined += piece;
    }
    EXPECT_GT(r.events.size(), 4u) << "long text should come in more than one piece";
    std::string expected = c.content;
    vexa::xml_sax_events::prepare_text(expected);
    size_t amp;
    while ((amp = expected.find("&amp;")) != std::string::npos) expected.replace(amp, 5, "&");
    EXPECT_EQ(joined, expected);
  }
}

TEST(XmlParser, ReceiverChoosesHowValuesArePrepared) {
  struct raw_values : recorder {
    void xml_sax_prepare(std::string& value) override { value = "<" + value + ">"; }
  } r;
  const std::string input = "<a x=\"1\r\n2\"/>";
  ASSERT_TRUE(vexa::xml_sax_parser::parse_memory(r, input.data(), input.size(), 0));
  EXPECT_EQ(r.events, (events{"begin(a)", "attr(x=<1\r\n2>)", "empty"}));
}

TEST(XmlParser, ReceiverExceptionsPassThrough) {
  struct throwing : recorder {
    void xml_sax_element_attribute(const std::string&, const std::string&) override {
      throw vexa::exception("receiver");
    }
  } r;
  const std::string input = "<a x=\"1\"/>";
  vexa::xml_sax_parser parser;
  EXPECT_EQ(vexa_testing::thrown_text([&] { parser.push(r, input.data(), input.size()); }), "receiver");
}

TEST(XmlParser, ClearDropsWhatWasCollected) {
  recorder r;
  vexa::xml_sax_parser parser;
  const std::string start = "<p>abc";
  ASSERT_TRUE(parser.push(r, start.data(), start.size()));
  parser.clear();
  const std::string rest = "def</p>";
  ASSERT_TRUE(parser.push(r, rest.data(), rest.size()));
  EXPECT_EQ(r.events, (events{"begin(p)", "children", "text(def)", "end(p)"}));
}

// Garbage built mostly from the bytes the machine reacts to, in every mode
// and flag state: nothing may crash or read out of bounds (the sanitizers
// watch), and cutting the input into random pieces changes nothing.
TEST(XmlParser, GarbageNeverBreaksIt) {
  const std::string alphabet = "<>/!?-=\"'&;#x \r\n\tab1\xC3\xA9"s + '\0' + "\xFF";
  std::mt19937 generator(20240521);
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    flag_switch apos(k_apos_flag, round % 2 == 0);
    const int mode = round % 3 == 0 ? 1 : 0;
    std::string input(generator() % 600, '\0');
    for (char& c : input)
      c = generator() % 8 == 0 ? static_cast<char>(generator()) : alphabet[generator() % alphabet.size()];

    recorder whole;
    const bool whole_ok = vexa::xml_sax_parser::parse_memory(whole, input.data(), input.size(), mode);

    recorder pieces;
    vexa::xml_sax_parser parser(mode);
    bool pieces_ok = true;
    for (size_t at = 0; pieces_ok && at < input.size();) {
      const size_t n = std::min<size_t>(generator() % 40 + 1, input.size() - at);
      pieces_ok = parser.push(pieces, input.data() + at, n);
      at += n;
    }
    if (pieces_ok) parser.finish(pieces);

    ASSERT_EQ(pieces_ok, whole_ok);
    ASSERT_EQ(pieces.events, whole.events);
    failures += !whole_ok;
  }
  EXPECT_GT(failures, 0) << "strict rounds should meet broken rules";
}

TEST(XmlWriter, WritesEachEvent) {
  const auto write = [](vexa::xml_sax_events& w) {
    w.xml_sax_element_begin("a");
    w.xml_sax_element_attribute("x", "1<2");
    w.xml_sax_element_children();
    w.xml_sax_text("hi");
    w.xml_sax_element_begin("b");
    w.xml_sax_element_end_empty();
    w.xml_sax_comment(" c<d ");
    w.xml_sax_element_begin("q");
    w.xml_sax_element_attribute("v", "\"it's\" & <more>");
    w.xml_sax_element_end_empty();
    w.xml_sax_text("1 > 0 & \"'");
    w.xml_sax_element_end("a");
  };
  const std::string expected =
      "<a x=\"1&lt;2\">hi<b/><!-- c<d --><q v=\"&quot;it's&quot; &amp; &lt;more&gt;\"/>1 &gt; 0 &amp; \"'</a>";
  std::string text = "kept:";
  vexa::xml_write_string string_writer(&text);
  write(string_writer);
  EXPECT_EQ(text, "kept:" + expected);

  netbuf buffer = netbuf::from_string("kept:");
  vexa::xml_write_buffer buffer_writer(&buffer);
  write(buffer_writer);
  EXPECT_EQ(buffer.to_string(), "kept:" + expected);
}

TEST(XmlWriter, WritersPrepareValuesByDefault) {
  std::string text;
  vexa::xml_write_string writer(&text);
  std::string value = "a\r\nb";
  writer.xml_sax_prepare(value);
  EXPECT_EQ(value, "a b");
}

// Event sequences that form one well-formed element, with awkward values.
TEST(XmlWriter, OutputIsWellFormedXml) {
  struct Case {
    const char* name;
    void (*write)(vexa::xml_sax_events& w);
  };
  const Case cases[] = {
      {"empty element", [](vexa::xml_sax_events& w) {
         w.xml_sax_element_begin("root");
         w.xml_sax_element_end_empty();
       }},
      {"markup characters everywhere", [](vexa::xml_sax_events& w) {
         w.xml_sax_element_begin("root");
         w.xml_sax_element_attribute("a", "<&>\"'");
         w.xml_sax_element_attribute("b", "]]> --");
         w.xml_sax_element_children();
         w.xml_sax_text("a<b & c>d ]]> \"'");
         w.xml_sax_element_end("root");
       }},
      {"characters XML forbids", [](vexa::xml_sax_events& w) {
         w.xml_sax_element_begin("root");
         w.xml_sax_element_attribute("a", "\x01\x0B\x1F\x7F\xC2\x80\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90"s + '\0');
         w.xml_sax_element_children();
         w.xml_sax_text("x\x02\x0C\xC2\x9F\xED\xA0\x80\xFF" "y"s + '\0');
         w.xml_sax_element_end("root");
       }},
      {"Unicode and line breaks", [](vexa::xml_sax_events& w) {
         w.xml_sax_element_begin("root");
         w.xml_sax_element_attribute("lang", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\t\n\r");
         w.xml_sax_element_children();
         w.xml_sax_text("line\r\nline\n\xC2\x85\xEF\xBF\xBD");
         w.xml_sax_element_end("root");
       }},
      {"nested with comments", [](vexa::xml_sax_events& w) {
         w.xml_sax_element_begin("root");
         w.xml_sax_element_children();
         w.xml_sax_comment(" note ");
         w.xml_sax_element_begin("item");
         w.xml_sax_element_attribute("id", "1");
         w.xml_sax_element_children();
         w.xml_sax_text("one & two");
         w.xml_sax_element_end("item");
         w.xml_sax_element_begin("item");
         w.xml_sax_element_attribute("id", "2");
         w.xml_sax_element_end_empty();
         w.xml_sax_element_end("root");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    vexa::xml_write_string string_writer(&text);
    c.write(string_writer);
    netbuf buffer;
    vexa::xml_write_buffer buffer_writer(&buffer);
    c.write(buffer_writer);
    EXPECT_EQ(buffer.to_string(), text);
    EXPECT_EQ(vexa_testing::run_tool("xmllint --noout - 2>&1", text), "") << text;
  }
}

TEST(XmlWriter, ParsingTheOutputGivesTheEventsBack) {
  flag_switch apos(k_apos_flag, false);
  std::string text;
  vexa::xml_write_string writer(&text);
  writer.xml_sax_element_begin("r");
  writer.xml_sax_element_attribute("v", "\"q\" & <x> 'a'");
  writer.xml_sax_element_children();
  writer.xml_sax_text("t<&>u \xC3\xA9");
  writer.xml_sax_element_begin("e");
  writer.xml_sax_element_end_empty();
  writer.xml_sax_comment("c");
  writer.xml_sax_element_end("r");
  bool ok = false;
  EXPECT_EQ(parse(text, 1, &ok), (events{"begin(r)", "attr(v=\"q\" & <x> 'a')", "children", "text(t<&>u \xC3\xA9)",
                                         "begin(e)", "empty", "comment(c)", "end(r)"}));
  EXPECT_TRUE(ok);
}

TEST(XmlNormalize, Cases) {
  struct Case {
    const char* name;
    std::string input;
    int mode;
    bool apos;
    bool ok;
    std::string output;
  };
  const Case cases[] = {
      {"spaces and apostrophes", "<a   x = '1' ></a>", 0, true, true, "<a x=\"1\"/>"},
      {"sample", k_sample, 0, true, true, "<r a=\"1\" b=\"2\">t&amp;u<!-- c --><e/></r>"},
      {"sample without the flag", k_sample, 0, false, true, "<r"},
      {"entities re-escaped", "<a t=\"&lt;&#34;\">&#60;&gt;</a>", 0, false, true,
       "<a t=\"&lt;&quot;\">&lt;&gt;</a>"},
      {"strict failure keeps the text", "<a x=\"1<2\"/>", 1, false, false, "<a x=\"1<2\"/>"},
      {"lenient accepts the same", "<a x=\"1<2\"/>", 0, false, true, "<a x=\"1&lt;2\"/>"},
      {"empty", "", 0, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flag_switch apos(k_apos_flag, c.apos);
    std::string text = c.input;
    EXPECT_EQ(vexa::xml_normalize(text, c.mode), c.ok);
    EXPECT_EQ(text, c.output);
  }
}

TEST(XmlNormalize, OutputOfWellFormedInputPassesXmllint) {
  flag_switch apos(k_apos_flag, true);
  std::string text = k_sample;
  ASSERT_TRUE(vexa::xml_normalize(text, 1));
  EXPECT_EQ(vexa_testing::run_tool("xmllint --noout - 2>&1", text), "") << text;
}

}  // namespace
