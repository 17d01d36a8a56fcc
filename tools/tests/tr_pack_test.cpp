/*
 * Follows a translations description from JSON through the engine and the package and back, partly
 * by running the tool and partly by calling its functions in this process. One description and an
 * engine built by hand are the common input and expected result, and lookups on the engine read
 * back show that the program finds its texts. Other tests cut the package short or spoil the
 * description, and check that the fault is reported and nothing half-done remains. The last test
 * reads the package that the build made, so it depends on the real German texts.
 */
#include "tr_pack.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/files/xfile.h"
#include "base/net-buffers/packet.h"
#include "base/translation/tr_engine.h"
#include "testing/support.h"

namespace {

using vexa_testing::temp_folder;
using vexa_testing::thrown_text;

// The four texts cover the ways a source is filed: a shortcut mark, characters that need escaping,
// an output kind and a context given by a prefix, and an output kind given by a field.
const char* const k_description = R"({
  "name": "seq-7",
  "languages": {
    "de": {"NAME": "German", "NATIVE": "Deutsch", "MATCH_MAC": "de"},
    "ar": {"NAME": "Arabic", "NATIVE": "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", "LAYOUT": "RTL"}
  },
  "texts": [
    {"context": "menu", "source": "&File", "translations": {"de": "&Datei", "ar": "\u0645\u0644\u0641"}},
    {"context": "menu", "source": "Save && Exit <now>", "translations": {"de": "Speichern && Beenden <jetzt>"}},
    {"context": "menu", "source": "[output=html]Verifying <b>program</b>", "translations": {"de": "Pr\u00fcfe <b>Programm</b>"}},
    {"context": "menu", "source": "[ctx=status]Ready", "output": "txt", "translations": {"de": "Bereit", "": "Ready!"}}
  ],
  "auxiliary": {"k": ["one", "two", "three"]}
})";

// The texts are filed by output kind, context, source in markup form and language. For plain
// sources "&File" becomes "<s/>File", and "&&" and "<" become "&amp;" and "&lt;", while the html
// text keeps its tags. "[ctx=status]" wins over the context "menu" of its entry. The translations
// are kept as written, so "&Datei" still has its mark.
vexa::tr_engine expected_engine() {
  vexa::tr_engine e;
  e.name = "seq-7";
  e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"MATCH_MAC", "de"}};
  e.languages["ar"] = {{"NAME", "Arabic"}, {"NATIVE", "العربية"}, {"LAYOUT", "RTL"}};
  e.translations["gui"]["menu"]["<s/>File"] = {{"de", "&Datei"}, {"ar", "ملف"}};
  e.translations["gui"]["menu"]["Save &amp; Exit &lt;now&gt;"] = {{"de", "Speichern && Beenden <jetzt>"}};
  e.translations["html"]["menu"]["Verifying <b>program</b>"] = {{"de", "Prüfe <b>Programm</b>"}};
  e.translations["txt"]["status"]["Ready"] = {{"de", "Bereit"}, {"", "Ready!"}};
  e.triples["k"] = {"one", "two", "three"};
  return e;
}

// Compares the parts that the package carries. The substitutions are left out, since reading a
// package leaves those of the engine as they were.
void expect_same(const vexa::tr_engine& got, const vexa::tr_engine& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.translations, want.translations);
  EXPECT_EQ(got.languages, want.languages);
  EXPECT_EQ(got.triples, want.triples);
}

// Looks at the same four parts as expect_same, so it says nothing of the substitutions.
bool empty(const vexa::tr_engine& e) {
  return e.name.empty() && e.translations.empty() && e.languages.empty() && e.triples.empty();
}

// The tool's exit code and standard error.
struct run_result {
  int code;
  std::string error;
};

// Standard error goes to a file in the test's folder, which each run overwrites. A tool that a
// signal ended gives -1, which no exit code can equal.
run_result run_tr_pack(const std::string& input, const std::string& output, const temp_folder& folder) {
  const std::string error_file = folder.file("stderr");
  const std::string command = std::string(TR_PACK_PATH) + " '" + input + "' '" + output + "' 2>'" + error_file + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vexa_testing::read_file(error_file)};
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

TEST(TrPack, PackageThroughTheToolReadsBackAsTheDescription) {
  temp_folder folder;
  vexa_testing::write_file(folder.file("in.json"), k_description);
  const run_result run = run_tr_pack(folder.file("in.json"), folder.file("translations"), folder);
  ASSERT_EQ(run.code, 0) << run.error;
  // The tool must leave no partial file beside a finished package.
  EXPECT_FALSE(exists(folder.file("translations.partial")));

  netbuf package;
  vexa::get_file(package, folder.file("translations"));
  vexa::tr_engine read;
  // Put in before the read, to show that reading a package fills the engine without clearing what
  // the package does not hold.
  read.substitutions["kept"] = "as it was";
  vexa_packet<vexa::tr_engine>::pop(package, read);
  expect_same(read, expected_engine());
  EXPECT_EQ(read.substitutions.size(), 1u);

  // The program's lookups of the texts as its code writes them.
  struct Case {
    const char* raw;
    const char* context;
    const char* language;
    const char* expected;
  };
  // The lookups use the raw texts, so they must arrive at the same keys as the description did. In
  // the last case "fr" has no translation and the entry for the empty language, "Ready!", is used;
  // its prefix also overrides both the context "menu" and the kind "gui".
  const Case cases[] = {
      {"&File", "menu", "de", "&Datei"},
      {"Save && Exit <now>", "menu", "de", "Speichern && Beenden <jetzt>"},
      {"[output=html]Verifying <b>program</b>", "menu", "de", "Prüfe <b>Programm</b>"},
      {"[ctx=status|output=txt]Ready", "menu", "fr", "Ready!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(read.translate_raw(c.raw, c.context, "gui", c.language, true), c.expected);
  }
}

TEST(TrPack, PackageCutAtEveryLengthThrowsAndLeavesTheEngineEmpty) {
  const netbuf whole = tr_pack::package_of(tr_pack::engine_from_json(k_description));
  const std::string bytes = whole.to_string();
  // Keeps the loop below from passing on an empty or tiny package.
  ASSERT_GT(bytes.size(), 100u);
  // Stops one byte short of the whole, which is the only length that may be read without a fault.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    // The front of the file (a short write) and its back (read first).
    for (const std::string& part : {bytes.substr(0, length), bytes.substr(bytes.size() - length)}) {
      netbuf cut = netbuf::from_string(part);
      // A new engine for each part, so that anything found in it afterwards came from the failed
      // read.
      vexa::tr_engine read;
      EXPECT_FALSE(thrown_text([&] { vexa_packet<vexa::tr_engine>::pop(cut, read); }).empty());
      // The fault may come after some parts were already decoded; none of them may show in the
      // engine.
      EXPECT_TRUE(empty(read));
    }
  }
  // The uncut bytes, taken through the same string conversion, still read back in full, so the
  // faults above came from the cutting.
  netbuf again = netbuf::from_string(bytes);
  vexa::tr_engine read;
  vexa_packet<vexa::tr_engine>::pop(again, read);
  expect_same(read, expected_engine());
}

TEST(TrPack, DescriptionFaultsAreRefusedByName) {
  struct Case {
    const char* name;
    const char* json;
    const char* fault;  // part of the message
  };
  // Most faults are named by the index of the text, counted from 0, or by the field. In the case
  // of the repeated text, "&A" is filed as "<s/>A", the same key that "[]<s/>A" gives, so the
  // second entry, text 1, is refused although the two are written differently.
  const Case cases[] = {
      {"not JSON", "{\"name\": ", "parse_json"},
      {"not an object", "[1]", "the description is not an object"},
      {"no name", R"({"texts": []})", "has no \"name\""},
      {"a name that is no string", R"({"name": 3, "texts": []})", "\"name\" is not a string"},
      {"no texts", R"({"name": "n"})", "\"texts\" is not an array"},
      {"a text that is no object", R"({"name": "n", "texts": ["x"]})", "text 0 is not an object"},
      {"no source", R"({"name": "n", "texts": [{"context": "c", "translations": {}}]})", "text 0 has no \"source\""},
      {"an empty source", R"({"name": "n", "texts": [{"source": "", "translations": {}}]})", "empty source"},
      {"an unknown output kind", R"({"name": "n", "texts": [{"source": "x", "output": "pdf", "translations": {}}]})",
       "unknown output kind \"pdf\""},
      {"an unknown kind in the prefix", R"({"name": "n", "texts": [{"source": "[output=rtf]x", "translations": {}}]})",
       "unknown output kind \"rtf\""},
      {"no translations", R"({"name": "n", "texts": [{"source": "x"}]})", "has no \"translations\""},
      {"a translation that is no string",
       R"({"name": "n", "texts": [{"source": "x", "translations": {"de": 1}}]})", "translation \"de\" is not a string"},
      {"the same text twice, once as a Qt text",
       R"({"name": "n", "texts": [{"source": "&A", "translations": {}}, {"source": "[]<s/>A", "translations": {}}]})",
       "text 1 repeats the text [[]<s/>A]"},
      {"a language that is no object", R"({"name": "n", "languages": {"de": "German"}, "texts": []})",
       "language \"de\" is not an object"},
      {"a language property that is no string",
       R"({"name": "n", "languages": {"de": {"PRIORITY": 100}}, "texts": []})", "\"PRIORITY\" is not a string"},
      {"an auxiliary entry of two", R"({"name": "n", "texts": [], "auxiliary": {"k": ["a", "b"]}})",
       "array of three strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fault = thrown_text([&] { tr_pack::engine_from_json(c.json); });
    // A description that is wrongly accepted fails here too, because no message then holds the
    // expected part.
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
  }
}

TEST(TrPack, ToolReportsAFaultAndWritesNothing) {
  temp_folder folder;
  vexa_testing::write_file(folder.file("bad.json"), R"({"name": "n", "texts": [{"source": ""}]})");
  const run_result bad = run_tr_pack(folder.file("bad.json"), folder.file("out"), folder);
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.error.find("tr_pack: translations description: text 0 has an empty source"), std::string::npos)
      << bad.error;
  // The second run names an input that does not exist. It shares the output name with the first,
  // so the checks at the end cover both runs.
  const run_result missing = run_tr_pack(folder.file("none.json"), folder.file("out"), folder);
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.error.find("tr_pack: "), std::string::npos);
  EXPECT_FALSE(exists(folder.file("out")));
  EXPECT_FALSE(exists(folder.file("out.partial")));
}

// The package the build puts beside the program.
TEST(TrPack, ProgramPackageHoldsTheGermanTexts) {
  netbuf package;
  vexa::get_file(package, TRANSLATIONS_PACKAGE);
  vexa::tr_engine read;
  vexa_packet<vexa::tr_engine>::pop(package, read);
  std::string code;
  // Finds the language by its native name and asks only for its code; the null pointers stand for
  // details not wanted here.
  ASSERT_TRUE(read.get_language("Deutsch", &code, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(code, "de");
  std::set<std::string> languages;
  read.get_languages(languages);
  // The package must name exactly these two languages; one more or one less fails.
  EXPECT_EQ(languages, (std::set<std::string>{"de", "en"}));
  // The context has to be the one the program asks with, here "main", since the same source under
  // another context is a separate entry.
  EXPECT_EQ(read.translate_raw("[]Maximum number of active sessions reached.", "main", "gui", "de", true),
            "Die maximale Anzahl aktiver Sitzungen ist erreicht.");
  // qsTr's context is the page's file name.
  EXPECT_EQ(read.translate_raw("Ready for a support session", "first", "gui", "de", true),
            "Bereit für eine Support-Sitzung");
  EXPECT_EQ(read.translate_raw("End session", "SessionWindow", "gui", "de", true), "Sitzung beenden");
  // A plug-in's text, as the plug-in asks for it.
  EXPECT_EQ(read.translate_raw("[]Allow remote control", "desktop", "gui", "de", true), "Fernsteuerung erlauben");
}

}  // namespace
