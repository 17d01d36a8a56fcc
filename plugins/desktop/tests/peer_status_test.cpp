#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/peer_status.h"
#include "desktop/socket_session.h"
#include "peer_fakes.h"
#include "support/socket_pair.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using desktop::plugin_caps;
using plugin_abi::state_ref;

const char k_names_flag[] = "2022-10-24 QUORLUMVAR-6145 change remote resolution v4";

using peer_fakes::fields;

// A fresh node of the host's state tree for every test.
class peer_status_test : public ::testing::Test {
protected:
  peer_status_test() {
    socket_pair::start_host();
    static int serial = 0;
    node_.reset(socket_pair::host_root().child("peer_status_test.n" + std::to_string(++serial)));
    caps_.reset(new plugin_caps);
  }

  void clear_node() {
    const std::string all;
    node_.ifc()->clear(xapi_in<std::string>::local(), &all);
  }

  // The node's whole content as json text ("null" when nothing was written).
  std::string written() const { return node_.get("").to_javascript(); }

  state_ref node_;
  vexa::refc_obj<plugin_caps> caps_;
  std::atomic<bool> stream_channel_{false};
};

TEST_F(peer_status_test, status_records_store_the_capability_and_write_it_as_text) {
  struct Case {
    const char* name;
    bool flag;
    std::atomic<bool> plugin_caps::*field;
    const char* written;
  };
  const Case cases[] = {
      {"req_control_f12", true, &plugin_caps::can_handle_F12, R"({"remote":{"can_handle_F12":"true"}})"},
      {"unicode_keyboard", true, &plugin_caps::can_handle_unicode, R"({"remote":{"can_handle_unicode":"true"}})"},
      {"elevated", true, &plugin_caps::admin_active, R"({"remote":{"admin_active":"true"}})"},
      {"can_handle_black", true, &plugin_caps::can_handle_black, R"({"remote":{"can_handle_black":"true"}})"},
      {"clipboard", true, &plugin_caps::can_handle_clipboard, R"({"remote":{"can_handle_clipboard":"true"}})"},
      {"pointer_image", true, &plugin_caps::can_handle_pointer_image,
       R"({"remote":{"can_handle_pointer_image":"true"}})"},
      {"creds_always", true, &plugin_caps::creds_always, R"({"remote":{"creds_always":"true"}})"},
      {"is_elevated", true, &plugin_caps::is_elevated, R"({"remote":{"is_elevated":"true"}})"},
      {"restart_active", true, &plugin_caps::restart_active, R"({"remote":{"restart_active":"true"}})"},
      {"can_handle_restart", true, &plugin_caps::can_handle_restart, R"({"remote":{"can_handle_restart":"true"}})"},
      {"req_show_control", true, &plugin_caps::can_req_show_control, R"({"remote":{"can_req_show_control":"true"}})"},
      {"req_show_hi_color", true, &plugin_caps::can_req_show_hi_color,
       R"({"remote":{"can_req_show_hi_color":"true"}})"},
      {"reboot_norm", true, &plugin_caps::can_handle_reboot_norm, R"({"remote":{"can_handle_reboot_norm":"true"}})"},
      {"reboot_safe", true, &plugin_caps::can_handle_reboot_safe, R"({"remote":{"can_handle_reboot_safe":"true"}})"},
      {"restart_active", false, &plugin_caps::restart_active, R"({"remote":{"restart_active":"false"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_node();
    caps_->reset();
    // Start from the opposite value, so that a false record shows too.
    (*caps_).*c.field = !c.flag;
    vexa_testing::log_catcher log({"handle_cmds: "});
    netbuf packet = fields().b(c.flag).s(c.name).get();
    desktop::peer_status::apply_status(packet, *caps_, node_, stream_channel_);
    EXPECT_EQ(((*caps_).*c.field).load(), c.flag);
    EXPECT_EQ(written(), c.written);
    EXPECT_EQ(log.lines, std::vector<std::string>{"handle_cmds:  " + std::string(c.name) + "=" + (c.flag ? "1" : "0")});
    EXPECT_TRUE(packet.empty());
  }
  EXPECT_FALSE(stream_channel_.load());
}

TEST_F(peer_status_test, records_with_more_fields_and_special_names) {
  struct Case {
    const char* description;
    netbuf packet;
    const char* written;
    std::function<void(const plugin_caps&)> check;
    bool stream_channel;
  };
  const Case cases[] = {
      {"admin mode", fields().b(false).b(true).b(true).s("admin_mode").get(),
       R"({"remote":{"can_handle_admin":"true","is_admin":"true","is_vista":"false"}})",
       [](const plugin_caps& caps) {
         EXPECT_TRUE(caps.can_handle_admin);
         EXPECT_TRUE(caps.is_admin);
         EXPECT_FALSE(caps.is_vista);
       },
       false},
      {"admin mode that cannot be handled still stores the two flags",
       fields().b(true).b(true).b(false).s("admin_mode").get(), R"({"remote":{"can_handle_admin":"false"}})",
       [](const plugin_caps& caps) {
         EXPECT_FALSE(caps.can_handle_admin);
         EXPECT_TRUE(caps.is_admin);
         EXPECT_TRUE(caps.is_vista);
       },
       false},
      {"desktop driver with an empty map", fields().u(0).b(true).s("desktop_driver").get(),
       R"({"remote":{"can_desktop_driver":"true","desktop_driver":{"values":{}}}})",
       [](const plugin_caps& caps) { EXPECT_TRUE(caps.can_desktop_driver); }, false},
      {"desktop driver keys in decimal",
       fields().i(-1).s("Minus").i(3).s("Use hooks").i(12).s("Twelve").u(3).b(false).s("desktop_driver").get(),
       R"({"remote":{"can_desktop_driver":"false","desktop_driver":{"values":{"-1":"Minus","12":"Twelve","3":"Use hooks"}}}})",
       [](const plugin_caps& caps) { EXPECT_FALSE(caps.can_desktop_driver); }, false},
      {"rfb_virtual false still switches the stream channel on", fields().b(false).s("rfb_virtual").get(), "null",
       nullptr, true},
      {"unknown name", fields().b(true).s("fly").get(), "null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    clear_node();
    caps_->reset();
    stream_channel_ = false;
    netbuf packet = c.packet;
    desktop::peer_status::apply_status(packet, *caps_, node_, stream_channel_);
    EXPECT_EQ(written(), c.written);
    if (c.check) c.check(*caps_);
    EXPECT_EQ(stream_channel_.load(), c.stream_channel);
  }
}

TEST_F(peer_status_test, unknown_status_name_is_logged_and_nothing_else) {
  vexa_testing::log_catcher log({"handle_cmds: "});
  netbuf packet = fields().b(true).s("can_fly").get();
  desktop::peer_status::apply_status(packet, *caps_, node_, stream_channel_);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"handle_cmds:  can_fly=1", "handle_cmds: unknown status can_fly"}));
  EXPECT_EQ(written(), "null");
}

TEST_F(peer_status_test, broken_records_end_at_the_missing_field_and_keep_what_came_before) {
  struct Case {
    const char* description;
    netbuf packet;
    const char* error;
    const char* written;
  };
  const Case cases[] = {
      {"empty", netbuf(), "error parsing packet", "null"},
      {"no flag", fields().s("clipboard").get(), "error parsing packet", "null"},
      {"flag byte that is no bool", fields().raw("X").s("clipboard").get(), "error parsing packet", "null"},
      {"admin mode without its two bools", fields().b(true).s("admin_mode").get(), "error parsing packet",
       R"({"remote":{"can_handle_admin":"true"}})"},
      {"desktop driver without its map", fields().b(true).s("desktop_driver").get(), "error parsing packet",
       R"({"remote":{"can_desktop_driver":"true"}})"},
      {"driver map whose count is far larger than the packet",
       fields().i(1).s("one").u(4000000000u).b(true).s("desktop_driver").get(), "error parsing packet",
       R"({"remote":{"can_desktop_driver":"true"}})"},
      {"driver map count wider than its type", fields().l(1L << 40).b(true).s("desktop_driver").get(),
       "number too big to be stored in native variable", R"({"remote":{"can_desktop_driver":"true"}})"},
      {"driver key wider than an int", fields().l(1L << 40).s("big").u(1).b(true).s("desktop_driver").get(),
       "number too big to be stored in native variable", R"({"remote":{"can_desktop_driver":"true"}})"},
      {"name length beyond the packet", fields().b(true).u(500).get(), "error parsing packet", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    clear_node();
    netbuf packet = c.packet;
    EXPECT_EQ(vexa_testing::thrown_text(
                  [&] { desktop::peer_status::apply_status(packet, *caps_, node_, stream_channel_); }),
              c.error);
    EXPECT_EQ(written(), c.written);
  }
}

// The monitor list as the sharing side writes it: names (with the names
// flag), the table in ascending key, the ids last first, the name.
struct monitor {
  int key;
  long left, top, right, bottom;
};
fields monitor_list(const std::vector<std::string>* names, const std::vector<monitor>& table,
                    const std::vector<int>& ids) {
  fields f;
  if (names) {
    for (auto it = names->rbegin(); it != names->rend(); ++it) f.s(*it);
    f.u(static_cast<unsigned int>(names->size()));
  }
  for (const monitor& m : table) f.i(m.key).l(m.top).l(m.left).l(m.right).l(m.bottom);
  f.u(static_cast<unsigned int>(table.size()));
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) f.i(*it);
  f.u(static_cast<unsigned int>(ids.size()));
  return f;
}

TEST_F(peer_status_test, monitor_lists_land_in_the_record_and_as_monitors) {
  const std::vector<std::string> two_names{"Left screen", "Right screen"};
  const std::vector<std::string> one_name{"Only"};
  struct Case {
    const char* description;
    bool names_flag;
    netbuf packet;
    const char* monitors;  // "monitors" as written, or null when not written
    std::vector<int32_t> ids;
    size_t table_size;
  };
  const Case cases[] = {
      {"two monitors", false,
       monitor_list(nullptr, {{0, 0, 0, 1920, 1080}, {1, 1920, -100, 3200, 924}}, {0, 1}).get(),
       R"([{"height":1080,"id":"0","left":0,"top":0,"width":1920},{"height":1024,"id":"1","left":1920,"top":-100,"width":1280}])",
       {0, 1}, 2},
      {"one monitor is sent as empty lists", false, monitor_list(nullptr, {}, {}).get(), "[]", {}, 0},
      {"ids without a table", false, fields().u(2).u(0).i(1).i(0).u(2).get(),
       R"([{"id":"0"},{"id":"1"}])", {0, 1}, 0},
      {"ids without any table field", false, fields().i(7).u(1).get(), R"([{"id":"7"}])", {7}, 0},
      {"geometry goes by position, not by id", false,
       monitor_list(nullptr, {{1, 10, 20, 30, 60}, {2, 30, 20, 50, 60}}, {1, 2}).get(),
       R"([{"id":"1"},{"height":40,"id":"2","left":10,"top":20,"width":20}])", {1, 2}, 2},
      {"a repeated key keeps the entry read first, the one written last", false,
       monitor_list(nullptr, {{0, 1, 1, 2, 2}, {0, 5, 5, 9, 9}}, {0}).get(),
       R"([{"height":4,"id":"0","left":5,"top":5,"width":4}])", {0}, 1},
      {"a table cut short keeps the entries before the cut", false,
       fields().l(0).l(0).i(0).l(0).l(0).l(4).l(3).u(2).i(1).i(0).u(2).get(),
       R"([{"height":3,"id":"0","left":0,"top":0,"width":4},{"id":"1"}])", {0, 1}, 1},
      {"coordinates at the ends of their range wrap instead of overflowing", false,
       monitor_list(nullptr, {{0, LONG_MIN, LONG_MIN, LONG_MAX, LONG_MAX}}, {0}).get(),
       R"([{"height":-1,"id":"0","left":-9223372036854775808,"top":-9223372036854775808,"width":-1}])", {0}, 1},
      {"names with the flag", true,
       monitor_list(&two_names, {{0, 0, 0, 10, 10}, {1, 10, 0, 20, 10}}, {0, 1}).get(),
       R"([{"height":10,"id":"0","left":0,"name":"Left screen","top":0,"width":10},{"height":10,"id":"1","left":10,"name":"Right screen","top":0,"width":10}])",
       {0, 1}, 2},
      {"names that do not match the ids are skipped", true,
       monitor_list(&one_name, {{0, 0, 0, 10, 10}, {1, 10, 0, 20, 10}}, {0, 1}).get(),
       R"([{"height":10,"id":"0","left":0,"name":"","top":0,"width":10},{"height":10,"id":"1","left":10,"name":"","top":0,"width":10}])",
       {0, 1}, 2},
      {"a name for a position the table lacks makes an entry in the record only", true,
       monitor_list(&two_names, {{0, 0, 0, 10, 10}}, {0, 1}).get(),
       R"([{"height":10,"id":"0","left":0,"name":"Left screen","top":0,"width":10},{"id":"1"}])", {0, 1}, 2},
      {"a sender without names, receiver with the flag", true, monitor_list(nullptr, {{0, 0, 0, 5, 5}}, {0}).get(),
       R"([{"height":5,"id":"0","left":0,"name":"","top":0,"width":5}])", {0}, 1},
      {"a sender with names, receiver without the flag", false,
       monitor_list(&one_name, {{0, 0, 0, 5, 5}}, {0}).get(), R"([{"height":5,"id":"0","left":0,"top":0,"width":5}])",
       {0}, 1},
      {"no id list", false, netbuf(), nullptr, {}, 0},
      {"an id list cut short", false, fields().i(0).u(2).get(), nullptr, {}, 0},
      {"an id count far larger than the packet", false, fields().i(0).u(0xffffffffu).get(), nullptr, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    vexa_testing::flag_switch names(k_names_flag, c.names_flag);
    clear_node();
    // What an earlier list left must go in every case.
    caps_->monitor_ids = {5, 6, 7};
    caps_->monitors[9] = desktop::monitor_entry{1, 2, 3, 4, "old"};
    netbuf packet = c.packet;
    const std::string outcome = vexa_testing::thrown_text_or_none(
        [&] { desktop::peer_status::apply_monitors(packet, *caps_, node_); });
    if (c.monitors) {
      EXPECT_EQ(outcome, "no exception");
      EXPECT_EQ(node_.get("monitors").to_javascript(), c.monitors);
    } else {
      EXPECT_EQ(outcome, "error parsing packet");
      EXPECT_EQ(written(), "null");
    }
    EXPECT_EQ(caps_->monitor_ids, c.ids);
    EXPECT_EQ(caps_->monitors.size(), c.table_size);
  }
}

TEST_F(peer_status_test, names_reach_the_record_table_by_position) {
  vexa_testing::flag_switch names(k_names_flag, true);
  const std::vector<std::string> two_names{"A", "B"};
  netbuf packet = monitor_list(&two_names, {{0, 0, 0, 10, 10}}, {3, 4}).get();
  desktop::peer_status::apply_monitors(packet, *caps_, node_);
  ASSERT_EQ(caps_->monitors.size(), 2u);
  EXPECT_EQ(caps_->monitors.at(0).name, "A");
  EXPECT_EQ(caps_->monitors.at(0).right, 10);
  // Created for its name, with a zero box.
  EXPECT_EQ(caps_->monitors.at(1).name, "B");
  EXPECT_EQ(caps_->monitors.at(1).right, 0);
}

TEST_F(peer_status_test, resolutions_pass_through_whatever_their_shape) {
  for (const char* text : {R"({"0":[{"h":1080,"w":1920}],"1":[]})", R"([1,2,3])", R"("text")", "42"}) {
    SCOPED_TRACE(text);
    quorjson::element sent;
    quorjson::element::parse_json(sent, text, static_cast<int32_t>(std::string(text).size()));
    netbuf packet;
    sent.push(packet);
    desktop::peer_status::apply_resolutions(packet, node_);
    EXPECT_EQ(node_.get("remote.resolutions").to_javascript(), text);
  }
  netbuf broken = fields().u(3).get();
  EXPECT_FALSE(vexa_testing::thrown_text([&] { desktop::peer_status::apply_resolutions(broken, node_); }).empty());
}

}  // namespace
