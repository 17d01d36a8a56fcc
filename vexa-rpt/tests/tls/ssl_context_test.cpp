/*
 * Checks that SSL contexts carry the configured suites, version bounds and certificate rules into
 * mbedTLS, and proves it by handshakes with live openssl s_server processes. pki() makes the
 * certificates once, a bundle_redirect decides through g_bundle which roots the next load reads, a
 * tls_server listens with one of the certificates, and handshake() connects a context to it and
 * reports result, verify flags and suite. A redirect has to be in place before the roots are
 * loaded; verifying contexts then hold on to those roots.
 */
#include "vexa-rpt/tls/ssl_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../src/tls/system_certificates_hook.h"
#include "../support/net_test_support.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

extern char** environ;

namespace {

// Null means no redirect. Otherwise it points into a living bundle_redirect. Nothing locks it, so
// it has to be set before threads that load roots start.
const std::string* g_bundle = nullptr;

}  // namespace

const std::string* vexa::test_hooks::redirected_system_certificates() { return g_bundle; }

namespace {

using ids = std::vector<int32_t>;
using vexa_testing::thrown_text;

constexpr const char* check_protocol = "2022-09-16 LIB-1281 mbedtls check protocol version";
constexpr const char* short_hex_suites = "2021-07-12 LIB-1189 use short explicit hex code cipher suites";

// Points the system roots at a bundle of the test's own while it lives.
class bundle_redirect {
public:
  // g_bundle takes the address of the member, not of the argument, so a temporary string such as
  // the result of write_bundle will do.
  explicit bundle_redirect(std::string path) : path_(std::move(path)) { g_bundle = &path_; }
  // Goes back to null and not to an earlier redirect, so two of them must not overlap: the first
  // to end would switch off the other.
  ~bundle_redirect() { g_bundle = nullptr; }
  bundle_redirect(const bundle_redirect&) = delete;
  bundle_redirect& operator=(const bundle_redirect&) = delete;

private:
  std::string path_;
};

// A test CA, a server certificate it signed for "localhost" and a
// self-signed one for "otherhost", made once for the whole program.
class test_pki {
public:
  // The order matters: the signing step reads ca.pem, ca.key and server.csr from the two calls
  // before it, and server.ext from the first statement. That file puts the server's name in as a
  // subject alternative name.
  test_pki() {
    vexa_testing::write_file(folder.file("server.ext"), "subjectAltName=DNS:localhost\n");
    openssl(
        "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test Root'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    openssl("req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost");
    openssl(
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile server.ext");
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=otherhost");
  }

  std::string file(const char* name) const { return folder.file(name); }
  std::string pem(const char* name) const { return vexa_testing::read_file(file(name)); }

  vexa_testing::temp_folder folder;

private:
  void openssl(const std::string& arguments) {
    vexa_testing::run_tool("cd '" + folder.path() + "' && openssl " + arguments + " 2>/dev/null", "");
  }
};

const test_pki& pki() {
  // Built on first use and kept until the program ends, so the slow key generation happens once,
  // and only in runs that need it.
  static const test_pki made;
  return made;
}

// A bundle file in folder with the given PEM texts.
std::string write_bundle(const vexa_testing::temp_folder& folder, const std::string& content) {
  std::string path = folder.file("bundle.pem");
  vexa_testing::write_file(path, content);
  return path;
}

// openssl s_server on 127.0.0.1 with a port of the system's choosing, for
// one connection, stopped when the object goes.
class tls_server {
public:
  // Returns when the port is known or the server's output has ended. The server prints its port
  // after it has started listening, so waiting for that line is enough for a caller to connect at
  // once.
  tls_server(const std::string& cert, const std::string& key) {
    int in[2];
    int out[2];
    EXPECT_EQ(0, ::pipe(in));
    EXPECT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in the order they were added: the pipe ends become its standard
    // input and output, then it closes its copies of the two ends that the parent uses.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept",
                                     "1",       "-cert",    cert,      "-key",        key};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(0, posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Its standard input stays open: at its end the server would drop the
    // connection.
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    char line[256];
    while (port_ == 0 && std::fgets(line, sizeof line, output_)) std::sscanf(line, "ACCEPT 127.0.0.1:%d", &port_);
    EXPECT_NE(0, port_) << "the server did not start";
  }

  ~tls_server() {
    // kill with 0 would signal the test's whole process group, hence the test for a real pid.
    // waitpid then collects the server, so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
    std::fclose(output_);
  }

  tls_server(const tls_server&) = delete;
  tls_server& operator=(const tls_server&) = delete;

  int port() const { return port_; }

private:
  pid_t pid_ = 0;
  int input_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
};

// Callback for mbedtls_ssl_set_bio, where fd is the address of the descriptor. MSG_NOSIGNAL turns
// a write to a closed connection into an error code; without it SIGPIPE would end the test
// program.
int send_on(void* fd, const unsigned char* data, size_t length) {
  ssize_t sent = ::send(*static_cast<int*>(fd), data, length, MSG_NOSIGNAL);
  return sent < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(sent);
}

int receive_on(void* fd, unsigned char* data, size_t length) {
  ssize_t received = ::recv(*static_cast<int*>(fd), data, length, 0);
  return received < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(received);
}

struct handshake_outcome {
  int result = 0;
  uint32_t verify_flags = 0;
  std::string suite;
};

// A blocking handshake on the context with a server on the loopback port,
// checking the context's host name as a session does.
handshake_outcome handshake(vexa::i_ssl_context& context, int port) {
  const vexa::c_ssl_context_mbedtls* internal = context.get_internal();
  net_test::unique_fd fd(net_test::client_socket(AF_INET));
  EXPECT_EQ(0, net_test::connect_loopback(fd.get(), AF_INET, port));
  // The library hands the address of descriptor to the callbacks, so the variable has to live as
  // long as ssl is used.
  int descriptor = fd.get();
  mbedtls_ssl_context ssl;
  mbedtls_ssl_init(&ssl);
  EXPECT_EQ(0, mbedtls_ssl_setup(&ssl, internal->ssl_config()));
  if (!internal->host_name().empty()) {
    EXPECT_EQ(0, mbedtls_ssl_set_hostname(&ssl, internal->host_name().c_str()));
  }
  mbedtls_ssl_set_bio(&ssl, &descriptor, send_on, receive_on, nullptr);
  handshake_outcome outcome;
  do {
    outcome.result = mbedtls_ssl_handshake(&ssl);
  } while (outcome.result == MBEDTLS_ERR_SSL_WANT_READ || outcome.result == MBEDTLS_ERR_SSL_WANT_WRITE);
  // Has to be read before mbedtls_ssl_free clears the session. The flags matter after a failed
  // handshake as well, since they tell why the certificate was refused.
  outcome.verify_flags = mbedtls_ssl_get_verify_result(&ssl);
  if (outcome.result == 0) outcome.suite = mbedtls_ssl_get_ciphersuite(&ssl);
  mbedtls_ssl_free(&ssl);
  return outcome;
}

// The suites of a context before the terminator.
ids suites_of(const vexa::c_ssl_context_mbedtls& context) {
  // The vector may end in a single terminator, as after an explicit list, or be padded with zeros
  // to the full room, as after a cipher string. The first zero ends the list in both cases.
  const ids& all = context.ciphersuites();
  EXPECT_FALSE(all.empty());
  return ids(all.begin(), std::find(all.begin(), all.end(), 0));
}

// Other expectations rest on this build of the library: as it has no TLS 1.3 suites, the three ids
// at the head of each built-in list drop out.
TEST(mbedtls_library, knows_3des_and_rc4_but_no_null_and_no_tls13_suites) {
  for (int32_t known : {0x000A, 0xC012, 0x0005, 0xC011, 0xCCA8, 0xC030}) {
    SCOPED_TRACE(known);
    EXPECT_NE(nullptr, mbedtls_ssl_ciphersuite_from_id(known));
  }
  for (int32_t unknown : {0x1301, 0x1302, 0x1303, 0x0001, 0x0002, 0x003B, 0xC010}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(nullptr, mbedtls_ssl_ciphersuite_from_id(unknown));
  }
}

TEST(c_ssl_context_mbedtls, explicit_list_loses_the_ids_the_library_does_not_know) {
  vexa::ssl_configuration_common config;
  config.cipher_ids = vexa::ssl_ciphers_tls10;
  auto context = vexa::create_ssl_context_client_with_no_certificate_checking(config);
  const ids expected = {0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC024, 0xC023, 0xC028, 0xC027, 0xC00A,
                        0xC009, 0xC014, 0xC013, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x000A};
  EXPECT_EQ(expected, suites_of(*context));
  // The 24 ids of ssl_ciphers_tls10 less the three TLS 1.3 ones make 21, and the terminator makes
  // 22.
  EXPECT_EQ(22u, context->ciphersuites().size());
}

TEST(c_ssl_context_mbedtls, cipher_string_is_evaluated_into_the_suite_list) {
  struct Case {
    const char* text;
    size_t suites;
  };
  const Case cases[] = {{"HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH", 24},
                        {"HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH", 49},
                        {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vexa::ssl_configuration_common config;
    // Null hands the choice to cipher_string. Left alone, the member could point at a built-in
    // list, depending on the flag.
    config.cipher_ids = nullptr;
    config.cipher_string = c.text;
    auto context = vexa::create_ssl_context_client_with_no_certificate_checking(config);
    EXPECT_EQ(c.suites, suites_of(*context).size());
    // Unlike an explicit list, the result of a cipher string is kept at full length with its
    // padding.
    EXPECT_EQ(vexa::ssl_cipher_list_room, context->ciphersuites().size());
  }
}

TEST(c_ssl_context_mbedtls, default_configuration_offers_the_suites_of_the_fix) {
  struct Case {
    bool short_hex;
    size_t suites;
  };
  for (const Case& c : {Case{true, 21}, Case{false, 24}}) {
    SCOPED_TRACE(c.short_hex);
    // Switched before the default configuration is built in the next statement, since that is when
    // the flag counts. On gives the built-in list without its TLS 1.3 ids (24 - 3 = 21), off gives
    // the 24 suites of the default cipher string.
    vexa_testing::flag_switch fix(short_hex_suites, c.short_hex);
    auto context = vexa::create_ssl_context_client_with_no_certificate_checking(vexa::ssl_configuration_common());
    EXPECT_EQ(c.suites, suites_of(*context).size());
  }
}

TEST(c_ssl_context_mbedtls, init_configures_the_library) {
  vexa::ssl_configuration_common config;
  config.minimum_protocol = 0x0302;
  config.maximum_protocol = 0x0303;
  vexa::c_ssl_context_mbedtls context;
  context.init(config, MBEDTLS_SSL_VERIFY_REQUIRED, MBEDTLS_SSL_IS_CLIENT);
  const mbedtls_ssl_config* conf = context.ssl_config();
  EXPECT_EQ(MBEDTLS_SSL_VERIFY_REQUIRED, static_cast<int>(conf->authmode));
  EXPECT_EQ(MBEDTLS_SSL_IS_CLIENT, static_cast<int>(conf->endpoint));
  EXPECT_EQ(2, conf->min_minor_ver);
  EXPECT_EQ(3, conf->max_minor_ver);
  // The configuration points into the context's own vector, so that vector must not be resized or
  // replaced while the configuration is in use.
  EXPECT_EQ(context.ciphersuites().data(), conf->ciphersuite_list[0]);
  EXPECT_NE(nullptr, conf->f_rng);
  EXPECT_EQ(&context, context.get_internal());
  EXPECT_TRUE(context.host_name().empty());
}

TEST(c_ssl_context_mbedtls, protocol_check_fix_decides_whether_a_bound_is_refused) {
  vexa::ssl_configuration_common config;
  config.minimum_protocol = 0x0304;
  {
    vexa_testing::flag_switch on(check_protocol, true);
    EXPECT_EQ("invalid SSL minimum_protocol: 0x304",
              thrown_text([&] { vexa::create_ssl_context_client_with_no_certificate_checking(config); }));
  }
  vexa_testing::flag_switch off(check_protocol, false);
  auto context = vexa::create_ssl_context_client_with_no_certificate_checking(config);
  EXPECT_EQ(3, context->ssl_config()->min_major_ver);
  EXPECT_EQ(4, context->ssl_config()->min_minor_ver);
}

TEST(init_mbedtls_exception, appends_the_library_text_for_the_code) {
  struct Case {
    int code;
    std::string expected;
  };
  // The exception holds no message at the start, so each text begins with the colon that would
  // follow one. Code 0 has no library text and shows as a bare hex value.
  const Case cases[] = {
      {MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
       ":error from 'mbedtls_ssl_handshake_step': X509 - Certificate verification failed, e.g. CRL, CA or signature "
       "check failed"},
      {MBEDTLS_ERR_SSL_CONN_EOF, ":error from 'mbedtls_ssl_handshake_step': SSL - The connection indicated an EOF"},
      {0, ":error from 'mbedtls_ssl_handshake_step': -0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    vexa::exception e;
    vexa::init_mbedtls_exception(e, "mbedtls_ssl_handshake_step", c.code);
    EXPECT_EQ(c.expected, e.description());
  }
}

class system_certificates : public ::testing::Test {
protected:
  std::vector<std::string> tls_lines(const vexa_testing::log_catcher& catcher) {
    std::vector<std::string> lines;
    // Cuts off whatever the log puts before the mark. For a line without the mark find returns
    // npos and substr throws, which fails the test.
    for (const std::string& line : catcher.lines) lines.push_back(line.substr(line.find("mbedTLS: ")));
    return lines;
  }

  vexa_testing::temp_folder folder;
};

TEST_F(system_certificates, loading_counts_only_the_certificates_that_parse) {
  std::string ca = pki().pem("ca.pem");
  std::string other = pki().pem("other.pem");
  // Valid base64 that is no certificate, a block that is no base64 and one
  // that the bundle's end cuts short.
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
  const std::string not_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string cut_short = "-----BEGIN CERTIFICATE-----\nAAEC";
  // A bad block is logged and passed over, so the errors come in bundle order (not_der,
  // not_base64, cut_short) and the two real certificates still count.
  bundle_redirect redirect(write_bundle(folder, "# roots\n" + ca + not_der + other + not_base64 + cut_short));
  vexa_testing::log_catcher catcher({"mbedTLS"});
  auto certificates = vexa::create_ssl_system_certificates();
  const std::vector<std::string> expected = {
      "mbedTLS: error loading certificate: :error from 'mbedtls_x509_crt_parse_der': X509 - The CRT/CRL/CSR format "
      "is invalid, e.g. different type expected",
      "mbedTLS: error loading certificate: :error from 'mbedtls_pem_read_buffer': PEM - PEM string is not as "
      "expected : BASE64 - Invalid character in input",
      "mbedTLS: error loading certificate: :error from 'mbedtls_pem_read_buffer': PEM - No PEM header or footer "
      "found",
      "mbedTLS: loaded 2 system SSL certificates"};
  EXPECT_EQ(expected, tls_lines(catcher));
}

TEST_F(system_certificates, unreadable_bundle_throws) {
  bundle_redirect redirect(folder.file("missing.pem"));
  EXPECT_NE("", thrown_text([] { vexa::create_ssl_system_certificates(); }));
}

TEST_F(system_certificates, debian_bundle_is_the_default) {
  if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) != 0) GTEST_SKIP() << "no system bundle";
  vexa_testing::log_catcher catcher({"mbedTLS"});
  vexa::create_ssl_system_certificates();
  // An ASSERT, because the line is indexed below. A single line also means that no certificate of
  // the bundle was reported as failing to parse.
  ASSERT_EQ(1u, catcher.lines.size());
  // Stays 0 if the text does not match, and the check below then fails. That check is a lower
  // bound because bundles differ between systems.
  int loaded = 0;
  std::sscanf(tls_lines(catcher)[0].c_str(), "mbedTLS: loaded %d system SSL certificates", &loaded);
  EXPECT_GT(loaded, 100);
}

TEST_F(system_certificates, empty_host_name_is_refused_and_creates_nothing) {
  bundle_redirect redirect(write_bundle(folder, pki().pem("ca.pem")));
  auto certificates = vexa::create_ssl_system_certificates();
  // A context holds a reference to the roots, so an unchanged count after the refusal shows that
  // none was left behind.
  const int32_t references = certificates->refc_count();
  EXPECT_EQ("Cannot use empty hostname for X509 check",
            thrown_text([&] { certificates->create_client_context("", 0, vexa::ssl_configuration_common()); }));
  EXPECT_EQ(references, certificates->refc_count());
}

TEST_F(system_certificates, verifying_context_requires_the_roots_and_the_host_name) {
  bundle_redirect redirect(write_bundle(folder, pki().pem("ca.pem")));
  auto certificates = vexa::create_ssl_system_certificates();
  // The length, not a terminator, ends the name: the first 9 characters of this buffer are
  // "localhost".
  const char host[] = "localhostXYZ";
  auto context = certificates->create_client_context(host, 9, vexa::ssl_configuration_common());
  const vexa::c_ssl_context_mbedtls* internal = context->get_internal();
  EXPECT_EQ("localhost", internal->host_name());
  EXPECT_EQ(MBEDTLS_SSL_VERIFY_REQUIRED, static_cast<int>(internal->ssl_config()->authmode));
  ASSERT_NE(nullptr, internal->ssl_config()->ca_chain);
  EXPECT_EQ(nullptr, internal->ssl_config()->ca_crl);
  EXPECT_GT(certificates->refc_count(), 1) << "the context holds the roots";
}

TEST_F(system_certificates, syscert_ctx_loads_once_and_shares_between_handles) {
  bundle_redirect redirect(write_bundle(folder, pki().pem("ca.pem")));
  vexa_testing::log_catcher catcher({"mbedTLS"});
  vexa::syscert_ctx handle;
  vexa::i_ssl_system_certificates* first = handle.get();
  EXPECT_EQ(first, handle.get());
  {
    vexa::syscert_ctx copy(handle);
    EXPECT_EQ(first, copy.get());
  }
  EXPECT_EQ(first, handle.get());
  EXPECT_EQ(std::vector<std::string>{"mbedTLS: loaded 1 system SSL certificates"}, tls_lines(catcher));
}

TEST_F(system_certificates, syscert_ctx_loads_once_for_threads_that_ask_at_once) {
  bundle_redirect redirect(write_bundle(folder, pki().pem("ca.pem")));
  vexa_testing::log_catcher catcher({"mbedTLS"});
  vexa::syscert_ctx handle;
  std::vector<vexa::i_ssl_system_certificates*> seen(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and seen is not resized, so the slots need no lock; they
  // are read after the joins.
  for (auto& slot : seen) threads.emplace_back([&handle, &slot] { slot = handle.get(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(6, std::count(seen.begin(), seen.end(), handle.get()));
  EXPECT_EQ(1u, catcher.lines.size());
}

TEST_F(system_certificates, syscert_ctx_tries_again_after_a_failed_load) {
  vexa::syscert_ctx handle;
  {
    // This redirect must end before the next one starts, as its destructor sets g_bundle to null.
    // The failure is not remembered, so the second get() on the same handle loads again.
    bundle_redirect redirect(folder.file("missing.pem"));
    EXPECT_NE("", thrown_text([&] { handle.get(); }));
  }
  bundle_redirect redirect(write_bundle(folder, pki().pem("ca.pem")));
  EXPECT_NE(nullptr, handle.get());
}

// Handshakes with openssl s_server prove what the contexts accept.
class context_handshake : public system_certificates {
protected:
  // Only the test root is in the bundle: server.pem leads back to it, other.pem does not.
  void SetUp() override { redirect_ = std::make_unique<bundle_redirect>(write_bundle(folder, pki().pem("ca.pem"))); }

  std::unique_ptr<bundle_redirect> redirect_;
};

TEST_F(context_handshake, verifying_context_accepts_only_the_right_host_on_a_trusted_chain) {
  struct Case {
    const char* check_host;  // null: the context without checks
    const char* server;
    int result;
    uint32_t verify_flags;
  };
  // Each refusal isolates one reason. server.pem has a trusted chain but names localhost, so
  // "wronghost" raises only the name flag; other.pem does name otherhost, so only the missing
  // trust is flagged.
  const Case cases[] = {
      {"localhost", "server", 0, 0},
      {"wronghost", "server", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, MBEDTLS_X509_BADCERT_CN_MISMATCH},
      {"otherhost", "other", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
      // Nothing is checked, so nothing is flagged, not even the unknown root.
      {nullptr, "other", 0, 0},
      {nullptr, "server", 0, 0},
  };
  auto certificates = vexa::create_ssl_system_certificates();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.check_host ? c.check_host : "no checks") + " against " + c.server);
    vexa::refc_obj<vexa::i_ssl_context> context =
        c.check_host ? certificates->create_client_context(c.check_host, std::strlen(c.check_host),
                                                           vexa::ssl_configuration_common())
                     : vexa::create_ssl_context_client_with_no_certificate_checking(vexa::ssl_configuration_common());
    const std::string name = c.server;
    tls_server server(pki().file((name + ".pem").c_str()), pki().file((name + ".key").c_str()));
    handshake_outcome outcome = handshake(*context, server.port());
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(c.verify_flags, outcome.verify_flags);
  }
}

TEST_F(context_handshake, roots_outlive_the_shared_record_while_a_context_holds_them) {
  vexa::refc_obj<vexa::i_ssl_context> context;
  {
    vexa::syscert_ctx handle;
    context = handle.get()->create_client_context("localhost", 9, vexa::ssl_configuration_common());
  }
  // With the handle gone, the context's own reference keeps the roots alive; without them this
  // handshake could not verify the server.
  tls_server server(pki().file("server.pem"), pki().file("server.key"));
  EXPECT_EQ(0, handshake(*context, server.port()).result);
}

TEST_F(context_handshake, configured_suites_are_the_ones_offered) {
  // 0x1301 is unknown to the library and drops out, so 0xC02F is all the client offers and the
  // server has no other choice.
  const int32_t one_suite[] = {0x1301, 0xC02F, 0};
  vexa::ssl_configuration_common forced;
  forced.cipher_ids = one_suite;
  {
    tls_server server(pki().file("server.pem"), pki().file("server.key"));
    auto context = vexa::create_ssl_context_client_with_no_certificate_checking(forced);
    EXPECT_EQ("TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256", handshake(*context, server.port()).suite);
  }
  vexa::ssl_configuration_common none;
  none.cipher_ids = nullptr;
  // Names no suite, so the list is empty and there is nothing for client and server to agree on.
  none.cipher_string = "NO-SUCH-SUITE";
  tls_server server(pki().file("server.pem"), pki().file("server.key"));
  auto context = vexa::create_ssl_context_client_with_no_certificate_checking(none);
  EXPECT_NE(0, handshake(*context, server.port()).result);
}

}  // namespace
