/*
 * Checks how message_box_parse turns a JSON description into the values a message box needs, and
 * how a pressed button becomes a result. Table rows are parsed, handed to the class with "main" as
 * the default context, and compared with the expected description, switches, time-out and buttons.
 * A translator that records its calls takes part, so a row also fixes which texts are translated,
 * in which order and under which context. The constructor takes the description over, so results
 * are read from the object and not from what was passed in.
 */
#include "qml_lumvar/dialogs/message_box_parse.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/texts/tr_callback.h"

namespace {

using strings = std::vector<std::string>;

// Records every call; the answer shows the context it was asked in. The
// source "blank" translates to the empty text.
class recording_translator final : public vexa::tr_callback {
public:
  // The call is recorded before the "blank" check, so a source that translates to nothing still
  // shows up in the list.
  std::string translate(const char* context, const char* text) override {
    calls.push_back(std::string(context) + "|" + text);
    if (std::string(text) == "blank") return std::string();
    return std::string("[") + context + "]" + text;
  }
  std::string language() override { return "en"; }

  // Entries read context|text and stay in call order; the whole list is compared, so an extra or
  // reordered translation fails too.
  strings calls;
};

// Expected descriptions go through this as well, so both sides of a comparison are serialised by
// the same code and the spelling of a literal does not matter.
quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

TEST(MessageBoxParse, ReadsEveryFieldOfTheDescription) {
  struct Case {
    const char* name;
    const char* description;
    const char* read;  // the description afterwards
    // From "yes| no ||yes" come no and yes: blanks are trimmed, the empty name is dropped and the
    // repeat is merged.
    std::set<std::string> buttons;
    bool checkbox_value;
    bool checkbox_enabled;
    // Not negative in these rows: -3 gives 0 here while the description keeps -3, and the text
    // "30" gives 0 in both.
    long long timeout;
    const char* context;
    strings calls;
  };
  // In the placeholder row the translator sees the unfilled text; after that %host% becomes srv1
  // twice and %h% becomes x. The key %% is left alone although it has a value, and so is %none%,
  // which has none. In the titles row go and ok are keys and get their texts, whereas no_tr has no
  // key "no" beside it and is not even sent to the translator.
  const Case cases[] = {
      {"buttons trimmed, unique, sorted", R"({"buttons":"yes| no ||yes"})",
       R"({"buttons":"yes| no ||yes","ctx":"","timeout":0})", {"no", "yes"}, false, true, 0, "main", {}},
      {"separators and blanks only", R"({"buttons":" | |  |"})", R"({"buttons":" | |  |","ctx":"","timeout":0})",
       {}, false, true, 0, "main", {}},
      {"buttons not a text", R"({"buttons":7})", R"({"buttons":7,"ctx":"","timeout":0})", {}, false, true, 0,
       "main", {}},
      {"placeholders filled after translation",
       R"({"title_tr1":"To %host% (%host%) %h% %% %none%","%host%":"srv1","%h%":"x","%%":"y","%n":"z"})",
       R"({"%%":"y","%h%":"x","%host%":"srv1","%n":"z","ctx":"","timeout":0,)"
       R"("title":"[main]To srv1 (srv1) x %% %none%","title_tr1":"To %host% (%host%) %h% %% %none%"})",
       {}, false, true, 0, "main", {"main|To %host% (%host%) %h% %% %none%"}},
      {"a placeholder that is not a text fills in empty", R"({"text_tr1":"a%v%b","%v%":5})",
       R"({"%v%":5,"ctx":"","text":"[main]ab","text_tr1":"a%v%b","timeout":0})", {}, false, true, 0, "main",
       {"main|a%v%b"}},
      {"placeholders stay unfilled with _tr", R"({"text_tr":"to %host%","%host%":"srv1"})",
       R"({"%host%":"srv1","ctx":"","text":"[main]to %host%","text_tr":"to %host%","timeout":0})", {}, false, true,
       0, "main", {"main|to %host%"}},
      {"_tr1 wins over _tr", R"({"text_tr":"plain","text_tr1":"filled"})",
       R"({"ctx":"","text":"[main]filled","text_tr":"plain","text_tr1":"filled","timeout":0})", {}, false, true, 0,
       "main", {"main|filled"}},
      {"_tr1 not a text: _tr is not consulted", R"({"text_tr":"plain","text_tr1":3,"text":"kept"})",
       R"({"ctx":"","text":"kept","text_tr":"plain","text_tr1":3,"timeout":0})", {}, false, true, 0, "main", {}},
      {"an empty translation keeps what was there", R"({"title_tr":"blank","text_tr":"blank","text":"kept"})",
       R"({"ctx":"","text":"kept","text_tr":"blank","timeout":0,"title_tr":"blank"})", {}, false, true, 0, "main",
       {"main|blank", "main|blank"}},
      {"the description's context", R"({"ctx":"session","title_tr":"T"})",
       R"({"ctx":"session","timeout":0,"title":"[session]T","title_tr":"T"})", {}, false, true, 0, "session",
       {"session|T"}},
      {"a context that is not a text", R"({"ctx":5,"title_tr":"T"})",
       R"({"ctx":"","timeout":0,"title":"[main]T","title_tr":"T"})", {}, false, true, 0, "main", {"main|T"}},
      {"titles: only names that are keys get their title",
       R"({"titles":{"ok":"","ok_tr":"Okay","no_tr":"Nope","go_tr1":"to %x%","go":"","%x%":"srv"}})",
       R"({"ctx":"","timeout":0,"titles":{"%x%":"srv","go":"[main]to srv","go_tr1":"to %x%",)"
       R"("no_tr":"Nope","ok":"[main]Okay","ok_tr":"Okay"}})",
       {}, false, true, 0, "main", {"main|to %x%", "main|Okay"}},
      {"titles that are not an object", R"({"titles":"ok"})", R"({"ctx":"","timeout":0,"titles":{}})", {}, false,
       true, 0, "main", {}},
      {"check box switches", R"({"checkbox_tr":"Remember","checkbox":"","checkbox_value":"true",)"
                             R"("checkbox_enabled":"false"})",
       R"({"checkbox":"[main]Remember","checkbox_enabled":"false","checkbox_tr":"Remember",)"
       R"("checkbox_value":"true","ctx":"","timeout":0})",
       {}, true, false, 0, "main", {"main|Remember"}},
      {"check box switches are case-sensitive texts",
       R"({"checkbox":"c","checkbox_value":"TRUE","checkbox_enabled":1})",
       R"({"checkbox":"c","checkbox_enabled":1,"checkbox_value":"TRUE","ctx":"","timeout":0})", {}, false, false, 0,
       "main", {}},
      {"check box enabled explicitly", R"({"checkbox":"c","checkbox_enabled":"true"})",
       R"({"checkbox":"c","checkbox_enabled":"true","ctx":"","timeout":0})", {}, false, true, 0, "main", {}},
      {"switches without a check box are ignored", R"({"checkbox_value":"true","checkbox_enabled":"false"})",
       R"({"checkbox_enabled":"false","checkbox_value":"true","ctx":"","timeout":0})", {}, false, true, 0, "main",
       {}},
      {"a time-out", R"({"timeout":45})", R"({"ctx":"","timeout":45})", {}, false, true, 45, "main", {}},
      {"a time-out as a text", R"({"timeout":"30"})", R"({"ctx":"","timeout":0})", {}, false, true, 0, "main", {}},
      {"a negative time-out", R"({"timeout":-3})", R"({"ctx":"","timeout":-3})", {}, false, true, 0, "main", {}},
      {"a text description", R"("hello")", R"({"ctx":"","timeout":0})", {}, false, true, 0, "main", {}},
      {"an array description", R"([{"title":"x"}])", R"({"ctx":"","timeout":0})", {}, false, true, 0, "main", {}},
      {"a null description", "null", R"({"ctx":"","timeout":0})", {}, false, true, 0, "main", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row keeps the call list down to that row's own translations.
    recording_translator translator;
    quorjson::element description = parsed(c.description);
    // Passed as a named variable because the constructor changes it: the next check expects it to
    // be null.
    const quor_lumvar::message_box_parse box(&translator, description, "main");
    EXPECT_TRUE(description.is_null());
    EXPECT_EQ(box.description.to_javascript(), parsed(c.read).to_javascript());
    EXPECT_EQ(box.buttons, c.buttons);
    EXPECT_EQ(box.checkbox_value, c.checkbox_value);
    EXPECT_EQ(box.checkbox_enabled, c.checkbox_enabled);
    EXPECT_EQ(box.timeout, c.timeout);
    EXPECT_EQ(box.context, c.context);
    EXPECT_EQ(translator.calls, c.calls);
    // The object keeps the address it was given, so the translator has to outlive it; here it is
    // declared first and destroyed last.
    EXPECT_EQ(box.translator, &translator);
  }
}

TEST(MessageBoxParse, TheResultIsTheButtonsActionOrItsName) {
  struct Case {
    const char* description;
    const char* button;
    const char* action;
  };
  // A button missing from actionsForButtons, or a value there that is not an object, falls back to
  // the button's own name. A present entry counts even when it is not a text: 5 gives the empty
  // action, not ok.
  const Case cases[] = {
      {"{}", "ok", "ok"},
      {R"({"actionsForButtons":{"cancel":"stop"}})", "ok", "ok"},
      {R"({"actionsForButtons":{"ok":"connect"}})", "ok", "connect"},
      {R"({"actionsForButtons":{"ok":5}})", "ok", ""},
      {R"({"actionsForButtons":"connect"})", "ok", "ok"},
      {"[1]", "ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " " + c.button);
    recording_translator translator;
    quorjson::element description = parsed(c.description);
    const quor_lumvar::message_box_parse box(&translator, description, "main");
    EXPECT_EQ(box.result(c.button), c.action);
  }
}

}  // namespace
