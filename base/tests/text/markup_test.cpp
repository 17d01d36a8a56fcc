/*
 * Checks a reader of small HTML-like markup, the conversion of that markup to HTML and to plain
 * text, and the escaping of HTML and JavaScript strings. Most tests walk a table of inputs with
 * exact results. The reader works on a position that it moves forward and sets to npos at the end,
 * which is what all_pieces() loops on. For random or long inputs there is no table:
 * expect_safe_html() parses the produced HTML again, and reference_literal() computes the
 * JavaScript literal by a second route. The nearly_full_buffer tests cover what happens when a
 * literal no longer fits.
 */
#include "base/text/markup.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/text/encoding.h"

namespace {

using attribute_map = std::map<std::wstring, std::wstring>;

// Wide strings are compared and traced in this form so that a failure prints readable text.
std::string utf8(const std::wstring& text) { return xstd::from_wide(XSTD_CP_UTF8, text); }

// The result of one reader call. position_after is where the next call starts, or npos after the
// last piece.
struct piece {
  bool is_tag;
  std::wstring out;
  attribute_map attributes;
  size_t position_after;
};

// Calls the reader at least once, so an empty text gives one empty text piece. A text that ends in
// a tag also gives an empty last piece, because the position then stands at the end and not yet at
// npos: "a<b>" gives "a", the tag "b" and "".
std::vector<piece> all_pieces(const std::wstring& text) {
  std::vector<piece> pieces;
  size_t position = 0;
  while (position != std::wstring::npos) {
    // A new piece per round, so that attributes of an earlier tag can't show up in a later one.
    piece p;
    p.is_tag = vexa::quorhtml_next_tag(text, position, p.out, p.attributes);
    p.position_after = position;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

TEST(QuorhtmlNextTag, ReadsOnePieceFromThePosition) {
  constexpr size_t end = std::wstring::npos;
  // start is the position handed in and position_after the one handed back, both counted in wide
  // characters. Reading "ab<b>c" from 0 gives the text "ab" and position 2; reading on from 2
  // gives the tag "b" and position 5, just behind the ">".
  struct Case {
    const wchar_t* text;
    size_t start;
    bool is_tag;
    const wchar_t* out;
    size_t position_after;
    attribute_map attributes;
  };
  // Several cases turn on which character wins. The first ">" ends a tag, so "<a href='x>y'>"
  // stops at position 11 and leaves "y'>" as text. When a name is repeated the last mention
  // counts, even one without a value, so "x=1 x" leaves x empty.
  const Case cases[] = {
      {L"", 0, false, L"", end, {}},
      {L"abc", 0, false, L"abc", end, {}},
      {L"abc", 3, false, L"", end, {}},
      {L"ab<b>c", 0, false, L"ab", 2, {}},
      {L"ab<b>c", 1, false, L"b", 2, {}},
      {L"ab<b>c", 2, true, L"b", 5, {}},
      {L"<b>", 0, true, L"b", 3, {}},
      // An unclosed tag is text, up to the end.
      {L"a<b", 0, false, L"a", 1, {}},
      {L"a<b", 1, false, L"<b", end, {}},
      {L"a<b<i", 1, false, L"<b<i", end, {}},
      {L"<>", 0, true, L"", 2, {}},
      // The tag ends at the first ">", even inside a quoted value.
      {L"<a href='x>y'>", 0, true, L"a", 11, {{L"href", L"x"}}},
      {L"<br/>", 0, true, L"br/", 5, {}},
      {L"<br />", 0, true, L"br/", 6, {}},
      {L"<br/ />", 0, true, L"br/", 7, {}},
      {L"</b>", 0, true, L"/b", 4, {}},
      {L"</>", 0, true, L"/", 3, {}},
      {L"< />", 0, true, L"/", 4, {}},
      {L"<B>", 0, true, L"B", 3, {}},
      // A tab is part of the name, not a separator.
      {L"<font\tcolor=1>", 0, true, L"font\tcolor=1", 14, {}},
      {L"<font color=ff0000>", 0, true, L"font", 19, {{L"color", L"ff0000"}}},
      {L"<a  x=1   y=2 >", 0, true, L"a", 15, {{L"x", L"1"}, {L"y", L"2"}}},
      {L"<a x=\"1 2\" y='3 4'>", 0, true, L"a", 19, {{L"x", L"1 2"}, {L"y", L"3 4"}}},
      {L"<a x=\"q\\\"q\\\\q\\z\">", 0, true, L"a", 17, {{L"x", L"q\"q\\qz"}}},
      // The other quote character and backslashes outside quotes are plain.
      {L"<a x=\"it's\" y=a\\b>", 0, true, L"a", 18, {{L"x", L"it's"}, {L"y", L"a\\b"}}},
      // A missing closing quote runs to the end of the tag.
      {L"<a x='1 2 y=3>", 0, true, L"a", 14, {{L"x", L"1 2 y=3"}}},
      {L"<a x=\"end\\>", 0, true, L"a", 11, {{L"x", L"end"}}},
      {L"<a flag x=1>", 0, true, L"a", 12, {{L"flag", L""}, {L"x", L"1"}}},
      {L"<a x=>", 0, true, L"a", 6, {{L"x", L""}}},
      {L"<a x=1 x=2>", 0, true, L"a", 11, {{L"x", L"2"}}},
      {L"<a x=1 x>", 0, true, L"a", 9, {{L"x", L""}}},
      {L"<a x='1'y=2>", 0, true, L"a", 12, {{L"x", L"1"}, {L"y", L"2"}}},
      {L"<a =v>", 0, true, L"a", 6, {{L"", L"v"}}},
      // The "/" rule: the value keeps its slash, and the name gets one.
      {L"<a href=x/>", 0, true, L"a/", 11, {{L"href", L"x/"}}},
      {L"<img src=p />", 0, true, L"img/", 13, {{L"src", L"p"}}},
      {L"<\x00e9t\x00e9 a=\x4e2d>", 0, true, L"\x00e9t\x00e9", 9, {{L"a", L"\x4e2d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text) + " from " + std::to_string(c.start));
    const std::wstring text = c.text;
    size_t position = c.start;
    // A reader that appended to the output, or left it alone when the piece is empty, would fail
    // on this old content.
    std::wstring out = L"stale";
    attribute_map attributes;
    EXPECT_EQ(vexa::quorhtml_next_tag(text, position, out, attributes), c.is_tag);
    EXPECT_EQ(utf8(out), utf8(c.out));
    EXPECT_EQ(position, c.position_after);
    EXPECT_EQ(attributes, c.attributes);
  }
}

TEST(QuorhtmlNextTag, WalksATextToTheEnd) {
  // The closing "<" opens nothing, yet it comes as a text piece of its own after "z", as in the
  // "a<b" case above.
  const std::vector<piece> pieces = all_pieces(L"x<b>y</b><br/>z<");
  struct Expected {
    bool is_tag;
    const wchar_t* out;
  };
  const Expected expected[] = {{false, L"x"}, {true, L"b"}, {false, L"y"}, {true, L"/b"},
                               {true, L"br/"}, {false, L"z"}, {false, L"<"}};
  // Has to be an assertion that stops the test, since the loop below uses the index of a piece to
  // read the expected array.
  ASSERT_EQ(pieces.size(), std::size(expected));
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].is_tag, expected[i].is_tag);
    EXPECT_EQ(utf8(pieces[i].out), utf8(expected[i].out));
  }
  EXPECT_EQ(pieces.back().position_after, std::wstring::npos);
}

TEST(QuorhtmlNextTag, EmbeddedNulIsText) {
  // The explicit length of 6 carries both NULs into the string; from the pointer alone it would
  // end after "a". The case table can't hold such a text because it stores plain pointers.
  const std::wstring text(L"a\0<b>\0", 6);
  const std::vector<piece> pieces = all_pieces(text);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].out, std::wstring(L"a\0", 2));
  EXPECT_EQ(pieces[1].out, L"b");
  EXPECT_EQ(pieces[2].out, std::wstring(L"\0", 1));
}

TEST(QuorhtmlToHtml, ConvertsTheKnownTags) {
  struct Case {
    const char* markup;
    const char* html;
  };
  // A closing tag first closes whatever was opened inside it, and those tags aren't opened again:
  // in "<b>x<i>y</b>z" the i ends before the b, and z is plain. A closing tag without an open
  // partner is dropped, and cl closes everything open. Names are case-sensitive, so "<B>" is
  // unknown. A colour is judged by how it begins: "0x1F" and " -a" are kept as written behind a
  // "#", while "red" leaves a bare font tag.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a<br>b", "a<br/>b"},
      {"a<br/>b<br />c", "a<br/>b<br/>c"},
      {"<b>x<i>y</b>z", "<b>x<i>y</i></b>z"},
      {"<i>open", "<i>open</i>"},
      {"</b>x", "x"},
      {"<u>a</i>b</u>", "<u>ab</u>"},
      {"<b><i><u>x</i>y</b>", "<b><i><u>x</u></i>y</b>"},
      {"<b>1<b>2</b>3</b>4", "<b>1<b>2</b>3</b>4"},
      {"<b><i>x<cl>y", "<b><i>x</i></b>y"},
      {"<b>x<cl/>y</b>", "<b>x</b>y"},
      {"<B>x", "x"},
      {"<b/>x", "x"},
      {"<img src=a.png>x<img/><ellipsis>y</ellipsis><unknown a=1>z", "xyz"},
      {"<font color=ff0000>red</font> rest", "<font color=\"#ff0000\">red</font> rest"},
      {"<font color='0x1F'>c", "<font color=\"#0x1F\">c</font>"},
      {"<font color=' -a'>c", "<font color=\"# -a\">c</font>"},
      {"<font color=red>c</font>", "<font>c</font>"},
      {"<font color=>c", "<font>c</font>"},
      {"<font>c", "<font>c</font>"},
      {"<font COLOR=ff0000>c", "<font>c</font>"},
      {"<font color=ff>a<b>b</font>c", "<font color=\"#ff\">a<b>b</b></font>c"},
      {"caf\xc3\xa9 \xe4\xb8\xad<b>\xf0\x9f\x98\x80</b>", "caf\xc3\xa9 \xe4\xb8\xad<b>\xf0\x9f\x98\x80</b>"},
      // Ill-formed UTF-8 bytes are dropped on the way to wide text.
      {"a\xff" "b\xc3", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(vexa::quorhtml_2_html(c.markup), c.html);
  }
}

TEST(QuorhtmlToHtml, NumbersLinksAndKeepsOnlyWebAndMailTargets) {
  struct Case {
    const char* markup;
    const char* html;
  };
  const Case cases[] = {
      {"<a href='http://x/?a&b'>go</a><a>two</a>",
       "<a _TC=\"href_0\" href=\"http://x/?a&amp;b\">go</a><a _TC=\"href_1\" href=\"\">two</a>"},
      {"<a href=https://q.example/>s", "s"},
      {"<a href=https://q.example/ >s", "<a _TC=\"href_0\" href=\"https://q.example/\">s</a>"},
      {"<a href=\"HTTPS://Q\">s</a>", "<a _TC=\"href_0\" href=\"HTTPS://Q\">s</a>"},
      {"<a href=mailto:me@q.example>m</a>", "<a _TC=\"href_0\" href=\"mailto:me@q.example\">m</a>"},
      {"<a href=\"http://x\" onclick=\"y\">z</a>", "<a _TC=\"href_0\" href=\"http://x\">z</a>"},
      {"<a href='http://x\" onclick=\"y'>z</a>", "<a _TC=\"href_0\" href=\"http://x&quot; onclick=&quot;y\">z</a>"},
      // Other targets lose the link, not the text, and do not take a number.
      {"<a href=javascript:alert(1)>x</a>y", "xy"},
      {"<a href=' javascript:alert(1)'>x</a>", "x"},
      {"<a href=data:text/html,1>x</a><a href=http://q>y</a>", "x<a _TC=\"href_0\" href=\"http://q\">y</a>"},
      {"<a href=page.html>x</a>", "x"},
      {"<a href=//q.example>x</a>", "x"},
      {"<a href=httpx://q>x</a>", "x"},
      {"<b><a href=file:///etc/passwd>x</a>y</b>", "<b>xy</b>"},
      {"<a href=http://q><a href=vbscript:x>1</a>2</a>", "<a _TC=\"href_0\" href=\"http://q\">1</a>2"},
      {"<a href=http://1>a</a><a href=http://2>b</a><a href=http://3>c",
       "<a _TC=\"href_0\" href=\"http://1\">a</a><a _TC=\"href_1\" href=\"http://2\">b</a>"
       "<a _TC=\"href_2\" href=\"http://3\">c</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(vexa::quorhtml_2_html(c.markup), c.html);
  }
}

TEST(QuorhtmlToHtml, EscapesTextAndColourButKeepsWrittenEntities) {
  struct Case {
    const char* markup;
    const char* html;
  };
  // An ampersand stays as written only if it starts a complete entity: a letter followed by
  // letters or digits, "#" with decimal digits, or "#x" with hex digits, each ended by ";". The
  // name isn't looked up, so "&h2o;" stays, while "&1a;" and "&a " are escaped. In the last case
  // the quote doesn't protect the ">": the colour ends at "1", the script tag is dropped as
  // unknown, and the rest is escaped text.
  const Case cases[] = {
      {"a<b", "a&lt;b"},
      {"1 > 0", "1 &gt; 0"},
      {"<b>x<script>y", "<b>xy</b>"},
      {"<b>\"q\" 'a'</b>", "<b>&quot;q&quot; &#39;a&#39;</b>"},
      {"<i>x<img src=1 onerror=alert(1)", "<i>x&lt;img src=1 onerror=alert(1)</i>"},
      {"fish & chips", "fish &amp; chips"},
      {"&amp; &lt; &copy; &#233; &#xE9; &#Xe9; &h2o;", "&amp; &lt; &copy; &#233; &#xE9; &#Xe9; &h2o;"},
      {"&; &#; &#x; &a &#12 &#x1g; &1a; &&amp;", "&amp;; &amp;#; &amp;#x; &amp;a &amp;#12 &amp;#x1g; &amp;1a; &amp;&amp;"},
      {"&", "&amp;"},
      {"<font color='ff\" onmouseover=\"x'>c", "<font color=\"#ff&quot; onmouseover=&quot;x\">c</font>"},
      {"<font color='1><script>'>c", "<font color=\"#1\">&#39;&gt;c</font>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(vexa::quorhtml_2_html(c.markup), c.html);
  }
}

// Checks that html is made only of escaped text and the tags the converter
// writes, properly nested, with no quote inside an attribute value.
void expect_safe_html(const std::string& html) {
  // Names of the open tags, innermost last. A closing tag has to match the last one, and none may
  // be left at the end. The assertions return from this function at the first violation, which is
  // why it returns void.
  std::vector<std::string> open;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    // Tags are jumped over as a whole further down, so a quote or ">" met here lies in text, where
    // the converter has to escape it.
    ASSERT_NE(c, '>') << "bare > at " << i << " in " << html;
    ASSERT_NE(c, '"') << "bare quote at " << i << " in " << html;
    ASSERT_NE(c, '\'') << "bare apostrophe at " << i << " in " << html;
    if (c != '<') {
      ++i;
      continue;
    }
    // Taking the first ">" as the end relies on the converter escaping that character inside
    // attribute values. A raw one would cut the tag short, and its missing closing quote would
    // fail the checks below.
    const size_t close = html.find('>', i);
    ASSERT_NE(close, std::string::npos) << html;
    const std::string tag = html.substr(i + 1, close - i - 1);
    i = close + 1;
    if (tag == "br/")
      continue;
    // For an empty tag, tag[0] is the terminating NUL, so "<>" goes on to the name check and fails
    // there.
    if (tag[0] == '/') {
      ASSERT_FALSE(open.empty()) << html;
      ASSERT_EQ(open.back(), tag.substr(1)) << html;
      open.pop_back();
      continue;
    }
    // Without a space find() gives npos, and substr() then takes the whole tag.
    const std::string name = tag.substr(0, tag.find(' '));
    ASSERT_TRUE(name == "b" || name == "i" || name == "u" || name == "font" || name == "a") << tag;
    if (name == "a") {
      const std::string prefix = "a _TC=\"href_";
      ASSERT_EQ(tag.compare(0, prefix.size(), prefix), 0) << tag;
      const size_t href = tag.find("\" href=\"");
      ASSERT_NE(href, std::string::npos) << tag;
      const std::string target = tag.substr(href + 8, tag.size() - href - 9);
      EXPECT_EQ(tag.back(), '"') << tag;
      EXPECT_EQ(target.find('"'), std::string::npos) << tag;
      EXPECT_TRUE(target.empty() || target.rfind("http", 0) == 0 || target.rfind("mailto:", 0) == 0) << tag;
    } else if (name == "font" && tag != "font") {
      ASSERT_EQ(tag.compare(0, 13, "font color=\"#"), 0) << tag;
      EXPECT_EQ(tag.back(), '"') << tag;
      // The prefix is 13 characters long, so the search starts inside the value; the first quote
      // found there has to be the last character of the tag.
      EXPECT_EQ(tag.find('"', 13), tag.size() - 1) << tag;
    } else {
      EXPECT_EQ(tag, name);
    }
    open.push_back(name);
  }
  EXPECT_TRUE(open.empty()) << html;
}

TEST(QuorhtmlToHtml, RandomMarkupGivesSafeBalancedHtml) {
  // Single characters build odd and broken tags, while whole tags make nesting frequent. One
  // four-byte character is split into two atoms, which may meet and form it or stay ill-formed.
  // The NUL atom needs the count constructor, since a literal would give an empty string.
  const std::vector<std::string> atoms = {
      "<",      ">",       "/",        " ",      "=",       "\"",          "'",      "\\",       "&",
      "&amp;",  "&#",      ";",        "b",      "i",       "u",           "a",      "br",       "cl",
      "font",   "color",   "href",     "ff00",   "http://", "javascript:", "x",      "\t",       "\xc3\xa9",
      "\xff",   "\xf0\x9f", "\x98\x80", "<b>",    "</b>",    "<a href=",    "</a>",   "<font color=", "</font>",
      "<br/>",  "<cl>",    "</i>",     "<i>",    "<u>",     "\n",          std::string(1, '\0')};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string markup;
    // Between 0 and 39 atoms, so empty markup is tried as well. The fixed seed repeats the same
    // 3000 texts on each run.
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k)
      markup += atoms[random() % atoms.size()];
    SCOPED_TRACE(markup);
    // A failed assertion inside leaves only that function, so the round goes on and the trace
    // above names the markup.
    expect_safe_html(vexa::quorhtml_2_html(markup));
    const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, markup);
    const std::wstring gui = vexa::quorhtml_as_guitext(wide);
    // Text runs hold no "<" except an unclosed tag, which runs to the end.
    const size_t lt = gui.find(L'<');
    if (lt != std::wstring::npos) {
      EXPECT_EQ(gui.find(L'>', lt), std::wstring::npos);
    }
    // The pieces cover the text: each call moves the position forward.
    size_t position = 0;
    std::wstring out;
    for (int calls = 0; position != std::wstring::npos; ++calls) {
      // Each call except the last moves on by at least one character, so n characters need at most
      // n + 1 calls. The limit turns a reader that never reaches npos into a failure and not a
      // hang.
      ASSERT_LE(calls, static_cast<int>(wide.size()) + 1);
      const size_t before = position;
      attribute_map attributes;
      vexa::quorhtml_next_tag(wide, position, out, attributes);
      if (position != std::wstring::npos) {
        ASSERT_GT(position, before);
      }
    }
  }
}

TEST(QuorhtmlAsGuitext, KeepsTextAndLineBreaksOnly) {
  struct Case {
    const wchar_t* markup;
    const wchar_t* text;
  };
  // Only a lower-case br becomes a line break; other closed tags vanish, even an empty "<>".
  // Entities aren't decoded, and an unclosed tag stays as text.
  const Case cases[] = {
      {L"", L""},
      {L"one<br/>two<b>x</b>", L"one\ntwox"},
      {L"a<br>b<br />c<br/ >d", L"a\nb\nc\nd"},
      {L"<BR>x", L"x"},
      {L"<font color=ff0000>r</font><a href=javascript:x>l</a><cl>", L"rl"},
      {L"a<b", L"a<b"},
      {L"&amp; <i>\x00e9</i>", L"&amp; \x00e9"},
      {L"x<>y", L"xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.markup));
    EXPECT_EQ(utf8(vexa::quorhtml_as_guitext(c.markup)), utf8(c.text));
  }
}

TEST(EscapeHtml, EscapesTheFiveCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Unlike the markup conversion, this escapes the ampersand of an entity that is already written,
  // so "&amp;" becomes "&amp;amp;". Bytes outside the five characters pass unchanged, including
  // NUL and ill-formed UTF-8.
  const Case cases[] = {
      {"", ""},
      {"<a href='1'>&", "&lt;a href=&#39;1&#39;&gt;&amp;"},
      {"\"", "&quot;"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\0b\xff\xc3\xa9", 6), std::string("a\0b\xff\xc3\xa9", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_html(c.text), c.escaped);
    // The two-argument form has to append to what the string already holds; the earlier content
    // shows that it neither clears nor overwrites it.
    std::string out = "kept";
    escape_html(out, c.text);
    EXPECT_EQ(out, "kept" + c.escaped);
  }
}

TEST(AddAttributeHtml, AppendsNameAndEscapedValue) {
  // The function puts a space before the name and doesn't close the tag, so calls can follow one
  // another. An empty value still gets its quotes.
  std::string out = "<x";
  add_attribute_html(out, "title", "a\"b<c>'&");
  add_attribute_html(out, "e", "");
  EXPECT_EQ(out, "<x title=\"a&quot;b&lt;c&gt;&#39;&amp;\" e=\"\"");
}

TEST(JsString, QuotesEachUtf16Unit) {
  struct Case {
    std::string text;
    bool double_quotes;
    std::string literal;
  };
  const Case cases[] = {
      {"a<\xc3\xa9", false, "'a\\u003c\\u00e9'"},
      {"", false, "''"},
      {"", true, "\"\""},
      {"\xf0\x9f\x98\x80", false, "'\\ud83d\\ude00'"},
      {"\"&'<>\\", true, "\"\\u0022\\u0026\\u0027\\u003c\\u003e\\u005c\""},
      {" !~azAZ09/", true, "\" !~azAZ09/\""},
      {std::string("\0\x01\x1f\x7f", 4), false, "'\\u0000\\u0001\\u001f\\u007f'"},
      {"\n\t", false, "'\\u000a\\u0009'"},
      {"\xe4\xb8\xad\xef\xbf\xbf", false, "'\\u4e2d\\uffff'"},
      {"\xc2\x80", false, "'\\u0080'"},
      // Ill-formed UTF-8 bytes are dropped.
      {"a\xff\xc3(b", true, "\"a(b\""},
      {"\xed\xa0\x80z", true, "\"z\""},
  };
  for (const Case& c : cases) {
    // The bytes are traced in hex because many of these texts hold control characters or broken
    // UTF-8.
    SCOPED_TRACE(xstd::hexcode(c.text));
    EXPECT_EQ(vexa::js_string(c.text, false, c.double_quotes), c.literal);
    // The tolerant form may differ from the strict one only when writing fails, so here both have
    // to give the same literal.
    EXPECT_EQ(vexa::js_string(c.text, true, c.double_quotes), c.literal);
    netbuf out = netbuf::from_string("pre");
    vexa::js_string_append(out, c.text, false, c.double_quotes);
    EXPECT_EQ(out.to_string(), "pre" + c.literal);
  }
}

// The literal as the rule says, written the slow way.
std::string reference_literal(const std::string& text, char quote) {
  const std::string units = xstd::to_utf16le(text);
  std::string out(1, quote);
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    // Joins two bytes, low one first. The casts to unsigned char matter: where char is signed, a
    // byte such as 0xe9 would otherwise be widened to a negative number and spoil the upper bits.
    const unsigned unit = static_cast<unsigned char>(units[i]) | (static_cast<unsigned char>(units[i + 1]) << 8);
    // Printable ASCII except the six listed characters is copied. The range is tested first, so
    // the cast to char never cuts off a larger unit.
    if (unit >= 0x20 && unit <= 0x7e && std::string("\"&'<>\\").find(static_cast<char>(unit)) == std::string::npos) {
      out += static_cast<char>(unit);
    } else {
      char escaped[8];
      // A unit is at most 0xffff, so the escape has six characters plus the NUL and fits the 8
      // bytes.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unit);
      out += escaped;
    }
  }
  out += quote;
  return out;
}

TEST(JsString, LongTextsGiveTheSameLiteralOnBothRoads) {
  // Mixed plain and escaped units, so the reserved room runs out at every
  // offset within an escape.
  std::string pattern = "ab<\xc3\xa9\xf0\x9f\x98\x80 \"x\n";
  struct Case {
    size_t length;
  };
  // One byte below 1 MiB, exactly 1 MiB and a little over 3 MiB. The pattern has 13 bytes, and
  // 1048575 leaves a remainder of 8, which cuts the four-byte character after its third byte. That
  // broken tail has to be dropped by the tested code and by the reference alike.
  const Case cases[] = {{1048575}, {1048576}, {3 * 1048576 + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text;
    while (text.size() < c.length)
      text += pattern;
    text.resize(c.length);
    const std::string expected = reference_literal(text, '\'');
    EXPECT_EQ(vexa::js_string(text, false, false), expected);
    netbuf out;
    vexa::js_string_append(out, text, false, false);
    EXPECT_EQ(out.to_string(), expected);
  }
}

TEST(JsStringAppend, WritesIntoAnyRoomLeftAtTheBack) {
  // Buffers whose last chunk has every possible amount of room left, from
  // none to plenty, including less than one escaped unit.
  const std::string text = "\xe2\x82\xac<x>\xe2\x82\xac\xe2\x82\xac" + std::string(300, 'y') + "\xe2\x82\xac";
  // Four three-byte characters give 24 characters of escapes, "<x>" gives 13, the run of y 300 and
  // the quotes 2, so the literal has 339 characters. It mixes escapes at both ends with a long
  // plain run.
  const std::string expected = reference_literal(text, '"');
  for (int filled = 0; filled < 5000; filled += 1) {
    SCOPED_TRACE(filled);
    netbuf out;
    out.append(std::string(static_cast<size_t>(filled), 'p'));
    char* room = nullptr;
    int got = 0;
    // The room is requested and handed back in full, so the size is still filled, which the size
    // check below depends on.
    out.wish_allocate_back(64, room, got);
    out.erase_back(got);
    vexa::js_string_append(out, text, false, true);
    // Stops at the first wrong fill level; otherwise one mistake could be reported for thousands
    // of them.
    ASSERT_EQ(out.size(), filled + static_cast<int>(expected.size()));
    std::string tail;
    out.append_from_back(tail, static_cast<int>(expected.size()));
    ASSERT_EQ(tail, expected);
  }
}

// A buffer that already holds nearly as much as a netbuf can, backed by
// zero pages that are never written.
class nearly_full_buffer : public ::testing::Test {
protected:
  // Sizes are held in an int, and this leaves 64 bytes below its maximum. The 200 "<" of the tests
  // need 200 * 6 + 2 = 1202 characters and can't fit, while the 3 characters of "?" and the 4 of
  // "ok" with their quotes can.
  static constexpr size_t k_size = INT_MAX - 64;

  void SetUp() override {
    // Mapped read-only and without reserving swap, so almost 2 GiB of address space costs hardly
    // any real memory.
    memory_ = mmap(nullptr, k_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A fatal failure here keeps the test body from running, but TearDown still runs, hence its
    // own check for MAP_FAILED.
    ASSERT_NE(memory_, MAP_FAILED);
    buffer_.append_raw_static(static_cast<const char*>(memory_), static_cast<int>(k_size), false);
  }
  void TearDown() override {
    // The buffer has to let go of the mapped bytes before they are unmapped, or it would be left
    // pointing at memory that is gone.
    buffer_.clear();
    if (memory_ != MAP_FAILED)
      munmap(memory_, k_size);
  }

  void* memory_ = MAP_FAILED;
  netbuf buffer_;
};

TEST_F(nearly_full_buffer, TolerantQuotingGivesTheQuestionMarkLiteral) {
  const std::string text(200, '<');
  struct Case {
    bool double_quotes;
    std::string literal;
  };
  const Case cases[] = {{true, "\"?\""}, {false, "'?'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    vexa::js_string_append(buffer_, text, true, c.double_quotes);
    // Exactly three more bytes: whatever was written of the long literal before it failed has to
    // be gone, not left in front of the "?".
    ASSERT_EQ(buffer_.size(), static_cast<int>(k_size) + 3);
    std::string tail;
    buffer_.append_from_back(tail, 3);
    EXPECT_EQ(tail, c.literal);
    // Puts the buffer back to its first size, so the second quote style meets the same 64 bytes of
    // room.
    buffer_.erase_back(3);
  }
}

TEST_F(nearly_full_buffer, StrictQuotingPassesTheFailureOn) {
  const std::string text(200, '<');
  EXPECT_THROW(vexa::js_string_append(buffer_, text, false, true), vexa::exception);
  // After the exception the buffer has its old size, so no part of the failed literal remains.
  EXPECT_EQ(buffer_.size(), static_cast<int>(k_size));
  // A literal that fits is still written.
  vexa::js_string_append(buffer_, "ok", false, true);
  std::string tail;
  buffer_.append_from_back(tail, 4);
  EXPECT_EQ(tail, "\"ok\"");
}

}  // namespace
