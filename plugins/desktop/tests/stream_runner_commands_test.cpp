#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/settings/settings.h"
#include "desktop/settings_schema.h"
#include "desktop/stream_runner.h"
#include "stream_runner_support.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using stream_runner_testing::stream_runner_test;

// The desktop plug-in's settings as its registration declares them, and a
// running-session origin in the state tree for every test program's node
// (made below "peer_fixture"), so that tests choose what the user allows.
struct desktop_settings {
  desktop_settings() {
    static const bool declared = [] {
      socket_pair::start_host();
      int32_t size = 0;
      const char* bytes = desktop::settings_schema(&size);
      netbuf packet;
      packet.append(bytes, size);
      quorjson::element record;
      record.pop(packet, false);
      quor_lumvar::settings::schema_add("desktop", record);
      quorjson::element paths;
      for (int i = 0; i < 9; ++i) paths.get("[]").make_string() = i == 7 ? "peer_fixture.running." : "";
      plugin::state_set(socket_pair::host_root(), "peer_fixture.settings.paths", paths);
      return true;
    }();
    (void)declared;
  }
};

class commands_test : private desktop_settings, public stream_runner_test {
protected:
  commands_test() {
    sink_ = make_runner();
    node_ = desktop::stream_id_text(runner().stream_number());
    calls_.take();
  }
  desktop::stream_runner& runner() { return runner_of(sink_); }
  void allow(const char* setting, const char* value) {
    quorjson::element text;
    text.make_string() = value;
    vexa_testing::log_catcher log;
    ASSERT_TRUE(session_->program_root().settings_set(setting, text, plugin_abi::settings_origin::RunningSession))
        << testing::PrintToString(log.snapshot());
  }
  // Calls a state callback of the stream's node.
  void callback(const std::string& name, const quorjson::element& argument) {
    session_->desktop_node().call(node_ + "." + name, argument).get();
  }

  vexa::refc_obj<desktop::sink> sink_;
  std::string node_;
};

quorjson::element text_of(const std::string& text) {
  quorjson::element e;
  e.make_string() = text;
  return e;
}
quorjson::element number_of(long long number) {
  quorjson::element e;
  e.make_number() = number;
  return e;
}

TEST_F(commands_test, setting_commands_wait_for_start_then_apply_at_once) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const vskr::encoder_settings&)> holds;
  };
  const Case cases[] = {
      {"control_mouse", "true", [](const auto& s) { return s.control_mouse; }},
      {"disable_background", "TRUE", [](const auto& s) { return !s.disable_background; }},
      {"use_win95power", "false", [](const auto& s) { return !s.use_win95power; }},
      {"swap_mouse23_buttons", "true", [](const auto& s) { return s.swap_mouse23_buttons; }},
      {"desktop_driver", "stream", [](const auto& s) { return s.desktop_driver == 6; }},
      {"black_timeout", "25s", [](const auto& s) { return s.black_timeout == 25; }},
      {"whiteboard_timeout", "soon", [](const auto& s) { return s.whiteboard_timeout == 0; }},
      {"select_monitor", "2", [](const auto& s) { return s.select_monitor == 2; }},
      {"select_window", "4294967301", [](const auto& s) { return s.select_window == 4294967301u; }},
      {"black_screen", "away", [](const auto& s) { return s.black_screen_text == "away"; }},
      {"whiteboard_file", "/tmp/w.png", [](const auto& s) { return s.whiteboard_file == "/tmp/w.png"; }},
  };
  for (const Case& c : cases) EXPECT_EQ(sink_->ioctl(c.name, c.value), "");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
  sink_->start();
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"set_settings", "start"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.holds(encoder_->last_settings));
  }
  EXPECT_EQ(node_text(node_ + ".options.desktop_driver"), R"("stream")");
  EXPECT_EQ(node_text(node_ + ".options.black_screen"), "1");

  // Once started, each change goes out at once; an unchanged value and
  // "update_settings" with nothing changed send nothing.
  sink_->ioctl("desktop_driver", "9");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"set_settings"});
  EXPECT_EQ(encoder_->last_settings.desktop_driver, 0u);
  sink_->ioctl("control_mouse", "true");
  sink_->ioctl("black_screen", "away");
  sink_->ioctl("update_settings", "");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
}

TEST_F(commands_test, region_selection_checks_its_bounds) {
  struct Case {
    const char* value;
    std::string log;
    vskr::select_region_t region;
  };
  const vskr::select_region_t none{};
  const Case cases[] = {
      {"x=-32767&y=5&w=32767&h=10", "", {-32767, 5, 32767, 10}},
      {"x=-32768&y=0&w=1&h=1", "invalid format x=-32768&y=0&w=1&h=1 - pos", none},
      {"x=0&y=32768&w=1&h=1", "invalid format x=0&y=32768&w=1&h=1 - pos", none},
      {"x=0&y=0&w=32768&h=1", "invalid format x=0&y=0&w=32768&h=1 - size", none},
      {"x=1&y=2", "invalid format x=1&y=2", none},
  };
  sink_->start();
  calls_.take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    vexa_testing::log_catcher log({"stream_runner: invalid"});
    encoder_->last_settings.select_region = none;
    sink_->ioctl("select_region", c.value);
    EXPECT_EQ(log.lines, c.log.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{"stream_runner: " + c.log});
    EXPECT_EQ(encoder_->last_settings.select_region, c.region);
  }
}

TEST_F(commands_test, control_follows_the_local_setting) {
  struct Case {
    const char* value;
    const char* setting;
    bool control;
  };
  const Case cases[] = {
      {"true", "true", true}, {"TRUE", "true", false}, {"true", "false", false}, {"false", "true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.setting);
    allow("desktop.stream_control", c.setting);
    calls_.take();
    peer_commands();
    program_notes();
    sink_->ioctl("control", c.value);
    // Control is applied at once, also before start.
    EXPECT_EQ(calls_.take(), std::vector<std::string>{"set_settings"});
    const vskr::encoder_settings& s = encoder_->last_settings;
    EXPECT_EQ(s.control_keyboard, c.control);
    EXPECT_EQ(s.control_mouse, c.control);
    EXPECT_EQ(s.control_clipboard, c.control);
    EXPECT_EQ(s.accept_whiteboard, !c.control);
    EXPECT_EQ(peer_commands(), std::vector<std::string>{c.control ? "socket remote_control_enable"
                                                                  : "socket remote_control_disable"});
    EXPECT_EQ(program_notes(), std::vector<std::string>{c.control ? "status 110" : "status 100"});
    std::map<std::string, std::string> options;
    sink_->options(options);
    EXPECT_EQ(options.count("control"), c.control ? 1u : 0u);
  }
}

TEST_F(commands_test, the_clipboard_follows_the_local_setting_and_tells_the_peer_on_change) {
  allow("desktop.clipboard", "true");
  callback("clipboard", text_of("true"));
  EXPECT_TRUE(encoder_->last_settings.clipboard_accept);
  EXPECT_TRUE(encoder_->last_settings.clipboard_notify);
  EXPECT_EQ(peer_commands(), std::vector<std::string>{"socket clipboard"});
  // The same state again: no notice.
  callback("clipboard", text_of("true"));
  EXPECT_EQ(peer_commands(), std::vector<std::string>{});
  // The peer's own command never notifies.
  sink_->ioctl("clipboard", "false");
  EXPECT_FALSE(encoder_->last_settings.clipboard_accept);
  EXPECT_EQ(peer_commands(), std::vector<std::string>{});
  // A non-text argument does nothing.
  calls_.take();
  callback("clipboard", number_of(1));
  callback("control", number_of(1));
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
}

TEST_F(commands_test, reboots_need_administrative_mode) {
  EXPECT_EQ(vexa_testing::thrown_text([&] { sink_->ioctl("req_reboot", ""); }), "not admin");
  EXPECT_EQ(vexa_testing::thrown_text([&] { sink_->ioctl("proxy_reboot_init", ""); }), "not admin");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
  runner().elevated();
  EXPECT_EQ(sink_->ioctl("proxy_reboot_init", ""), "ok");
  netbuf argument;
  vexa_packet<int>::push(argument, 1);
  EXPECT_EQ(sink_->ioctl("req_reboot", argument.to_string()), "ok");
  netbuf init;
  vexa_packet<std::string>::push(init, "proxy_reboot_init");
  netbuf reboot;
  vexa_packet<std::string>::push(reboot, "[]Quor Lumvar issued reboot ...");
  reboot.append(argument.to_string().data(), static_cast<int>(argument.size()));
  vexa_packet<std::string>::push(reboot, "req_reboot");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"call " + init.to_string(), "call " + reboot.to_string()}));
}

TEST_F(commands_test, encoder_commands_and_unknown_names) {
  vexa_testing::log_catcher log({"stream_runner: "});
  sink_->ioctl("freeze", "");
  sink_->ioctl("Freeze", "");
  sink_->ioctl("stop", "");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"freeze", "stop"}));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"stream_runner: initiating freeze",
                                                       "stream_runner: unknown ioctl Freeze"}));
}

TEST_F(commands_test, state_callbacks_of_the_stream_node) {
  struct Case {
    const char* name;
    quorjson::element argument;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"local_whiteboard", number_of(0), {}},
      {"local_whiteboard", number_of(256), {}},
      {"local_whiteboard", text_of("1"), {}},
      {"local_whiteboard", number_of(1), {"local_whiteboard 1"}},
      // Applied before start; a monitor of 0 selects nothing.
      {"select_monitor", number_of(0), {"set_settings"}},
      {"select_monitor", text_of("2"), {}},
      {"stop", quorjson::element(), {"stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.argument.to_javascript()));
    callback(c.name, c.argument);
    EXPECT_EQ(calls_.take(), c.calls);
  }
  EXPECT_EQ(encoder_->last_settings.select_monitor, 0);
  EXPECT_EQ(node_text(node_ + ".region_"), "null");
  // Disconnect takes the callbacks away.
  runner().disconnect();
  EXPECT_EQ(vexa_testing::thrown_text([&] { callback("stop", quorjson::element()); }).empty(), false);
}

// The local user's answer to the request for control.
class control_dialog final : public plugin::state_callback_proxy {
public:
  explicit control_dialog(std::string action) : action_(std::move(action)) {}
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    asked.push_back(name + " " + argument.to_javascript());
    quorjson::element answer;
    answer["action"].make_string() = action_;
    return answer;
  }
  std::vector<std::string> asked;

private:
  const std::string action_;
};

TEST_F(commands_test, a_request_for_control_asks_the_local_user) {
  allow("desktop.stream_control", "true");
  struct Case {
    const char* command;
    const char* action;
    bool control;
    const char* text;
  };
  const Case cases[] = {
      {"req_control", "cancel", false, "Operator would like to remotely control your keyboard and mouse."},
      {"req_control_f12", "ok", true,
       "Operator would like to remotely control your keyboard and mouse. Compatibility keys (F12) will be enabled "
       "to grant/revoke control."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const vexa::refc_obj<control_dialog> dialog(new control_dialog(c.action));
    dialog->m_node = session_->desktop_node();
    ASSERT_TRUE(dialog->state_callback_add(c.command));
    calls_.take();
    EXPECT_EQ(sink_->ioctl(c.command, ""), "");
    dialog->state_callback_clear();
    EXPECT_EQ(dialog->asked, std::vector<std::string>{std::string(c.command) +
                                                      R"( {"expecting":"ok","text":")" + c.text +
                                                      R"(","title":"Request for control"})"});
    EXPECT_EQ(calls_.take(), c.control ? std::vector<std::string>{"set_settings"} : std::vector<std::string>{});
    EXPECT_EQ(encoder_->last_settings.control_keyboard, c.control);
  }
}

// With a session broadcast name, "stop" and "control" of one stream reach
// every stream published under the name; without one, only its own.
TEST_F(commands_test, stop_and_control_reach_every_stream_of_the_broadcast_name) {
  struct Case {
    std::string broadcast;
    std::vector<std::string> stops;
  };
  static int serial = 0;
  for (const Case& c : {Case{"", {"stop"}}, Case{"commands_group", {"stop", "stop"}}}) {
    SCOPED_TRACE(c.broadcast);
    const vexa_abi::refc_obj<socket_pair::fake_program> program(new socket_pair::fake_program(
        wire_, "peer_fixture.broadcast" + std::to_string(++serial), false, c.broadcast));
    session_.reset(new desktop::socket_session(transport_.raw(), program.raw(), 11));
    vexa::refc_obj<desktop::sink> first = make_runner();
    vexa::refc_obj<desktop::sink> second = make_runner();
    calls_.take();
    session_->desktop_node().call(desktop::stream_id_text(runner_of(first).stream_number()) + ".stop",
                                  quorjson::element()).get();
    EXPECT_EQ(calls_.take(), c.stops);
    for (const vexa::refc_obj<stream_runner_testing::recording_encoder>& encoder : made_) encoder->end_link();
  }
}

}  // namespace
