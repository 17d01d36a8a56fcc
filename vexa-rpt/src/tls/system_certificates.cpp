#include <mbedtls/pem.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "system_certificates_hook.h"
#include "vexa-rpt/tls/ssl_context.h"

namespace vexa {
namespace {

const errlog& tls_log() {
  static const errlog log("mbedTLS");
  return log;
}

constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view pem_header = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view pem_footer = "-----END CERTIFICATE-----";

void log_certificate_error(const char* call, int code) {
  exception e;
  init_mbedtls_exception(e, call, code);
  tls_log().log(fmt("%1%: %2%").add("error loading certificate").add(e.description()).str());
}

// Adds one PEM certificate block to chain; false (after logging why) when
// it does not decode or parse.
bool add_pem_certificate(mbedtls_x509_crt* chain, const std::string& block) {
  mbedtls_pem_context pem;
  mbedtls_pem_init(&pem);
  size_t used = 0;
  int result = mbedtls_pem_read_buffer(&pem, pem_header.data(), pem_footer.data(),
                                       reinterpret_cast<const unsigned char*>(block.c_str()), nullptr, 0, &used);
  if (result != 0) {
    log_certificate_error("mbedtls_pem_read_buffer", result);
  } else {
    result = mbedtls_x509_crt_parse_der(chain, pem.buf, pem.buflen);
    if (result != 0) log_certificate_error("mbedtls_x509_crt_parse_der", result);
  }
  mbedtls_pem_free(&pem);
  return result == 0;
}

class c_ssl_system_certificates : public i_ssl_system_certificates {
public:
  c_ssl_system_certificates() { mbedtls_x509_crt_init(&chain_); }
  ~c_ssl_system_certificates() override { mbedtls_x509_crt_free(&chain_); }

  mbedtls_x509_crt* chain() { return &chain_; }

  refc_obj<i_ssl_context> create_client_context(const char* host, size_t host_length,
                                                const ssl_configuration_common& config) override {
    if (host_length == 0) throw exception("Cannot use empty hostname for X509 check");
    refc_obj<c_ssl_context> context(new c_ssl_context(this));
    context->init(config, MBEDTLS_SSL_VERIFY_REQUIRED, MBEDTLS_SSL_IS_CLIENT);
    context->use_roots(std::string(host, host_length), &chain_);
    return context;
  }

private:
  // Holds the roots that its configuration trusts, so that they outlive it.
  class c_ssl_context : public c_ssl_context_mbedtls {
  public:
    explicit c_ssl_context(c_ssl_system_certificates* roots) : roots_(roots) {}

    void use_roots(std::string host, mbedtls_x509_crt* chain) {
      set_host_name(std::move(host));
      mbedtls_ssl_conf_ca_chain(&mutable_config(), chain, nullptr);
    }

  private:
    refc_obj<c_ssl_system_certificates> roots_;
  };

  mbedtls_x509_crt chain_;
};

}  // namespace

refc_obj<i_ssl_system_certificates> create_ssl_system_certificates() {
  refc_obj<c_ssl_system_certificates> certificates(new c_ssl_system_certificates);
  vexa_mbedtls_load_syscerts(certificates->chain());
  return certificates;
}

syscert_ctx::syscert_ctx() : shared_(new shared) {}

syscert_ctx::syscert_ctx(const syscert_ctx& other) : shared_(other.shared_) {
  shared_->use_count.fetch_add(1, std::memory_order_relaxed);
}

syscert_ctx::~syscert_ctx() {
  if (shared_->use_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
}

i_ssl_system_certificates* syscert_ctx::get() {
  {
    rw_lock_r read(shared_->lock);
    if (shared_->certificates) return shared_->certificates.raw();
  }
  rw_lock_w write(shared_->lock);
  if (!shared_->certificates) shared_->certificates = create_ssl_system_certificates();
  return shared_->certificates.raw();
}

}  // namespace vexa

extern "C" void vexa_mbedtls_load_syscerts(mbedtls_x509_crt* chain) {
  const std::string* redirected =
      vexa::test_hooks::redirected_system_certificates ? vexa::test_hooks::redirected_system_certificates() : nullptr;
  std::string bundle;
  vexa::get_file(bundle, redirected ? *redirected : std::string(vexa::system_bundle));

  int loaded = 0;
  for (size_t start = bundle.find(vexa::pem_header); start != std::string::npos;
       start = bundle.find(vexa::pem_header, start)) {
    size_t footer = bundle.find(vexa::pem_footer, start + vexa::pem_header.size());
    size_t end = footer == std::string::npos ? bundle.size() : footer + vexa::pem_footer.size();
    if (vexa::add_pem_certificate(chain, bundle.substr(start, end - start))) ++loaded;
    start = end;
  }
  vexa::tls_log().log_fmt_i("loaded %1% system SSL certificates", loaded);
}
