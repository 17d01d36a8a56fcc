#include "base/translation/tr_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "testing/support.h"

namespace {

using vexa::tr_engine;
using vexa_testing::thrown_text_or_none;

tr_engine sample_engine() {
  tr_engine e;
  e.name = "sample";
  e.translations["gui"]["menu"]["<s/>File"]["de"] = "&Datei";
  e.translations["gui"]["menu"]["A &amp; B"]["de"] = "A && B";
  e.translations["html"]["note"]["x"]["de"] = "<b>fett</b><br/>\"neu\"";
  e.translations["htmlattr"]["note"]["y"]["de"] = "<i>a</i>&amp;b";
  e.translations["txt"]["note"]["x"]["de"] = "plain";
  e.translations["gui"]["menu"]["Any"][""] = "Every";
  e.translations["gui"]["menu"]["Any"]["fr"] = "Tout";
  return e;
}

TEST(TrEngine, LookupWithOutputAndLanguageFallbacks) {
  const tr_engine e = sample_engine();
  struct Case {
    const char* name;
    const char* output;
    const char* context;
    const char* cstring;
    const char* language;
    bool use_any;
    const char* expected;  // the text, or the exception's description
  };
  const std::string missing_text = vexa::exception::function("translate").description();
  const char* const missing = missing_text.c_str();
  const Case cases[] = {
      {"gui as stored", "gui", "menu", "<s/>File", "de", false, "&Datei"},
      {"txt from gui drops the shortcut", "txt", "menu", "<s/>File", "de", false, "Datei"},
      {"txt from gui: && is &", "txt", "menu", "A &amp; B", "de", false, "A & B"},
      {"txt stored beats html", "txt", "note", "x", "de", false, "plain"},
      {"htmlattr from html", "htmlattr", "note", "x", "de", false, "fett &quot;neu&quot;"},
      {"htmlattr stored is converted too", "htmlattr", "note", "y", "de", false, "a&amp;b"},
      {"gui has no fallback to html", "gui", "note", "x", "de", false, missing},
      {"html has no fallback to txt", "html", "menu", "<s/>File", "de", false, missing},
      {"the entry for every language", "gui", "menu", "Any", "it", true, "Every"},
      {"not without use_any_language", "gui", "menu", "Any", "it", false, missing},
      {"the language's own entry first", "gui", "menu", "Any", "fr", true, "Tout"},
      {"an unknown context", "gui", "other", "<s/>File", "de", true, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const std::string thrown =
        thrown_text_or_none([&] { got = e.translate(c.output, c.context, c.cstring, c.language, c.use_any); });
    EXPECT_EQ(thrown == "no exception" ? got : thrown, c.expected);
  }
}

TEST(TrEngine, HtmlToTxtFallbackAndRawTexts) {
  tr_engine e;
  e.translations["html"]["note"]["x"]["de"] = "<b>fett</b><br/>neu";
  e.translations["gui"]["menu"]["<s/>File"]["de"] = "&Datei";
  EXPECT_EQ(e.translate("txt", "note", "x", "de", false), "fett\nneu");
  EXPECT_EQ(e.translate_raw("&File", "menu", "gui", "de", false), "&Datei");
  EXPECT_EQ(e.translate_raw("[ctx=menu|output=txt]<s/>File", "other", "gui", "de", false), "Datei");
  EXPECT_EQ(e.translate_raw("[ctx=menu|fix_gui_string=1]&File", "other", "gui", "de", false), "&Datei");
  EXPECT_EQ(e.translate_raw("[ctx=note]x", nullptr, "html", "de", false), "<b>fett</b><br/>neu");
  EXPECT_THROW(e.translate_raw("x", nullptr, nullptr, "de", false), vexa::exception);
}

TEST(TrEngine, SubstitutionsInKeyOrder) {
  tr_engine e;
  e.substitutions = {{"A", "B"}, {"B", "C"}};
  EXPECT_EQ(e.substitute("A and B"), "C and C");
  e.substitutions = {{"B", "A"}, {"Quor", "Acme"}};
  EXPECT_EQ(e.substitute("Quor B"), "Acme A");
  e.translations["txt"][""]["x"]["de"] = "Quor";
  EXPECT_EQ(e.translate("txt", "", "x", "de", false), "Acme");
}

tr_engine language_engine() {
  tr_engine e;
  e.languages["en"] = {{"NAME", "English"}, {"NATIVE", "English"}, {"PRIORITY", "20"}};
  e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "10"}};
  e.languages["fr"] = {{"NAME", "French"}, {"NATIVE", "Français"}, {"PRIORITY", "10"}};
  e.languages["ar"] = {{"NAME", "Arabic"}, {"NATIVE", "العربية"}, {"PRIORITY", " 3"}, {"LAYOUT", "RTL"}};
  e.languages["he"] = {{"NAME", "Hebrew"}, {"LAYOUT", "rtl"}, {"PRIORITY", "high"}};
  e.languages["nn"] = {{"NATIVE", ""}};
  e.languages["zz"] = {{"PRIORITY", "99999999999"}};
  for (const char* code : {"de", "fr", "ar", "xx"}) e.translations["gui"]["c"]["t"][code] = "t";
  e.translations["gui"]["c"]["t"][""] = "t";
  return e;
}

TEST(TrEngine, LanguagesByCodeOrName) {
  const tr_engine e = language_engine();
  struct Case {
    const char* name;
    bool found;
    const char* code;
    const char* english;
    const char* native;
    int32_t priority;
    bool rtl;
  };
  const Case cases[] = {
      {"de", true, "de", "German", "Deutsch", 10, false},
      {"German", true, "de", "German", "Deutsch", 10, false},
      {"Deutsch", true, "de", "German", "Deutsch", 10, false},
      {"ar", true, "ar", "Arabic", "العربية", 3, true},
      {"he", true, "he", "Hebrew", "Hebrew", 0, false},
      {"nn", true, "nn", "nn", "nn", 0, false},
      {"zz", true, "zz", "zz", "zz", INT32_MAX, false},
      {"german", false, "", "", "", -1, false},
      {"", false, "", "", "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code, english, native;
    int32_t priority = -1;
    bool rtl = false;
    EXPECT_EQ(e.get_language(c.name, &code, &english, &native, &priority, &rtl), c.found);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(english, c.english);
    EXPECT_EQ(native, c.native);
    EXPECT_EQ(priority, c.priority);
    EXPECT_EQ(rtl, c.rtl);
  }
  EXPECT_TRUE(e.get_language("fr", nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(TrEngine, LanguageLists) {
  std::set<std::string> codes;
  tr_engine().get_languages(codes);
  EXPECT_EQ(codes, (std::set<std::string>{"en"}));

  const tr_engine e = language_engine();
  codes.clear();
  e.get_languages(codes);
  EXPECT_EQ(codes, (std::set<std::string>{"ar", "de", "en", "fr", "xx"}));

  struct Case {
    int32_t threshold;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {5, {"English", "Français", "Deutsch", "-", "العربية"}},
      {15, {"English", "-", "Français", "Deutsch", "العربية"}},
      {100, {"English", "Français", "Deutsch", "العربية"}},
      {0, {"English", "Français", "Deutsch", "العربية"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    std::vector<std::string> names{"stale"};
    e.get_languages_nice(names, c.threshold);
    EXPECT_EQ(names, c.names);
  }
}

TEST(TrEngine, EqualEnglishNamesGiveOneEntry) {
  tr_engine e;
  e.languages["a"] = {{"NAME", "Same"}, {"NATIVE", "first"}};
  e.languages["b"] = {{"NAME", "Same"}, {"NATIVE", "second"}};
  e.translations["gui"]["c"]["t"] = {{"a", "1"}, {"b", "2"}};
  std::vector<std::string> names;
  e.get_languages_nice(names, 0);
  EXPECT_EQ(names, (std::vector<std::string>{"second"}));
}

TEST(TrEngine, MatchingOrder) {
  vexa::tr_languages languages;
  languages["pt"] = {};
  languages["a_pt"] = {{"MATCH_MAC_AFTER", "pt"}};
  languages["ro"] = {};
  languages["b"] = {{"MATCH_MAC_AFTER", "zz"}};
  // A cycle ends at the depth limit instead of running on.
  languages["x"] = {{"MATCH_MAC_AFTER", "y"}};
  languages["y"] = {{"MATCH_MAC_AFTER", "x"}};
  std::vector<std::string> codes{"stale"};
  vexa::fetch_sorted_languages(codes, languages, "MATCH_MAC");
  EXPECT_EQ(codes, (std::vector<std::string>{"pt", "a_pt", "ro", "x", "y", "b"}));

  std::vector<std::string> patterns;
  vexa::parse_language_match(patterns, "|zh-Hant||zh-TW|");
  EXPECT_EQ(patterns, (std::vector<std::string>{"zh-Hant", "zh-TW"}));
}

// Sets the locale variables for one case and puts back what was there.
class locale_environment {
public:
  locale_environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : k_names) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  ~locale_environment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }

private:
  static constexpr const char* k_names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(TrEngine, SystemLanguageFromTheEnvironment) {
  tr_engine e;
  e.languages["de"] = {{"MATCH_MAC", "de"}};
  e.languages["pt"] = {{"MATCH_MAC", "pt"}};
  e.languages["pt_BR"] = {{"MATCH_MAC", "pt-BR"}, {"MATCH_MAC_AFTER", "pt"}};
  e.languages["zh_TW"] = {{"MATCH_MAC", "zh-Hant|zh-TW"}};
  e.languages["sr"] = {{"MATCH_MAC", "sr-RS"}};
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> environment;
    const char* identifier;
    const char* match;  // null: no match
  };
  const Case cases[] = {
      {"LANGUAGE's first entry", {{"LANGUAGE", "de_AT:fr"}, {"LANG", "fr_FR.UTF-8"}}, "de-AT", "de"},
      {"an empty LANGUAGE entry gives way", {{"LANGUAGE", ":de"}, {"LC_ALL", "pt_BR.UTF-8"}}, "pt-BR", "pt"},
      {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "zh_TW.UTF-8"}, {"LC_MESSAGES", "de_DE"}}, "zh-TW", "zh_TW"},
      {"LC_MESSAGES with a modifier", {{"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "de_DE"}}, "sr-RS", "sr"},
      {"empty variables are skipped", {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "zh_Hant_TW"}}, "zh-Hant-TW",
       "zh_TW"},
      {"a prefix needs a dash after it", {{"LANG", "dex_DE"}}, "dex-DE", nullptr},
      {"zh does not fit zh-Hant", {{"LANG", "zh"}}, "zh", nullptr},
      {"C is no language", {{"LC_ALL", "C"}, {"LANG", "de_DE"}}, "", nullptr},
      {"C with a codeset neither", {{"LANG", "C.UTF-8"}}, "", nullptr},
      {"POSIX", {{"LC_MESSAGES", "POSIX"}}, "", nullptr},
      {"nothing set", {}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    locale_environment environment(c.environment);
    EXPECT_EQ(vexa::system_language_identifier(), c.identifier);
    std::string out = "untouched";
    EXPECT_EQ(vexa::match_system(out, e, false), c.match != nullptr);
    EXPECT_EQ(out, c.match ? c.match : "untouched");
    EXPECT_TRUE(vexa::match_system(out, e, true));
    EXPECT_EQ(out, c.match ? c.match : "en");
  }
}

tr_engine package_engine() {
  tr_engine e = sample_engine();
  e.triples["k1"] = {"a", "b", "c"};
  e.triples["k2"] = {"", "x", ""};
  e.languages = language_engine().languages;
  return e;
}

void expect_package_fields(const tr_engine& got, const tr_engine& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.translations, want.translations);
  EXPECT_EQ(got.triples, want.triples);
  EXPECT_EQ(got.languages, want.languages);
}

TEST(TrPackage, ReadsWhatIsWrittenAndKeepsSubstitutions) {
  const tr_engine written = package_engine();
  netbuf package;
  vexa_packet<tr_engine>::push(package, written);
  tr_engine read;
  read.substitutions = {{"Quor", "Acme"}};
  vexa_packet<tr_engine>::pop(package, read);
  EXPECT_TRUE(package.empty());
  expect_package_fields(read, written);
  EXPECT_EQ(read.substitutions.at("Quor"), "Acme");
}

// Written field by field in the documented order, independently of the
// engine's writer: the reader must take each field from its place.
TEST(TrPackage, FieldOrderOfAHandMadePackage) {
  using strings = vexa_packet<std::string>;
  using count = vexa_packet<unsigned long>;
  netbuf dropped_tail;
  strings::push(dropped_tail, "ignored");
  netbuf dropped;
  vexa_packet<netbuf>::push(dropped, dropped_tail);
  // map a -> map b -> map c -> "d", dropped by the reader
  strings::push(dropped, "a");
  strings::push(dropped, "b");
  strings::push(dropped, "c");
  strings::push(dropped, "d");
  count::push(dropped, 1ul);
  count::push(dropped, 1ul);
  count::push(dropped, 1ul);
  netbuf extension;
  vexa_packet<netbuf>::push(extension, dropped);
  strings::push(extension, "de");
  strings::push(extension, "NAME");
  strings::push(extension, "German");
  count::push(extension, 1ul);
  count::push(extension, 1ul);
  netbuf package;
  vexa_packet<netbuf>::push(package, extension);
  strings::push(package, "the name");
  for (const char* level : {"gui", "ctx", "<s/>File", "de"}) strings::push(package, level);
  strings::push(package, "&Datei");
  for (int i = 0; i < 4; ++i) count::push(package, 1ul);
  strings::push(package, "key");
  for (const char* part : {"one", "two", "three"}) strings::push(package, part);
  count::push(package, 1ul);

  tr_engine read;
  vexa_packet<tr_engine>::pop(package, read);
  EXPECT_EQ(read.name, "the name");
  EXPECT_EQ(read.triples.at("key"), (vexa::tr_triple{"one", "two", "three"}));
  EXPECT_EQ(read.translate("gui", "ctx", "<s/>File", "de", false), "&Datei");
  EXPECT_EQ(read.languages.at("de").at("NAME"), "German");
}

TEST(TrPackage, EveryCutOrPaddedPackageThrowsAndChangesNothing) {
  netbuf package;
  vexa_packet<tr_engine>::push(package, package_engine());
  const std::string bytes = package.to_string();
  ASSERT_GT(bytes.size(), 100u);
  std::vector<std::string> damaged;
  for (size_t length = 0; length < bytes.size(); ++length) {
    damaged.push_back(bytes.substr(0, length));
    damaged.push_back(bytes.substr(bytes.size() - length));
  }
  damaged.push_back("x" + bytes);
  for (const std::string& image : damaged) {
    SCOPED_TRACE(image.size());
    netbuf input = netbuf::from_buffer(image.data(), static_cast<int>(image.size()));
    tr_engine engine;
    engine.name = "before";
    EXPECT_THROW(vexa_packet<tr_engine>::pop(input, engine), vexa::exception);
    EXPECT_EQ(engine.name, "before");
    EXPECT_TRUE(engine.translations.empty());
    EXPECT_TRUE(engine.triples.empty());
    EXPECT_TRUE(engine.languages.empty());
  }
}

TEST(TrPackage, AnEmptyExtensionMeansNoLanguages) {
  netbuf package;
  vexa_packet<netbuf>::push(package, netbuf());
  vexa_packet<std::string>::push(package, "bare");
  vexa_packet<unsigned long>::push(package, 0ul);
  vexa_packet<unsigned long>::push(package, 0ul);
  tr_engine read = package_engine();
  vexa_packet<tr_engine>::pop(package, read);
  EXPECT_EQ(read.name, "bare");
  EXPECT_TRUE(read.translations.empty());
  EXPECT_TRUE(read.triples.empty());
  EXPECT_TRUE(read.languages.empty());
}

}  // namespace
