#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "vexa-rpt/tls/ssl_configuration.h"

namespace vexa {

class c_ssl_context_mbedtls;

// What all TLS sessions made with one context share. Read-only once its
// creator has set it up, so any number of sessions on any threads may use
// it at once.
class i_ssl_context : public refc_obj_class {
public:
  virtual c_ssl_context_mbedtls* get_internal() = 0;
};

// A TLS context on mbed TLS: the library configuration, the suite list it
// points into and the host name that sessions check.
class c_ssl_context_mbedtls : public i_ssl_context {
public:
  c_ssl_context_mbedtls();
  ~c_ssl_context_mbedtls() override;

  // Applies config with the library's authmode (0 verify nothing, 2
  // verification required) and endpoint (0 client). Ids of an explicit list
  // that the library does not know are dropped. Throws vexa::exception
  // "invalid SSL <bound>: 0x<hex>" for a refused protocol bound while the
  // protocol check fix is on.
  void init(const ssl_configuration_common& config, int authmode, int endpoint);

  c_ssl_context_mbedtls* get_internal() override { return this; }

  // For mbedtls_ssl_setup of a session; lives as long as the context.
  const mbedtls_ssl_config* ssl_config() const { return &config_; }
  // The host name that the server certificate must name; empty: none.
  const std::string& host_name() const { return host_name_; }
  // The configured suites, zero-terminated once init has run.
  const std::vector<int32_t>& ciphersuites() const { return ciphersuites_; }

protected:
  mbedtls_ssl_config& mutable_config() { return config_; }
  void set_host_name(std::string host_name) { host_name_ = std::move(host_name); }

private:
  std::vector<int32_t> ciphersuites_;
  mbedtls_ssl_config config_;
  std::string host_name_;
};

// The system's trusted root certificates, parsed once, and the verifying
// client contexts made on them; each such context keeps the roots alive.
class i_ssl_system_certificates : public refc_obj_class {
public:
  // A client context that requires a server certificate chain ending in a
  // system root and naming host. Throws vexa::exception "Cannot use empty
  // hostname for X509 check" for an empty host, and what init throws.
  virtual refc_obj<i_ssl_context> create_client_context(const char* host, size_t host_length,
                                                        const ssl_configuration_common& config) = 0;
};

// A client context that accepts any server certificate and checks no host
// name. Throws what c_ssl_context_mbedtls::init throws.
refc_obj<c_ssl_context_mbedtls> create_ssl_context_client_with_no_certificate_checking(
    const ssl_configuration_common& config);

// Loads the system roots. Throws vexa::exception when the system's root
// store cannot be read; certificates that do not parse are logged and
// skipped.
refc_obj<i_ssl_system_certificates> create_ssl_system_certificates();

// One shared record of loaded system roots: copies of the handle share it,
// the last one to go frees it.
class syscert_ctx {
public:
  syscert_ctx();
  syscert_ctx(const syscert_ctx& other);
  syscert_ctx& operator=(const syscert_ctx&) = delete;
  ~syscert_ctx();

  // The roots, loaded on the first call; the pointer stays valid while the
  // handle lives. Any thread. A failed load throws, keeps nothing and is
  // tried again by the next call.
  i_ssl_system_certificates* get();

private:
  struct shared {
    std::atomic<int32_t> use_count{1};
    rw_mutex lock;
    refc_obj<i_ssl_system_certificates> certificates;
  };
  shared* shared_;
};

// Appends "error from '<call>': " and the library's text for code (or
// "-0x<hex>" when the library has none) to e.
void init_mbedtls_exception(exception& e, const char* call, int code);

}  // namespace vexa

// Adds the system's trusted root certificates (the Debian bundle
// /etc/ssl/certs/ca-certificates.crt) to the initialised chain. Throws
// vexa::exception when the bundle cannot be read; a certificate that does
// not parse is logged and skipped, and the number that did is logged.
extern "C" void vexa_mbedtls_load_syscerts(mbedtls_x509_crt* chain);
