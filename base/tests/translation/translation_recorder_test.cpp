/*
 * Recorder tests feed raw UI texts, some with screenshot positions, into a translation_recorder
 * and compare what finish() hands back: messages, the sources kept and the XML document. Most go
 * through run(), which builds a new recorder per case, records the calls in order and finishes
 * once, so cases do not share recorded texts. The exception is the static verify_xml hook, which
 * is shared by all recorders and has to be reset by the test that sets it. The last test passes a
 * full document to xmllint and the RELAX NG schema.
 */
#include "base/translation/translation_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "testing/support.h"

namespace {

using recorder = vexa::translation_recorder;
using vexa_testing::temp_folder;

const std::string k_schema =
    std::string(QUOR_SOURCE_DIR) + "/base/tests/data/translation_sources/translation_sources.rng";

// Only x varies between calls, so the x of a kept source tells which recorded call it came from.
recorder::imagepos at(int32_t x, const char* file = "shot.png") { return {file, x, 2, 30, 40}; }

// The constructor lets a case list write a call as a bare text, or add a position and then a
// default context.
struct call {
  call(const char* raw, std::optional<recorder::imagepos> image = std::nullopt, const char* context = nullptr)
      : raw(raw), image(std::move(image)), context(context) {}
  std::string raw;
  std::optional<recorder::imagepos> image;
  // Not copied, so it has to outlive the call; the cases pass string literals. Null means that no
  // default context is given.
  const char* context;
};

struct outcome {
  std::vector<std::string> messages;
  std::vector<recorder::source> sources;
  std::string document;
};

outcome run(const std::vector<call>& calls, bool warn_without_image = false) {
  recorder r(warn_without_image);
  // A missing position is passed as a null pointer. With gui as the default output, a text that
  // names no output itself is filed under gui, which is why most expected messages start with
  // "[gui".
  for (const call& c : calls) r.record(c.raw, c.image ? &*c.image : nullptr, c.context, nullptr, "gui");
  outcome o;
  netbuf document;
  r.finish(document, &o.messages, &o.sources);
  o.document = document.to_string();
  return o;
}

// Texts are keyed by output, context and translator's form, the three parts shown in each message.
// A new key is announced once, but a second position under it is still kept: x 1 and x 5 give one
// message and two sources. A use with a picture replaces one without, so no missing-image warning
// follows even when it is switched on. Texts that end in an error are not kept at all.
TEST(TranslationRecorder, RecordingRules) {
  const char* const added = "info: added translation source for [gui /// c /// Hello]";
  struct Case {
    const char* name;
    std::vector<call> calls;
    bool warn_without_image;
    std::vector<std::string> messages;
    // A source kept without a picture appears as x 0.
    std::vector<int32_t> kept_x;  // the picture x of each source kept, in order
  };
  const Case cases[] = {
      {"the same text at the same place twice", {{"[ctx=c]Hello", at(1)}, {"[ctx=c]Hello", at(1)}}, false,
       {added}, {1}},
      {"the same text at two places", {{"[ctx=c]Hello", at(1)}, {"[ctx=c]Hello", at(5)}}, false, {added}, {1, 5}},
      {"the context may come as the default", {{"Hello", at(1), "c"}}, false, {added}, {1}},
      {"a picture beats none", {{"[ctx=c]Hello"}, {"[ctx=c]Hello", at(7)}}, true, {added}, {7}},
      {"no picture at all, with the warning", {{"[ctx=c]Hello"}}, true,
       {added, "warning: no image for [gui /// c /// Hello]"}, {0}},
      {"no picture at all, no warning asked", {{"[ctx=c]Hello"}}, false, {added}, {0}},
      {"two output kinds make two keys", {{"[ctx=c|output=html]Hi", at(1)}, {"[ctx=c|output=txt]Hi", at(2)}}, false,
       {"info: added translation source for [html /// c /// Hi]",
        "info: added translation source for [txt /// c /// Hi]"},
       {1, 2}},
      {"an empty element in html", {{"[ctx=c|output=html]a<b></b>c<i/>", at(1)}}, false,
       {"warning: empty elements are not supported in HTML5 [a<b/>c<i/>]: [b, i]",
        "info: added translation source for [html /// c /// a<b/>c<i/>]"},
       {1}},
      {"a line break is no empty element for html", {{"[ctx=c|output=html]a<br/>c", at(1)}}, false,
       {"info: added translation source for [html /// c /// a<br/>c]"}, {1}},
      {"a raw placeholder", {{"[ctx=c]Hello %1", at(1)}}, false,
       {"warning: translator will see raw (unchecked) arguments [Hello %1]",
        "info: added translation source for [gui /// c /// Hello %1]"},
       {1}},
      {"a placeholder inside its argument", {{"[ctx=c]Hello <_arg _T=\"who\">%1</_arg>", at(1)}}, false,
       {"info: added translation source for [gui /// c /// Hello <value name=\"who\"/>]"}, {1}},
      {"an empty context", {{"Hello", at(1)}}, false,
       {"warning: empty context for [Hello]", "info: added translation source for [gui ///  /// Hello]"}, {1}},
      {"an empty cString", {{"[ctx=c]", at(1)}}, false, {"error: empty cString in context [c]"}, {}},
      {"markup that does not convert", {{"[ctx=c]<p>x</p>", at(1)}}, false,
       {"error: cannot convert [<p>x</p>] to translation source"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = run(c.calls, c.warn_without_image);
    EXPECT_EQ(o.messages, c.messages);
    std::vector<int32_t> kept_x;
    for (const recorder::source& s : o.sources) kept_x.push_back(s.image.x);
    EXPECT_EQ(kept_x, c.kept_x);
  }
}

// The two calls share output, context and text, and differ only in the comment. That is a clash
// and not a second use, so the later one is reported and dropped.
TEST(TranslationRecorder, AClashKeepsTheFirstVersion) {
  const outcome o = run({{"[ctx=c|comment=one]Hello", at(1)}, {"[ctx=c|comment=two]Hello", at(1)}});
  ASSERT_EQ(o.messages.size(), 2u);
  std::string first, second;
  recorder::source s;
  s.context = "c";
  // Plain "Hello" has neither markup nor ampersands, so all four forms are the same string.
  s.cstring = s.null_translation = s.for_translator = s.simplified = "Hello";
  s.output = "gui";
  s.comment = "one";
  // The expected message is built with the recorder's own dump in its short form. This source has
  // no picture although both calls do, so the texts can only match if that form leaves the
  // position out.
  recorder::dump_record(first, s, false, false);
  s.comment = "two";
  recorder::dump_record(second, s, false, false);
  EXPECT_EQ(o.messages[1], "error: translation clash [" + first + "] != [" + second + "]");
  ASSERT_EQ(o.sources.size(), 1u);
  EXPECT_EQ(o.sources[0].comment, "one");
}

TEST(TranslationRecorder, FieldsOfARecordedSource) {
  recorder r(false);
  const std::map<std::string, std::string> translations = {{"de", "&Öffnen"}, {"en", "x"}, {"fr", "<s/>Open"}};
  const recorder::imagepos where = at(3);
  // The prefix supplies alias and importance, while context, comment and output come from the
  // arguments because the prefix does not name them.
  r.record("[alias=open|importance=high]<s/>Open", &where, "menu", "main menu", "gui", &translations);
  std::vector<recorder::source> sources;
  netbuf document;
  r.finish(document, nullptr, &sources);
  ASSERT_EQ(sources.size(), 1u);
  const recorder::source& s = sources[0];
  EXPECT_EQ(s.context, "menu");
  EXPECT_EQ(s.cstring, "<s/>Open");
  EXPECT_EQ(s.alias, "open");
  EXPECT_EQ(s.null_translation, "&Open");
  EXPECT_EQ(s.for_translator, "<s/>Open");
  EXPECT_EQ(s.simplified, "_s_ Open");
  EXPECT_EQ(s.output, "gui");
  EXPECT_EQ(s.comment, "main menu");
  EXPECT_EQ(s.importance, "high");
  EXPECT_EQ(s.translations, translations);
}

TEST(TranslationRecorder, VerifyHookRefusesTexts) {
  std::vector<std::string> documents;
  // The hook sees each text before it is accepted, and returning false refuses it: "bad" ends in
  // an error and gets no "added" message. The lambda holds a reference to the local vector, so it
  // must not stay installed once this test ends.
  recorder::verify_xml = [&documents](const std::string& document) {
    documents.push_back(document);
    return document.find("bad") == std::string::npos;
  };
  const outcome o = run({{"[ctx=c]bad"}, {"[ctx=c]Hello"}});
  // The hook is static; left in place it would act on the recorders of later tests.
  recorder::verify_xml = nullptr;
  EXPECT_EQ(o.messages,
            (std::vector<std::string>{"error: invalid XML [bad]",
                                      "info: added translation source for [gui /// c /// Hello]"}));
  ASSERT_EQ(documents.size(), 2u);
  // The text is wrapped in a single root element behind an XML declaration, since a fragment such
  // as bare "Hello" is not a document by itself.
  EXPECT_EQ(documents[1], "<?xml version=\"1.0\" encoding=\"UTF-8\"?><verifyXml>Hello</verifyXml>");
}

TEST(TranslationRecorder, AnEmptyRecorderWritesHeaderAndContexts) {
  recorder r(true);
  EXPECT_TRUE(r.empty());
  r.head = {"Quor Lumvar", "prog", "", "1.2", "linux", "7", true};
  r.contexts["standard dialogs"].importance = "low";
  // Added second but written first: contexts come out in name order, with capitals before small
  // letters.
  r.contexts["QShortcut"].importance = "hidden";
  netbuf document;
  // Filled beforehand to show that finish() replaces the caller's list and does not append to it.
  std::vector<std::string> messages{"stale"};
  r.finish(document, &messages);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(document.to_string(),
            "<translationSources moduleName=\"Quor Lumvar\" programName=\"prog\" pluginName=\"\" version=\"1.2\" "
            "platform=\"linux\" translationVersion=\"7\" temporary=\"1\"><contexts>"
            "<context name=\"QShortcut\"><importance>hidden</importance></context>\n"
            "<context name=\"standard dialogs\"><importance>low</importance></context>\n"
            "</contexts></translationSources>");
}

TEST(TranslationRecorder, SourceAndResourceRecords) {
  recorder::source s;
  s.context = "c";
  s.cstring = "A &amp; <b>B</b>";
  s.output = "html";
  // Only the French entry is written. The German one equals the cString and so adds nothing, and
  // the English one is left out even though its text differs.
  s.translations = {{"de", "A &amp; <b>B</b>"}, {"en", "A"}, {"fr", "<b>\"B\"</b>"}};
  std::string out;
  recorder::dump_record(out, s, true, true);
  EXPECT_EQ(out,
            "\n<translationSource><context>c</context>\n<cString>A &amp;amp; &lt;b&gt;B&lt;/b&gt;</cString>\n"
            "<alias></alias>\n<nullTranslation></nullTranslation>\n<forTranslator></forTranslator>\n"
            "<simplified></simplified>\n<output>html</output>\n<importance></importance>\n<comment></comment>\n"
            "<image file=\"\" x=\"\" y=\"\" w=\"\" h=\"\"/>\n"
            "<fromTranslator languageCode=\"fr\">&lt;b&gt;\"B\"&lt;/b&gt;</fromTranslator>\n"
            "</translationSource>\n");
  out.clear();
  s.image = at(-4);
  // With the last argument false the fromTranslator entries are left out, so the image line is
  // directly followed by the closing tag. Negative coordinates are written as they are.
  recorder::dump_record(out, s, true, false);
  EXPECT_NE(out.find("<image file=\"shot.png\" x=\"-4\" y=\"2\" w=\"30\" h=\"40\"/>\n</translationSource>"),
            std::string::npos);
  out.clear();
  recorder::dump_record(out, recorder::resource{"ctx", "logo", "logo.png"});
  EXPECT_EQ(out,
            "<translationResource><context>ctx</context>\n<name>logo</name>\n<fileName>logo.png</fileName>\n"
            "</translationResource>");
}

// The whole document through xmllint: well-formed, and valid against the
// schema the translators' tools expect.
TEST(TranslationRecorder, DocumentPassesTheSchema) {
  recorder r(true);
  // The quotes, ampersand and angle brackets in the program name test the escaping of attribute
  // values, where one raw character would make the document ill-formed.
  r.head = {"Quor Lumvar", "prog \"q\" & <p>", "", "1.2", "linux", "7", false};
  r.contexts["standard dialogs"].importance = "low";
  r.resources["logo"] = {"ctx", "logo", "logo.png"};
  const recorder::imagepos where = at(3);
  const std::map<std::string, std::string> translations = {{"de", "Hallo <b>Welt</b>"}};
  r.record("[ctx=c|output=html]Hello <b>world</b> &amp; <a _TC=\"l\" href=\"x?a=1&amp;b=2\">more</a>", &where,
           nullptr, nullptr, "gui", &translations);
  r.record("&Open <_arg _T=\"n\">%1</_arg>", nullptr, "menu", "a \"comment\"", "gui");
  // A refused text must leave no trace that would break the document.
  r.record("[ctx=c]<p>refused</p>");
  EXPECT_FALSE(r.empty());
  netbuf document;
  r.finish(document);
  temp_folder folder;
  const std::string path = folder.file("translation_sources.xml");
  vexa_testing::write_file(path, document.to_string());
  // With --noout, xmllint prints nothing for a well-formed file. Errors go to stderr, so the
  // redirection is what brings them into the compared output.
  EXPECT_EQ(vexa_testing::run_tool("xmllint --noout '" + path + "' 2>&1", ""), "");
  // The success line also goes to stderr. Comparing the whole output means that a warning printed
  // beside it fails the test too.
  EXPECT_EQ(vexa_testing::run_tool("xmllint --noout --relaxng '" + k_schema + "' '" + path + "' 2>&1", ""),
            path + " validates\n");
}

}  // namespace
