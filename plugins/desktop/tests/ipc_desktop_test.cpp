/*
 * Drives the encoder proxy across two processes: the plug-in side lives here, the stream side in a
 * spawned peer with a scripted encoder behind it. Calls on the client cross the channel, the peer
 * answers with messages of its own, and these end as calls on the recording runner, which the
 * tests compare. Viewer bytes that start with "do" make the peer send something this side must
 * refuse. The fixture creates the server, spawns the peer, names it and only then asks for the
 * client; tests with several cases repeat TearDown and SetUp to get a fresh link.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "desktop/ipc2.h"
#include "desktop/ipc_proxy_link.h"
#include "proxy_support.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/sharing/proxy_functions.h"

extern char** environ;

namespace {

using proxy_testing::recording_runner;

using client_receiver = desktop::ipc_proxy_receiver<vskr::encoder_proxy_client>;

// Already caught, not waited for.
bool logged(const vexa_testing::log_catcher& catcher, const std::string& text) {
  return !proxy_testing::line_with(catcher, text).empty();
}

// The plug-in's encoder proxy in this process, the stream side's in a peer
// process, over the local channel.
class DesktopIpc : public testing::Test {
protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    // Static, because one test may run SetUp several times and each run needs a socket name of its
    // own.
    static int n = 0;
    const std::string name = "ipc_desktop_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    vexa::ipc2::server_options options;
    options.wait_for_peer = true;
    // The receiver builds the client through this function once it has a connection to give it, so
    // runner_ must exist by then.
    receiver_ = vexa_abi::refc_obj<client_receiver>(
        new client_receiver([this](vexa::refc_obj<vskr::proxy_connection> connection) {
          return vexa::refc_obj<vskr::encoder_proxy_client>(new vskr::encoder_proxy_client(
              std::move(connection), vexa::refc_obj<vskr::encoder_ifc::transport>(runner_)));
        }));
    server_ = vexa::ipc2::create_server(receiver_.get(), name, options);
    ASSERT_TRUE(server_);
    std::vector<std::string> arguments = {IPC_PEER_PATH, "proxy", name};
    std::vector<char*> argv;
    // The pointers go into arguments, which must not change before the spawn.
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&peer_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    vexa::ipc2::accept_only(server_, peer_);
    client_ = receiver_->end();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    vexa::ipc2::stop_server(server_);
    // The peer leaves only when its link ends, so without this message peer_exit would wait for
    // good. A link that a test has already ended needs none.
    if (client_ && client_->alive()) {
      // Ends the link as the stream runner does: the peer sees the end.
      client_->send_tagged(vskr::proxy::tag::stop, netbuf());
    }
    EXPECT_EQ(peer_exit(), 0);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  int peer_exit() {
    if (peer_ <= 0) return 0;
    int status = 0;
    // Clears the pid before waiting, so a second call returns 0 at once; tests wait for the peer
    // themselves and TearDown asks again.
    const pid_t pid = std::exchange(peer_, -1);
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  vexa_testing::temp_folder folder_;
  // Made once per test and kept when SetUp runs again, so each case has to take its own calls
  // before the next begins.
  vexa::refc_obj<recording_runner> runner_{new recording_runner};
  vexa_abi::refc_obj<client_receiver> receiver_;
  vexa::ipc2::server_holder server_;
  pid_t peer_ = -1;
  vexa::refc_obj<vskr::encoder_proxy_client> client_;
};

TEST_F(DesktopIpc, EveryTagCrossesBothWays) {
  vexa_testing::log_catcher catcher({client_->log_name(), "+"});
  vskr::proxy::ifc& plugin = *client_;
  plugin.start();
  plugin.freeze();
  plugin.set_local_whiteboard(1);
  plugin.set_local_whiteboard(0);
  vskr::encoder_settings settings;
  // The peer writes the keyboard flag first and the mouse flag second, hence "settings 01" below.
  settings.control_mouse = true;
  plugin.set_settings(settings);
  const std::string big(4 << 20, 'v');
  plugin.received(netbuf::from_string("viewer bytes"));
  plugin.received(netbuf::from_string(big));
  client_->send_heartbeat();
  // A call returns only with the peer's answer, since a remote failure is thrown out of it. The
  // one heartbeat sent before makes the reply "heartbeats 1".
  vskr::call_proxy_function(plugin, "heartbeats");
  vskr::call_proxy_function(plugin, "reflect");
  // The log line and the heartbeat that reflect sends last have no entry here, as they are not
  // calls on the runner.
  const std::vector<std::string> expected = {
      "message start", "message freeze", "message whiteboard 1", "message whiteboard 0", "message settings 01",
      "send viewer bytes", "send " + big, "message heartbeats 1", "user_active 1", "notice",
      "black_screen_end -7", "driver_up 3", "elevated", "region 1,-2,30,40", "pause -1", "pause 0", "pause 1",
      "pause 2", "message a message", "send stream bytes"};
  const std::vector<std::string> got = runner_->take(expected.size());
  // Prints the first six entries at most, because the seventh is the 4 MiB message.
  EXPECT_TRUE(got == expected) << testing::PrintToString(std::vector<std::string>(
      got.begin(), got.begin() + std::min<ptrdiff_t>(ptrdiff_t(got.size()), 6)));
  EXPECT_TRUE(client_->registered());
  EXPECT_TRUE(logged(catcher, "+a log line"));  // as the stream process wrote it
  // A remote failure comes back as its text; the link lives on.
  EXPECT_NE(vexa_testing::thrown_text([&] { vskr::call_proxy_function(plugin, "fails"); }).find("the function failed"),
            std::string::npos);
  EXPECT_TRUE(client_->alive());
  plugin.freeze();
  EXPECT_EQ(runner_->take(1), std::vector<std::string>{"message freeze"});
}

TEST_F(DesktopIpc, RefusedMessagesOfTheStreamSideEndTheLink) {
  struct Case {
    std::string script;
    std::string log;
    std::vector<std::string> runner_calls;
  };
  // The pause types -1 to 2 are accepted, as the test above shows, so 3 and -2 are the nearest
  // ones outside. A disconnect still reaches the runner before the link ends.
  const std::vector<Case> cases = {
      {"do pause 3", "unknown pause type 3", {}},
      {"do pause -2", "unknown pause type -2", {}},
      {"do tag 77", "unknown tag 77", {}},
      {"do disconnect", "disconnecting", {"disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The first case uses the link of the fixture's own SetUp. For the later ones TearDown finds a
    // dead link and a peer already waited for, so it sends no stop.
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    // Made after SetUp, as it needs the name of the present client.
    vexa_testing::log_catcher catcher({client_->log_name()});
    client_->received(netbuf::from_string(c.script));
    // The dead link is closed, so the peer sees the end and exits.
    EXPECT_EQ(peer_exit(), 0);
    EXPECT_FALSE(client_->alive());
    EXPECT_TRUE(logged(catcher, c.log));
    EXPECT_TRUE(logged(catcher, client_->log_name() + ": error: :Error in 'received_ipc'"))
        << testing::PrintToString(catcher.snapshot());
    EXPECT_EQ(runner_->take(c.runner_calls.size()), c.runner_calls);
  }
}

TEST_F(DesktopIpc, RefusedMessagesOfThePluginSideEndTheLink) {
  struct Case {
    std::string name;
    std::function<netbuf()> packet;
    uint32_t tag;
  };
  const std::vector<Case> cases = {
      {"unknown tag", [] { return netbuf(); }, 77},
      {"settings with bytes left",
       [] {
         // The extra int leaves bytes over once the settings are read.
         netbuf p;
         vexa_packet<int>::push(p, 5);
         vskr::encoder_settings_push(p, vskr::encoder_settings{});
         return p;
       },
       vskr::proxy::tag::settings},
      {"whiteboard mode over a byte",
       [] {
         // 300 does not fit the mode's single byte; cut down to one it would pass as 44.
         netbuf p;
         vexa_packet<unsigned short>::push(p, 300);
         return p;
       },
       vskr::proxy::tag::local_whiteboard},
      {"stop", [] { return netbuf(); }, vskr::proxy::tag::stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    EXPECT_TRUE(client_->alive());
    // send_tagged takes any tag and packet, so it can send what the client's typed methods would
    // not.
    client_->send_tagged(c.tag, c.packet());
    // The stream side closed the link: the peer ends, and the next send
    // finds the link gone.
    EXPECT_EQ(peer_exit(), 0);
    client_->start();
    EXPECT_FALSE(client_->alive());
  }
}

}  // namespace
