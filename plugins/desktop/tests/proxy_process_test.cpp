// The stream proxy process on its own: the real vskr_stream launcher and
// desktop bundle, started by the test, against a plug-in end of the test's
// own that only listens, records and answers as told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "base/tasks/timed_task.h"
#include "desktop/ipc2.h"
#include "proxy_support.h"
#include "testing/support.h"
#include "vskr/sharing/encoder_proxy.h"
#include "vskr_x11/permissions.h"

namespace {

namespace fs = std::filesystem;
using proxy_testing::eventually;

// One tagged message of the process.
struct message {
  uint32_t tag;
  netbuf body;
};

// The plug-in's side of the socket, without the plug-in: it takes the
// connection, keeps what arrives and sends only what the test sends.
class silent_plugin final : public vexa::ipc2::receiver {
public:
  void add_ref() override { count_.fetch_add(1); }
  void release() override {
    if (count_.fetch_sub(1) == 1) delete this;
  }
  void connected(vexa::ipc2::transport* link) override {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = vexa_abi::refc_obj<vexa::ipc2::transport>(link);
  }
  void received(const netbuf& packet) override {
    netbuf body = packet;
    unsigned int tag = 0;
    vexa_packet<unsigned int>::pop(body, tag);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({tag, body});
  }
  void broken() override {}
  vexa::executor executor() override { return vexa::scheduler_pool(); }

  std::vector<message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The log lines the process forwarded.
  std::vector<std::string> lines() {
    std::vector<std::string> found;
    for (message& m : messages()) {
      if (m.tag != vskr::proxy::tag::remote_log) continue;
      std::string line;
      vexa_packet<std::string>::pop(m.body, line);
      found.push_back(line);
    }
    return found;
  }
  bool forwarded(const std::string& text) {
    return eventually([&] {
      for (const std::string& line : lines())
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_) link_->close();
  }

private:
  std::atomic<int32_t> count_{0};
  std::mutex mutex_;
  vexa_abi::refc_obj<vexa::ipc2::transport> link_;
  std::vector<message> messages_;
};

class StreamProcess : public testing::Test {
protected:
  StreamProcess() { ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1); }
  ~StreamProcess() override {
    vexa::ipc2::stop_server(server_);
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Listens as the plug-in would and starts the launcher with "-ipc".
  std::unique_ptr<vexa::process> start() {
    const std::string name = "proxy_process_" + std::to_string(::getpid());
    server_ = vexa::ipc2::create_server(plugin_.raw(), name, vexa::ipc2::server_options{});
    EXPECT_TRUE(server_);
    auto child = std::make_unique<vexa::process>(VSKR_STREAM_APP_PATH, std::vector<std::string>{"-ipc", name});
    child->close_write();
    child->close_read();
    return child;
  }
  // The process id it registered with, or -1.
  int registered_pid() {
    int pid = -1;
    eventually([&] {
      for (message& m : plugin_->messages()) {
        if (m.tag != vskr::proxy::tag::heartbeat) continue;
        vexa_packet<int>::pop(m.body, pid);
        return true;
      }
      return false;
    });
    return pid;
  }

  vexa_testing::temp_folder folder_;
  vexa_abi::refc_obj<silent_plugin> plugin_{new silent_plugin};
  vexa::ipc2::server_holder server_;
};

TEST_F(StreamProcess, RegistersAtOnceAndExitsZeroWhenThePluginClosesTheConnection) {
  const std::unique_ptr<vexa::process> child = start();
  const int pid = child->pid();
  EXPECT_EQ(registered_pid(), pid);
  // It runs in its launcher's folder, wherever it was started from.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::path(VSKR_STREAM_APP_PATH).parent_path());
  plugin_->close();
  int64_t status = -1;
  EXPECT_TRUE(child->wait(90, &status));
  EXPECT_EQ(status, 0);
}

// A plug-in that keeps the connection open but sends no keep-alive any
// more: the watchdog kills the process after sixteen checks, 2 s apart.
// The one test that waits this long for real: the clock that counts is the
// other process's own.
TEST_F(StreamProcess, TheWatchdogKillsAProcessWhosePluginFallsSilent) {
  const std::unique_ptr<vexa::process> child = start();
  EXPECT_EQ(registered_pid(), child->pid());
  EXPECT_TRUE(plugin_->forwarded("proxy: watchdog error on thread stream"));
  int64_t status = 0;
  EXPECT_TRUE(child->wait(90, &status));
  EXPECT_EQ(status, -9);
}

TEST_F(StreamProcess, ExitCodesOfTheOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int64_t status;
  };
  const int64_t permissions = vskr::x11::permissions_to_code();
  const Case cases[] = {
      // 541 leaves the low byte to the exit status.
      {"no option", {}, 541 & 0xFF},
      {"-ipc without a name", {"-ipc"}, 541 & 0xFF},
      {"request, nothing that unpacks", {"-request-permissions", "17"}, 0},
      {"request, not a number", {"-request-permissions", "x"}, 0},
      {"request all", {"-request-permissions"}, 0},
      {"check", {"-check-permissions"}, permissions},
      {"check wins over request", {"-request-permissions", "-check-permissions"}, permissions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::process child(VSKR_STREAM_APP_PATH, c.arguments);
    child.close_write();
    child.close_read();
    int64_t status = -1;
    EXPECT_TRUE(child.wait(90, &status));
    EXPECT_EQ(status, c.status);
  }
}

// The entry's log lies beside the bundle, not in the launcher's folder, and
// holds the start and the result of every run once the launcher has exited.
TEST_F(StreamProcess, TheEntryLogsBesideTheBundle) {
  const fs::path root = folder_.path();
  const fs::path launcher = root / "vskr_stream.app/Contents/MacOS/vskr_stream";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(VSKR_STREAM_APP_PATH, launcher);
  // A copy of its own, so that the log is this test's alone.
  try {
    fs::create_hard_link(VSKR_DESKTOP_PATH, root / "vskr_desktop.so");
  } catch (const fs::filesystem_error&) {
    fs::copy_file(VSKR_DESKTOP_PATH, root / "vskr_desktop.so");
  }
  std::vector<int> pids;
  for (int run = 0; run < 2; ++run) {
    vexa::process child(launcher.string(), {});
    pids.push_back(child.pid());
    child.close_write();
    child.close_read();
    int64_t status = -1;
    EXPECT_TRUE(child.wait(90, &status));
    EXPECT_EQ(status, 541 & 0xFF);
  }
  EXPECT_FALSE(fs::exists(launcher.parent_path() / "vskr_stream.out"));
  const std::string log = vexa_testing::read_file((root / "vskr_stream.out").string());
  for (const int pid : pids) {
    SCOPED_TRACE(pid);
    const size_t start = log.find("desktop_streamer: --- starting " + std::to_string(pid) + " ---");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_NE(log.find("desktop_streamer: done 541", start), std::string::npos) << log;
  }
}

}  // namespace
