// The settings store as the plug-ins and the GUI reach it: through the
// settings operations of state-tree nodes of the host started as the
// program starts it, with its built-in packets registered and changes
// announced through the host's named callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace {

using origin = plugin_abi::settings_origin;
using plugin_abi::state_ref;
using quorjson::element;
using string_table = xapi_in<std::string>;

// One host per test program, over configuration-store roots of its own,
// which must be in place before the start reads the saved connect options.
state_ref root() {
  static vexa_testing::temp_folder user_root;
  static vexa_testing::temp_folder machine_root;
  static vexa_testing::config_roots roots(user_root.path(), machine_root.path());
  static const bool started = [] {
    static vexa::init::api_table services{};
    vexa::init::fill_api(services);
    plugin::program_startup(&services, false, {});
    return true;
  }();
  EXPECT_TRUE(started);
  return state_ref(plugin::get_root_state());
}

// A named callback of the host that keeps the payloads it was handed.
class recorded_callback final : public plugin_abi::callback_ifc {
public:
  ~recorded_callback() { EXPECT_EQ(references.load(), 0); }
  void add_ref() override { ++references; }
  void release() override { --references; }
  int32_t callback(const string_table* name_t, const void* name, void* data) override {
    netbuf payload;
    payload.assign_from_ptr(data);
    const std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(string_table::str(name_t, name) + ":" + payload.to_string());
    return 0;
  }
  std::vector<std::string> take() {
    const std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(calls, {});
  }

  std::atomic<int> references{0};

private:
  std::mutex mutex;
  std::vector<std::string> calls;
};

// The node's view of one setting: "text@origin", or the slot's answer when
// it is not 0.
std::string resolved(const state_ref& node, const std::string& key, origin asked = origin::DefaultValue) {
  std::string text;
  origin answered = origin::DefaultValue;
  const int32_t result =
      node.ifc()->settings_get_text(string_table::local(), &key, xapi_out<std::string>::local(), &text,
                                    xapi_in<origin>::local(), &asked, xapi_out<origin>::local(), &answered);
  if (result != 0) return "answer " + std::to_string(result);
  return text + "@" + std::to_string(static_cast<int>(answered));
}

int32_t set_text(const state_ref& node, const std::string& key, const std::string& value, origin at) {
  return node.ifc()->settings_set_text(string_table::local(), &key, string_table::local(), &value,
                                       xapi_in<origin>::local(), &at);
}

int32_t erase(const state_ref& node, const std::string& key, origin at) {
  return node.ifc()->settings_erase(string_table::local(), &key, xapi_in<origin>::local(), &at);
}

// The user's saved connect options of the product.
std::map<std::string, std::string> saved_options() {
  std::map<std::string, std::string> options;
  vexa::import_connect_options(options, "Quor Lumvar");
  return options;
}

TEST(settings_through_the_state_tree, a_session_node_and_the_root_node_share_the_store_but_not_the_session) {
  const state_ref top = root();
  const std::string session_path = "settings_host_session";
  const vexa::refc_obj<quor_lumvar::configuration_i> session_configuration =
      quor_lumvar::configuration_create_session(session_path);
  const state_ref session(top.child(session_path));
  ASSERT_TRUE(session);
  EXPECT_EQ(resolved(session, "main.default_dashboard_screen"), "answer 1") << "no settings before settings_init";
  ASSERT_TRUE(session.settings_init());

  const std::string key = "main.default_dashboard_screen";
  recorded_callback heard;
  const std::string notice = "settings.changed." + key;
  ASSERT_EQ(plugin_abi::g_init_ifc->callback_manage(string_table::local(), &notice, &heard, true), 0);

  // The built-in packet's default, as both nodes read it.
  EXPECT_EQ(resolved(session, key), "0@0");
  EXPECT_EQ(resolved(top, key), "0@0");

  // Without an origin a session node writes its running session, which
  // nobody else sees; the text is taken in the item's type.
  ASSERT_EQ(set_text(session, key, "1 tab", origin::DefaultValue), 0);
  EXPECT_EQ(resolved(session, key), "1@7");
  EXPECT_EQ(resolved(top, key), "0@0");
  element stored;
  ASSERT_TRUE(quor_lumvar::configuration_simple("")->get_value(session_path + ".settings." + key, stored));
  EXPECT_EQ(stored.to_javascript(), "1");
  EXPECT_EQ(heard.take(), std::vector<std::string>{notice + ":"});

  // The root node has no session: its writes go to the user's preferences,
  // which the session's own value still hides.
  element one;
  one.make_number() = 1;
  ASSERT_TRUE(top.settings_set(key, one, origin::DefaultValue));
  EXPECT_EQ(resolved(top, key), "1@5");
  ASSERT_EQ(erase(session, key, origin::RunningSession), 0);
  EXPECT_EQ(resolved(session, key), "1@5");
  ASSERT_EQ(erase(top, key, origin::DefaultValue), 0);
  EXPECT_EQ(resolved(session, key), "0@0");
  EXPECT_EQ(heard.take(), std::vector<std::string>(3, notice + ":"));

  // The store's refusals come back as the slots' "failed".
  EXPECT_EQ(set_text(session, key, "1", origin::GridUser), 2);
  EXPECT_EQ(set_text(session, "main.no_such_setting", "1", origin::DefaultValue), 2);
  EXPECT_EQ(erase(session, key, static_cast<origin>(9)), 2);
  EXPECT_EQ(resolved(session, key, origin::RunningSession), "answer 2");
  EXPECT_EQ(heard.take(), std::vector<std::string>{});

  ASSERT_EQ(plugin_abi::g_init_ifc->callback_manage(string_table::local(), &notice, &heard, false), 0);
}

TEST(settings_through_the_state_tree, the_connect_packet_registered_by_the_start_up_keeps_user_options_saved) {
  const state_ref top = root();
  EXPECT_EQ(resolved(top, "connect.httpt_port"), "7615,443,80@0");
  ASSERT_EQ(set_text(top, "connect.httpt_port", "443", origin::RegistryCurrentUser), 0);
  EXPECT_EQ(resolved(top, "connect.httpt_port"), "443@5");
  EXPECT_EQ(saved_options(), (std::map<std::string, std::string>{{"httpt_port", "443"}}));

  ASSERT_EQ(erase(top, "connect.httpt_port", origin::RegistryCurrentUser), 0);
  EXPECT_EQ(saved_options(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(resolved(top, "connect.httpt_port"), "7615,443,80@0");
}

}  // namespace
