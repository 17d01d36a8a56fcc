#include "vexa-rpt/tls/ssl_context.h"

#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <cstdio>
#include <string>

#include "base/core/crypto_random.h"
#include "flags/item.h"

namespace vexa {
namespace {

flag::item flag_2022_09_16_LIB_1281_mbedtls_check_protocol_version("2022-09-16 LIB-1281 mbedtls check protocol version",
                                                                   false);

}  // namespace

c_ssl_context_mbedtls::c_ssl_context_mbedtls() { mbedtls_ssl_config_init(&config_); }

c_ssl_context_mbedtls::~c_ssl_context_mbedtls() { mbedtls_ssl_config_free(&config_); }

void c_ssl_context_mbedtls::init(const ssl_configuration_common& config, int authmode, int endpoint) {
  // Only an allocation failure of server defaults can make this fail, and
  // the contexts made here are clients.
  (void)mbedtls_ssl_config_defaults(&config_, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (config.cipher_ids) {
    ciphersuites_ = known_ssl_ciphersuites(config.cipher_ids);
  } else {
    ciphersuites_ = ssl_ciphersuites_from_string(std::string(config.cipher_string).c_str());
  }
  mbedtls_ssl_conf_authmode(&config_, authmode);
  mbedtls_ssl_conf_ciphersuites(&config_, ciphersuites_.data());
  mbedtls_ssl_conf_endpoint(&config_, endpoint);
  apply_ssl_protocol_bounds(config_, config.minimum_protocol, config.maximum_protocol,
                            flag_2022_09_16_LIB_1281_mbedtls_check_protocol_version.enabled());
  mbedtls_ssl_conf_rng(&config_, xstd::rnd_f, nullptr);
}

refc_obj<c_ssl_context_mbedtls> create_ssl_context_client_with_no_certificate_checking(
    const ssl_configuration_common& config) {
  refc_obj<c_ssl_context_mbedtls> context(new c_ssl_context_mbedtls);
  context->init(config, MBEDTLS_SSL_VERIFY_NONE, MBEDTLS_SSL_IS_CLIENT);
  return context;
}

void init_mbedtls_exception(exception& e, const char* call, int code) {
  char text[1024] = "";
  mbedtls_strerror(code, text, sizeof text);
  e.stream() << "error from '" << call << "': ";
  if (text[0]) {
    e.stream() << text;
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(-code));
    e.stream() << "-0x" << hex;
  }
}

}  // namespace vexa
