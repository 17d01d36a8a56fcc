#include "base/text/hash.h"

#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha512.h>
#include <openssl/evp.h>

#include <new>

namespace xstd {

namespace {

// The mbed TLS calls of one algorithm, so that its digest classes share
// their bodies. With valid arguments only alternative (hardware)
// implementations can fail, and this library links the software ones, so
// the results of the calls are not consulted.
template <class Context>
struct algorithm;

template <>
struct algorithm<mbedtls_md5_context> {
  static constexpr size_t size = 16;
  static void init(mbedtls_md5_context* c) { mbedtls_md5_init(c); }
  static void free(mbedtls_md5_context* c) { mbedtls_md5_free(c); }
  static void start(mbedtls_md5_context* c) { mbedtls_md5_starts_ret(c); }
  static void update(mbedtls_md5_context* c, const unsigned char* d, size_t n) { mbedtls_md5_update_ret(c, d, n); }
  static void finish(mbedtls_md5_context* c, unsigned char* out) { mbedtls_md5_finish_ret(c, out); }
};

template <>
struct algorithm<mbedtls_sha1_context> {
  static constexpr size_t size = 20;
  static void init(mbedtls_sha1_context* c) { mbedtls_sha1_init(c); }
  static void free(mbedtls_sha1_context* c) { mbedtls_sha1_free(c); }
  static void start(mbedtls_sha1_context* c) { mbedtls_sha1_starts_ret(c); }
  static void update(mbedtls_sha1_context* c, const unsigned char* d, size_t n) { mbedtls_sha1_update_ret(c, d, n); }
  static void finish(mbedtls_sha1_context* c, unsigned char* out) { mbedtls_sha1_finish_ret(c, out); }
};

template <>
struct algorithm<mbedtls_sha512_context> {
  static constexpr size_t size = 64;
  static void init(mbedtls_sha512_context* c) { mbedtls_sha512_init(c); }
  static void free(mbedtls_sha512_context* c) { mbedtls_sha512_free(c); }
  static void start(mbedtls_sha512_context* c) { mbedtls_sha512_starts_ret(c, 0); }
  static void update(mbedtls_sha512_context* c, const unsigned char* d, size_t n) {
    mbedtls_sha512_update_ret(c, d, n);
  }
  static void finish(mbedtls_sha512_context* c, unsigned char* out) { mbedtls_sha512_finish_ret(c, out); }
};

template <>
struct algorithm<mbedtls_md4_context> {
  static constexpr size_t size = 16;
  static void init(mbedtls_md4_context* c) { mbedtls_md4_init(c); }
  static void free(mbedtls_md4_context* c) { mbedtls_md4_free(c); }
  static void start(mbedtls_md4_context* c) { mbedtls_md4_starts_ret(c); }
  static void update(mbedtls_md4_context* c, const unsigned char* d, size_t n) { mbedtls_md4_update_ret(c, d, n); }
  static void finish(mbedtls_md4_context* c, unsigned char* out) { mbedtls_md4_finish_ret(c, out); }
};

template <class Context>
std::unique_ptr<Context> started() {
  auto context = std::make_unique<Context>();
  algorithm<Context>::init(context.get());
  algorithm<Context>::start(context.get());
  return context;
}

template <class Context>
void feed(Context* context, const char* data, size_t length) {
  if (length > 0) algorithm<Context>::update(context, reinterpret_cast<const unsigned char*>(data), length);
}

template <class Context>
std::string result(Context* context) {
  std::string out(algorithm<Context>::size, '\0');
  algorithm<Context>::finish(context, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

template <class Context>
std::string digest_of(const std::string& data) {
  Context context;
  algorithm<Context>::init(&context);
  algorithm<Context>::start(&context);
  feed(&context, data.data(), data.size());
  std::string out = result(&context);
  algorithm<Context>::free(&context);
  return out;
}

}  // namespace

crypto_hash_common::~crypto_hash_common() = default;

void crypto_hash_common::update(const netbuf& data) {
  for (netbuf::iterator piece(data); piece.valid(); piece.next()) {
    const char* bytes;
    int length;
    piece.get(bytes, length);
    if (length > 0) update(bytes, static_cast<size_t>(length));
  }
}

md5::md5() : context_(started<mbedtls_md5_context>()) {}
md5::~md5() { algorithm<mbedtls_md5_context>::free(context_.get()); }
void md5::clear() { algorithm<mbedtls_md5_context>::start(context_.get()); }
void md5::update(const char* data, size_t length) { feed(context_.get(), data, length); }
std::string md5::finish() { return result(context_.get()); }

sha1::sha1() : context_(started<mbedtls_sha1_context>()) {}
sha1::~sha1() { algorithm<mbedtls_sha1_context>::free(context_.get()); }
void sha1::clear() { algorithm<mbedtls_sha1_context>::start(context_.get()); }
void sha1::update(const char* data, size_t length) { feed(context_.get(), data, length); }
std::string sha1::finish() { return result(context_.get()); }

// libcrypto's calls fail only when memory runs out, which is reported as
// anywhere else.
void sha256::context_free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }
sha256::sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  clear();
}
sha256::~sha256() = default;
namespace {

// Fetched once for the process: a start from EVP_sha256() fetches the
// implementation again under the provider store's lock, and the last
// context to let go of that fetch frees it with its lock, on whatever
// thread that context ends.
const EVP_MD* sha256_implementation() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

void sha256::clear() {
  if (EVP_DigestInit_ex(context_.get(), sha256_implementation(), nullptr) != 1) throw std::bad_alloc();
}
void sha256::update(const char* data, size_t length) {
  if (length > 0 && EVP_DigestUpdate(context_.get(), data, length) != 1) throw std::bad_alloc();
}
std::string sha256::finish() {
  std::string out(32, '\0');
  if (EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(out.data()), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

sha512::sha512() : context_(started<mbedtls_sha512_context>()) {}
sha512::~sha512() { algorithm<mbedtls_sha512_context>::free(context_.get()); }
void sha512::clear() { algorithm<mbedtls_sha512_context>::start(context_.get()); }
void sha512::update(const char* data, size_t length) { feed(context_.get(), data, length); }
std::string sha512::finish() { return result(context_.get()); }

std::string get_md4(const std::string& data) { return digest_of<mbedtls_md4_context>(data); }
std::string get_md5(const std::string& data) { return digest_of<mbedtls_md5_context>(data); }

}  // namespace xstd
