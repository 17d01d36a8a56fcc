// The multiplexer probe program against a local grid of its own (internal
// mode, and strict mode over verified TLS) and against a plain HTTP server,
// checked through the probe's output and the grid's record.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "testing/support.h"

namespace {

using net_test::accepts_connections;
using net_test::free_port;
using net_test::have_tool;

bool has_event(const std::vector<std::string>& events, const std::string& prefix) {
  for (const std::string& e : events)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

// One grid with a scenario of the test's own, and its record read back.
class grid : public net_test::grid_process {
public:
  explicit grid(const std::string& scenario) : grid_process(scenario) {}

  // One line per recorded event: "event conn channel name secure mode
  // cached",
  // "-" for a field the event does not have.
  std::vector<std::string> summary() const {
    static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    def f(k):
        v = e.get(k)
        return "-" if v is None else str(v).lower()
    print(" ".join(f(k) for k in ("event", "conn", "channel", "name", "secure", "mode", "cached")))
)";
    return vexa_testing::python_lines(script, record_lines());
  }

  // The summary once the grid has recorded the end of connection conn
  // (waiting with a generous bound).
  std::vector<std::string> events(int conn = 0) const {
    const std::string closed = "closed " + std::to_string(conn) + " ";
    std::vector<std::string> events = summary();
    for (int i = 0; i < 400 && !has_event(events, closed); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      events = summary();
    }
    return events;
  }

  // The probe's option that embeds the grid's relay key.
  std::string key_argument() const { return "--key '" + relay_key_file() + "' "; }
};

struct probe_run {
  int status;
  std::string output;
  std::string error;
};

// The probe with HOME in home, so the grid settings it stores stay there.
probe_run run_probe(const std::string& arguments, const vexa_testing::temp_folder& home) {
  vexa_testing::temp_folder folder;
  const std::string out = folder.file("out"), err = folder.file("err");
  const std::string command = "HOME='" + home.path() + "' '" MUX_PROBE_PATH "' " + arguments + " > '" + out +
                              "' 2> '" + err + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vexa_testing::read_file(out), vexa_testing::read_file(err)};
}

probe_run run_probe(const std::string& arguments) { return run_probe(arguments, vexa_testing::temp_folder()); }

const char k_handshake_output[] =
    "server: local-grid-01\n"
    "connection definition: cp_protocol=2&grid_conf=Local+Grid&grid_id=local%2dgrid\n";

class mux_probe : public testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"python3", "openssl"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }
};

TEST_F(mux_probe, InternalModeEchoesThePayloadInsideTheInnerTlsChannel) {
  const grid relay(R"({"channels": {"ECHO": "echo", "SINK": "sink"}})");
  ASSERT_NE(relay.port(), 0);
  const probe_run run = run_probe(relay.key_argument() + "127.0.0.1 " + std::to_string(relay.port()));
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.output, std::string(k_handshake_output) + "echoed on secure channel 2: mux probe payload\n");
  EXPECT_EQ(run.error, "");

  const std::vector<std::string> events = relay.events();
  EXPECT_TRUE(has_event(events, "response 0 - - - internal"));
  EXPECT_TRUE(has_event(events, "tls_ready 0 "));
  EXPECT_TRUE(has_event(events, "command 0 - connection-keys true"));
  EXPECT_TRUE(has_event(events, "command 0 2 open true"));
  EXPECT_TRUE(has_event(events, "channel_data 0 2 echo true"));
  EXPECT_FALSE(has_event(events, "error "));
}

// The second connect finds the keys the first one stored: the grid sees
// the saved key hash and answers "connection-keys-cached".
TEST_F(mux_probe, ASecondConnectUsesTheStoredConnectionKeys) {
  const grid relay(R"({"channels": {"ECHO": "echo"}})");
  ASSERT_NE(relay.port(), 0);
  const vexa_testing::temp_folder home;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const probe_run run = run_probe(relay.key_argument() + "127.0.0.1 " + std::to_string(relay.port()), home);
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, std::string(k_handshake_output) + "echoed on secure channel 2: mux probe payload\n");
  }
  std::vector<std::string> keys_answers;
  for (const std::string& e : relay.events(1))
    if (e.rfind("keys_sent ", 0) == 0) keys_answers.push_back(e);
  EXPECT_EQ(keys_answers, (std::vector<std::string>{"keys_sent 0 - - true - false", "keys_sent 1 - - true - true"}));
}

// The key a connect embeds decides which relay its inner TLS channel
// trusts: the grid's own key works, another grid's key is refused even on
// a first connection, and without a key the first answer is trusted.
TEST_F(mux_probe, AnEmbeddedKeyRefusesARelayWithAnotherKey) {
  const grid relay(R"({"channels": {"ECHO": "echo"}})");
  const grid other("{}");
  ASSERT_NE(relay.port(), 0);
  ASSERT_NE(other.port(), 0);
  struct Case {
    const char* name;
    std::string key;
    bool echoes;
  };
  const Case cases[] = {
      {"the grid's own key", relay.key_argument(), true},
      {"another grid's key", other.key_argument(), false},
      {"no key", "", true},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe_run run = run_probe(c.key + "127.0.0.1 " + std::to_string(relay.port()));
    const std::vector<std::string> events = relay.events(conn++);
    if (c.echoes) {
      EXPECT_EQ(run.status, 0) << run.error;
      EXPECT_EQ(run.output, std::string(k_handshake_output) + "echoed on secure channel 2: mux probe payload\n");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.error, "mux_probe: :Error in 'start_and_wait'\n");
      EXPECT_FALSE(has_event(events, "tls_ready " + std::to_string(conn - 1) + " "));
      EXPECT_FALSE(has_event(events, "command " + std::to_string(conn - 1) + " - connection-keys true"));
    }
  }
}

TEST_F(mux_probe, StrictModeEndsAfterTheOkResponseWithoutTouchingChannelOne) {
  const grid relay(R"({"listen": {"tls": true}, "channels": {"ECHO": "echo", "SINK": "sink"}})");
  ASSERT_NE(relay.port(), 0);
  const probe_run run =
      run_probe("--strict --ca '" + relay.pki_dir() + "/outer_ca.pem' localhost " + std::to_string(relay.port()));
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.output, k_handshake_output);
  EXPECT_EQ(run.error, "");

  const std::vector<std::string> events = relay.events();
  EXPECT_TRUE(has_event(events, "response 0 - - - strict"));
  EXPECT_TRUE(has_event(events, "closed 0 "));
  for (const char* untouched : {"frame ", "inner_frame ", "tls_start ", "command ", "error "})
    EXPECT_FALSE(has_event(events, untouched)) << untouched;
}

// The connection's TLS really is verified: a bundle without the grid's CA,
// or a host name that the grid's certificate does not carry as a DNS name
// or common name, ends the probe before any request is sent.
TEST_F(mux_probe, StrictModeRefusesAServerItCannotVerify) {
  const grid relay(R"({"listen": {"tls": true}})");
  ASSERT_NE(relay.port(), 0);
  struct Case {
    const char* name;
    std::string ca;
    const char* host;
    const char* reason;
  };
  const Case cases[] = {
      {"system roots only", "/etc/ssl/certs/ca-certificates.crt", "localhost",
       "The certificate is not correctly signed by the trusted CA"},
      {"the address instead of the name", relay.pki_dir() + "/outer_ca.pem", "127.0.0.1",
       "The certificate Common Name (CN) does not match with the expected CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const probe_run run = run_probe("--strict --ca '" + c.ca + "' " + c.host + " " + std::to_string(relay.port()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error.rfind("mux_probe: :error from 'mbedtls_ssl_handshake_step': ", 0), 0u) << run.error;
    EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
  }
  EXPECT_FALSE(has_event(relay.summary(), "request "));
}

TEST_F(mux_probe, APlainHttpServerGivesNoOkResponse) {
  const int port = free_port();
  vexa_testing::temp_folder folder;
  const net_test::child_process server({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory",
                      folder.path()},
                     folder.file("out"));
  for (int i = 0; i < 400 && !accepts_connections(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const probe_run run = run_probe("127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error, "mux_probe: ok response not received\n");
}

TEST_F(mux_probe, ACommandLineItCannotUseGivesTheUsage) {
  const vexa_testing::temp_folder folder;
  vexa_testing::write_file(folder.file("key.pem"), "a certificate");
  const std::string key = "--key '" + folder.file("key.pem") + "' ";
  const std::string cases[] = {"",
                               "localhost",
                               "--strict localhost 1",
                               "--ca bundle.pem localhost 1",
                               "--strict --ca",
                               "--verbose localhost 1",
                               "localhost 0",
                               "localhost 65536",
                               "--key localhost 1",
                               "--key '" + folder.file("missing.pem") + "' localhost 1",
                               key + "--strict --ca bundle.pem localhost 1"};
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    const probe_run run = run_probe(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.error, "usage: mux_probe [--key FILE | --strict --ca FILE] HOST PORT\n");
  }
}

}  // namespace
