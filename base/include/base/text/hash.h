#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/net-buffers/netbuf.h"

// Message digests over mbed TLS; SHA-256, which file transfers take of
// every byte they move, over OpenSSL's libcrypto, whose code uses the
// processor's SHA instructions where it has them. Results are the raw
// digest bytes; callers that need text use xstd::hexcode or
// xstd::encode_base64. None of these report errors. A digest object is
// used by one thread at a time.

struct mbedtls_md5_context;
struct mbedtls_sha1_context;
struct mbedtls_sha512_context;
struct evp_md_ctx_st;

namespace xstd {

// The common interface of the digest objects. An object digests one
// message at a time: after finish() it must be cleared before it takes the
// next message.
class crypto_hash_common {
public:
  crypto_hash_common() = default;
  crypto_hash_common(const crypto_hash_common&) = delete;
  crypto_hash_common& operator=(const crypto_hash_common&) = delete;
  virtual ~crypto_hash_common();

  // Starts a new message.
  virtual void clear() = 0;
  virtual void update(const char* data, size_t length) = 0;
  // The digest of everything fed since the start or the last clear().
  virtual std::string finish() = 0;

  // Feeds the buffer's pieces in order, as one update of all its bytes.
  void update(const netbuf& data);
};

class md5 final : public crypto_hash_common {
public:
  md5();
  ~md5() override;
  using crypto_hash_common::update;
  void clear() override;
  void update(const char* data, size_t length) override;
  std::string finish() override;  // 16 bytes

private:
  std::unique_ptr<mbedtls_md5_context> context_;
};

class sha1 final : public crypto_hash_common {
public:
  sha1();
  ~sha1() override;
  using crypto_hash_common::update;
  void clear() override;
  void update(const char* data, size_t length) override;
  std::string finish() override;  // 20 bytes

private:
  std::unique_ptr<mbedtls_sha1_context> context_;
};

class sha256 final : public crypto_hash_common {
public:
  sha256();
  ~sha256() override;
  using crypto_hash_common::update;
  void clear() override;
  void update(const char* data, size_t length) override;
  std::string finish() override;  // 32 bytes

private:
  struct context_free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, context_free> context_;
};

// SHA-512 proper, never its SHA-384 variant.
class sha512 final : public crypto_hash_common {
public:
  sha512();
  ~sha512() override;
  using crypto_hash_common::update;
  void clear() override;
  void update(const char* data, size_t length) override;
  std::string finish() override;  // 64 bytes

private:
  std::unique_ptr<mbedtls_sha512_context> context_;
};

// One-shot digests of a whole text (16 bytes each).
std::string get_md4(const std::string& data);
std::string get_md5(const std::string& data);

}  // namespace xstd
