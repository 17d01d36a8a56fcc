// The selection probe prints the candidate list for an option map, and
// with --connect makes the attempts against loopback listeners.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "testing/support.h"

namespace {

struct probe_run {
  int status;
  std::vector<std::string> lines;
  std::string error;
};

probe_run run_probe(const std::string& arguments) {
  vexa_testing::temp_folder folder;
  const std::string out = folder.file("out"), err = folder.file("err");
  const std::string command = "'" AT_PROBE_PATH "' " + arguments + " > '" + out + "' 2> '" + err + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, net_test::lines_of(vexa_testing::read_file(out)),
          vexa_testing::read_file(err)};
}

TEST(at_probe, lists_the_candidates_in_the_order_of_the_attempts) {
  struct row {
    const char* what;
    const char* options;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"two targets interleave by priority",
       "connect=T:7615,443,80 additional=U http_proxy=10.0.0.1:3128",
       {"TCP connection to T:7615 (1000)",
        "Secure WebSocket (permissive SSL) tunnel to T:443 through web proxy 10.0.0.1:3128 (999)",
        "TCP connection to U:7615 (999)",
        "Secure WebSocket (permissive SSL) connection to T:443 (998)",
        "Secure WebSocket (permissive SSL) tunnel to U:443 through web proxy 10.0.0.1:3128 (998)",
        "WebSocket tunnel to T:80 through web proxy 10.0.0.1:3128 (997)",
        "Secure WebSocket (permissive SSL) connection to U:443 (997)",
        "HTTP tunnel to T:80 through web proxy 10.0.0.1:3128 (996)",
        "WebSocket tunnel to U:80 through web proxy 10.0.0.1:3128 (996)",
        "WebSocket connection to T:80 (995)",
        "HTTP tunnel to U:80 through web proxy 10.0.0.1:3128 (995)",
        "HTTP tunnel to T:80 (994)",
        "WebSocket connection to U:80 (994)",
        "HTTPS (permissive) connection to T:443 through web proxy 10.0.0.1:3128 (993)",
        "HTTP tunnel to U:80 (993)",
        "SSL (permissive) connection to T:443 (992)",
        "HTTPS (permissive) connection to U:443 through web proxy 10.0.0.1:3128 (992)",
        "SSL (permissive) connection to U:443 (991)"}},
      {"port 443 alone: the four TLS kinds",
       "connect=T:443 http_proxy=p:1",
       {"Secure WebSocket (permissive SSL) tunnel to T:443 through web proxy p:1 (1000)",
        "Secure WebSocket (permissive SSL) connection to T:443 (999)",
        "HTTPS (permissive) connection to T:443 through web proxy p:1 (998)",
        "SSL (permissive) connection to T:443 (997)"}},
      {"port 7615 alone: all nine kinds on it",
       "connect=T:7615 http_proxy=p:1",
       {"TCP connection to T:7615 (1000)",
        "Secure WebSocket (permissive SSL) tunnel to T:7615 through web proxy p:1 (999)",
        "Secure WebSocket (permissive SSL) connection to T:7615 (998)",
        "WebSocket tunnel to T:7615 through web proxy p:1 (997)",
        "HTTP tunnel to T:7615 through web proxy p:1 (996)",
        "WebSocket connection to T:7615 (995)",
        "HTTP tunnel to T:7615 (994)",
        "HTTPS (permissive) connection to T:7615 through web proxy p:1 (993)",
        "SSL (permissive) connection to T:7615 (992)"}},
      {"nooldhttp: direct only", "connect=T:7615,443,80 nooldhttp=1", {"TCP connection to T:7615 (1000)"}},
      {"an address hint goes first, without proxy kinds; equal priorities keep the targets' order",
       "connect=T:7615,443,80 hint=127.0.0.2 http_proxy=p:1",
       {"TCP connection to 127.0.0.2:7615 (1000)",
        "Secure WebSocket (permissive SSL) connection to 127.0.0.2:443 (999)",
        "TCP connection to T:7615 (999)",
        "WebSocket connection to 127.0.0.2:80 (998)",
        "Secure WebSocket (permissive SSL) tunnel to T:443 through web proxy p:1 (998)",
        "HTTP tunnel to 127.0.0.2:80 (997)",
        "Secure WebSocket (permissive SSL) connection to T:443 (997)",
        "SSL (permissive) connection to 127.0.0.2:443 (996)",
        "WebSocket tunnel to T:80 through web proxy p:1 (996)",
        "HTTP tunnel to T:80 through web proxy p:1 (995)",
        "WebSocket connection to T:80 (994)",
        "HTTP tunnel to T:80 (993)",
        "HTTPS (permissive) connection to T:443 through web proxy p:1 (992)",
        "SSL (permissive) connection to T:443 (991)"}},
      {"a host-name hint is ignored", "connect=T:7615 hint=relay.example nooldhttp=1",
       {"TCP connection to T:7615 (1000)"}},
      {"force keeps its order and nothing else",
       "connect=T:7615,443,80 force=https-direct,direct",
       {"SSL (permissive) connection to T:443 (1000)", "TCP connection to T:7615 (999)"}},
      {"force with unknown kinds only", "connect=T:7615,443,80 force=carrier-pigeon", {}},
      {"boost lifts a kind above all",
       "connect=T:7615,443,80 boost=httpt-direct",
       {"HTTP tunnel to T:80 (1004)", "TCP connection to T:7615 (1000)",
        "Secure WebSocket (permissive SSL) connection to T:443 (998)", "WebSocket connection to T:80 (995)",
        "SSL (permissive) connection to T:443 (992)"}},
      {"strict mode names verifying TLS", "connect=T:443 ssl_mode=strict",
       {"Secure WebSocket connection to T:443 (999)", "SSL connection to T:443 (997)"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const probe_run run = run_probe(r.options);
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.lines, r.lines);
  }
}

TEST(at_probe, a_connect_target_without_ports_is_refused) {
  const probe_run run = run_probe("connect=relay.example");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "at_probe: Error parsing <address:ports...> parameter\n");
}

// Two TLS kinds that hang in their handshake against a listener that never
// answers, then the plain connection to the same port: the search reports
// all three and returns the third.
TEST(at_probe, the_search_goes_past_candidates_that_hang) {
  const net_test::unique_fd silent(net_test::bound_socket(AF_INET, 0, true));
  const std::string target = "127.0.0.1:" + std::to_string(net_test::port_of(silent.get()));
  const probe_run run =
      run_probe("--connect connect=" + target + " force=https-direct,wsstun-direct,direct connect_timeout=1");
  ASSERT_EQ(run.status, 0) << run.error;
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[0], "SSL (permissive) connection to " + target + " (1000)");
  EXPECT_EQ(run.lines[1], "Secure WebSocket (permissive SSL) connection to " + target + " (999)");
  EXPECT_EQ(run.lines[2], "TCP connection to " + target + " (998)");
  EXPECT_EQ(run.lines[3], "kind: direct");
  EXPECT_EQ(run.lines[4], "description: TCP connection to " + target + " (998)");
  EXPECT_EQ(run.lines[5].rfind("elapsed ms: ", 0), 0u);
}

}  // namespace
