#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "flags/resolver.h"
#include "common/config/configuration.h"
#include "common/settings/settings.h"
#include "qml_lumvar/services/flag_settings.h"
#include "qml_lumvar/services/grid_connections.h"
#include "qml_lumvar/services/view_settings.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"
#include "../support/page_world.h"
#include "testing/log_catcher.h"

namespace {

using page_world::root;

// The page's functions call the view the way settings pages do; each
// answer comes back as JSON text ("undefined" for an undefined value).
const char k_page[] = R"(import QtQuick 2.15
Item {
  function show(v) { return v === undefined ? "undefined" : JSON.stringify(v) }
  function get(key, org, loc) { return show(Quor.settingsGet(key, org, loc)) }
  function getKey(key) { return show(Quor.settingsGet(key)) }
  function set(key, value, org) { Quor.settingsSet(key, value, org) }
  function setKey(key, value) { Quor.settingsSet(key, value) }
  function erase(key, org) { Quor.settingsErase(key, org) }
  function getBool(key) { return show(Quor.settingsGetBool(key)) }
  function getNumber(key) { return show(Quor.settingsGetNumber(key)) }
  function type(org) { return Quor.settingsType(org) }
  function typeDefault() { return Quor.settingsType() }
  function flag(key) { return show(Quor.flag(key)) }
  function schemaItem(key) {
    var items = Quor.flagsSchema()
    for (var i = 0; i < items.length; ++i)
      if (items[i].path === key) return [items[i].class, items[i].type, items[i].text].join("|")
    return "none of " + items.length
  }
  function flagGet(key, org, loc) { return show(Quor.flagsGet(key, org, loc)) }
  function flagGetKey(key) { return show(Quor.flagsGet(key)) }
  function flagSet(key, value, org) { Quor.flagsSet(key, value, org) }
  function flagsOpen() { Quor.flagsOpen() }
}
)";

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class view_settings : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    put(resources.file("qml/settings.qml"), k_page);
  }

  // A view showing the page at the state path; null when it did not load.
  std::unique_ptr<QuorQuickView> open(const std::string& state) {
    std::unique_ptr<QuorQuickView> view(new QuorQuickView(nullptr, true));
    QSignalSpy complete(view.get(), &QuorQuickView::pageComplete);
    if (!view->pageOpen("qml/settings.qml", qt_utils::fromUtf8(state))) return nullptr;
    if (!QTest::qWaitFor([&] { return complete.count() > 0; }, 60000)) return nullptr;
    return view;
  }

  // Runs the page's function with the arguments and gives its answer as
  // text.
  static std::string call(QuorQuickView& view, const char* function, const QVariantList& args = {}) {
    QVariant answer;
    QQuickItem* page = view.rootObject();
    if (!page) {
      ADD_FAILURE() << "no page";
      return {};
    }
    bool ran = false;
    switch (args.size()) {
      case 0: ran = QMetaObject::invokeMethod(page, function, Q_RETURN_ARG(QVariant, answer)); break;
      case 1:
        ran = QMetaObject::invokeMethod(page, function, Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, args[0]));
        break;
      case 2:
        ran = QMetaObject::invokeMethod(page, function, Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, args[0]),
                                        Q_ARG(QVariant, args[1]));
        break;
      default:
        ran = QMetaObject::invokeMethod(page, function, Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, args[0]),
                                        Q_ARG(QVariant, args[1]), Q_ARG(QVariant, args[2]));
    }
    EXPECT_TRUE(ran) << function;
    return answer.toString().toStdString();
  }

  // The built-in default of a flag of the running flag system, 0 or 1.
  static int default_of(const char* description) {
    const flag::item_api* record = vexa_flag_init_system()->find(description);
    if (!record) ADD_FAILURE() << "no flag " << description;
    return record && record->default_value() ? 1 : 0;
  }

  // A node with the origins of a running session: its own settings,
  // command line and features below it.
  static void make_session_node(const std::string& path) {
    const auto session = quor_lumvar::configuration_simple(path);
    session->set_vector("settings.paths", quor_lumvar::configuration_simple("")->get_vector("settings.paths"));
    quor_lumvar::settings::paths_prepare(*session);
  }
};

constexpr const char* k_number = "main.default_dashboard_screen";
constexpr const char* k_language = "main.language";

TEST_F(view_settings, every_origin_reads_writes_and_erases_its_own_value) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  struct Case {
    const char* name;
    const char* action;  // "set", "erase" or "" (read only)
    QVariant value;
    int origin;       // of the action
    int read_origin;  // of the read that follows, with ret_loc
    std::string read;
    std::string effective;  // settingsGet with the key only
  };
  const Case cases[] = {
      {"only the built-in default: origin 0", "", {}, -1, -1, "[0,0]", "0"},
      {"the built-in default asked by its origin", "", {}, -1, 0, "[0,0]", "0"},
      {"the configuration ini", "set", "3", 1, -1, "[3,1]", "3"},
      {"the machine above it", "set", 4, 4, -1, "[4,4]", "4"},
      {"the user above that", "set", "5", 5, -1, "[5,5]", "5"},
      {"a lower origin is still there", "", {}, -1, 4, "[4,4]", "5"},
      {"the command line is not written", "set", "6", 6, 6, "[null,6]", "5"},
      {"an origin without a path here", "", {}, -1, 2, "[null,2]", "5"},
      {"no origin writes at the user's", "set", "7", -1, 5, "[7,5]", "7"},
      {"erasing the user's leaves the machine's", "erase", {}, 5, -1, "[4,4]", "4"},
      {"erasing with no origin erases at the user's", "erase", {}, -1, -1, "[4,4]", "4"},
      {"erasing the machine's leaves the ini's", "erase", {}, 4, -1, "[3,1]", "3"},
      {"erasing the ini's leaves the default", "erase", {}, 1, -1, "[0,0]", "0"},
      {"an origin above the last is refused", "set", "9", 9, 9, "[null,9]", "0"},
      {"an origin below the first is refused", "set", "9", -2, -2, "[null,-2]", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string action = c.action;
    if (action == "set") call(*view, "set", {k_number, c.value, c.origin});
    if (action == "erase") call(*view, "erase", {k_number, c.origin});
    EXPECT_EQ(call(*view, "get", {k_number, c.read_origin, true}), c.read);
    // Without ret_loc the value alone, a missing one undefined.
    const std::string value = c.read.substr(1, c.read.find(',') - 1);
    EXPECT_EQ(call(*view, "get", {k_number, c.read_origin, false}), value == "null" ? "undefined" : value);
    EXPECT_EQ(call(*view, "getKey", {k_number}), c.effective);
  }
}

TEST_F(view_settings, keys_outside_the_schema_read_as_undefined_and_are_written_nowhere) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  vexa_testing::log_catcher log({"settings_schema: "});
  call(*view, "set", {"main.no_such_key", "1", 5});
  EXPECT_EQ(call(*view, "get", {"main.no_such_key", -1, true}), "[null,-1]");
  EXPECT_EQ(call(*view, "getKey", {"main.no_such_key"}), "undefined");
  EXPECT_TRUE(xstd::get_config_string_ex(xstd::storage_user, "Quor Lumvar\\main\\no_such_key", nullptr).empty());
  EXPECT_TRUE(has_line(log.snapshot(), "settings_schema: invalid schema main.no_such_key(5)"));
}

TEST_F(view_settings, the_settings_load_once_after_each_page_open) {
  vexa_testing::log_catcher log({"qml settings: init on"});
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  call(*view, "getKey", {k_number});
  call(*view, "getKey", {k_number});
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml settings: init on "});
  make_session_node("ss.930_c");
  QSignalSpy complete(view.get(), &QuorQuickView::pageComplete);
  ASSERT_TRUE(view->pageOpen("qml/settings.qml", "ss.930_c"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 0; }, 60000));
  call(*view, "getNumber", {k_number});
  call(*view, "set", {k_number, "1", -1});
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"qml settings: init on ", "qml settings: init on ss.930_c."}));
}

TEST_F(view_settings, numbers_and_bools_answer_zero_or_false_for_what_they_are_not) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  struct Case {
    const char* key;
    QVariant stored;  // at the user's origin, or nothing
    std::string number, boolean;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {k_number, 1, "1", "true", {}},
      {k_number, "0", "0", "false", {}},
      {k_number, 2, "2", "false", {"qml settings: invalid bool type for main.default_dashboard_screen val: 2"}},
      {k_number, -1, "-1", "false", {"qml settings: invalid bool type for main.default_dashboard_screen val: -1"}},
      {k_language, "de", "0", "false",
       {"qml settings: invalid type for main.language val: \"de\" from: -1",
        "qml settings: invalid type for main.language val: \"de\" from: -1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string(" ") + c.stored.toString().toStdString());
    call(*view, "set", {c.key, c.stored, 5});
    vexa_testing::log_catcher log({"qml settings: invalid"});
    EXPECT_EQ(call(*view, "getNumber", {c.key}), c.number);
    EXPECT_EQ(call(*view, "getBool", {c.key}), c.boolean);
    EXPECT_EQ(log.snapshot(), c.lines);
    call(*view, "erase", {c.key, 5});
  }
}

TEST_F(view_settings, each_origin_has_its_display_name) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "Current Value"},     {0, "Default Value"},  {1, "Configuration ini"}, {2, "Grid User"},
      {3, "Grid Session"},       {4, "Local Machine"},  {5, "Current User"},      {6, "Command Line"},
      {7, "Running Session"},    {8, "GUI Features"},   {9, "Not Available"},     {-2, "Not Available"},
      {1000, "Not Available"},
  };
  for (const auto& [origin, text] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(call(*view, "type", {origin}), text);
  }
  EXPECT_EQ(call(*view, "typeDefault"), "Current Value");
}

TEST_F(view_settings, the_origins_are_an_enumeration_of_the_view_with_the_applications_numbers) {
  const QMetaObject& meta = QuorQuickView::staticMetaObject;
  const int index = meta.indexOfEnumerator("SettingsOrigin");
  ASSERT_GE(index, 0);
  const QMetaEnum view_origins = meta.enumerator(index);
  const QMetaEnum app_origins = QMetaEnum::fromType<SettingsOriginObj::SettingsOrigin>();
  ASSERT_EQ(view_origins.keyCount(), app_origins.keyCount());
  for (int i = 0; i < app_origins.keyCount(); ++i) {
    SCOPED_TRACE(app_origins.key(i));
    EXPECT_STREQ(view_origins.key(i), app_origins.key(i));
    EXPECT_EQ(view_origins.value(i), app_origins.value(i));
  }
}

TEST_F(view_settings, the_translator_and_the_web_api_follow_the_effective_language) {
  make_session_node("ss.931_c");
  std::unique_ptr<QuorQuickView> view = open("ss.931_c");
  ASSERT_TRUE(view);
  const auto& translator = qt_utils::TrEngineTranslator::get();
  struct Case {
    const char* name;
    const char* action;
    std::string value;
    int origin;
    std::string language;  // the translator's afterwards
  };
  const Case cases[] = {
      {"the machine's", "set", "it", 4, "it"},
      {"the user's above it", "set", "fr", 5, "fr"},
      {"the running session's above that", "set", "de", 7, "de"},
      {"a lower origin written under a higher one", "set", "es", 5, "de"},
      {"the higher one erased", "erase", "", 7, "es"},
      {"the user's erased", "erase", "", 5, "it"},
      {"the last erased", "erase", "", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t changes = webapi2_obj::webapi_language_changes();
    if (std::string(c.action) == "set") {
      call(*view, "set", {k_language, qt_utils::fromUtf8(c.value), c.origin});
    } else {
      call(*view, "erase", {k_language, c.origin});
    }
    EXPECT_EQ(translator.requestedLanguage(), c.language);
    // The language every web API client of the grids sends as "hl".
    EXPECT_EQ(webapi2_obj::webapi_language(), c.language);
    EXPECT_EQ(webapi2_obj::webapi_language_changes(), changes + 1);
  }
}

TEST_F(view_settings, other_keys_leave_the_languages_alone) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  call(*view, "set", {k_language, "nl", 5});
  ASSERT_EQ(qt_utils::TrEngineTranslator::get().requestedLanguage(), "nl");
  qt_utils::TrEngineTranslator::get().setLanguage("pt");
  const int32_t changes = webapi2_obj::webapi_language_changes();
  call(*view, "set", {k_number, "1", 5});
  call(*view, "erase", {k_number, 5});
  call(*view, "set", {"main.language.x", "sv", 5});
  EXPECT_EQ(qt_utils::TrEngineTranslator::get().requestedLanguage(), "pt");
  EXPECT_EQ(webapi2_obj::webapi_language_changes(), changes);
  EXPECT_EQ(webapi2_obj::webapi_language(), "nl");
  call(*view, "erase", {k_language, 5});
}

// A flag of the view's own module, which every schema lists.
constexpr const char* k_flag = "2021-10-14 QUORLUMVAR-5880 disconnect signals in destructor";

TEST_F(view_settings, a_page_reads_flags_only_after_it_took_the_schema_in_its_own_view) {
  std::unique_ptr<QuorQuickView> first = open("");
  std::unique_ptr<QuorQuickView> second = open("");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(call(*first, "flagGetKey", {k_flag}), "undefined");
  call(*first, "flagSet", {k_flag, "1", 4});
  EXPECT_EQ(call(*first, "schemaItem", {k_flag}), std::string("setting|boolean|") + k_flag);
  EXPECT_EQ(call(*second, "flagGetKey", {k_flag}), "undefined");
  EXPECT_EQ(call(*second, "flagGet", {k_flag, 4, true}), "undefined");
  // The change before the schema was not recorded.
  EXPECT_EQ(call(*first, "flagGet", {k_flag, -1, true}), "[" + std::to_string(default_of(k_flag)) + ",0]");
}

TEST_F(view_settings, a_flag_reads_by_origin_and_is_on_only_for_the_text_one) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  call(*view, "schemaItem", {k_flag});
  const std::string fallback = std::to_string(default_of(k_flag));
  struct Case {
    const char* name;
    QVariant value;  // given to flagsSet, or nothing
    int origin;
    std::string with_origin;             // flagsGet with ret_loc
    std::string at_default, at_machine;  // flagsGet for origins 0 and 4
  };
  const Case cases[] = {
      {"never changed", {}, -1, "[" + fallback + ",0]", fallback, "\"\""},
      {"the text 1 at the machine's", "1", 4, "[1,4]", "\"\"", "1"},
      {"true is no 1", true, 4, "[0,4]", "\"\"", "0"},
      {"nor is the text true", "true", 4, "[0,4]", "\"\"", "0"},
      {"the number 1 is", 1, 4, "[1,4]", "\"\"", "1"},
      {"any other origin goes back to the default", "1", -1, "[" + fallback + ",0]", fallback, "\"\""},
      {"the built-in origin as well", "1", 0, "[" + fallback + ",0]", fallback, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value.isValid()) call(*view, "flagSet", {k_flag, c.value, c.origin});
    EXPECT_EQ(call(*view, "flagGet", {k_flag, -1, true}), c.with_origin);
    EXPECT_EQ(call(*view, "flagGet", {k_flag, 0, false}), c.at_default);
    EXPECT_EQ(call(*view, "flagGet", {k_flag, 4, false}), c.at_machine);
    EXPECT_EQ(call(*view, "flagGetKey", {k_flag}), c.with_origin.substr(1, 1));
  }
  // Nothing changes in the running flag system.
  EXPECT_EQ(lumvar_qml::view_flags::destruct_signals.enabled(), default_of(k_flag) == 1);
}

TEST_F(view_settings, keys_outside_the_flag_schema_are_answered_empty_and_not_recorded) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  const std::string unknown = "2030-01-01 QUORLUMVAR-1 no such flag";
  call(*view, "schemaItem", {k_flag});
  vexa_testing::log_catcher log({"qml flags: "});
  EXPECT_EQ(call(*view, "flagGet", {qt_utils::fromUtf8(unknown), -1, true}), "undefined");
  call(*view, "flagSet", {qt_utils::fromUtf8(unknown), "1", 4});
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"qml flags: flagsGet: no flag " + unknown,
                                                      "qml flags: flagsSet: no flag " + unknown}));
  EXPECT_FALSE(lumvar::get_save_flags()->has(unknown));
  EXPECT_EQ(vexa_flag_init_system()->find(unknown.c_str()), nullptr);
}

TEST_F(view_settings, a_flag_asked_by_its_description_is_declared_off_when_nothing_else_declares_it) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  const char* page_only = "2030-01-02 QUORLUMVAR-2 asked by a page only";
  EXPECT_EQ(vexa_flag_init_system()->find(page_only), nullptr);
  EXPECT_EQ(call(*view, "flag", {page_only}), "false");
  flag::item_api* declared = vexa_flag_init_system()->find(page_only);
  ASSERT_NE(declared, nullptr);
  EXPECT_TRUE(declared->in_script());
  EXPECT_EQ(call(*view, "flag", {k_flag}), lumvar_qml::view_flags::destruct_signals.enabled() ? "true" : "false");
}

TEST_F(view_settings, the_flag_editor_opens_through_its_opener) {
  std::unique_ptr<QuorQuickView> view = open("");
  ASSERT_TRUE(view);
  static std::vector<bool> opened;
  opened.clear();
  lumvar_qml::set_flag_editor_opener([](bool quit_after_save) { opened.push_back(quit_after_save); });
  call(*view, "flagsOpen");
  EXPECT_EQ(opened, std::vector<bool>{false});
  lumvar_qml::set_flag_editor_opener(nullptr);
  vexa_testing::log_catcher log({"qml flags: "});
  call(*view, "flagsOpen");
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml flags: no flag editor to open"});
  EXPECT_EQ(opened.size(), 1u);
}

// The user's side of the save question: keeps each question and cancels.
class question_handler final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string&, const quorjson::element& argument) override {
    questions.push_back(argument.c_get_value_auto("buttons", nullptr, ""));
    quorjson::element answer;
    answer["action"].make_string() = "cancel";
    return answer;
  }
  std::vector<std::string> questions;
};

TEST_F(view_settings, a_view_that_took_the_schema_asks_to_save_the_changes_when_it_goes) {
  vexa::refc_obj<question_handler> handler(new question_handler);
  handler->m_node = root();
  ASSERT_TRUE(handler->state_callback_add("message.async"));
  struct Case {
    const char* name;
    bool schema, change;
    size_t questions;
  };
  const Case cases[] = {
      {"no schema taken", false, false, 0},
      {"a change", true, true, 1},
      // Cancelled before: still changed.
      {"a schema after a cancelled save", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler->questions.clear();
    std::unique_ptr<QuorQuickView> view = open("");
    ASSERT_TRUE(view);
    if (c.schema) call(*view, "schemaItem", {k_flag});
    if (c.change) call(*view, "flagSet", {k_flag, "1", 4});
    view.reset();
    EXPECT_EQ(handler->questions, std::vector<std::string>(c.questions, "ok|cancel"));
  }
  handler->state_callback_clear();
}

}  // namespace
