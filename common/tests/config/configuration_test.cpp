#include "common/config/configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json_xapi.h"
#include "json_values.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::configuration_i;
using quor_lumvar::configuration_simple;
using quorjson::element;
using config_ref = vexa::refc_obj<configuration_i>;

// Every test works below a node of its own: the document is one per
// process.
std::string fresh_node() {
  static int counter = 0;
  return "configuration_test_" + std::to_string(++counter);
}

element number(long long value) {
  element e;
  e.make_number() = value;
  return e;
}

std::string json_of(const config_ref& config, const std::string& path) {
  element value;
  return config->get_value(path, value) ? value.to_javascript() : "missing";
}

// A state-tree watcher that records what it is told, rebuilt on its own
// side of the view, and counts the references held on it. It lives on the
// stack, so its count must be back at 0 when the test ends.
class recording_watcher final : public plugin_abi::state_notify_ifc {
public:
  ~recording_watcher() { EXPECT_EQ(references, 0); }

  void add_ref() override { ++references; }
  void release() override { --references; }
  void changed(const xapi_in<std::string>* path_table, const void* path,
               const xapi_in<quorjson::element>* value_table, const void* value) override {
    element copy;
    xapi_in<quorjson::element>::make(value_table, value, copy);
    seen.emplace_back(xapi_in<std::string>::str(path_table, path), std::move(copy));
    if (on_change) on_change();
  }

  std::vector<std::string> seen_text() const {
    std::vector<std::string> lines;
    for (const auto& [path, value] : seen) lines.push_back(path + "=" + value.to_javascript());
    return lines;
  }

  std::atomic<int> references{0};
  std::vector<std::pair<std::string, element>> seen;
  std::function<void()> on_change;
};

using lines = std::vector<std::string>;

TEST(ConfigurationValues, ReadsEachKindOfValue) {
  const config_ref config = configuration_simple(fresh_node());
  config->set_value("text", text("hello"));
  config->set_value("number", number(42));
  config->set_value("object", parsed(R"({"a":"1","b":2})"));
  config->set_value("array", parsed(R"(["x",1,{}])"));
  config->set_value("empty_array", parsed("[]"));

  struct Case {
    const char* path;
    const char* text;
    uint32_t size;
    bool found;
  };
  const Case cases[] = {
      {"text", "hello", 0, true},     {"number", "", 0, true},      {"object", "", 2, true},
      {"array", "", 3, true},         {"empty_array", "", 0, true}, {"missing", "", 0, false},
      {"text.deeper", "", 0, false},  {"array[1]", "", 0, true},    {"array[7]", "", 0, false},
      {"object.a", "1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(config->get(c.path), c.text);
    EXPECT_EQ(config->get_size(c.path), c.size);
    element out = text("untouched");
    EXPECT_EQ(config->get_value(c.path, out), c.found);
    if (!c.found) {
      EXPECT_EQ(out.to_javascript(), "\"untouched\"");
    }
  }
  // Reading creates nothing on the way.
  EXPECT_EQ(config->get_size(""), 5u);
  EXPECT_EQ(config->get_size("array"), 3u);
}

TEST(ConfigurationValues, SettingTheEmptyPathReplacesTheWholeNode) {
  const std::string node = fresh_node();
  const config_ref config = configuration_simple(node);
  const config_ref neighbour = configuration_simple(node + "_neighbour");
  config->set("old", "1");
  config->set("nested.deep", "2");
  neighbour->set("kept", "3");

  config->set_value("", parsed(R"({"new":"4"})"));

  EXPECT_EQ(json_of(config, ""), R"({"new":"4"})");
  EXPECT_EQ(neighbour->get("kept"), "3");
}

TEST(ConfigurationValues, ErasingRemovesAValueAndIgnoresMissingOnes) {
  const config_ref config = configuration_simple(fresh_node());
  config->set_value("", parsed(R"({"a":{"b":"1","c":"2"},"list":["x","y"]})"));

  config->erase_value("a.b");
  config->erase_value("a.missing");
  config->erase_value("nowhere.at.all");
  config->erase_value("list[5]");

  EXPECT_EQ(json_of(config, ""), R"({"a":{"c":"2"},"list":["x","y"]})");
}

TEST(ConfigurationValues, WritingCreatesObjectsAndArraysOnTheWay) {
  const config_ref config = configuration_simple(fresh_node());
  config->set("a.b.c", "1");
  config->set("list[1]", "second");
  config->set("list[]", "appended");
  EXPECT_EQ(json_of(config, ""), R"({"a":{"b":{"c":"1"}},"list":[null,"second","appended"]})");
}

TEST(ConfigurationViews, ViewsWithDifferentPrefixesShareTheOneDocument) {
  const std::string node = fresh_node();
  const config_ref whole = configuration_simple("");
  const config_ref outer = configuration_simple(node);
  const config_ref inner = configuration_simple(node + ".inner");

  inner->set("value", "from inner");
  EXPECT_EQ(outer->get("inner.value"), "from inner");
  EXPECT_EQ(whole->get(node + ".inner.value"), "from inner");

  outer->set("inner.value", "from outer");
  EXPECT_EQ(inner->get("value"), "from outer");

  whole->erase_value(node + ".inner");
  EXPECT_EQ(inner->get_size(""), 0u);
  EXPECT_EQ(json_of(inner, "value"), "missing");
}

// Reading by member names answers as reading their dotted path does, in a
// view of the whole document and in one below a prefix.
TEST(ConfigurationViews, MemberNamesReadAsTheirDottedPath) {
  const std::string node = fresh_node();
  configuration_simple("")->set(node + ".inner.value", "here");
  configuration_simple("")->set_value(node + ".inner.none", element());
  const std::string inner = "inner", value = "value", none = "none", other = "other";
  for (const std::string& prefix : {std::string(), node}) {
    SCOPED_TRACE(prefix.empty() ? "whole document" : "below " + prefix);
    const config_ref view = configuration_simple(prefix);
    const std::string base = prefix.empty() ? node + "." : std::string();
    const std::vector<const std::string*> names = {&inner, &value};
    std::vector<const std::string*> full = names;
    if (prefix.empty()) full.insert(full.begin(), &node);
    element found;
    ASSERT_TRUE(view->get_member_value(full, found));
    EXPECT_EQ(found.to_javascript(), "\"here\"");
    // Whatever a null written there leaves, both reads see the same.
    std::vector<const std::string*> null_path = full;
    null_path.back() = &none;
    element by_names, by_path;
    EXPECT_EQ(view->get_member_value(null_path, by_names), view->get_value(base + "inner.none", by_path));
    EXPECT_EQ(by_names.to_javascript(), by_path.to_javascript());
    // A member that is not there is missing, and out stays.
    std::vector<const std::string*> missing = full;
    missing.back() = &other;
    found.make_string() = "kept";
    EXPECT_FALSE(view->get_member_value(missing, found));
    EXPECT_EQ(found.to_javascript(), "\"kept\"");
    EXPECT_EQ(json_of(view, base + "inner.value"), "\"here\"");
  }
}

TEST(ConfigurationViews, FullPathJoinsPrefixAndPathWithOneDot) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* full;
  };
  const Case cases[] = {
      {"", "", ""},        {"", "a.b", "a.b"},       {"config", "", "config"},
      {"config", "a", "config.a"}, {"config.", "a", "config.a"}, {"config", ".a", "config.a"},
      {"s", "list[2].x", "s.list[2].x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " + " + c.path);
    EXPECT_EQ(configuration_simple(c.prefix)->full_path(c.path), c.full);
  }
}

TEST(ConfigurationStrings, MapsAndVectorsKeepOnlyTheirStrings) {
  const config_ref config = configuration_simple(fresh_node());
  config->set_map("map", {{"b", "2"}, {"a", "1"}});
  config->set_vector("vector", {"z", "", "y"});
  EXPECT_EQ(json_of(config, "map"), R"({"a":"1","b":"2"})");
  EXPECT_EQ(json_of(config, "vector"), R"(["z","","y"])");

  config->set_value("mixed_map", parsed(R"({"s":"text","n":5,"o":{"x":"1"},"l":["q"]})"));
  config->set_value("mixed_vector", parsed(R"(["a",1,{"c":"d"},"e"])"));
  EXPECT_EQ(config->get_map("mixed_map"), (std::map<std::string, std::string>{{"s", "text"}}));
  EXPECT_EQ(config->get_vector("mixed_vector"), (std::vector<std::string>{"a", "e"}));

  struct Case {
    const char* path;
  };
  const Case wrong_kinds[] = {{"map.a"}, {"vector"}, {"missing"}};
  for (const Case& c : wrong_kinds) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(config->get_map(c.path).empty());
  }
  EXPECT_TRUE(config->get_vector("map").empty());
  EXPECT_TRUE(config->get_vector("map.a").empty());
  EXPECT_TRUE(config->get_vector("missing").empty());
}

TEST(ConfigurationStrings, AppendWritesEachPairAsItsOwnChangeInKeyOrder) {
  const std::string node = fresh_node();
  const config_ref config = configuration_simple(node);
  config->set_value("state", parsed("{}"));
  recording_watcher watcher;
  std::vector<std::string> present_when_told;
  watcher.on_change = [&] { present_when_told.push_back(json_of(config, "state")); };
  config->update_notify_callback("state", &watcher, true, false);

  config->append("state", {{"zeta", "2"}, {"alpha", "1"}});

  EXPECT_EQ(watcher.seen_text(), (lines{".alpha=\"1\"", ".zeta=\"2\""}));
  // The first notification comes before the second key is written.
  EXPECT_EQ(present_when_told, (lines{R"({"alpha":"1"})", R"({"alpha":"1","zeta":"2"})"}));
  config->update_notify_callback("state", &watcher, false, false);
}

TEST(ConfigurationStrings, MapKeysFromOutsideStayOneMemberOfTheirNode) {
  const std::map<std::string, std::string> pairs = {{"plain", "ok"},
                                                    {"", "replaces the node"},
                                                    {"inner.a", "reaches into a member"},
                                                    {"list[999999]", "grows an array"},
                                                    {"list[]", "appends"},
                                                    {"[3]", "indexes the node"},
                                                    {"..sibling", "dots only"},
                                                    {"odd]", "stray bracket"}};
  struct Case {
    const char* operation;
    std::function<void(configuration_i&)> write;
    const char* node_after;
  };
  const Case cases[] = {
      {"append", [&](configuration_i& c) { c.append("remote_state", pairs); },
       R"({"inner":{"a":"1"},"list":["x"],"plain":"ok"})"},
      {"set_map", [&](configuration_i& c) { c.set_map("remote_state", pairs); }, R"({"plain":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const config_ref config = configuration_simple(fresh_node());
    config->set_value("remote_state", parsed(R"({"list":["x"],"inner":{"a":"1"}})"));
    config->set("sibling", "untouched");
    vexa_testing::log_catcher log({"configuration: "});

    c.write(*config);

    EXPECT_EQ(json_of(config, "remote_state"), c.node_after);
    EXPECT_EQ(config->get("sibling"), "untouched");
    EXPECT_EQ(log.lines.size(), 7u);
  }
}

TEST(ConfigurationStrings, AppendWithAnEmptyPrefixWritesTopLevelMembersOfTheView) {
  const config_ref config = configuration_simple(fresh_node());
  config->append("", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(json_of(config, ""), R"({"a":"1","b":"2"})");
}

class ConfigurationWatchers : public ::testing::Test {
protected:
  // Declared first, so that it outlives the view that may still hold it.
  recording_watcher watcher;
  const std::string node = fresh_node();
  config_ref config = configuration_simple(node);
  vexa_testing::log_catcher log{{"update_notify_callback: ", "major: "}};
};

TEST_F(ConfigurationWatchers, AWatcherHearsChangesWithTheirValuesAndNullOnErase) {
  config->update_notify_callback("a", &watcher, true, false);
  EXPECT_EQ(watcher.references, 1);

  config->set("a", "1");
  config->set("a.b", "2");
  config->set("other", "not watched");
  config->erase_value("a");
  config->set_value("", parsed(R"({"a":["x"]})"));

  EXPECT_EQ(watcher.seen_text(), (lines{"=\"1\"", "={}", ".b=\"2\"", "=null", "=[]", "[0]=\"x\""}));
  EXPECT_TRUE(log.lines.empty());

  config->update_notify_callback("a", &watcher, false, false);
  EXPECT_EQ(watcher.references, 0);
  config->set("a", "after removal");
  EXPECT_EQ(watcher.seen.size(), 6u);
}

TEST_F(ConfigurationWatchers, InitialDeliversThePresentValueOnlyWhenAsked) {
  config->set_value("present", parsed(R"({"k":"v"})"));
  struct Case {
    const char* path;
    bool initial;
    lines told;
  };
  const Case cases[] = {
      {"present", true, {R"(={"k":"v"})"}},
      {"present", false, {}},
      {"absent", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.initial ? " initial" : ""));
    recording_watcher fresh;
    config->update_notify_callback(c.path, &fresh, true, c.initial);
    EXPECT_EQ(fresh.seen_text(), c.told);
    config->update_notify_callback(c.path, &fresh, false, false);
  }
}

TEST_F(ConfigurationWatchers, OneBridgeServesEveryPathOfAnInterface) {
  config->update_notify_callback("a", &watcher, true, false);
  config->update_notify_callback("b", &watcher, true, false);
  EXPECT_EQ(log.lines, (lines{"update_notify_callback: setting cb on exiting cb " + node + ".b"}));
  EXPECT_EQ(watcher.references, 1);

  config->set("a", "1");
  config->set("b", "2");
  EXPECT_EQ(watcher.seen_text(), (lines{"=\"1\"", "=\"2\""}));

  config->update_notify_callback("a", &watcher, false, false);
  EXPECT_EQ(watcher.references, 1);
  config->set("a", "not any more");
  config->set("b", "still");
  EXPECT_EQ(watcher.seen_text(), (lines{"=\"1\"", "=\"2\"", "=\"still\""}));

  config->update_notify_callback("b", &watcher, false, false);
  EXPECT_EQ(watcher.references, 0);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(ConfigurationWatchers, WatchingAPathTwiceIsLoggedAndRegistersNothingNew) {
  config->update_notify_callback("a", &watcher, true, false);
  config->update_notify_callback("a", &watcher, true, true);
  const std::string full = node + ".a";
  EXPECT_EQ(log.lines, (lines{"update_notify_callback: setting cb on exiting cb " + full,
                              "update_notify_callback: setting cb on exiting path " + full,
                              "major: bug in common: 175"}));

  config->set("a", "1");
  EXPECT_EQ(watcher.seen_text(), (lines{"=\"1\""}));
  // One removal undoes the one registration.
  config->update_notify_callback("a", &watcher, false, false);
  EXPECT_EQ(watcher.references, 0);
  config->set("a", "2");
  EXPECT_EQ(watcher.seen.size(), 1u);
}

TEST_F(ConfigurationWatchers, RemovalFaultsOfAnUnknownInterfaceAreLoggedAndChangeNothing) {
  recording_watcher stranger;
  config->update_notify_callback("a", &watcher, true, false);

  config->update_notify_callback("a", &stranger, false, false);
  EXPECT_EQ(log.lines, (lines{"update_notify_callback: deleting cb but path not set " + node + ".a",
                              "major: bug in common: 190"}));

  // A path the known interface never watched: unregistered quietly.
  log.lines.clear();
  config->update_notify_callback("never", &watcher, false, false);
  EXPECT_TRUE(log.lines.empty());

  config->set("a", "1");
  EXPECT_EQ(watcher.seen_text(), (lines{"=\"1\""}));
  EXPECT_EQ(watcher.references, 1);
  config->update_notify_callback("a", &watcher, false, false);
}

TEST_F(ConfigurationWatchers, EachViewHasItsOwnBridgeAndDropsItsOwnWatchers) {
  config_ref other = configuration_simple(node);
  config->update_notify_callback("a", &watcher, true, false);
  other->update_notify_callback("a", &watcher, true, false);
  EXPECT_EQ(watcher.references, 2);
  EXPECT_TRUE(log.lines.empty());

  config->set("a", "1");
  EXPECT_EQ(watcher.seen_text(), (lines{"=\"1\"", "=\"1\""}));

  other.reset();
  EXPECT_EQ(watcher.references, 1);
  config->set("a", "2");
  EXPECT_EQ(watcher.seen.size(), 3u);

  config->drop_notify_callbacks();
  EXPECT_EQ(watcher.references, 0);
  config->set("a", "3");
  EXPECT_EQ(watcher.seen.size(), 3u);
}

TEST_F(ConfigurationWatchers, AWatcherMayWriteTheDocumentFromItsNotification) {
  config->update_notify_callback("source", &watcher, true, false);
  watcher.on_change = [&] {
    if (config->get("mirror").empty()) config->set("mirror", config->get("source"));
  };
  config->set("source", "copied");
  EXPECT_EQ(config->get("mirror"), "copied");
  config->update_notify_callback("source", &watcher, false, false);
}

TEST_F(ConfigurationWatchers, WritersOnSeveralThreadsAreSerialisedAndEveryChangeIsTold) {
  config->set_value("shared", parsed("{}"));
  config->update_notify_callback("shared", &watcher, true, false);
  constexpr int k_threads = 4;
  constexpr int k_writes = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < k_threads; ++t) {
    writers.emplace_back([this, t] {
      const config_ref own_view = configuration_simple(node + ".shared");
      for (int i = 0; i < k_writes; ++i) own_view->set("t" + std::to_string(t) + "_" + std::to_string(i), "v");
    });
  }
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(config->get_size("shared"), static_cast<uint32_t>(k_threads * k_writes));
  EXPECT_EQ(watcher.seen.size(), static_cast<size_t>(k_threads * k_writes));
  config->update_notify_callback("shared", &watcher, false, false);
}

TEST_F(ConfigurationWatchers, ANullInterfaceIsRefused) {
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "add" : "remove");
    EXPECT_EQ(vexa_testing::thrown_text([&] { config->update_notify_callback("a", nullptr, add, false); }),
              ":Error in 'get'");
  }
}

// The session tests write the program configuration "config", which is one
// per process; each test sets the parts it relies on.
class ConfigurationSession : public ::testing::Test {
protected:
  config_ref program = configuration_simple("config");
};

TEST_F(ConfigurationSession, ASessionStartsWithACopyOfTheProgramConfiguration) {
  program->set("session_test.value", "from program");
  program->set_vector("settings.paths", {"settings.defaults.", "config.conf_ini.", "", "", "Quor Lumvar\\",
                                         "Quor Lumvar\\", "config.app_on.", "", ""});
  const std::string name = fresh_node();

  const config_ref session = quor_lumvar::configuration_create_session(name);

  EXPECT_EQ(session->full_path(""), name);
  EXPECT_EQ(session->get("session_test.value"), "from program");
  EXPECT_EQ(session->get("this"), name);
  EXPECT_EQ(session->get("options.features"), "lumvar_v2");
  EXPECT_EQ(json_of(session, "chat"), "[]");
  EXPECT_EQ(session->get("status.code"), "waiting");
  EXPECT_EQ(session->get_vector("settings.paths"),
            (std::vector<std::string>{"settings.defaults.", "config.conf_ini.", "", "", "Quor Lumvar\\",
                                      "Quor Lumvar\\", name + ".app_on.", name + ".settings.",
                                      name + ".features."}));

  // The copy is the session's own: neither side sees the other's writes.
  session->set("session_test.value", "from session");
  program->set("session_test.later", "after the copy");
  EXPECT_EQ(program->get("session_test.value"), "from program");
  EXPECT_EQ(json_of(program, "this"), "missing");
  EXPECT_EQ(json_of(session, "session_test.later"), "missing");
}

TEST_F(ConfigurationSession, MissingOrShortSettingsPathsAreFilledUpToEveryOrigin) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> first_six;
  };
  const Case cases[] = {
      {"missing", [&] { program->erase_value("settings.paths"); }, {"", "", "", "", "", ""}},
      {"short", [&] { program->set_vector("settings.paths", {"settings.defaults.", "config.conf_ini."}); },
       {"settings.defaults.", "config.conf_ini.", "", "", "", ""}},
      {"not a list", [&] { program->set("settings.paths", "text"); }, {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string name = fresh_node();
    const config_ref session = quor_lumvar::configuration_create_session(name);
    std::vector<std::string> expected = c.first_six;
    expected.insert(expected.end(), {name + ".app_on.", name + ".settings.", name + ".features."});
    EXPECT_EQ(session->get_vector("settings.paths"), expected);
  }
}

TEST_F(ConfigurationSession, AnEmptySessionNameIsRefusedAndTheDocumentKept) {
  program->set("session_test.guard", "kept");
  EXPECT_EQ(vexa_testing::thrown_text([] { quor_lumvar::configuration_create_session(""); }),
            ":Error in 'configuration_create_session': empty session name");
  EXPECT_EQ(program->get("session_test.guard"), "kept");
}

}  // namespace
