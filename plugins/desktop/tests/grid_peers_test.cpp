#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "demo_process.h"
#include "desktop_peer.h"
#include "grid_process.h"
#include "testing/support.h"

// The desktop bundle in two programs that meet over a local grid: the
// desk runs the bundle, the client the bundle again or an older peer's
// "desktop" plug-in. The hosts' own negotiation agrees on the desktop
// socket and hands each plug-in the other's protocol version; the bundle
// sends its start-up data, which reaches the peer's plug-in in order, and
// the version decides which of the socket's forms the bundle takes from
// the peer.

namespace {

using demo_program::demo_process;
using demo_program::in_order;
using demo_program::joined;
using demo_program::lines_after;

// What the server's list said of "desktop" when the side read it: the
// availability the host logged right after the plug-in's name.
std::string availability_of_desktop(const std::vector<std::string>& lines) {
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("negotiation got plugin desktop", 0) == 0;
  });
  at = std::find_if(at, lines.end(),
                    [](const std::string& line) { return line.rfind("negotiation available: ", 0) == 0; });
  return at == lines.end() ? std::string() : at->substr(23);
}

// The sizes of the messages the client's --desktop-probes sends on the
// desktop socket.
std::vector<std::string> probe_sizes() {
  std::vector<std::string> sizes;
  for (const netbuf& message : desktop_peer::probe_messages()) sizes.push_back(std::to_string(message.size()));
  return sizes;
}

// The start-up data of the bundle, in its order, as commands (and status
// names) of the packets the peer's plug-in receives.
const std::vector<std::string> k_start_up{
    "module_whiteboard",          "module_whiteboard_new",    "module_whiteboard_new_2",
    "handles rfb_virtual",        "handles req_control_f12",  "handles unicode_keyboard",
    "handles admin_mode",         "handles elevated",         "handles is_elevated",
    "handles can_handle_restart", "handles req_show_control", "handles req_show_hi_color",
    "handles clipboard",          "handles pointer_image",    "handles desktop_driver",
    "remote_stream_play",         "ready"};

// What the bundle's command handler took, as the same descriptions: each
// "cmd NAME" line, a status record's name from the line it logs after it
// (" NAME=VALUE").
std::vector<std::string> handled(const std::vector<std::string>& lines) {
  std::vector<std::string> taken;
  for (const std::string& line : lines_after(lines, "log handle_cmds: ")) {
    if (line.rfind("cmd ", 0) == 0) {
      taken.push_back(line.substr(4));
    } else if (!taken.empty() && taken.back() == "handles" && line.rfind(' ', 0) == 0) {
      taken.back() += " " + line.substr(1, line.find('=') - 1);
    }
  }
  return taken;
}

TEST(desktop_grid_peers, the_start_up_data_reaches_the_peer_in_order_and_its_version_decides_the_socket_forms) {
  net_test::grid_process grid(demo_program::grid_scenario("desktop_session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::vector<std::string> sizes = probe_sizes();
  struct Case {
    int32_t version;
    // The client's desktop plug-in.
    std::vector<std::string> client_plugin;
    const char* channels;
    // What the desk's socket made of the client's probes, in order.
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {1,
       {"--desktop-peer", "1"},
       "basic=false CMD=false RFB=false",
       {"desktop: unknown stream:0, size:" + sizes[0], "desktop: unknown stream:0, size:" + sizes[1],
        "desktop: unknown stream:0, size:" + sizes[2]}},
      {5, {"--desktop-peer", "5"}, "basic=true CMD=false RFB=false", {"desktop: unknown stream:0, size:3"}},
      {10,
       {"--desktop-bundle", VSKR_DESKTOP_PATH},
       "basic=true CMD=true RFB=true",
       {"desktop: unknown stream:3, size:2", "handle_cmds: cmd no_such_command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const vexa_testing::temp_folder folder;
    demo_process desk(grid, {"desk", "--desktop-bundle", VSKR_DESKTOP_PATH, "--quiet"}, folder.file("desk"));
    const std::string code_line = desk.wait_for_line("code ");
    ASSERT_FALSE(code_line.empty()) << joined(desk.lines());
    std::vector<std::string> client_args{"client", "--code", code_line.substr(5), "--desktop-probes", "--quiet"};
    client_args.insert(client_args.end(), c.client_plugin.begin(), c.client_plugin.end());
    demo_process client(grid, client_args, folder.file("client"));
    // The command after the probes comes on the session's channel, behind
    // them: once the desk's plug-in has it, it has had the probes.
    EXPECT_FALSE(desk.wait_for_line("log handle_cmds: cmd end_of_probes").empty())
        << joined(desk.lines()) << "\nclient:" << joined(client.lines());
    ::kill(desk.pid(), SIGTERM);
    EXPECT_EQ(desk.wait_for_exit(), 0) << joined(desk.lines());
    EXPECT_EQ(client.wait_for_exit(), 0) << joined(client.lines());
    const std::vector<std::string> at_desk = desk.lines();
    const std::vector<std::string> at_client = client.lines();

    // Both hosts found the plug-in loaded (6) in the server's list; the
    // desk asked for the socket, the client answered with its version,
    // which the desk's bundle took as the peer's.
    EXPECT_EQ(availability_of_desktop(at_desk), "6") << joined(at_desk);
    EXPECT_EQ(availability_of_desktop(at_client), "6") << joined(at_client);
    EXPECT_TRUE(in_order(at_desk, {"negotiation requesting: desktop", "negotiation ==> accept",
                                   "log desktop: remote ver: " + std::to_string(c.version),
                                   std::string("log desktop: channel virtuals ") + c.channels,
                                   "log desktop: send_init_data"}))
        << joined(at_desk);
    EXPECT_TRUE(in_order(at_client, {"negotiation accepting: desktop (rver:10 ok: 1)", "desktop probes sent"}))
        << joined(at_client);
    EXPECT_EQ(std::count(at_desk.begin(), at_desk.end(), "log desktop: will receive ready state"),
              c.version == 10 ? 1 : 0)
        << joined(at_desk);

    // The start-up data at the peer's plug-in, in the bundle's order; all
    // of it came forwarded on the session's channel, none on the socket.
    if (c.version == 10) {
      EXPECT_TRUE(in_order(at_client, {"log desktop: remote ver: 10",
                                       "log desktop: channel virtuals basic=true CMD=true RFB=true"}))
          << joined(at_client);
      EXPECT_EQ(handled(at_client), k_start_up) << joined(at_client);
    } else {
      std::vector<std::string> expected{"remote_version 10", "create_socket"};
      for (const std::string& item : k_start_up) expected.push_back("local " + item);
      expected.push_back("start");
      const std::vector<std::string> at_peer = lines_after(at_client, "desktop_peer ");
      ASSERT_GE(at_peer.size(), expected.size()) << joined(at_client);
      EXPECT_EQ(std::vector<std::string>(at_peer.begin(), at_peer.begin() + expected.size()), expected);
      EXPECT_TRUE(lines_after(at_client, "desktop_peer received ").empty()) << joined(at_client);
      EXPECT_TRUE(in_order(at_peer, {"start", "stop", "release_session"})) << joined(at_client);
    }

    // The client's probes at the desk's socket: taken by the forms the
    // version allows, the others dropped.
    std::vector<std::string> heard;
    for (const std::string& line : lines_after(at_desk, "log ")) {
      if (line.find("unknown stream") != std::string::npos || line == "handle_cmds: cmd no_such_command") {
        heard.push_back(line);
      }
    }
    EXPECT_EQ(heard, c.heard) << joined(at_desk);
  }
}

}  // namespace
