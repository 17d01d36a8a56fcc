// The probe program against a real echo server (socat running cat), watched
// with strace: what comes back equals what was sent, and no single send
// call writes more than the connection's limit.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "../support/net_test_support.h"
#include "testing/support.h"

namespace {

using net_test::accepts_connections;
using net_test::free_port;
using net_test::have_tool;

// Ten megabytes; under the thread sanitizer, which slows every byte down
// many times over, two still make thousands of sends.
#if defined(__SANITIZE_THREAD__)
constexpr size_t k_input_bytes = 2 * 1000 * 1000;
#else
constexpr size_t k_input_bytes = 10 * 1000 * 1000;
#endif

// socat echoing every connection through cat, for the life of the object.
class echo_server {
public:
  echo_server() : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
      ::execlp("socat", "socat", listen.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !accepts_connections(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~echo_server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  echo_server(const echo_server&) = delete;
  echo_server& operator=(const echo_server&) = delete;

  int port() const { return port_; }

private:
  int port_;
  pid_t pid_;
};

// The largest byte count that one sendmsg, sendto or writev call of the
// trace returned.
long largest_send(const std::string& trace) {
  static const std::regex call(R"((sendmsg|sendto|writev)\(.*\)\s+=\s+(\d+))");
  long largest = 0;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, call)) largest = std::max(largest, std::stol(m[2]));
  }
  return largest;
}

struct probe_run {
  int status;
  std::string output;
  std::string trace;
};

probe_run run_probe(int port, const std::string& input, const std::string& requests) {
  vexa_testing::temp_folder folder;
  const std::string in = folder.file("in"), out = folder.file("out"), trace = folder.file("trace");
  vexa_testing::write_file(in, input);
  // The leak checker cannot run under ptrace.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + trace + "' -e trace=sendmsg,sendto,writev '" TCP_PROBE_PATH
                              "' 127.0.0.1 " + std::to_string(port) + " " + requests + " < '" + in + "' > '" +
                              out + "'";
  const int status = std::system(command.c_str());
  return {status, vexa_testing::read_file(out), vexa_testing::read_file(trace)};
}

class tcp_probe : public testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"socat", "strace"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-deps installs it)";
    }
    std::mt19937 generator(6);
    input_.resize(k_input_bytes);
    for (char& c : input_) c = static_cast<char>(generator());
  }

  std::string input_;
};

TEST_F(tcp_probe, TenMegabytesComeBackByteForByteInSendsOfAtMostOneChunk) {
  echo_server server;
  const probe_run run = run_probe(server.port(), input_, "");
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output.size(), input_.size());
  EXPECT_TRUE(run.output == input_);
  const long largest = largest_send(run.trace);
  EXPECT_GT(largest, 1000);
  EXPECT_LE(largest, 65535);
}

TEST_F(tcp_probe, AMaxSendRequestLimitsEverySendCall) {
  echo_server server;
  const probe_run run = run_probe(server.port(), input_, "tcpip::tcp::set_max_send::1000");
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(run.output == input_);
  const long largest = largest_send(run.trace);
  EXPECT_GT(largest, 0);
  EXPECT_LE(largest, 1000);
}

TEST_F(tcp_probe, ARefusedConnectionIsReportedWithTheSystemsText) {
  vexa_testing::temp_folder folder;
  const std::string err = folder.file("err");
  const std::string command = "'" TCP_PROBE_PATH "' 127.0.0.1 " + std::to_string(free_port()) +
                              " < /dev/null 2> '" + err + "'";
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(vexa_testing::read_file(err),
            "tcp_probe: :Error from 'connect' (called in 'socket_event'): 111, Connection refused\n");
}

}  // namespace
