/*
 * Table-driven GoogleTest cases pin down how vexa turns a raw UI text into markup, into the form a
 * translator sees, and back into rendered output. A raw text loses its bracketed prefix, the rest
 * becomes a cstring, and from there it goes to the translator's form, to a check of a returned
 * translation, or to gui, txt, html and htmlattr output. Many output strings start with a marker
 * value, so a refused call that still writes to its target is noticed. The parser mode is a
 * switchable flag, and tests that depend on it set it themselves. Replaced global allocation
 * operators feed a byte counter that the last test reads.
 */
#include "base/translation/tr_markup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "testing/flag_switch.h"

// Every byte this test binary takes through the plain and nothrow forms of
// new, so that a test can bound what one call allocates.
namespace {
// The total only grows, since the delete operators below subtract nothing. A difference of two
// readings is therefore everything requested in between, including buffers freed again, and not
// the peak in use. It is atomic because any thread of the binary may allocate.
std::atomic<size_t> g_bytes_allocated{0};

void* counted_allocation(size_t size) noexcept {
  g_bytes_allocated += size;
  // malloc(0) may return null, which the throwing form would take for exhausted memory; asking for
  // one byte keeps null as the sign of real failure. The counter still gets the requested 0.
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = counted_allocation(size)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array request is counted once and also throws on
// failure.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
// The memory comes from malloc, so each matching delete form has to be replaced too and end in
// free; a library delete left in place could be paired with the wrong allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using vexa::cstring_flags;
using vexa_testing::flag_switch;

// Used by the two tests that need a known parser mode, so that both switch the same flag.
const char* const k_strict_flag = "2020-02-20 LIB-1081 strict XML SAX parser in translation recorder";

// The Qt conversion runs when the output is gui by default, the text has no prefix and it holds no
// markup yet. "Save && Exit" then becomes "Save &amp; Exit", and the single ampersand in "&0"
// becomes the shortcut element, giving "<s/>0". Any prefix that names the output, or even an empty
// "[]", turns it off unless fix_gui_string=1 is given.
TEST(TrMarkup, RawTextsSplitIntoCStringAndFields) {
  struct Case {
    const char* name;
    const char* raw;
    const char* default_context;
    const char* default_output;
    const char* cstring;
    // Defaults that were used count as fields too: a text without a prefix but with the default
    // output gui ends up with output=gui here.
    cstring_flags flags;
  };
  const Case cases[] = {
      {"an empty prefix stops the Qt conversion", "[]Save & Exit", nullptr, "gui", "Save & Exit",
       {{"output", "gui"}}},
      {"the prefix's output stops it too", "[output=gui]Open &file", nullptr, nullptr, "Open &file",
       {{"output", "gui"}}},
      {"fix_gui_string asks for it", "[output=gui|fix_gui_string=1]Open &file", nullptr, nullptr,
       "Open <s/>file", {{"output", "gui"}, {"fix_gui_string", "1"}}},
      {"a Qt text: && is an ampersand", "Save && Exit", nullptr, "gui", "Save &amp; Exit", {{"output", "gui"}}},
      {"a Qt text: angle brackets are literal", "1 < 2 > &0", nullptr, "gui", "1 &lt; 2 &gt; <s/>0",
       {{"output", "gui"}}},
      {"markup already: no conversion", "<b>Bold</b> & more", nullptr, "gui", "<b>Bold</b> & more",
       {{"output", "gui"}}},
      {"no default output: no conversion", "Save && Exit", nullptr, nullptr, "Save && Exit", {}},
      {"no closing bracket: no prefix", "[ctx=a text", nullptr, nullptr, "[ctx=a text", {}},
      {"| belongs to the key before =", "[a|b=1]x", nullptr, nullptr, "x", {{"a|b", "1"}}},
      {"= after = belongs to the value", "[a=b=c]x", nullptr, nullptr, "x", {{"a", "b=c"}}},
      {"a key without = is dropped", "[ctx=c|lonely]x", nullptr, nullptr, "x", {{"ctx", "c"}}},
      {"| before = joins keys", "[lonely|ctx=c]x", nullptr, nullptr, "x", {{"lonely|ctx", "c"}}},
      {"a repeated key joins its values", "[comment=a|comment=b]x", nullptr, nullptr, "x",
       {{"comment", "a :: b"}}},
      {"the prefix's context beats the default", "[ctx=mine]x", "theirs", nullptr, "x", {{"ctx", "mine"}}},
      {"the default fills an empty context", "[ctx=]x", "theirs", nullptr, "x", {{"ctx", "theirs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::tr_cstring cstring;
    cstring_flags flags;
    vexa::extract_cstring_from_raw(c.raw, cstring, flags, c.default_context, nullptr, c.default_output);
    EXPECT_EQ(cstring, c.cstring);
    // Compares the whole set of fields, so a stray key fails the row just as a missing one does.
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(TrMarkup, PrefixLengthAndFieldAccessors) {
  cstring_flags flags;
  // The result is the number of characters the prefix takes, both brackets included, and thus the
  // offset at which the text starts: 2 for "[]x". Without an opening bracket in first place it is
  // 0, even if a bracket follows later.
  EXPECT_EQ(vexa::parse_cstring_flags_from_raw("[]x", flags), 2u);
  EXPECT_EQ(vexa::parse_cstring_flags_from_raw("x[a=1]", flags), 0u);
  EXPECT_EQ(vexa::parse_cstring_flags_from_raw("", flags), 0u);
  EXPECT_EQ(vexa::parse_cstring_flags_from_raw("[ctx=c|comment=n|output=html|alias=A|importance=low]t", flags),
            52u);
  EXPECT_EQ(vexa::cstring_context(flags), "c");
  EXPECT_EQ(vexa::cstring_comment(flags), "n");
  EXPECT_EQ(vexa::cstring_output(flags), "html");
  EXPECT_EQ(vexa::cstring_alias(flags), "A");
  EXPECT_EQ(vexa::cstring_importance(flags), "low");
  // A field that was not given reads as an empty string, so callers need no separate test for
  // presence.
  EXPECT_EQ(vexa::cstring_context(cstring_flags{}), "");
}

// Both forms replace arguments by value and content elements, but the simplified one also drops
// formatting: "<b>bold</b>" becomes "bold", a line break becomes a space and the shortcut becomes
// "_s_ ". A name may occur twice only if both uses agree in everything nested inside, since the
// translator's form keeps just the name and could not tell them apart.
TEST(TrMarkup, TranslatorAndSimplifiedForms) {
  struct Case {
    const char* name;
    const char* cstring;
    // One verdict for all three conversions below; a row cannot pass in one and fail in another.
    bool ok;
    const char* for_translator;
    const char* simplified;
  };
  const Case cases[] = {
      {"a value argument", "Cancel in <_arg _T=\"seconds\">%1</_arg>s", true, "Cancel in <value name=\"seconds\"/>s",
       "Cancel in <value name=\"seconds\"/>s"},
      {"a shortcut", "<s/>Save &amp; Exit", true, "<s/>Save &amp; Exit", "_s_ Save &amp; Exit"},
      {"white space and line breaks", "  Line<br/>two\n\tthree  ", true, "Line<br/>two three", "Line two three"},
      {"markup elements stay in the translator's form", "<b>bold</b> <font color=\"red\">red</font>", true,
       "<b>bold</b> <font color=\"red\">red</font>", "bold red"},
      {"a content argument keeps its content, not its element",
       "Click <a _TC=\"link\" href=\"%1%\">this link</a>", true, "Click <content name=\"link\">this link</content>",
       "Click <content name=\"link\">this link</content>"},
      {"a value inside content", "<a _TC=\"l\" href=\"x\"><_arg _T=\"v\">%1</_arg></a>", true,
       "<content name=\"l\"><value name=\"v\"/></content>", "<content name=\"l\"><value name=\"v\"/></content>"},
      {"the same argument twice alike", "<_arg _T=\"n\">%1</_arg> and <_arg _T=\"n\">%1</_arg>", true,
       "<value name=\"n\"/> and <value name=\"n\"/>", "<value name=\"n\"/> and <value name=\"n\"/>"},
      {"the same argument twice unlike", "<_arg _T=\"n\">%1</_arg> and <_arg _T=\"n\">%2</_arg>", false, "", ""},
      {"the same argument with other nested markup", "<_arg _T=\"n\"><b>%1</b></_arg><_arg _T=\"n\"><i>%1</i></_arg>",
       false, "", ""},
      {"the same content argument twice alike",
       "<a _TC=\"l\" href=\"x\"><b>t</b></a><a _TC=\"l\" href=\"x\"><b>t</b></a>", true, "<content name=\"l\"><b>t</b></content><content name=\"l\"><b>t</b></content>",
       "<content name=\"l\">t</content><content name=\"l\">t</content>"},
      {"content inside a value", "<_arg _T=\"a\"><_arg _TC=\"b\">x</_arg></_arg>", false, "", ""},
      {"a value inside a value", "<_arg _T=\"a\"><b _T=\"b\">x</b></_arg>", false, "", ""},
      {"_arg without a name attribute", "<_arg>x</_arg>", false, "", ""},
      {"an empty argument name", "<_arg _T=\"\">x</_arg>", false, "", ""},
      {"both argument kinds on one element", "<x _T=\"a\" _TC=\"b\">y</x>", false, "", ""},
      {"an element that is not markup", "<p>x</p>", false, "", ""},
      {"a shortcut with content", "<s>x</s>", false, "", ""},
      {"an attribute markup does not allow", "<b color=\"red\">x</b>", false, "", ""},
      {"the other attributes of an argument go", "<b _T=\"who\" class=\"c\">%1</b>", true, "<value name=\"who\"/>",
       "<value name=\"who\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused text must leave the target as it was, so failing rows expect this marker and not
    // an empty string.
    std::string for_translator = "unchanged", simplified = "unchanged";
    EXPECT_EQ(vexa::cstring_to_for_translator(for_translator, c.cstring), c.ok);
    EXPECT_EQ(vexa::cstring_to_simplified(simplified, c.cstring), c.ok);
    EXPECT_EQ(for_translator, c.ok ? c.for_translator : "unchanged");
    EXPECT_EQ(simplified, c.ok ? c.simplified : "unchanged");
    // The in-place variant reads and writes the same string. On failure the original markup has to
    // survive in it, not a half-converted text.
    std::string in_place = c.cstring;
    EXPECT_EQ(vexa::cstring_to_tsource_(in_place, false, true), c.ok);
    EXPECT_EQ(in_place, c.ok ? c.for_translator : c.cstring);
  }
}

TEST(TrMarkup, StrictModeFollowsTheFlag) {
  // ">" inside an attribute name breaks only the strict parser.
  const std::string broken = "<b x>y</b>";
  std::string out;
  {
    // The inner block ends this switch's lifetime before the lenient one below is created, so the
    // two never overlap.
    flag_switch strict(k_strict_flag, true);
    EXPECT_NE(vexa::translate_xml_sax_parser_mode(), 0);
    EXPECT_FALSE(vexa::cstring_to_for_translator(out, broken));
    EXPECT_FALSE(vexa::null_translation(out, broken, "txt", false));
  }
  flag_switch lenient(k_strict_flag, false);
  // Mode 0 is the lenient parser and any other value counts as strict. The lenient half checks
  // only the mode, not what that parser makes of the broken text.
  EXPECT_EQ(vexa::translate_xml_sax_parser_mode(), 0);
}

// The errors are compared as a list, so their order is fixed as well. In the last row the value
// names are dealt with before the content names, and unknown names before missing ones; value 'b'
// occurs twice in the translation but is reported once, which gives four messages.
TEST(TrMarkup, TranslationChecks) {
  const char* const shortcut =
      "Shortcut '<s/>' must be in front of a letter (note: shortcuts are recommended but not obligatory)";
  struct Case {
    const char* name;
    const char* source;
    const char* translation;
    // An empty list doubles as the expectation that the check succeeds, so there is no separate
    // flag to keep in step.
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a fitting translation", "Cancel in <value name=\"s\"/>s", "Abbruch in <value name=\"s\"/>s", {}},
      {"white space moved from right to left", "<value name=\"n\"/>a", " a<value name=\"n\"/>",
       {"White-space does not match on the left side"}},
      {"white space on the right", "a", "a\n", {"White-space does not match on the right side"}},
      {"a shortcut before a letter", "<s/>x", "<s/>y", {}},
      {"a shortcut before a space", "<s/>x", "<s/> y", {shortcut}},
      {"a shortcut before an element", "<s/>x", "<s/><b>y</b>", {shortcut}},
      {"a shortcut at the end", "<s/>x", "y<s/>", {shortcut}},
      {"a shortcut inside bold is fine", "<s/>x", "<b><s/>y</b>", {}},
      {"an attribute markup does not allow", "<b>x</b>", "<b color=\"red\">y</b>",
       {"Invalid attribute 'color' in <b color=\"red\">"}},
      {"colour on font is allowed", "x", "<font color=\"red\">y</font>", {}},
      {"an element that is not markup", "x", "<p>y</p>", {"Invalid element <p>"}},
      {"an extra attribute on value", "<value name=\"n\"/>", "<value name=\"n\" x=\"1\"/>",
       {"Element <value> can only have attribute 'name'"}},
      {"content in a value", "<value name=\"n\"/>", "<value name=\"n\">x</value>",
       {"Element <value> cannot have content"}},
      {"content in a line break", "a<br/>b", "a<br>c</br>b", {"Element <br> cannot have content"}},
      {"names that do not match",
       "<value name=\"a\"/><content name=\"c\">x</content>",
       "<value name=\"b\"/><value name=\"b\"/><content name=\"d\">y</content>",
       {"Unknown value element 'b'", "Value element 'a' is missing", "Unknown content element 'd'",
        "Content element 'c' is missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    EXPECT_EQ(vexa::verify_tdestination(c.source, c.translation, &errors), c.errors.empty());
    EXPECT_EQ(errors, c.errors);
    // The error list is optional, and leaving it out must not change the verdict.
    EXPECT_EQ(vexa::verify_tdestination(c.source, c.translation), c.errors.empty());
  }
}

TEST(TrMarkup, UnparsableTextsFailTheCheck) {
  // Needed because the broken text below is refused by the strict parser only; under the lenient
  // one these expectations would not be certain.
  flag_switch strict(k_strict_flag, true);
  std::vector<std::string> errors;
  EXPECT_FALSE(vexa::verify_tdestination("<b x>y</b>", "z", &errors));
  EXPECT_EQ(errors, (std::vector<std::string>{"Cannot parse src"}));
  // The next comparison covers the whole vector, so the message about the source must not linger
  // in it.
  errors.clear();
  EXPECT_FALSE(vexa::verify_tdestination("z", "<b x>y</b>", &errors));
  EXPECT_EQ(errors, (std::vector<std::string>{"Cannot parse dest"}));
}

// Each placeholder in the translation is replaced by the argument of that name from the cstring.
// An _arg wrapper vanishes, leaving "%1", while a real element stays without its naming attribute:
// "<b _T=\"who\" class=\"c\">%1</b>" comes back as "<b class=\"c\">%1</b>". For content arguments
// the element is the source's but the text inside is the translation's.
TEST(TrMarkup, ApplyingTranslations) {
  struct Case {
    const char* name;
    const char* cstring;
    const char* translation;
    bool ok;
    const char* result;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a value is put back", "Cancel in <_arg _T=\"seconds\">%1</_arg>s", "Abbruch in <value name=\"seconds\"/>s",
       true, "Abbruch in %1s", {}},
      {"a value keeps its own element", "<b _T=\"who\" class=\"c\">%1</b> joined", "<value name=\"who\"/> ist da",
       true, "<b class=\"c\">%1</b> ist da", {}},
      {"a content argument gets its element back", "See <a _TC=\"link\" href=\"%1%\">this link</a>.",
       "Siehe <content name=\"link\">diesen Link</content>.", true, "Siehe <a href=\"%1%\">diesen Link</a>.", {}},
      {"an _arg content leaves only the content", "<_arg _TC=\"c\">x</_arg>", "<content name=\"c\">y</content>",
       true, "y", {}},
      {"arguments may change order", "<_arg _T=\"a\">%1</_arg> of <_arg _T=\"b\">%2</_arg>",
       "<value name=\"b\"/>: <value name=\"a\"/>", true, "%2: %1", {}},
      {"markup of the translation stays", "<s/>Open", "<b><s/>Ö</b>ffnen", true, "<b><s/>Ö</b>ffnen", {}},
      {"a missing value", "Cancel in <_arg _T=\"s\">%1</_arg>s", "Abbruch", false, "",
       {"Value element 's' is missing"}},
      {"an invalid source", "<p>x</p>", "x", false, "", {"Invalid translation source: <p>x</p>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The translation overwrites this string, so each row works on a fresh copy of its own.
    vexa::tr_cstring cstring = c.cstring;
    std::vector<std::string> errors;
    EXPECT_EQ(vexa::translate_cstring(cstring, c.translation, &errors), c.ok);
    // A failed translation must keep the source text, so the empty result in the failing rows is
    // never looked at.
    EXPECT_EQ(cstring, c.ok ? c.result : c.cstring);
    EXPECT_EQ(errors, c.errors);
  }
}

// In gui output a single ampersand marks the shortcut, so a literal one is doubled: "<s/>Save
// &amp; Exit" gives "&Save && Exit". Stripping removes only the mark, and the doubled ampersand
// stays. In htmlattr output no element may remain, so tags go, a line break turns into a space and
// quotes are escaped.
TEST(TrMarkup, NullTranslationRendersEachOutputKind) {
  struct Case {
    const char* name;
    const char* cstring;
    const char* output;
    bool strip;
    const char* rendered;
  };
  const Case cases[] = {
      {"gui doubles ampersands", "<s/>Save &amp; Exit", "gui", false, "&Save && Exit"},
      {"gui without shortcuts", "<s/>Save &amp; Exit", "gui", true, "Save && Exit"},
      {"gui line break", "a<br/>b", "gui", false, "a\nb"},
      {"txt", "<s/>Save &amp; <b>Exit</b><br/>now", "txt", false, "Save & Exit\nnow"},
      {"html drops only the shortcut", "<s/>Save &amp; <b>Exit</b>", "html", false, "Save &amp; <b>Exit</b>"},
      {"htmlattr", "<b>\"a\"</b><br/>b's", "htmlattr", false, "&quot;a&quot; b&#39;s"},
      {"arguments filled in", "Cancel in <_arg _T=\"s\">%1</_arg>s", "txt", false, "Cancel in %1s"},
      {"a link around its content", "See <a _TC=\"l\" href=\"%1%\">this</a>", "html", false,
       "See <a href=\"%1%\">this</a>"},
      {"an unknown kind renders nothing", "text", "rtf", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    // An unknown output kind still counts as success but clears the old content. That differs from
    // a source that is not valid markup, tested after the loop, which returns false and leaves the
    // target alone.
    EXPECT_TRUE(vexa::null_translation(out, c.cstring, c.output, c.strip));
    EXPECT_EQ(out, c.rendered);
  }
  std::string out = "old";
  EXPECT_FALSE(vexa::null_translation(out, "<p>x</p>", "txt", false));
  EXPECT_EQ(out, "old");
}

// This overload takes a raw text, prefix included, and replaces it in place. An output named in
// the prefix wins over the argument: the third row asks for txt but names gui, and so keeps its
// doubled ampersand. With "[]" nothing is named, so txt applies and the shortcut is dropped.
TEST(TrMarkup, NullTranslationOfRawTexts) {
  struct Case {
    const char* raw;
    const char* output;
    const char* rendered;
  };
  const Case cases[] = {
      {"[output=html]Downloading update: <_arg _T=\"progress\">%1</_arg>%", "gui", "Downloading update: %1%"},
      {"Save && Exit", "gui", "Save && Exit"},
      {"[output=gui|fix_gui_string=1]Save && Exit", "txt", "Save && Exit"},
      {"[]<s/>Open", "txt", "Open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string text = c.raw;
    EXPECT_TRUE(vexa::null_translation(text, c.output, false));
    EXPECT_EQ(text, c.rendered);
  }
  // The Qt text read as markup and rendered as plain text.
  vexa::tr_cstring cstring;
  cstring_flags flags;
  // Without a prefix and with gui as the default, the text is stored as "Save &amp; Exit", so the
  // plain rendering below has one ampersand, not two.
  vexa::extract_cstring_from_raw("Save && Exit", cstring, flags, nullptr, nullptr, "gui");
  std::string txt;
  EXPECT_TRUE(vexa::null_translation(txt, cstring, "txt", false));
  EXPECT_EQ(txt, "Save & Exit");
}

TEST(TrMarkup, OutputConversions) {
  std::string out = "old";
  EXPECT_TRUE(vexa::translation_output_gui2txt(out, "&File"));
  EXPECT_EQ(out, "File");
  // A doubled ampersand collapses into one, while a lone one is dropped even at the very end,
  // where no letter follows it.
  EXPECT_TRUE(vexa::translation_output_gui2txt(out, "A && B&"));
  EXPECT_EQ(out, "A & B");

  // An attribute value keeps its entities and gains escaped quotes, whereas the plain text version
  // below decodes "&amp;" and turns the line break into a newline.
  EXPECT_TRUE(vexa::translation_output_html2attr(out, "a<br/><i>x</i> &amp; \"y\"", 0));
  EXPECT_EQ(out, "a x &amp; &quot;y&quot;");
  EXPECT_TRUE(vexa::translation_output_html2txt(out, "a<br/><i>x</i> &amp; y", 0));
  EXPECT_EQ(out, "a\nx & y");
  out = "old";
  // The last argument is 1 here, and the text is the one strict mode refuses: the call has to fail
  // and leave the old content.
  EXPECT_FALSE(vexa::translation_output_html2txt(out, "<b x>y</b>", 1));
  EXPECT_EQ(out, "old");

  std::string rendered = "old";
  // An unknown kind leaves the target untouched here, unlike null_translation, which empties it. A
  // known kind replaces the old content and does not append.
  vexa::emit_translation_output(rendered, "<s/>A", "rtf");
  EXPECT_EQ(rendered, "old");
  vexa::emit_translation_output(rendered, "<s/>A", "gui");
  EXPECT_EQ(rendered, "&A");

  vexa::tr_cstring cstring = "<s/>A<b>c</b><s/>";
  EXPECT_TRUE(vexa::strip_shortcuts(cstring));
  EXPECT_EQ(cstring, "A<b>c</b>");
}

TEST(TrMarkup, MarkupRules) {
  for (const char* tag : {"s", "b", "i", "strong", "em", "br", "font"}) EXPECT_TRUE(vexa::valid_translate_tag(tag));
  // Tag names are case-sensitive, so "B" is refused. "a" is no markup by itself either; it passes
  // in the conversions above only when it carries an argument name.
  for (const char* tag : {"a", "p", "_arg", "value", "B"}) EXPECT_FALSE(vexa::valid_translate_tag(tag));
  EXPECT_TRUE(vexa::valid_translate_attr("font", "color"));
  EXPECT_FALSE(vexa::valid_translate_attr("font", "size"));
  EXPECT_FALSE(vexa::valid_translate_attr("b", "color"));
  EXPECT_FALSE(vexa::valid_translate_children("s"));
  EXPECT_FALSE(vexa::valid_translate_children("br"));
  EXPECT_TRUE(vexa::valid_translate_children("b"));
  // The text left behind when a tag is removed. The space for "br" keeps words apart:
  // "Line<br/>two" simplifies to "Line two".
  EXPECT_EQ(vexa::strip_to_text("br"), " ");
  EXPECT_EQ(vexa::strip_to_text("b"), "");
}

// Content arguments may nest; each records its own XML for the same-name
// check, which must not turn deep markup into a copy of the rest of the
// text per level.
TEST(TrMarkup, DeepContentArgumentsCostMemoryInProportion) {
  // With names n0 to n1999 the text is 48,891 bytes long, so the limit below is about 12.5 million
  // bytes. Copying the rest of the text at each level would take some 49 million, well above it.
  const int depth = 2000;
  std::string cstring;
  for (int i = 0; i < depth; ++i) cstring += "<_arg _TC=\"n" + std::to_string(i) + "\">";
  cstring += "x";
  for (int i = 0; i < depth; ++i) cstring += "</_arg>";
  vexa::tr_for_translator form;
  // Read only after the input is built, so that its many small appends are not charged to the
  // conversion.
  const size_t before = g_bytes_allocated.load();
  ASSERT_TRUE(vexa::cstring_to_for_translator(form, cstring));
  EXPECT_LT(g_bytes_allocated.load() - before, 256 * cstring.size());
  // The deepest argument holds the text inside all the others.
  EXPECT_NE(form.find("<content name=\"n1999\">x</content>"), std::string::npos);
}

}  // namespace
