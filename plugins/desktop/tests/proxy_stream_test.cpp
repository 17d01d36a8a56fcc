// The plug-in's end of the stream proxy in this process, the real
// vskr_stream launcher and desktop bundle as the process it starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/system/process.h"
#include "desktop/proxy/stream_proxy.h"
#include "proxy_support.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vskr/sharing/proxy_functions.h"
#include "x11_testing/x_servers.h"

namespace {

namespace fs = std::filesystem;
using proxy_testing::eventually;
using proxy_testing::line_with;
using proxy_testing::logged;

const char* const k_longer_start = "2022-02-01 LIB-1230 increase proxy process start timeout";
const char* const k_improve = "2022-03-03 LIB-1240 improve proxy process";

// The stream proxy process that this test process started last: a child of
// ours running with "-ipc".
pid_t started_child() {
  pid_t found = -1;
  eventually([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (arguments.find(std::string("\0-ipc\0", 6)) == std::string::npos) continue;
      found = pid_t(std::stoi(name));
      return true;
    }
    return false;
  });
  return found;
}

// The state letter of a process ('T' when stopped), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Starts below hold their process before the real launcher runs, so that
// it cannot connect before the test sends SIGCONT: a stop sent after the
// start could come too late on a loaded machine.
class held_starts {
public:
  held_starts() { ::setenv("QUOR_TEST_HOLD_PROXY", "1", 1); }
  ~held_starts() { ::unsetenv("QUOR_TEST_HOLD_PROXY"); }
  held_starts(const held_starts&) = delete;
  held_starts& operator=(const held_starts&) = delete;

  // The started process once it holds; -1 when it did not come to that.
  static pid_t held_child() {
    const pid_t child = started_child();
    if (child <= 0 || !eventually([&] { return process_state(child) == 'T'; })) return -1;
    return child;
  }
};

class ProxyStreamer : public testing::Test {
protected:
  ProxyStreamer() { ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1); }
  ~ProxyStreamer() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // The socket files in the private run-time folder.
  std::vector<std::string> sockets() const {
    std::vector<std::string> found;
    const fs::path folder = fs::path(folder_.path()) / "quoronline";
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".ipc") found.push_back(entry.path());
    return found;
  }

  vexa_testing::temp_folder folder_;
  vexa::refc_obj<proxy_testing::recording_runner> runner_{new proxy_testing::recording_runner};
};

// The encoder calls that the stream runner makes before the process has
// announced itself wait, and reach the encoder there in their order: its
// answers come back in the order of the handshake.
TEST_F(ProxyStreamer, TheProcessConnectsBackAndAnswersTheCallsInTheirOrder) {
  x11_testing::xvfb display;
  ASSERT_TRUE(display.ready()) << display.errors();
  ::setenv("DISPLAY", display.display().c_str(), 1);
  vexa_testing::log_catcher catcher;
  const vexa::refc_obj<vskr::proxy::ifc> proxy = vskr::proxy::start_proxy_streamer(runner_);
  vskr::encoder_settings settings;
  settings.black_screen_text = "away";
  proxy->set_settings(settings);
  proxy->start();
  proxy->received(netbuf::from_string("RFB 003.008\n"));
  proxy->received(netbuf::from_string("\x01"));

  ASSERT_TRUE(runner_->wait_for(std::string("send ") + std::string(4, '\0')))
      << testing::PrintToString(catcher.snapshot()) << testing::PrintToString(runner_->calls());
  EXPECT_EQ(runner_->calls(), (std::vector<std::string>{"black_screen_end 0", "send RFB 003.009\n", "send \x01\x01",
                                                        std::string("send ") + std::string(4, '\0')}));
  std::vector<std::string> queued;
  for (const std::string& line : catcher.snapshot())
    if (line.find("should enqueue message with tag") != std::string::npos) queued.push_back(line);
  EXPECT_EQ(queued, (std::vector<std::string>{"proxy: should enqueue message with tag 30",
                                               "proxy: should enqueue message with tag 5",
                                               "proxy: should enqueue message with tag 10",
                                               "proxy: should enqueue message with tag 10"}));
  EXPECT_TRUE(logged(catcher, "proxy process connected in "));
  // The process's own lines come over too, marked.
  EXPECT_TRUE(logged(catcher, "+vskr_handshake: security type OK")) << testing::PrintToString(catcher.snapshot());

  // Once registered, calls go straight over, and each answer comes back.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string answer_start;
  };
  vskr::encoder_settings other = settings;
  other.black_screen_text = "gone";
  const Case cases[] = {
      // The server's init: the display's 1024 x 768, big-endian.
      {"client init", [&] { proxy->received(netbuf::from_string("\x01")); }, std::string("send \x04\x00\x03\x00", 9)},
      {"new settings", [&] { proxy->set_settings(other); }, "black_screen_end 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = runner_->calls().size();
    c.act();
    ASSERT_TRUE(eventually([&] { return runner_->calls().size() > before; }));
    EXPECT_EQ(runner_->calls()[before].rfind(c.answer_start, 0), 0u) << runner_->calls()[before];
  }
  // A remote call that fails there fails here with the remote text. The
  // bundle names no function that a call could run.
  EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::call_proxy_function(*proxy, "no_such_function"); }),
            "call_proxy_function");

  // Stopping sends nothing: the closed connection ends the process, which
  // exits 0 by itself.
  proxy->stop();
  EXPECT_TRUE(runner_->wait_for("disconnect"));
  EXPECT_TRUE(logged(catcher, "process done: 1 exit code: 0")) << testing::PrintToString(catcher.snapshot());
  EXPECT_TRUE(eventually([&] { return sockets().empty(); }));
  ::unsetenv("DISPLAY");
}

// Only the started process may connect: another process's connection is
// closed before it could register, and the started one still gets in.
TEST_F(ProxyStreamer, AForeignConnectionIsClosedAndTheStartedProcessStillConnects) {
  // The started process is held until the stranger has been turned away,
  // which can take longer than the short wait.
  vexa_testing::flag_switch longer(k_longer_start, true);
  vexa_testing::log_catcher catcher;
  const held_starts hold;
  const vexa::refc_obj<vskr::proxy::ifc> proxy = vskr::proxy::start_proxy_streamer(runner_);
  const pid_t child = held_starts::held_child();
  ASSERT_GT(child, 0);
  const std::vector<std::string> socket = sockets();
  ASSERT_EQ(socket.size(), 1u);

  vexa::process stranger("socat", {"-u", "UNIX-CONNECT:" + socket[0], "-"});
  const int stranger_pid = stranger.pid();
  stranger.close_write();
  std::string heard;
  while (stranger.read(&vexa::process::string_reader, &heard, 60)) {
  }
  int64_t status = -1;
  EXPECT_TRUE(stranger.wait(60, &status));
  EXPECT_EQ(heard, "");
  EXPECT_FALSE(line_with(catcher, "refused connection of process " + std::to_string(stranger_pid)).empty());
  EXPECT_TRUE(line_with(catcher, "proxy process connected").empty());

  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_TRUE(logged(catcher, "proxy process connected in "));
  EXPECT_TRUE(logged(catcher, "remote pid: " + std::to_string(child)));
  proxy->stop();
  EXPECT_TRUE(logged(catcher, "process done: 1 exit code: 0"));
}

// Stopping the proxy before the process has registered ends the long wait
// at once: on the test clock that wait never ends by itself.
TEST_F(ProxyStreamer, StoppingBeforeRegistrationEndsTheLongWait) {
  vexa_testing::flag_switch longer(k_longer_start, true);
  vexa_testing::manual_clock clock;
  vexa_testing::log_catcher catcher;
  const held_starts hold;
  const vexa::refc_obj<vskr::proxy::ifc> proxy = vskr::proxy::start_proxy_streamer(runner_);
  const pid_t child = held_starts::held_child();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(logged(catcher, "waiting for proxy process ..."));
  proxy->stop();
  EXPECT_TRUE(runner_->wait_for("disconnect"));
  EXPECT_FALSE(line_with(catcher, "cannot start proxy process binary").empty());
  // Its listener is gone, so the process finds nobody and ends by itself.
  EXPECT_TRUE(eventually([&] { return sockets().empty(); }));
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_TRUE(logged(catcher, "process done: 1 exit code: 0"));
}

// A link stopped while its process is still on the way stays ended: the
// process, arriving within the wait, is turned away without registering,
// and no keep-alive loop starts for it.
TEST_F(ProxyStreamer, AProcessArrivingAfterTheStopIsTurnedAway) {
  vexa_testing::flag_switch shorter(k_longer_start, false);
  vexa_testing::log_catcher catcher;
  const held_starts hold;
  const vexa::refc_obj<vskr::proxy::ifc> proxy = vskr::proxy::start_proxy_streamer(runner_);
  const pid_t child = held_starts::held_child();
  ASSERT_GT(child, 0);
  proxy->start();
  proxy->stop();
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_TRUE(runner_->wait_for("disconnect"));
  EXPECT_TRUE(logged(catcher, "process done: 1 exit code: 0"));
  EXPECT_TRUE(line_with(catcher, "registering").empty()) << testing::PrintToString(catcher.snapshot());
  EXPECT_FALSE(line_with(catcher, "cannot start proxy process binary").empty());
}

// With the short wait, a process that has not registered after a second is
// given up: the stream runner hears disconnect, and calls made meanwhile
// are dropped with the link.
TEST_F(ProxyStreamer, AProcessThatMissesTheShortWaitIsGivenUp) {
  vexa_testing::flag_switch shorter(k_longer_start, false);
  vexa_testing::log_catcher catcher;
  const held_starts hold;
  const vexa::refc_obj<vskr::proxy::ifc> proxy = vskr::proxy::start_proxy_streamer(runner_);
  const pid_t child = held_starts::held_child();
  ASSERT_GT(child, 0);
  proxy->start();
  EXPECT_TRUE(runner_->wait_for("disconnect"));
  EXPECT_FALSE(line_with(catcher, "cannot start proxy process binary").empty());
  EXPECT_FALSE(line_with(catcher, "process done: 0 exit code: -1").empty());
  proxy->start();
  const std::vector<std::string> lines = catcher.snapshot();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "proxy: should enqueue message with tag 5"), 1);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_TRUE(logged(catcher, "process done: 1 exit code: 0"));
  EXPECT_TRUE(eventually([&] { return sockets().empty(); }));
}

}  // namespace
