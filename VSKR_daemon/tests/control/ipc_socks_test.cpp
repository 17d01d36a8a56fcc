#include "daemon/ipc_socks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "daemon/agent_protocol.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon_testing/platform_root.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_impl::ipc_socks;

// The agent socket under a root of the test's own; the service's end
// listens, and the test takes the accepted end by hand.
class IpcSocks : public ::testing::Test {
protected:
  IpcSocks() { fs::create_directories(daemon_service::installation::get().socket_folder()); }

  static std::string socket_file() {
    return daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  }

  // The service's side of the one connection a client just made.
  static int accept_from(ipc_socks& listener) {
    int fd = -1;
    EXPECT_TRUE(vexa_testing::eventually([&] { return (fd = ::accept(listener.socket(), nullptr, nullptr)) >= 0; }));
    return fd;
  }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), ::getuid()};
};

TEST_F(IpcSocks, NoListenerIsASocketError) {
  const std::string text = vexa_testing::thrown_text([] { ipc_socks client(false); });
  EXPECT_NE(text.find("Error from 'socket' (called in 'ipc_socks')"), std::string::npos) << text;
}

TEST_F(IpcSocks, WakeAndFramesBothWays) {
  ipc_socks listener(true);
  ASSERT_TRUE(fs::exists(socket_file()));
  ipc_socks client(false);
  const int accepted = accept_from(listener);
  ASSERT_GE(accepted, 0);

  // A wake byte is taken by exactly one wait, which says it was woken.
  client.wake();
  EXPECT_FALSE(client.wait_event());

  // A frame from the service makes the agent's wait report the socket.
  ASSERT_TRUE(daemon_impl::agent_protocol::write_frame(accepted, "to agent"));
  EXPECT_TRUE(client.wait_event());
  std::string body;
  ASSERT_EQ(daemon_impl::agent_protocol::read_frame(client.socket(), body), daemon_impl::agent_protocol::frame_status::ok);
  EXPECT_EQ(body, "to agent");

  // A wake that comes while the socket also has input still wakes; the
  // frame is there for the next wait.
  ASSERT_TRUE(daemon_impl::agent_protocol::write_frame(accepted, "second"));
  client.wake();
  EXPECT_FALSE(client.wait_event());
  EXPECT_TRUE(client.wait_event());

  client.send_packet("to service");
  ASSERT_EQ(daemon_impl::agent_protocol::read_frame(accepted, body), daemon_impl::agent_protocol::frame_status::ok);
  EXPECT_EQ(body, "to service");
  ::close(accepted);
}

TEST_F(IpcSocks, CloseEndsSendsAndWaitsAndOnlyTheListenerRemovesTheFile) {
  auto listener = std::make_unique<ipc_socks>(true);
  ipc_socks client(false);
  const int accepted = accept_from(*listener);
  ASSERT_GE(accepted, 0);

  // A loop waiting on another thread must see the close, not wait on.
  std::promise<bool> entered;
  auto waiting = std::async(std::launch::async, [&] {
    entered.set_value(true);
    return client.wait_event();
  });
  entered.get_future().wait();
  client.close_socket();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  EXPECT_EQ(client.socket(), -1);
  EXPECT_TRUE(client.wait_event());
  EXPECT_EQ(vexa_testing::thrown_text([&] { client.send_packet("late"); }), "cannot send");
  // The agent's close leaves the service's socket file alone.
  EXPECT_TRUE(fs::exists(socket_file()));
  // The peer sees the end of the connection.
  std::string body;
  EXPECT_EQ(daemon_impl::agent_protocol::read_frame(accepted, body), daemon_impl::agent_protocol::frame_status::closed);
  ::close(accepted);

  listener->close_socket();
  EXPECT_FALSE(fs::exists(socket_file()));
  listener->close_socket();
  listener.reset();
  EXPECT_FALSE(fs::exists(socket_file()));
}

TEST_F(IpcSocks, SendToAGonePeerFails) {
  ipc_socks listener(true);
  ipc_socks client(false);
  const int accepted = accept_from(listener);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  // The first write may still land in the buffer; a later one meets the
  // closed peer and must fail rather than end the process.
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              for (int i = 0; i < 1000; ++i) client.send_packet(std::string(4096, 'x'));
            }),
            "cannot send");
}

}  // namespace
