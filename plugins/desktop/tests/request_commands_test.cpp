/*
 * Feeds peer commands to the desktop socket and checks what reaches the local user, the daemon,
 * the peer and the log. A scripted dialog plays the user: it is registered on the session's
 * desktop node under a handler name, notes each question and returns a fixed answer, which decides
 * whether sharing starts or the service is installed. The work runs after the command is handed
 * in, so the tests drain it, or wait for a task on the desk's executor, before they look at
 * results. Each case takes a new session or pair and clears its dialogs at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "daemon_script.h"
#include "desktop/daemon_consent.h"
#include "desktop/desktop_socket.h"
#include "desktop/seam_calls.h"
#include "peer_fixture.h"
#include "sharing_support.h"
#include "support/socket_pair.h"
#include "testing/log_catcher.h"

// The peer's requests that wait for the local user: to see (and control)
// this desktop, and to switch the sharing stream to administrator mode
// with the peer's credentials.

namespace {

using peer_fakes::fields;
using strings = std::vector<std::string>;

// The note this side's own program gets when the user refuses; it is matched as a whole string.
const char k_denied[] = "chat header=simple text=request for desktop sharing has been denied translate=true";

using peer_fakes::parsed;

// A dialog of the user interface: notes what it is asked and answers as
// scripted.
class dialog final : public plugin::state_callback_proxy {
public:
  // Notes the handler name, a space and the argument as serialised JSON, which is the form the
  // tests compare with.
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    asked.add(name + " " + argument.to_javascript());
    return answer;
  }
  peer_fakes::notes asked;
  // Set before the dialog is registered, since a question may come from then on.
  quorjson::element answer;
};

// Keeps a reference to each dialog it registers, so that all of them can be unregistered between
// cases and at the end.
class request_commands_test : public sharing_testing::sharing_test {
protected:
  // A dialog for handler on the session's "desktop" node, answering answer.
  vexa::refc_obj<dialog> dialog_for(const std::string& handler, const std::string& answer) {
    const vexa::refc_obj<dialog> shown(new dialog);
    shown->answer = parsed(answer);
    // The node says where the handler is registered, so it has to be set before
    // state_callback_add.
    shown->m_node = session_->desktop_node();
    EXPECT_TRUE(shown->state_callback_add(handler));
    dialogs_.push_back(shown);
    return shown;
  }
  void clear_dialogs() {
    for (const vexa::refc_obj<dialog>& shown : dialogs_) shown->state_callback_clear();
    dialogs_.clear();
  }
  void TearDown() override {
    // Dialogs go first, while the session whose node they are registered on is still there.
    clear_dialogs();
    sharing_testing::sharing_test::TearDown();
  }

  std::vector<vexa::refc_obj<dialog>> dialogs_;
};

// The question carries the texts of the command; the answer alone decides
// whether this side shares, and control follows the local setting.
TEST_F(request_commands_test, a_request_to_see_this_desktop_asks_the_user_and_the_answer_decides) {
  struct Case {
    const char* label;
    const char* command;
    std::string answer;  // empty: no dialog takes the question
    const char* stream_control;
    bool shares;
    bool controlled;
    bool denied;
  };
  // Control needs three things together: the control command, "control":"true" in the answer and
  // the setting. Drop one and the desktop is still shared, but only for viewing;
  // "control_keyboard" does not count as "control". An empty answer is a refusal and leaves the
  // denial note, whereas with no dialog nothing is shared and nothing is noted.
  const Case cases[] = {
      {"view, continue", "show_desktop", R"({"action":"continue"})", "true", true, false, false},
      {"control, continue with control", "show_desktop_control", R"({"action":"continue","control":"true"})", "true",
       true, true, false},
      {"control, continue with control the setting forbids", "show_desktop_control",
       R"({"action":"continue","control":"true"})", "false", true, false, false},
      {"control, continue with a control key", "show_desktop_control",
       R"({"action":"continue","control_keyboard":"true"})", "true", true, false, false},
      {"control, cancel", "show_desktop_control", R"({"action":"cancel","control":"true"})", "true", false, false,
       true},
      {"control, an empty answer", "show_desktop_control", "{}", "true", false, false, true},
      {"view, no dialog", "show_desktop", "", "true", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comes before dialog_for, which registers on the current session's node; a dialog added
    // earlier would sit on the old session.
    reopen(11);
    set("desktop.stream_control", c.stream_control);
    vexa::refc_obj<dialog> shown;
    if (!c.answer.empty()) shown = dialog_for("streaming_request", c.answer);
    socket_->handle_cmds(fields().s(c.command));
    drain();
    if (shown) {
      // Only the control command adds these words: "would like to view your desktop" becomes
      // "would like to view and control your desktop".
      const std::string control = std::string(c.command) == "show_desktop_control" ? " and control" : "";
      EXPECT_EQ(shown->asked.take(),
                strings{std::string("streaming_request {\"checkbox\":\"[]Allow remote control\",") +
                        "\"request_string\":\"" + c.command + "\",\"text\":\"[]Operator would like to view" +
                        control + " your desktop.\"}"});
    }
    const vexa::refc_obj<desktop::sink> stream = sharing();
    EXPECT_EQ(static_cast<bool>(stream), c.shares);
    if (stream) {
      EXPECT_EQ(encoder_->last_settings.control_keyboard, c.controlled);
      EXPECT_EQ(encoder_->last_settings.control_mouse, c.controlled);
      const strings sent = peer_commands();
      // Counted rather than compared as a full list, because other commands may be sent along with
      // it.
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "socket display_desktop"), 1);
    }
    const strings notes = program_notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), k_denied), c.denied ? 1 : 0);
    clear_dialogs();
  }
}

TEST_F(request_commands_test, a_request_while_sharing_asks_nothing) {
  socket_->streaming_start({});
  // Holding this reference keeps the first stream alive, so a new stream could not reuse its
  // address and pass the pointer comparison at the end.
  const vexa::refc_obj<desktop::sink> first = sharing();
  // Would agree if asked, so a question that slipped through would show up in its notes.
  const vexa::refc_obj<dialog> shown = dialog_for("streaming_request", R"({"action":"continue"})");
  for (const char* command : {"show_desktop", "show_desktop_control"}) {
    socket_->handle_cmds(fields().s(command));
  }
  drain();
  EXPECT_TRUE(shown->asked.take().empty());
  EXPECT_EQ(sharing().raw(), first.raw());
}

// The credentials go to the daemon's service as they came, never to the
// log; the local user is asked before the service is installed, and the
// sharing stream restarts only once the service and the package answer.
TEST_F(request_commands_test, admin_credentials_reach_the_daemon_and_restart_the_sharing_stream) {
  struct Case {
    const char* label;
    std::string installed;  // the service's runtime when it already answers
    std::string consent;    // the local user's answer; empty: nobody answers
    bool sharing;
    std::string package_id;
    strings daemon_calls;
    bool asked;
    bool restarts;
    strings lines;
  };
  const std::string check = "check_package_async /daemon/vskr_daemon.json";
  const std::string ensure = "ensure_service_async with credentials";
  const std::string failed = "desktop: enabling admin mode failed";
  // The daemon calls show how far each request gets. Asking for the service is always first,
  // "install" follows only after consent, and the package is checked only while sharing, since
  // otherwise there is no stream to restart. An empty package id, a refusal and nobody to ask all
  // end in the same failure line without a restart.
  const Case cases[] = {
      {"installed, sharing", "rt", "", true, "pkg", {ensure, check}, false, true, {}},
      {"installed, not sharing", "rt", "", false, "pkg", {ensure}, false, false, {}},
      {"installed, the package is missing", "rt", "", true, "", {ensure, check}, false, false, {failed}},
      {"installed after consent", "", R"({"action":"ok"})", true, "pkg", {ensure, "install", check}, true, true, {}},
      {"consent refused", "", R"({"action":"cancel"})", true, "pkg", {ensure}, true, false, {failed}},
      {"nobody to ask", "", "", true, "pkg", {ensure}, false, false, {failed}},
  };
  // The log check looks for the beginning of this text, so a shortened copy would be found as
  // well.
  const std::string secret = "pw-4d1e-secret";
  // Everything that comes before the command name in the packet. The name is appended last when
  // the packet is built, and the daemon must receive exactly these bytes, without that final name.
  const netbuf rest = fields().s("admin_pwd").s("").b(false).s(secret).s(".").s("operator");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    daemon_script::daemon daemon;
    daemon.installed_runtime = c.installed;
    daemon.install_runtime = "installed rt";
    daemon.package_id = c.package_id;
    // Holds back the service's answer until answer_held(), so the test decides when the steps
    // after it begin.
    daemon.hold_service = true;
    reopen(11);
    vexa::refc_obj<dialog> consent;
    if (!c.consent.empty()) consent = dialog_for(desktop::daemon_install_consent::k_handler, c.consent);
    if (c.sharing) socket_->streaming_start({});
    // Takes away what starting the stream sent, so the later comparison sees only commands caused
    // by the credentials.
    peer_commands();
    vexa_testing::log_catcher everything;

    socket_->handle_cmds(fields().raw(rest.to_string()).s("admin_pwd"));
    ASSERT_TRUE(daemon.answer_held());
    drain();  // the first step, which asks for the package
    drain();  // the second, which restarts

    EXPECT_EQ(daemon.calls.take(), c.daemon_calls);
    EXPECT_EQ(daemon.credentials(), strings{rest.to_string()});
    // A dialog exists only in the two cases that script an answer, and there it must be asked
    // exactly once.
    if (consent) {
      EXPECT_EQ(consent->asked.take().size(), c.asked ? 1u : 0u);
    }
    EXPECT_EQ(peer_commands(), c.restarts ? strings{"socket restart_streaming_view"} : strings{});
    strings lines;
    for (const std::string& line : everything.snapshot()) {
      EXPECT_EQ(line.find("pw-4d1e"), std::string::npos) << line;
      // Collects only lines that start with this text; the search for the secret above covers
      // every caught line.
      if (line.rfind("desktop: enabling", 0) == 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    clear_dialogs();
  }
}

// Two peers' plug-ins: the client's control request crosses the wire to
// the desk's user, whose answer decides whether the desk shares and the
// desk's own setting whether the client controls.
TEST(request_commands_pair, a_control_request_crosses_to_the_desks_user_and_the_answer_decides) {
  struct Case {
    const char* label;
    std::string answer;
    const char* stream_control;
    bool shares;
    bool controlled;
  };
  const Case cases[] = {
      {"continue with control, allowed", R"({"action":"continue","control":"true"})", "true", true, true},
      {"continue with control, not allowed", R"({"action":"continue","control":"true"})", "false", true, false},
      {"cancel", R"({"action":"cancel"})", "true", false, false},
  };
  socket_pair::start_host();
  // Gives each case its own parent name, such as "request_commands_pair1.desk" and
  // "request_commands_pair1.client", also when the test is repeated in one process, so no case
  // meets the state of an earlier one.
  static int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    desktop::seam_calls::clear();
    const std::string parent = "request_commands_pair" + std::to_string(++serial);
    socket_pair::side desk(parent + ".desk", false);
    socket_pair::side client(parent + ".client", true);
    desktop_settings::give_fresh_settings(parent);
    desk.create_socket(11);
    client.create_socket(11);
    socket_pair::link(desk, client);
    desktop_socket& desk_socket = *static_cast<desktop_socket*>(desk.socket.raw());
    const vexa::refc_obj<desktop::socket_session> desk_session = desk_socket.get_socket_session();
    for (const auto& [setting, value] : {std::pair<const char*, const char*>{"desktop.stream", "true"},
                                         {"desktop.stream_control", c.stream_control}}) {
      ASSERT_TRUE(desk_session->program_root().settings_set(setting, desktop_settings::text(value),
                                                            plugin_abi::settings_origin::RunningSession));
    }
    // The client needs its own permission to view, or it would not open a viewing stream when the
    // desk offers its desktop.
    ASSERT_TRUE(static_cast<desktop_socket*>(client.socket.raw())
                    ->get_socket_session()
                    ->program_root()
                    .settings_set("desktop.view", desktop_settings::text("true"),
                                  plugin_abi::settings_origin::RunningSession));
    stream_runner_testing::encoder_set encoders;
    // Set before the request is sent, because an accepted request makes an encoder.
    desk_socket.use_encoder_factory(encoders.factory());
    const vexa::refc_obj<dialog> shown(new dialog);
    shown->answer = parsed(c.answer);
    shown->m_node = desk_session->desktop_node();
    ASSERT_TRUE(shown->state_callback_add("streaming_request"));
    // Drops what the setup sent; the cancelled case then expects the desk to have sent nothing at
    // all.
    desk.sent.clear();
    client.sent.clear();

    static_cast<desktop_socket*>(client.socket.raw())->get_socket_session()->set_ready();
    static_cast<desktop_socket*>(client.socket.raw())
        ->get_socket_session()
        ->send_packet(fields().s("show_desktop_control"));
    // Serves as a fence: the packet has been handed to the desk by the time send_packet returns,
    // so this task is queued behind the request's work, and its completion means that work has
    // run.
    vexa::fut<int32_t> done;
    desk_socket.executor().execute(vexa::runnable_of([done]() mutable { done.set(0); }));
    ASSERT_TRUE(done.wait(60000, false));

    const strings asked = shown->asked.take();
    // Stops here if the question never came, since the next lines read asked[0].
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("[]Operator would like to view and control your desktop."), std::string::npos);
    EXPECT_NE(asked[0].find("[]Allow remote control"), std::string::npos);
    EXPECT_EQ(static_cast<bool>(desk_socket.sharing_stream()), c.shares);
    const strings desk_sent = socket_pair::described(desk.sent);
    const strings notes = desk.program->notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), k_denied), c.shares ? 0 : 1);
    if (c.shares) {
      // Read only when the desk shares, because back() needs at least one encoder to have been
      // made.
      EXPECT_EQ(encoders.made.back()->last_settings.control_keyboard, c.controlled);
      // Sent only when the answer and the desk's setting both allow control; with the setting
      // "false" the desk shares without it.
      EXPECT_EQ(std::count(desk_sent.begin(), desk_sent.end(), "socket remote_control_enable"), c.controlled ? 1 : 0);
      // The client is asked to view, and opens its viewing stream.
      EXPECT_EQ(std::count(desk_sent.begin(), desk_sent.end(), "socket display_desktop"), 1);
      desktop_socket& client_socket = *static_cast<desktop_socket*>(client.socket.raw());
      {
        // The pair hands each packet over on the sender's thread.
        const std::lock_guard<std::recursive_mutex> hold(client_socket.lock());
        EXPECT_GE(client_socket.viewing_stream_id, 0);
      }
    } else {
      // A refusal stays on the desk's side: its program gets the denial note, and no command goes
      // to the client.
      EXPECT_TRUE(desk_sent.empty());
    }
    shown->state_callback_clear();
    // Stopped explicitly, because encoders was declared after desk and is therefore destroyed
    // before it; the socket must not still be using them then.
    desk.socket->stop();
    encoders.end_links();
  }
}

}  // namespace
