#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/json/json_xapi.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/settings/settings.h"
#include "flags/resolver.h"
#include "flags/vexa_flag_api.h"
#include "testing/log_catcher.h"

namespace {

using quorjson::element;
using string_table = xapi_in<std::string>;

vexa::init::api_table& services() {
  static vexa::init::api_table table{};
  table.version = 16;
  return table;
}

int object_a = 0, object_b = 0;

// Names kept for the life of the program, as the directory needs them.
std::vector<std::string>& pending_names() {
  static std::vector<std::string> names;
  return names;
}

// What the program saw of the host before starting it, and the start.
struct start_record {
  bool host_absent = false;
  bool root_absent = false;
  size_t counter_lines = 0;
  bool first_start = false;
  bool second_start = true;
};

// Whichever test needs the host first starts it, after filling the
// pending directory with 100 names and a second registration of the first,
// so the directory's test sees the same start in any order of the tests.
const start_record& host_start() {
  static const start_record record = [] {
    start_record r;
    r.host_absent = plugin_abi::g_init_ifc == nullptr;
    r.root_absent = plugin::get_root_state() == nullptr;
    {
      vexa_testing::log_catcher quiet({"counters: "});
      plugin::dump_counters();
      r.counter_lines = quiet.lines.size();
    }
    std::vector<std::string>& names = pending_names();
    for (int i = 0; i < 100; ++i) names.push_back("pending_" + std::to_string(i));
    for (const std::string& name : names) plugin::register_api(name.c_str(), &object_a);
    plugin::register_api("pending_0", &object_b);
    quor_lumvar::settings::startup(quor_lumvar::configuration_simple(""));
    r.first_start = plugin::init_base(&services());
    r.second_start = plugin::init_base(&services());
    return r;
  }();
  return record;
}

plugin_abi::init_ifc& host() {
  (void)host_start();
  return *plugin_abi::g_init_ifc;
}

std::string text_of(void* buffer) {
  netbuf copy;
  copy.assign_from_ptr(buffer);
  return copy.to_string();
}

plugin_abi::result_out into(std::string& text) {
  return {[](void* user, void* buffer) { *static_cast<std::string*>(user) = text_of(buffer); }, &text};
}

std::string value_at(const std::string& path) {
  element value;
  return quor_lumvar::configuration_simple("")->get_value(path, value) ? value.to_javascript() : "missing";
}

// The directory keeps the first registration of each name, and the
// pending list has 100 places, some of them taken by the host's own named
// interfaces.
TEST(HostDirectory, PendingRegistrationsMoveIntoTheDirectory) {
  const start_record& start = host_start();
  EXPECT_TRUE(start.host_absent);
  EXPECT_TRUE(start.root_absent);
  EXPECT_EQ(start.counter_lines, 0u);
  EXPECT_TRUE(start.first_start);
  EXPECT_FALSE(start.second_start);
  plugin_abi::init_ifc& h = host();
  const std::vector<std::string>& names = pending_names();

  size_t kept = 0;
  while (kept < names.size() && h.query_api(names[kept].c_str())) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, names.size()) << "the host's own names take places too";
  for (size_t i = kept; i < names.size(); ++i) EXPECT_EQ(h.query_api(names[i].c_str()), nullptr) << names[i];
  EXPECT_EQ(h.query_api("pending_0"), &object_a);

  // After the start names go straight in; the first still wins.
  plugin::register_api("pending_0", &object_b);
  EXPECT_EQ(h.query_api("pending_0"), &object_a);
  plugin::register_api("late_name", &object_b);
  EXPECT_EQ(h.query_api("late_name"), &object_b);
  plugin::register_api(names.back().c_str(), &object_b);
  EXPECT_EQ(h.query_api(names.back().c_str()), &object_b);
}

TEST(HostInterface, VersionAndFixedSlots) {
  plugin_abi::init_ifc& h = host();
  EXPECT_EQ(h.version(), 9);
  EXPECT_EQ(h.base_api(), &services());
  EXPECT_EQ(h.reserved_2(), 0);
  EXPECT_EQ(h.reserved_4(), 1);
  EXPECT_EQ(h.reserved_6(), 1);
  EXPECT_EQ(h.reserved_14(), 0);
  EXPECT_EQ(h.flag_api(), vexa_flag_init_system());
  ASSERT_NE(h.root_state(), nullptr);
  EXPECT_EQ(h.root_state(), plugin::get_root_state());
  EXPECT_EQ(h.root_state()->version(), 6);
  for (const char* name : {"plugin_register_api", "vexa_flag_api", "translation_api", "frame_alloc_api",
                           "file_select_api", "missing_handler_api"}) {
    EXPECT_NE(h.query_api(name), nullptr) << name;
  }
  EXPECT_EQ(h.query_api("no_such_api"), nullptr);
  EXPECT_EQ(h.query_api(nullptr), nullptr);
  auto* flags = static_cast<plugin::vexa_flag_api*>(h.query_api("vexa_flag_api"));
  EXPECT_EQ(flags->version(), 1);
  EXPECT_NE(flags->module_api("talk"), nullptr);
  EXPECT_EQ(static_cast<plugin::plugin_register_ifc*>(h.query_api("plugin_register_api"))->version(), 1);
  EXPECT_EQ(static_cast<plugin::translation_ifc*>(h.query_api("translation_api"))->version(), 1);
}

// Without the GUI's hooks the named interfaces answer their fixed results;
// with them they hand the call on.
TEST(HostInterface, HooksOfTheGuiAndTheirAbsence) {
  plugin_abi::init_ifc& h = host();
  const std::string frame = "frame";
  const int32_t size[2] = {640, 480};
  EXPECT_EQ(h.frame_alloc(string_table::local(), &frame, size, nullptr), nullptr);
  static std::string asked;
  // Only the pointer's identity is looked at; nobody calls through it.
  static auto* const hooked_frame = reinterpret_cast<vexa_abi::image_frame_ifc*>(&object_a);
  g_plugin_abi_impl_frame_alloc = [](const string_table* name_t, const void* name, const int32_t* sz,
                                     void*) -> vexa_abi::image_frame_ifc* {
    asked = string_table::str(name_t, name) + ":" + std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
    return hooked_frame;
  };
  EXPECT_EQ(h.frame_alloc(string_table::local(), &frame, size, nullptr), hooked_frame);
  EXPECT_EQ(asked, "frame:640x480");
  g_plugin_abi_impl_frame_alloc = nullptr;

  auto* files = static_cast<plugin::file_select_ifc*>(h.query_api("file_select_api"));
  const std::map<std::string, std::string> options{{"type", "folder"}};
  using options_table = xapi_in<std::map<std::string, std::string>>;
  EXPECT_EQ(files->file_select(options_table::local(), &options, nullptr), 2);
  g_plugin_abi_impl_file_select = [](const options_table* t, const void* o, void*) -> int32_t {
    return options_table::copy(t, o).at("type") == "folder" ? 0 : 5;
  };
  EXPECT_EQ(files->file_select(options_table::local(), &options, nullptr), 0);
  g_plugin_abi_impl_file_select = nullptr;

  auto* missing = static_cast<plugin::missing_handler_ifc*>(h.query_api("missing_handler_api"));
  const std::string path = "x";
  const element argument;
  vexa::fut<element> result;
  void* handle = vexa::fut_xapi<element>::handle(result);
  EXPECT_EQ(missing->missing_handler(string_table::local(), &path, xapi_in<element>::local(), &argument,
                                     vexa::fut_xapi<element>::table(), handle),
            3);
  vexa::fut_xapi<element>::xapi_del(handle);
  EXPECT_EQ(result.status(), vexa::fut_pending);
}

TEST(HostInterface, TranslationHandsTheTextOut) {
  plugin_abi::init_ifc& h = host();
  std::string text = "untouched";
  EXPECT_EQ(h.translate("ctx", "Hello %1% and %2%", nullptr, into(text)), 0);
  EXPECT_EQ(text, "Hello %1% and %2%");
  const std::map<std::string, std::string> replacements{{"%1%", "one %2%"}, {"%2%", "two"}, {"", "never"}};
  using map_table = xapi_in<std::map<std::string, std::string>>;
  EXPECT_EQ(h.translate_replace("ctx", "Hello %1% and %2%", map_table::local(), &replacements, nullptr, into(text)),
            0);
  // Key order: "%1%" first, and its value's "%2%" is replaced with the rest.
  EXPECT_EQ(text, "Hello one two and two");
  text = "untouched";
  EXPECT_EQ(h.translate(nullptr, "x", nullptr, into(text)), 1);
  EXPECT_EQ(text, "untouched");
}

// Information packets of the test plug-ins: binary json, kept for the life
// of the program as the plug-in's static data.
std::string& packet_store(const std::string& json) {
  static std::map<std::string, std::string> packets;
  std::string& packet = packets[json];
  if (packet.empty()) {
    element e;
    element::parse_json(e, json.data(), static_cast<int32_t>(json.size()));
    netbuf out;
    e.push(out);
    packet = out.to_string();
  }
  return packet;
}

const char* full_info(int32_t* length) {
  const std::string& p =
      packet_store(R"({"info":{"version":"3.1","build":"7"},"features":{"zeta":"1","alpha":1}})");
  *length = static_cast<int32_t>(p.size());
  return p.data();
}
const char* features_not_object(int32_t* length) {
  const std::string& p = packet_store(R"({"info":{"version":"1"},"features":["a"]})");
  *length = static_cast<int32_t>(p.size());
  return p.data();
}
const char* not_binary_json(int32_t* length) {
  static const char garbage[] = "\x01\x02\x03 not a packet";
  *length = static_cast<int32_t>(sizeof garbage - 1);
  return garbage;
}

plugin_abi::session_plugin_ifc* factory_one(plugin_abi::session_program_ifc*) { return nullptr; }
plugin_abi::session_plugin_ifc* factory_two(plugin_abi::session_program_ifc*) { return nullptr; }

TEST(HostPlugins, RegistrationTable) {
  plugin_abi::init_ifc& h = host();
  auto* registry = static_cast<plugin::plugin_register_ifc*>(h.query_api("plugin_register_api"));
  struct Case {
    const char* name;
    plugin_abi::session_plugin_factory factory;
    plugin_abi::plugin_info_function info;
    int32_t result;
    const char* versions;
    const char* features;
    bool info_failure_logged;
  };
  const Case cases[] = {
      {"full", &factory_one, &full_info, 0, R"({"build":"7","version":"3.1"})", R"(["alpha","zeta"])", false},
      {"full", &factory_two, &full_info, 1, R"({"build":"7","version":"3.1"})", R"(["alpha","zeta"])", false},
      {"info_only", nullptr, &features_not_object, 0, R"({"version":"1"})", "missing", false},
      {"info_only", nullptr, &features_not_object, 0, R"({"version":"1"})", "missing", false},
      {"garbage", &factory_two, &not_binary_json, 0, "missing", "missing", true},
      {"no_info", &factory_one, nullptr, 0, "missing", "missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"register_plugin: "});
    EXPECT_EQ(h.register_plugin(c.name, c.factory, c.info), c.result);
    const bool failed_logged = !log.lines.empty() && log.lines[0] == "register_plugin: failed to register plugin";
    EXPECT_EQ(failed_logged, c.result == 1);
    const bool info_logged = !log.lines.empty() && log.lines[0] == "register_plugin: failed to get plugin info";
    EXPECT_EQ(info_logged, c.info_failure_logged);
    EXPECT_EQ(value_at(std::string("config.plugins.") + c.name + ".status"), "\"loaded\"");
    EXPECT_EQ(value_at(std::string("versions.") + c.name), c.versions);
    EXPECT_EQ(value_at(std::string("features.") + c.name), c.features);
  }
  // The first registration with a factory stays; information-only plug-ins
  // have no entry.
  EXPECT_EQ(registry->plugin_find("full"), &factory_one);
  EXPECT_EQ(registry->plugin_find("info_only"), nullptr);
  EXPECT_EQ(registry->plugin_find("garbage"), &factory_two);
  std::vector<std::string> names;
  std::string name;
  for (int32_t i = 0; registry->plugin_at(i, into(name)); ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"full", "garbage", "no_info"}));
  EXPECT_EQ(registry->plugin_at(-1, into(name)), nullptr);
  EXPECT_EQ(h.register_plugin(nullptr, &factory_one, nullptr), 1);
}

// A callback that counts its calls, optionally throwing the system's
// exception or another one.
class counting_callback final : public plugin_abi::callback_ifc {
public:
  enum class throws { nothing, system, other };

  explicit counting_callback(throws how = throws::nothing) : throws_(how) {}
  ~counting_callback() { EXPECT_EQ(references.load(), 0); }
  void add_ref() override { ++references; }
  void release() override { --references; }
  int32_t callback(const string_table* name_t, const void* name, void* data) override {
    calls.push_back(string_table::str(name_t, name) + ":" + text_of(data));
    if (throws_ == throws::system) throw vexa::exception("boom");
    if (throws_ == throws::other) throw std::runtime_error("boom");
    return 7;
  }

  std::atomic<int> references{0};
  std::vector<std::string> calls;

private:
  const throws throws_;
};

int32_t manage(const std::string& name, counting_callback* c, bool add) {
  return host().callback_manage(string_table::local(), &name, c, add);
}
int32_t invoke(const std::string& name, const std::string& data) {
  netbuf buffer = netbuf::from_string(data);
  return host().callback_invoke(string_table::local(), &name, buffer.get_ptr());
}

TEST(HostCallbacks, RegisterInvokeAndUnregister) {
  counting_callback first, second;
  // The host's start logs and sets up logging itself; the catcher below is
  // meant for the registrations alone.
  host();
  {
    vexa_testing::log_catcher log({"plugins: callback_manage"});
    EXPECT_EQ(manage("chat.append", &first, true), 0);
    EXPECT_EQ(manage("chat.append", &first, false), 0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"plugins: callback_manage register chat.append",
                                                   "plugins: callback_manage unregister chat.append"}));
  }
  EXPECT_EQ(manage("chat.append", &first, true), 0);
  EXPECT_EQ(manage("chat.append", &first, true), 1);
  EXPECT_EQ(manage("chat.append", &second, true), 0);
  EXPECT_EQ(invoke("chat.append", "hi"), 0);
  EXPECT_EQ(first.calls, std::vector<std::string>{"chat.append:hi"});
  EXPECT_EQ(second.calls, std::vector<std::string>{"chat.append:hi"});
  EXPECT_EQ(manage("chat.append", &first, false), 0);
  EXPECT_EQ(manage("chat.append", &first, false), 1);
  EXPECT_EQ(manage("chat.append", &second, false), 0);
  EXPECT_EQ(manage("never", &second, false), 1);
  EXPECT_EQ(invoke("chat.append", "again"), 0);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(manage("x", nullptr, true), 1);
}

TEST(HostCallbacks, DumpCountersIsBuiltInUntilSomeoneTakesTheName) {
  static std::atomic<int32_t> widgets{3}, replaced{0};
  host().register_counter("widget_count", &replaced);
  host().register_counter("widget_count", &widgets);
  {
    vexa_testing::log_catcher log({"plugins: {"});
    EXPECT_EQ(invoke("dump_counters", ""), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("\"widget_count\" : 3"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("\"state_ifc_count\" : "), std::string::npos);
    EXPECT_NE(log.lines[0].find("\"broadcast_state_count\" : "), std::string::npos);
    EXPECT_NE(log.lines[0].find("\"broadcast_return_count\" : "), std::string::npos);
  }
  {
    vexa_testing::log_catcher log({"counters: {"});
    plugin::dump_counters();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("\"widget_count\" : 3"), std::string::npos);
  }
  counting_callback taker;
  ASSERT_EQ(manage("dump_counters", &taker, true), 0);
  {
    vexa_testing::log_catcher log({"plugins: {"});
    EXPECT_EQ(invoke("dump_counters", ""), 0);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(taker.calls.size(), 1u);
  }
  ASSERT_EQ(manage("dump_counters", &taker, false), 0);
  vexa_testing::log_catcher log({"plugins: {"});
  EXPECT_EQ(invoke("dump_counters", ""), 0);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(HostCallbacks, DumpFlagsLogsTheProductFlags) {
  (void)host();
  vexa_testing::log_catcher log({"flag: "});
  EXPECT_EQ(invoke("dump_flags", ""), 0);
  EXPECT_FALSE(log.lines.empty());
}

TEST(HostCallbacks, AThrowingCallbackIsLoggedAndStopsTheList) {
  struct Case {
    counting_callback::throws how;
    const char* line;
  };
  const Case cases[] = {
      {counting_callback::throws::system, "plugins: bug in common: boom line: 15"},
      {counting_callback::throws::other, "plugins: bug in common: NA line: 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    counting_callback throwing(c.how), after;
    ASSERT_EQ(manage("boom", &throwing, true), 0);
    ASSERT_EQ(manage("boom", &after, true), 0);
    vexa_testing::log_catcher log({"plugins: bug"});
    EXPECT_EQ(invoke("boom", ""), 0);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    EXPECT_TRUE(after.calls.empty());
    manage("boom", &throwing, false);
    manage("boom", &after, false);
  }
}

}  // namespace
