#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"

// TLS for the relay protocol's own streams (the multiplexer's SSL channel
// and the session channels between peers). Nothing here knows a transport:
// the engine reads and writes through the callbacks that its user sets on
// the context's connection record (mbedtls_ssl_set_bio).
//
// Unlike the contexts of the netmt TLS sessions, these accept SHA-1
// signatures and 1024-bit RSA keys in certificates.

namespace vexa {

// A certificate chain.
class mbedtls_x509 {
public:
  mbedtls_x509();
  ~mbedtls_x509();
  mbedtls_x509(const mbedtls_x509&) = delete;
  mbedtls_x509& operator=(const mbedtls_x509&) = delete;

  // Adds the certificates of text (PEM, or DER). Throws
  // vexa::exception::function("parse") when any of them fails to parse.
  void parse(const std::string& text);

  mbedtls_x509_crt* chain() { return &chain_; }

private:
  mbedtls_x509_crt chain_;
};

// A private key.
class mbedtls_rsa {
public:
  mbedtls_rsa();
  ~mbedtls_rsa();
  mbedtls_rsa(const mbedtls_rsa&) = delete;
  mbedtls_rsa& operator=(const mbedtls_rsa&) = delete;

  // Reads a PEM or DER key; an empty password means none. Throws
  // vexa::exception::function("parse") when the key does not parse.
  void parse(const std::string& key, const std::string& password);

  mbedtls_pk_context* key() { return &key_; }

private:
  mbedtls_pk_context key_;
};

// The configuration of one relay TLS connection and the library's record of
// that connection. Its creator fills it (roots, own certificate, DH
// parameters, verification) before an engine is made on it; the engine's
// first handshake call sets the record up, so a context serves exactly one
// connection.
class mbedtls_ctx {
public:
  // protocol: a version range as the connection TLS options write it, "" for
  // the library's range. ciphers: "" for the process-wide default list, a
  // list of "0x" suite ids (unknown ids dropped) or a cipher string.
  // Throws the located exception "mbedtls_ctx" when the library refuses its
  // defaults, and the version check's text for a refused bound.
  mbedtls_ctx(const std::string& protocol, const std::string& ciphers);
  ~mbedtls_ctx();
  mbedtls_ctx(const mbedtls_ctx&) = delete;
  mbedtls_ctx& operator=(const mbedtls_ctx&) = delete;

  // Trusts only root (PEM or DER text, or a parsed chain) and checks the
  // peer's certificate for host; an empty host checks no name. Throws
  // "parse" for a root that does not parse, "use_trusted_ca" for a host
  // name the library refuses (over 255 bytes).
  void use_trusted_ca(const std::string& root, const std::string& host);
  void use_trusted_ca(const object<mbedtls_x509>& root, const std::string& host);
  // Whether the peer's certificate must verify (the default) or is not
  // looked at.
  void set_verify_peer(bool verify);
  // The own certificate chain and its key. Throws "parse" for either text
  // that does not parse, "use_cert" when the library refuses the pair.
  void use_cert(const std::string& certificate, const std::string& key, const std::string& password);
  void use_cert(const object<mbedtls_x509>& certificate, const object<mbedtls_rsa>& key);
  // Diffie-Hellman parameters (PKCS#3, PEM or DER) for the server side, in
  // place of the library's 2048-bit group. Throws "use_dh_deprecated" when
  // they do not parse or apply.
  void use_dh_deprecated(const std::string& parameters);

  mbedtls_ssl_config* config() { return &records_.config; }
  mbedtls_ssl_context* connection() { return &records_.connection; }
  // The zero-terminated suite list the configuration offers.
  const int* offered_suites() const { return records_.config.ciphersuite_list[0]; }
  // The DH modulus length in bytes of the last handshake, 0 when it had
  // none.
  int32_t dhm_length() const { return dhm_length_; }
  void set_dhm_length(int32_t bytes) { dhm_length_ = bytes; }

private:
  // Freed before everything else: the connection record first, then the
  // configuration, which the certificates below outlive.
  struct records {
    records();
    ~records();
    records(const records&) = delete;
    records& operator=(const records&) = delete;
    mbedtls_ssl_config config;
    mbedtls_ssl_context connection;
  };

  static void add_known_suite(void* context, uint32_t id);

  object<mbedtls_x509> own_certificate_;
  object<mbedtls_x509> trusted_root_;
  object<mbedtls_rsa> own_key_;
  // Pairs given to an earlier use_cert: the configuration keeps listing
  // them, so they must live as long as it does.
  std::vector<object<mbedtls_x509>> earlier_certificates_;
  std::vector<object<mbedtls_rsa>> earlier_keys_;
  std::string host_name_;
  std::vector<int> suites_;
  int32_t dhm_length_ = 0;
  records records_;
};

// Drives one connection's handshake, reading, writing and close-notify on
// a context. Any failure closes it for good: every later read, write or
// shutdown throws "SSL object in closed state". Library failures throw
// "SSL exception -0x<code>, caused by '<call>'" with the host name and the
// library's texts, after logging it. Not for concurrent use: the relay
// layers call it under the library lock.
class mbedtls {
public:
  mbedtls(const object<mbedtls_ctx>& context, const std::string& parent_name);
  mbedtls(const mbedtls&) = delete;
  mbedtls& operator=(const mbedtls&) = delete;

  // endpoint 0 client, 1 server (the first call decides). True once the
  // handshake has finished, false while it waits for the peer or for the
  // send callback; throws when it fails, and when called again after it
  // finished.
  bool handshake(int endpoint);
  // Replaces target with what can be decrypted now, in reads of at most
  // limit bytes; true when that is something. Throws when the stream fails
  // (a close-notify too); a failure that follows data is thrown by the next
  // call, after the data has been returned.
  bool read(netbuf& target, uint64_t limit);
  // Queues data (may be null) behind what is pending and encrypts in pieces
  // of up to coalesce bytes. False when the send callback asked to be
  // called again: the next call, with or without data, resumes with the
  // same piece.
  bool write(const netbuf* data, uint64_t coalesce);
  // Sends the close-notify alert; true when done (the engine is closed
  // then), false when the send callback asked to be called again.
  bool shutdown();
  // Throws "SSL object in closed state" (and logs it) once closed.
  void check_fail();

  const std::string& name() const { return name_; }

private:
  [[noreturn]] void fail(int code, const char* call);
  void log_finished_handshake();

  std::string name_;
  errlog log_;
  object<mbedtls_ctx> context_;
  netbuf pending_;
  bool closed_ = false;
  bool retry_ = false;
  bool set_up_ = false;
  int deferred_error_ = 0;
};

}  // namespace vexa
