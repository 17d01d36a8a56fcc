#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "daemon/commands.h"
#include "daemon/installation.h"
#include "daemon/ipc.h"
#include "daemon_testing/packets.h"
#include "daemon_testing/platform_root.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_testing::hex;
using daemon_testing::request_of;

std::string error_of_hex(const std::string& reply) {
  return daemon_testing::error_of(daemon_testing::from_hex(reply));
}

// The test daemon run as the service under a root of the test's own; its
// command connections time out after 200 ms.
class ServiceProcess : public ::testing::Test {
protected:
  void start() {
    daemon_ = std::make_unique<vexa::process>(
        "env", std::vector<std::string>{"VSKR_DAEMON_TEST_ROOT=" + folder_.path(), "VSKR_DAEMON_TEST_TIMEOUT_MS=200",
                                        VSKR_DAEMON_TEST_PROGRAM, "--service"});
    daemon_->close_write();
  }
  bool listening() const {
    return vexa_testing::eventually([&] { return log().find("ipc initialized") != std::string::npos; });
  }
  std::string log() const {
    return fs::exists(root("/vskr_daemon.out")) ? vexa_testing::read_file(root("/vskr_daemon.out")) : std::string();
  }
  std::string socket() const { return layout().socket_folder() + "vskr_daemon.ipc"; }
  static daemon_service::installation& layout() { return daemon_service::installation::get(); }
  std::string root(const std::string& path) const { return folder_.path() + path; }

  // The independent client's answer.
  static std::string client(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{FRAMES_CLIENT};
    command.insert(command.end(), arguments.begin(), arguments.end());
    vexa::process python("python3", command);
    python.close_write();
    std::string out;
    while (python.read(&vexa::process::string_reader, &out, 60)) {
    }
    int64_t status = -1;
    EXPECT_TRUE(python.wait(60, &status));
    EXPECT_EQ(status, 0) << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  int64_t stop() {
    ::kill(daemon_->pid(), SIGTERM);
    int64_t status = -1;
    EXPECT_TRUE(daemon_->wait(60, &status));
    daemon_.reset();
    return status;
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  // Its destruction kills a daemon that a failed test left running.
  std::unique_ptr<vexa::process> daemon_;
};

TEST_F(ServiceProcess, ServesTheCommandSocketUntilItEnds) {
  // A stale socket file of an earlier run stands where the new one goes.
  fs::create_directories(layout().socket_folder());
  {
    int fd = -1;
    ASSERT_TRUE(vexa::open_unix_socket(socket(), true, fd, false));
    ::close(fd);
  }
  start();
  ASSERT_TRUE(listening()) << log();
  struct stat status {};
  ASSERT_EQ(::stat(socket().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u);

  {
    SCOPED_TRACE("check of abc");
    const std::string check = hex(request_of({"abc", "check"}));
    EXPECT_EQ(check, "6162630301636865636B0501");
    EXPECT_EQ(client({"send", socket(), check}), "4600");
    fs::create_directories(layout().packages_folder("abc"));
    EXPECT_EQ(client({"send", socket(), check}), "5400");
    fs::remove(layout().packages_folder("abc"));
    vexa_testing::write_file(layout().packages_folder("abc"), "not a folder");
    EXPECT_EQ(client({"send", socket(), check}), "4600");
  }
  {
    SCOPED_TRACE("frame limits");
    EXPECT_EQ(client({"check", socket(), "1048576"}), "4600");
    EXPECT_EQ(client({"check", socket(), "1048577"}), "closed");
    EXPECT_EQ(client({"length", socket(), "1048577", "00"}), "closed");
    EXPECT_EQ(client({"send", socket(), ""}), "");
  }
  {
    SCOPED_TRACE("a silent client");
    vexa::process silent("python3", {FRAMES_CLIENT, "silent", socket()});
    silent.close_write();
    std::string out;
    ASSERT_TRUE(silent.read(&vexa::process::string_reader, &out, 60));
    EXPECT_EQ(error_of_hex(client({"send", socket(), hex(request_of({"stop"}))})), "unknown command (line:184)");
    while (silent.read(&vexa::process::string_reader, &out, 60)) {
    }
    EXPECT_EQ(out, "connected\ndropped\n");
  }
  {
    SCOPED_TRACE("a start stating another pid");
    std::string pid;
    vexa_packet<unsigned long>::push(pid, 1ul);
    std::string request = request_of({pid});
    vexa_packet<unsigned long>::push(request, 0ul);
    request += request_of({"c", "p", "i", "start"});
    EXPECT_EQ(error_of_hex(client({"send", socket(), hex(request)})), "input pid is invalid (line:159)");
  }
  {
    SCOPED_TRACE("version through our own client");
    int64_t protocol = 0;
    std::string info;
    std::string runtime;
    EXPECT_EQ(daemon_client::default_ifc().version(protocol, info, &runtime), "1,2");
    EXPECT_EQ(protocol, 1);
    EXPECT_EQ(info.rfind("Compiled date ", 0), 0u) << info;
    EXPECT_EQ(runtime, layout().runtime_path());
    EXPECT_FALSE(daemon_client::default_ifc().check("abd"));
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(socket()));
  const std::string lines = log();
  EXPECT_NE(lines.find("switching from 6 to 7"), std::string::npos) << lines;
}

TEST_F(ServiceProcess, UnsafeSocketFolderGetsNoSocket) {
  struct Case {
    const char* name;
    void (*make)(const std::string& folder);
  };
  const Case cases[] = {
      {"group-writable",
       [](const std::string& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0775);
       }},
      {"a link",
       [](const std::string& folder) {
         fs::create_directories(folder + "_elsewhere");
         fs::create_directories(fs::path(folder).parent_path());
         fs::create_symlink(folder + "_elsewhere", folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root("/run"));
    fs::remove(root("/vskr_daemon.out"));
    const std::string folder = root("/run/quoronline");
    c.make(folder);
    start();
    ASSERT_TRUE(vexa_testing::eventually([&] { return log().find("switching from 2 to 4") != std::string::npos; }))
        << log();
    EXPECT_NE(log().find("unsafe folder: " + folder), std::string::npos) << log();
    EXPECT_EQ(log().find("ipc initialized"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(folder + "/vskr_daemon.ipc"));
    EXPECT_EQ(stop(), 0);
  }
}

}  // namespace
