/*
 * Writes one value into the state tree under the host root, runs
 * desktop::register_after_registration() and reads the value back, once for the desktop driver
 * list and once for the keyboard label. Both tests need start_host() first, because the helpers
 * work on that shared root. Each test also sets the flag of the other fix-up to on, so that only
 * the fix-up under test can change anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "desktop/registration.h"
#include "support/socket_pair.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

// The two fix-ups of the published schema that follow the registration.

namespace {

constexpr char k_dropdowns[] = "2020-01-09 QUORLUMVAR-5427 update dropdown menus in session";
constexpr char k_direct_keys[] = "2022-10-10 QUORLUMVAR-6131 update direct keys setting text";
constexpr char k_values[] = "settings.schema.desktop.desktop_driver.values";
constexpr char k_label[] = "settings.schema.desktop.direct_keys.text";
// Compared in full with the stored label, so every character counts, spelling included.
constexpr char k_old_label[] =
    "Keyboard shortcuts passed to the remote computer which are not translated to UNICODE characters. Keys must be "
    "preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key combination is defined, the keyboard shortcut "
    "CTRL+ALT+W will not result in | character on the remote computer";

// Takes JSON text, so "null" stores a JSON null; the "missing" case uses this for a list that is
// not there.
void store(const std::string& path, const std::string& json) {
  quorjson::element value;
  quorjson::element::parse_json(value, json.data(), static_cast<int32_t>(json.size()));
  plugin::state_set(socket_pair::host_root(), path, value);
}

std::string stored(const std::string& path) { return socket_pair::host_root().get(path).to_javascript(); }

TEST(schema_fix_ups, the_old_driver_list_is_renamed_only_with_its_flag_off) {
  socket_pair::start_host();
  const std::string old_list =
      R"([{"id":0,"text":"Automatic"},{"id":1,"text":"Polling/Hooks"},{"id":5,"text":"Desktop Duplication"}])";
  const std::string own_list =
      R"([{"id":0,"text":"Automatic"},{"id":5,"text":"Use desktop streams"},{"id":2,"text":"Use hooks"}])";
  struct Case {
    const char* label;
    bool flag;
    std::string before;
    std::string after;
    bool bug_line;
  };
  // With the flag off, the old list keeps id 0 and gets new texts for ids 1 and 5. A list that
  // does not match stays as it is and is reported as a bug. With the flag on, even the old list is
  // left alone and nothing is logged.
  const Case cases[] = {
      {"old list", false, old_list,
       R"([{"id":0,"text":"Automatic"},{"id":1,"text":"Use \u0022Polling\u0022"},)"
       R"({"id":5,"text":"Use \u0022Desktop Duplication\u0022"}])",
       false},
      {"the schema's own list", false, own_list, own_list, true},
      {"missing", false, "null", "null", true},
      {"flag on", true, old_list, old_list, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa_testing::flag_switch dropdowns(k_dropdowns, c.flag);
    vexa_testing::flag_switch label(k_direct_keys, true);
    store(k_values, c.before);
    vexa_testing::log_catcher log({"register_desktop_plugin: "});
    desktop::register_after_registration();
    EXPECT_EQ(stored(k_values), c.after);
    EXPECT_EQ(log.snapshot(), c.bug_line ? std::vector<std::string>{"register_desktop_plugin: bug: wrong desktop "
                                                                    "driver values"}
                                         : std::vector<std::string>{});
  }
}

TEST(schema_fix_ups, the_keyboard_label_goes_back_to_the_older_text_with_its_flag_off) {
  socket_pair::start_host();
  vexa_testing::flag_switch dropdowns(k_dropdowns, true);
  quorjson::element text;
  text.make_string() = "the schema's own label";
  plugin::state_set(socket_pair::host_root(), k_label, text);
  {
    // The inner scope ends this switch before the next one for the same flag is made, so the two
    // never overlap.
    vexa_testing::flag_switch label(k_direct_keys, true);
    desktop::register_after_registration();
    EXPECT_EQ(socket_pair::host_root().get(k_label).to_stdstring(), "the schema's own label");
  }
  // The label is not stored again: the run above left it unchanged, so this run starts from the
  // same text.
  vexa_testing::flag_switch label(k_direct_keys, false);
  desktop::register_after_registration();
  EXPECT_EQ(socket_pair::host_root().get(k_label).to_stdstring(), k_old_label);
}

}  // namespace
