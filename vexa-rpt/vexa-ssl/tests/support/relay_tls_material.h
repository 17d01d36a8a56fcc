#pragma once

#include <memory>
#include <string>

#include "testing/support.h"
#include "vexa-ssl/mbedtls.h"

// Certificates, keys and DH parameters for the relay TLS tests, made once
// per test program with the openssl command in a folder of its own.
namespace relay_tls_test {

struct material {
  vexa_testing::temp_folder folder;
  // A CA and a "localhost" server certificate (with its name in the
  // subject and the alternative names) and a client certificate it signed.
  std::string ca_cert, server_cert, server_key, client_cert, client_key;
  // The server certificate in DER, and its key under the password
  // "secret".
  std::string server_cert_der, server_key_encrypted;
  // A second CA with a "localhost" certificate of its own, which the first
  // CA does not vouch for.
  std::string other_ca_cert, other_server_cert, other_server_key;
  // A self-signed 1024-bit RSA certificate signed with SHA-1.
  std::string legacy_cert, legacy_key;
  // ffdhe2048 in PKCS#3 form.
  std::string dh_params;

  std::string path(const std::string& name) const { return folder.file(name); }
};

inline const material& tls_material() {
  static const std::unique_ptr<material> made = [] {
    auto m = std::make_unique<material>();
    const std::string dir = "cd '" + m->folder.path() + "' && ";
    const auto run = [&](const std::string& command) { vexa_testing::run_tool(dir + command + " 2>/dev/null", ""); };
    vexa_testing::write_file(m->path("server.ext"), "subjectAltName=DNS:localhost\n");
    const auto make_ca = [&](const std::string& name) {
      run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout " + name + ".key -out " + name +
          ".pem -subj '/CN=Relay Test " + name + "'");
    };
    const auto make_leaf = [&](const std::string& name, const std::string& ca, const std::string& extensions) {
      run("openssl req -newkey rsa:2048 -nodes -sha256 -keyout " + name + ".key -out " + name +
          ".csr -subj '/CN=localhost'");
      run("openssl x509 -req -sha256 -days 2 -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
          ".key -CAcreateserial -out " + name + ".pem" + extensions);
    };
    make_ca("ca");
    make_ca("other_ca");
    make_leaf("server", "ca", " -extfile server.ext");
    make_leaf("client", "ca", "");
    make_leaf("other_server", "other_ca", " -extfile server.ext");
    run("openssl x509 -in server.pem -outform DER -out server.der");
    run("openssl rsa -in server.key -aes128 -traditional -passout pass:secret -out server_encrypted.key");
    run("openssl req -x509 -newkey rsa:1024 -nodes -sha1 -days 2 -keyout legacy.key -out legacy.pem "
        "-subj '/CN=localhost'");
    run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem");

    const auto read = [&](const std::string& name) { return vexa_testing::read_file(m->path(name)); };
    m->ca_cert = read("ca.pem");
    m->server_cert = read("server.pem");
    m->server_key = read("server.key");
    m->client_cert = read("client.pem");
    m->client_key = read("client.key");
    m->server_cert_der = read("server.der");
    m->server_key_encrypted = read("server_encrypted.key");
    m->other_ca_cert = read("other_ca.pem");
    m->other_server_cert = read("other_server.pem");
    m->other_server_key = read("other_server.key");
    m->legacy_cert = read("legacy.pem");
    m->legacy_key = read("legacy.key");
    m->dh_params = read("dh.pem");
    return m;
  }();
  return *made;
}

inline vexa::object<vexa::mbedtls_ctx> make_context(const std::string& ciphers = "") {
  return vexa::object<vexa::mbedtls_ctx>(new vexa::mbedtls_ctx("", ciphers));
}

// Verification is required on both sides by default, so each side has a
// certificate of its own and trusts the test CA for the other's.
inline vexa::object<vexa::mbedtls_ctx> server_context(const std::string& ciphers = "") {
  auto context = make_context(ciphers);
  context->use_cert(tls_material().server_cert, tls_material().server_key, "");
  context->use_dh_deprecated(tls_material().dh_params);
  context->use_trusted_ca(tls_material().ca_cert, "");
  return context;
}

inline vexa::object<vexa::mbedtls_ctx> client_context(const std::string& root, const std::string& host,
                                                       const std::string& ciphers = "") {
  auto context = make_context(ciphers);
  context->use_cert(tls_material().client_cert, tls_material().client_key, "");
  context->use_trusted_ca(root, host);
  return context;
}

}  // namespace relay_tls_test
