#include "filexfer/dialog_args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers the translations of a table, the source itself for every other
// text, and notes the contexts it was asked in.
class table_translator : public vexa::tr_callback {
public:
  using table = std::map<std::string, std::string>;
  explicit table_translator(table translations) : table_(std::move(translations)) {}
  std::string translate(const char* context, const char* text) override {
    contexts.emplace_back(context);
    const auto found = table_.find(text);
    return found == table_.end() ? text : found->second;
  }
  std::string language() override { return "de"; }

  std::vector<std::string> contexts;

private:
  table table_;
};

std::string text_at(const quorjson::element& args, const std::string& path) {
  const quorjson::element* value = args.c_get(path);
  return value ? value->to_stdstring() : "<missing>";
}

TEST(DialogText, StartsWithTheContextAndTranslatesInIt) {
  table_translator translator(table_translator::table{{"Cancel", "Abbrechen"}});
  ft::dialog_text dialog(translator, "filexfer");
  EXPECT_EQ(dialog.args.to_javascript(), "{\"ctx\":\"filexfer\"}");
  EXPECT_EQ(dialog.tr("text", "Cancel"), "Abbrechen");
  EXPECT_EQ(translator.contexts, std::vector<std::string>{"filexfer"});
}

TEST(DialogText, FillsInPlaceholdersAndFilesTheSourceByWhetherItDid) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> members;  // set before tr
    std::string translation;
    std::string stored;
    const char* source_key;  // where the source goes; the other key stays unset
    const char* other_key;
  };
  const Case cases[] = {
      {"no percent sign, placeholders present", {{"%1%", "/home/u/a.txt"}}, "Datei anlegen", "Datei anlegen",
       "text_tr", "text_tr1"},
      {"a path in a placeholder", {{"%1%", "/home/u/a b.txt"}}, "Datei %1% fehlt", "Datei /home/u/a b.txt fehlt",
       "text_tr1", "text_tr"},
      {"every occurrence", {{"%1%", "x"}}, "%1% und %1%", "x und x", "text_tr1", "text_tr"},
      {"two percent signs are no placeholder", {{"%%", "never"}}, "100%% sicher", "100%% sicher", "text_tr",
       "text_tr1"},
      {"one letter between them is", {{"%a%", "A"}}, "Wert %a%.", "Wert A.", "text_tr1", "text_tr"},
      {"a named placeholder", {{"%filename%", "r.txt"}, {"%1%", "unused"}}, "\"%filename%\" gibt es",
       "\"r.txt\" gibt es", "text_tr1", "text_tr"},
      {"a percent sign but no member matches", {{"%1%", "x"}}, "%2% fehlt", "%2% fehlt", "text_tr", "text_tr1"},
      {"plain members are no placeholders", {{"file", "x"}}, "%file", "%file", "text_tr", "text_tr1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_translator translator(table_translator::table{{"source", c.translation}});
    ft::dialog_text dialog(translator, "filexfer");
    for (const auto& [key, value] : c.members) dialog.args[key].make_string() = value;
    EXPECT_EQ(dialog.tr("text", "source"), c.stored);
    EXPECT_EQ(text_at(dialog.args, "text"), c.stored);
    EXPECT_EQ(text_at(dialog.args, c.source_key), "source");
    EXPECT_EQ(dialog.args.c_get(c.other_key), nullptr);
  }
}

TEST(DialogText, AButtonTitleIsStoredForBothReadersWithItsSource) {
  table_translator translator(table_translator::table{{"Save", "Speichern"}});
  ft::dialog_text dialog(translator, "filexfer");
  dialog.title("yes", "Save");
  EXPECT_EQ(text_at(dialog.args, "titles.yes"), "Speichern");
  EXPECT_EQ(text_at(dialog.args, "titles.yes_tr"), "Save");
  EXPECT_EQ(text_at(dialog.args, "titlesForButtons.yes"), "Speichern");
  EXPECT_EQ(dialog.args.to_javascript(),
            "{\"ctx\":\"filexfer\",\"titles\":{\"yes\":\"Speichern\",\"yes_tr\":\"Save\"},"
            "\"titlesForButtons\":{\"yes\":\"Speichern\"}}");
}

}  // namespace
