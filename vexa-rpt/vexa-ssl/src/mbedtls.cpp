/*
 * Drives mbed TLS through a context, which owns the configuration, the connection record and the
 * certificates they point to, and an engine, which runs handshake, read, write and close on that
 * record. Settings belong before the first handshake call, which binds the configuration to the
 * connection. Encrypted bytes pass through callbacks that the engine's user sets on the record;
 * when these cannot go on, the engine's methods return false and can be called again. Other
 * library errors end in fail, which closes the engine and throws.
 */
#include "vexa-ssl/mbedtls.h"

#include <mbedtls/dhm.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/version.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include "base/core/crypto_random.h"
#include "base/log/dbg_id.h"
#include "base/log/fmt.h"
#include "flags/item.h"
#include "vexa-rpt/tls/conn_ssl_params.h"
#include "vexa-rpt/tls/ssl_configuration.h"

namespace {

flag::item flag_2021_07_12_LIB_1189_use_short_explicit_hex_code_cipher_suites(
    "2021-07-12 LIB-1189 use short explicit hex code cipher suites", false);
// Read anew for each context, unlike the flag above, whose effect is kept with the suite list once
// that is built.
flag::item flag_2022_09_16_LIB_1281_mbedtls_check_protocol_version(
    "2022-09-16 LIB-1281 mbedtls check protocol version", false);

const vexa::errlog g_log("mbedTLS");

constexpr const char* k_relay_default_ciphers = "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH";
// Size of the scratch buffers for the library's error, verification and certificate texts.
constexpr size_t k_text_area = 8192;

// SHA-1 up to SHA-512 and RIPEMD-160 signatures, any key and curve, RSA
// from 1024 bits: relay peers still present such certificates.
const mbedtls_x509_crt_profile g_relay_profile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA1) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA224) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_RIPEMD160),
    0x0FFFFFFF,
    0x0FFFFFFF,
    1024,
};

void log_banner_once() {
  static std::atomic<bool> logged{false};
  // exchange returns the earlier value, so of several threads making contexts at once just one
  // logs the line.
  if (logged.exchange(true))
    return;
  g_log.log_fmt_s(
      "using mbed TLS %1% licensed under the Apache License, Version 2.0 "
      "(https://www.apache.org/licenses/LICENSE-2.0).",
      MBEDTLS_VERSION_STRING);
}

// Built once, at the first context that needs it, from the fix as it is
// then; the configurations of every later context point into it.
const int* default_suites() {
  static const std::vector<int32_t> suites = [] {
    if (flag_2021_07_12_LIB_1189_use_short_explicit_hex_code_cipher_suites.enabled())
      return vexa::known_ssl_ciphersuites(vexa::ssl_ciphers_tls10);
    return vexa::ssl_ciphersuites_from_string(k_relay_default_ciphers);
  }();
  return suites.data();
}

const char* or_null(const char* text) { return text ? text : "(null)"; }

std::string hex_of(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

namespace vexa {

mbedtls_x509::mbedtls_x509() { mbedtls_x509_crt_init(&chain_); }

// A chain that failed half-way still holds the certificates read before
// the failure, so it is freed whatever parse said.
mbedtls_x509::~mbedtls_x509() { mbedtls_x509_crt_free(&chain_); }

void mbedtls_x509::parse(const std::string& text) {
  // The length counts the terminating zero, which the library needs to recognise PEM text. A
  // positive result is the number of certificates it could not read, so one bad entry refuses the
  // whole chain.
  if (mbedtls_x509_crt_parse(&chain_, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1) != 0)
    throw exception::function("parse");
}

mbedtls_rsa::mbedtls_rsa() { mbedtls_pk_init(&key_); }

mbedtls_rsa::~mbedtls_rsa() { mbedtls_pk_free(&key_); }

void mbedtls_rsa::parse(const std::string& key, const std::string& password) {
  // A null password tells the library that none was given.
  const auto* pwd = password.empty() ? nullptr : reinterpret_cast<const unsigned char*>(password.data());
  if (mbedtls_pk_parse_key(&key_, reinterpret_cast<const unsigned char*>(key.c_str()), key.size() + 1, pwd,
                           password.size()) != 0)
    throw exception::function("parse");
}

mbedtls_ctx::records::records() {
  mbedtls_ssl_config_init(&config);
  mbedtls_ssl_init(&connection);
}

mbedtls_ctx::records::~records() {
  // After setup the connection points to the configuration, so it is freed first.
  mbedtls_ssl_free(&connection);
  mbedtls_ssl_config_free(&config);
}

mbedtls_ctx::mbedtls_ctx(const std::string& protocol, const std::string& ciphers) {
  const auto [minimum, maximum] = conn_ssl_params::parse_protocol(protocol);
  log_banner_once();

  mbedtls_ssl_config& conf = records_.config;
  // The server role is provisional; the first handshake call sets the real one before the
  // connection is set up.
  if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    throw exception::fileline(__FILE__, __LINE__, "mbedtls_ctx");
  mbedtls_ssl_conf_session_tickets(&conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
  mbedtls_ssl_conf_cert_profile(&conf, &g_relay_profile);
  mbedtls_ssl_conf_dhm_min_bitlen(&conf, 512);
  // This holds for both roles: a server left this way also demands a valid certificate from its
  // clients, until set_verify_peer changes it.
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&conf, xstd::rnd_f, nullptr);

  if (ciphers.empty()) {
    mbedtls_ssl_conf_ciphersuites(&conf, default_suites());
  } else {
    // Two notations are tried. Ids that parse_ciphers recognises are gathered through
    // add_known_suite and need the closing 0 the library stops at; otherwise the string is read as
    // a cipher expression, and the assignment drops any ids gathered before.
    if (conn_ssl_params::parse_ciphers(ciphers, &mbedtls_ctx::add_known_suite, this))
      suites_.push_back(0);
    else
      suites_ = ssl_ciphersuites_from_string(ciphers.c_str());
    // The library keeps this pointer and makes no copy, so suites_ must not change from here on.
    mbedtls_ssl_conf_ciphersuites(&conf, suites_.data());
  }

  apply_ssl_protocol_bounds(conf, minimum, maximum,
                            flag_2022_09_16_LIB_1281_mbedtls_check_protocol_version.enabled());
}

mbedtls_ctx::~mbedtls_ctx() = default;

void mbedtls_ctx::add_known_suite(void* context, uint32_t id) {
  // Ids unknown to the library are left out. The range is tested before the cast, as 0xFFFFFFFF
  // would otherwise turn into -1.
  if (id <= INT_MAX && mbedtls_ssl_ciphersuite_from_id(static_cast<int>(id)))
    static_cast<mbedtls_ctx*>(context)->suites_.push_back(static_cast<int>(id));
}

void mbedtls_ctx::use_trusted_ca(const std::string& root, const std::string& host) {
  object<mbedtls_x509> chain(new mbedtls_x509);
  // Parsing comes before any setting is touched, so a bad text throws and leaves the context as it
  // was.
  chain->parse(root);
  use_trusted_ca(chain, host);
}

void mbedtls_ctx::use_trusted_ca(const object<mbedtls_x509>& root, const std::string& host) {
  host_name_ = host;
  mbedtls_ssl_conf_ca_chain(&records_.config, root->chain(), nullptr);
  // The configuration holds a bare pointer, so the chain is kept here. An earlier root is released
  // only now that the configuration points to the new one.
  trusted_root_ = root;
  // Without a name set the peer would pass for any host, so a name the
  // library refuses is an error rather than no check.
  if (mbedtls_ssl_set_hostname(&records_.connection, host.empty() ? nullptr : host_name_.c_str()) != 0)
    throw exception::function("use_trusted_ca");
}

void mbedtls_ctx::set_verify_peer(bool verify) {
  mbedtls_ssl_conf_authmode(&records_.config, verify ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
}

void mbedtls_ctx::use_cert(const std::string& certificate, const std::string& key, const std::string& password) {
  object<mbedtls_x509> chain(new mbedtls_x509);
  chain->parse(certificate);
  object<mbedtls_rsa> own_key(new mbedtls_rsa);
  own_key->parse(key, password);
  use_cert(chain, own_key);
}

void mbedtls_ctx::use_cert(const object<mbedtls_x509>& certificate, const object<mbedtls_rsa>& key) {
  // The library appends the pair to a list and does not replace the previous one.
  if (mbedtls_ssl_conf_own_cert(&records_.config, certificate->chain(), key->key()) != 0)
    throw exception::function("use_cert");
  // Pairs set earlier are still in the library's list by bare pointer, so they must live as long
  // as the configuration.
  if (own_certificate_) {
    earlier_certificates_.push_back(own_certificate_);
    earlier_keys_.push_back(own_key_);
  }
  own_certificate_ = certificate;
  own_key_ = key;
}

void mbedtls_ctx::use_dh_deprecated(const std::string& parameters) {
  mbedtls_dhm_context dhm;
  mbedtls_dhm_init(&dhm);
  int result = mbedtls_dhm_parse_dhm(&dhm, reinterpret_cast<const unsigned char*>(parameters.c_str()),
                                     parameters.size() + 1);
  if (result == 0)
    result = mbedtls_ssl_conf_dh_param_ctx(&records_.config, &dhm);
  // The configuration has its own copy of the parameters by now, so the local record is freed on
  // success and failure alike.
  mbedtls_dhm_free(&dhm);
  if (result != 0)
    throw exception::function("use_dh_deprecated");
}

mbedtls::mbedtls(const object<mbedtls_ctx>& context, const std::string& parent_name)
    : name_(fmt_dbg_id(parent_name, "MBEDTLS", fmt_dbg_class_seq<mbedtls>::g_id++)),
      log_("mbedTLS", true, &name_),
      context_(context) {}

// read, write and shutdown begin with this check; handshake does not, so its caller makes it
// first, as rptMBEDTLS::flush does.
void mbedtls::check_fail() {
  if (!closed_)
    return;
  log_.log_fmt("SSL object in closed state");
  throw exception("SSL object in closed state");
}

// Never returns, and callers rely on that by having no return after it. code is the library's
// negative value: -9984 is printed as -0x2700.
void mbedtls::fail(int code, const char* call) {
  // Set before the text is built, so the engine is closed even if that throws.
  closed_ = true;
  mbedtls_ssl_context* ssl = context_->connection();
  std::string text = "SSL exception -0x" + hex_of(static_cast<unsigned>(-code)) + ", caused by '" + call + "'";
  if (ssl->hostname)
    text += std::string(", hostname=[") + ssl->hostname + "]";
  std::vector<char> area(k_text_area);
  mbedtls_strerror(code, area.data(), area.size());
  if (area[0])
    text += std::string(": ") + area.data();
  if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    // Clears the error text, so that it cannot be taken for a verification reason if none is
    // written.
    area[0] = 0;
    mbedtls_x509_crt_verify_info(area.data(), area.size(), "", mbedtls_ssl_get_verify_result(ssl));
    std::string info = area.data();
    // The reasons come one to a line; joined by semicolons they stay on one log line.
    std::replace(info.begin(), info.end(), '\n', ';');
    text += " (" + info + ")";
  }
  g_log.log_fmt_s("%1%", text);
  throw exception(text);
}

// Returns true once the handshake is finished and false when it waits for the peer or for output;
// the next call resumes where this one stopped. A call after the end is an error that closes the
// engine.
bool mbedtls::handshake(int endpoint) {
  mbedtls_ssl_context* ssl = context_->connection();
  if (!set_up_) {
    // Only the first call reaches this, so the endpoint passed to later calls has no effect.
    mbedtls_ssl_conf_endpoint(context_->config(), endpoint);
    if (const int result = mbedtls_ssl_setup(ssl, context_->config()); result != 0)
      fail(result, "ssl_handshake");
    set_up_ = true;
  }
  if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER)
    fail(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, "ssl_handshake");
  for (;;) {
    const int before = ssl->state;
    // Single steps are used because the handshake data, with the Diffie-Hellman record, is freed
    // before the handshake ends. Its length must be picked up as soon as the key exchange state
    // has been left, before the result is judged.
    const int result = mbedtls_ssl_handshake_step(ssl);
    if (before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && ssl->state != before && ssl->handshake &&
        ssl->handshake->dhm_ctx.len > 0)
      context_->set_dhm_length(static_cast<int32_t>(ssl->handshake->dhm_ctx.len));
    if (result == 0 && ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) {
      log_finished_handshake();
      return true;
    }
    // One step advances the state machine without finishing it, so 0 alone does not mean done.
    if (result == 0)
      continue;
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE)
      return false;
    fail(result, "ssl_handshake");
  }
}

void mbedtls::log_finished_handshake() {
  mbedtls_ssl_context* ssl = context_->connection();
  // The stored length is in bytes: 256 is logged as 2048 bits. Without such an exchange the field
  // stays empty.
  const std::string dhm = context_->dhm_length() > 0
                              ? "{len=" + std::to_string(context_->dhm_length() * 8) + "bits}"
                              : std::string();
  log_.log(fmt("endpoint=%1% version=%2% ciphersuite=%3% dhm_ctx=%4%")
               .add(context_->config()->endpoint == MBEDTLS_SSL_IS_SERVER ? "server" : "client")
               .add(or_null(mbedtls_ssl_get_version(ssl)))
               .add(or_null(mbedtls_ssl_get_ciphersuite(ssl)))
               .add(dhm)
               .str());

  // Logs a certificate's description line by line and drops empty lines: "a\n\nb" gives "a" and
  // "b". A side without a certificate is passed over.
  const auto describe = [&](const char* which, const mbedtls_x509_crt* certificate) {
    if (!certificate)
      return;
    std::vector<char> area(k_text_area);
    if (mbedtls_x509_crt_info(area.data(), area.size(), "", certificate) < 0)
      return;
    const std::string info = area.data();
    for (size_t start = 0; start < info.size();) {
      size_t end = info.find('\n', start);
      if (end == std::string::npos)
        end = info.size();
      if (end > start)
        log_.log(fmt("(%1%) %2%").add(which).add(info.substr(start, end - start)).str());
      start = end + 1;
    }
  };
  describe("own_cert", mbedtls_ssl_own_cert(ssl));
  describe("peer_cert", mbedtls_ssl_get_peer_cert(ssl));
}

// Gathers plaintext until the library has no more, and returns true when there is some. limit
// bounds each single read, not the total.
bool mbedtls::read(netbuf& target, uint64_t limit) {
  check_fail();
  target.clear();
  if (deferred_error_)
    fail(deferred_error_, "ssl_read");
  mbedtls_ssl_context* ssl = context_->connection();
  int result;
  for (;;) {
    // The count is 0 until the next record has been decrypted, so at least one byte is asked for
    // to make the library fetch it; later rounds then see the rest of that record.
    const uint64_t available = std::max<uint64_t>(mbedtls_ssl_get_bytes_avail(ssl), 1);
    const int wish = static_cast<int>(std::clamp<uint64_t>(std::min(available, limit), 1, INT_MAX));
    char* room = nullptr;
    int granted = 0;
    target.wish_allocate_back(wish, room, granted);
    result = mbedtls_ssl_read(ssl, reinterpret_cast<unsigned char*>(room), static_cast<size_t>(granted));
    if (result <= 0) {
      // The room was already counted as part of target, so all of it is taken off again when
      // nothing was read.
      target.erase_back(granted);
      break;
    }
    // Cuts the unused tail: with 4096 bytes granted and 100 read, 3996 go.
    target.erase_back(granted - result);
  }
  // The library answers 0 only when the stream below ended without a
  // close-notify; taken as that error so that the engine closes.
  if (result == 0)
    result = MBEDTLS_ERR_SSL_CONN_EOF;
  if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE)
    return !target.empty();
  // The library reports a close-notify or a bad record only once; when data
  // came before it, the data goes up now and the error with the next call.
  if (!target.empty()) {
    deferred_error_ = result;
    return true;
  }
  fail(result, "ssl_read");
}

// Queues data behind what is still waiting, then writes until the queue is empty. Null data just
// retries the queue. False means bytes remain in pending_; the caller must not pass them again.
bool mbedtls::write(const netbuf* data, uint64_t coalesce) {
  check_fail();
  if (data)
    pending_.append(*data);
  mbedtls_ssl_context* ssl = context_->connection();
  const int merge = static_cast<int>(std::min<uint64_t>(coalesce, INT_MAX));
  while (!pending_.empty()) {
    const char* piece = nullptr;
    int length = 0;
    // After want-write the library expects the very same piece again, so
    // nothing may be merged in front of it.
    pending_.front(piece, length, retry_ ? 0 : merge);
    retry_ = false;
    const int result = mbedtls_ssl_write(ssl, reinterpret_cast<const unsigned char*>(piece), static_cast<size_t>(length));
    if (result >= 0) {
      // The library may take less than the piece, so just the accepted bytes leave the queue and
      // the next round offers the rest.
      pending_.erase_front(result);
      continue;
    }
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) {
      retry_ = true;
      return false;
    }
    fail(result, "ssl_write");
  }
  return true;
}

// Returns false when the close-notify could not be written yet; the engine then stays open and the
// call can be repeated. After success a second call throws from check_fail.
bool mbedtls::shutdown() {
  check_fail();
  const int result = mbedtls_ssl_close_notify(context_->connection());
  if (result == 0) {
    closed_ = true;
    return true;
  }
  if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE)
    return false;
  fail(result, "ssl_close_notify");
}

}  // namespace vexa
