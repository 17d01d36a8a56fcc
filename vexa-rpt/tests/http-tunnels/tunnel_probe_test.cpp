// The tunnel probe program opens each HTTP tunnel factory to the echo
// backend of a local grid, straight or through a real squid (without
// authentication and with Basic, Digest and NTLM), and echoes 10 MB
// through it (1 MB under the thread sanitizer).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "../support/squid_proxy.h"
#include "testing/support.h"

namespace {

using auth_mode = net_test::squid_proxy::auth_mode;

constexpr const char* k_user = "alice";
constexpr const char* k_password = "pa:ss word";
// Under the thread sanitizer every byte costs many times more; a megabyte
// still spans many frames and buffers of each tunnel.
#if defined(__SANITIZE_THREAD__)
constexpr int k_bytes = 1000 * 1000;
#else
constexpr int k_bytes = 10 * 1000 * 1000;
#endif
const std::string k_echo_bytes = " --bytes " + std::to_string(k_bytes);
const std::string k_echoed = "echoed " + std::to_string(k_bytes) + " bytes\n";

struct probe_run {
  int status;
  std::string output;
  std::string error;
};

// The probe with its passwords (one per prompt, the last one repeating)
// in its environment, where a command line would show them to everyone.
probe_run run_probe(const std::string& arguments, const std::vector<std::string>& passwords = {}) {
  vexa_testing::temp_folder folder;
  const std::string out = folder.file("out"), err = folder.file("err");
  std::string joined;
  for (const std::string& p : passwords) joined += p + "\n";
  ::setenv("QUOR_PROBE_PASSWORDS", joined.c_str(), 1);
  const std::string command = "'" TUNNEL_PROBE_PATH "' " + arguments + " > '" + out + "' 2> '" + err + "'";
  const int status = std::system(command.c_str());
  ::unsetenv("QUOR_PROBE_PASSWORDS");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vexa_testing::read_file(out), vexa_testing::read_file(err)};
}

// Two grids whose tunnels (and, on the TLS one, whose direct streams) echo
// what they get: one plain, one behind TLS with a certificate for
// 127.0.0.1 and localhost.
class tunnel_probe : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(plain.port(), 0) << plain.errors();
    ASSERT_NE(tls.port(), 0) << tls.errors();
  }

  std::string plain_target() const { return "127.0.0.1:" + std::to_string(plain.port()); }
  std::string tls_target() const { return "localhost:" + std::to_string(tls.port()); }
  std::string strict() const { return " --strict --ca '" + tls.pki_dir() + "/outer_ca.pem'"; }

  // Every factory that goes through a proxy, through proxy.
  void echo_through(const net_test::squid_proxy& proxy, const std::string& user, size_t expected_prompts) {
    struct row {
      const char* factory;
      bool tls;
    };
    const row rows[] = {{"https_proxy_netmt", true},
                        {"wstun_proxy_netmt", false},
                        {"wsstun_proxy_netmt", true},
                        {"httpt_proxy_netmt", false}};
    const std::string via = " --proxy 127.0.0.1:" + std::to_string(proxy.port());
    for (const row& r : rows) {
      SCOPED_TRACE(r.factory);
      std::string arguments = std::string("--factory ") + r.factory + via + k_echo_bytes;
      arguments += r.tls ? " --target " + tls_target() + strict() : " --target " + plain_target();
      if (!user.empty()) arguments += " --user '" + user + "'";
      const probe_run run = run_probe(arguments, {k_password});
      ASSERT_EQ(run.status, 0) << run.error;
      EXPECT_EQ(run.output, k_echoed + "prompts: " + std::to_string(expected_prompts) + "\n");
    }
  }

  const net_test::grid_process plain{R"({"tunnel": {"backend": "echo"}})"};
  const net_test::grid_process tls{R"({"listen": {"tls": true}, "direct": "echo", "tunnel": {"backend": "echo"}})"};
};

TEST_F(tunnel_probe, the_direct_factories_echo_through_the_grid) {
  struct row {
    const char* factory;
    bool tls;
  };
  const row rows[] = {{"wstun_netmt", false}, {"wsstun_netmt", true}, {"httpt_netmt", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.factory);
    const std::string target = r.tls ? tls_target() + strict() : plain_target();
    const probe_run run = run_probe(std::string("--factory ") + r.factory + " --target " + target + k_echo_bytes);
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, k_echoed + "prompts: 0\n");
  }
}

TEST_F(tunnel_probe, the_proxy_factories_echo_through_squid_without_authentication) {
  const net_test::squid_proxy proxy(auth_mode::none);
  echo_through(proxy, "", 0);
}

TEST_F(tunnel_probe, the_proxy_factories_answer_basic_authentication) {
  const net_test::squid_proxy proxy(auth_mode::basic, k_user, k_password);
  echo_through(proxy, k_user, 1);
}

TEST_F(tunnel_probe, the_proxy_factories_answer_digest_authentication) {
  const net_test::squid_proxy proxy(auth_mode::digest, k_user, k_password);
  echo_through(proxy, k_user, 1);
}

TEST_F(tunnel_probe, the_proxy_factories_answer_ntlm_authentication) {
  const net_test::squid_proxy proxy(auth_mode::ntlm);
  echo_through(proxy, "QUOR\\alice", 1);
}

TEST_F(tunnel_probe, a_wrong_password_prompts_again) {
  for (const auth_mode mode : {auth_mode::basic, auth_mode::digest}) {
    SCOPED_TRACE(mode == auth_mode::basic ? "basic" : "digest");
    const net_test::squid_proxy proxy(mode, k_user, k_password);
    const probe_run run = run_probe("--factory wstun_proxy_netmt --target " + plain_target() +
                                        " --proxy 127.0.0.1:" + std::to_string(proxy.port()) + " --user " + k_user +
                                        k_echo_bytes,
                                    {"wrong", k_password});
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, k_echoed + "prompts: 2\n");
  }
}

TEST_F(tunnel_probe, a_silent_proxy_fails_with_timeout) {
  const net_test::unique_fd silent(net_test::bound_socket(AF_INET, 0, true));
  const probe_run run = run_probe("--factory wstun_proxy_netmt --target " + plain_target() + " --proxy 127.0.0.1:" +
                                  std::to_string(net_test::port_of(silent.get())) + " --timeout 500 --bytes 1");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "tunnel_probe: timeout\n");
}

}  // namespace
