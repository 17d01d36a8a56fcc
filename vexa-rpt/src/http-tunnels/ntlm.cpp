// The low-level DES calls are what the NTLM responses are defined with;
// OpenSSL 3 marks them deprecated, so this file asks for the 1.1.1 API.
#define OPENSSL_API_COMPAT 0x10101000L

#include "vexa-rpt/http-tunnels/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/core/crypto_random.h"
#include "base/core/xstd.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "vexa-rpt/http-tunnels/http_auth.h"
#include "vexa-rpt/http-tunnels/http_head.h"

bool g_xnet_http_ntlm_ff_test = false;

namespace {

const unsigned char ntlm_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// NEGOTIATE_UNICODE, OEM, REQUEST_TARGET, NTLM, ALWAYS_SIGN and
// EXTENDED_SESSIONSECURITY: everything this client can honour.
constexpr uint32_t ntlm_client_flags = 0x00088207;
constexpr uint32_t ntlm_flag_unicode = 0x1;
constexpr uint32_t ntlm_flag_session_security = 0x80000;

constexpr size_t ntlm_challenge_min = 32;
constexpr size_t ntlm_authenticate_header = 64;
constexpr size_t ntlm_response_length = 24;

void put_u16(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void put_u32(std::string& out, size_t at, uint32_t value) {
  put_u16(out, at, value & 0xffff);
  put_u16(out, at + 2, value >> 16);
}

uint32_t get_u32(const unsigned char* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

void put_buffer(std::string& out, size_t at, size_t length, size_t offset) {
  put_u16(out, at, static_cast<uint32_t>(length));
  put_u16(out, at + 2, static_cast<uint32_t>(length));
  put_u32(out, at + 4, static_cast<uint32_t>(offset));
}

std::string utf16le_bytes(const std::vector<uint16_t>& text) {
  std::string out;
  for (uint16_t unit : text) {
    if (unit == 0) break;
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::vector<uint16_t> utf16_units(const std::string& utf8) {
  const std::string bytes = xstd::from_wide(xstd::XSTD_CP_UTF16LE, xstd::to_wide(xstd::XSTD_CP_UTF8, utf8));
  std::vector<uint16_t> units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8));
  units.push_back(0);
  return units;
}

std::string negotiate_message() {
  std::string out(32, '\0');
  std::memcpy(out.data(), ntlm_signature, sizeof ntlm_signature);
  put_u32(out, 8, 1);
  put_u32(out, 12, ntlm_client_flags);
  return out;
}

std::optional<std::string> workstation_name() {
  if (g_xnet_http_ntlm_ff_test) return std::string("x");
  char name[256];
  name[sizeof name - 1] = 0;
  if (gethostname(name, sizeof name) != 0 || name[sizeof name - 1] != 0) return std::nullopt;
  return std::string(name);
}

std::string widened(const std::string& bytes) {
  std::string out;
  for (char byte : bytes) {
    out.push_back(byte);
    out.push_back('\0');
  }
  return out;
}

std::array<unsigned char, 8> des_encrypt(const std::array<unsigned char, 8>& key, const unsigned char* block) {
  std::array<unsigned char, 8> out{};
  PK11Context* context = new PK11Context_CKM_DES_ECB_CKA_ENCRYPT(key);
  size_t length = 0;
  if (context->encrypt_block(out.data(), &length, out.size(), block, 8) == 0)
    context->finish(nullptr, &length, 0);
  context->release(true);
  return out;
}

std::array<unsigned char, 8> session_hash(const unsigned char* server8, const unsigned char* client8) {
  unsigned char input[16];
  std::memcpy(input, server8, 8);
  std::memcpy(input + 8, client8, 8);
  unsigned char digest[16] = {};
  size_t length = 0;
  PK11Context* context = new PK11Context_Digest_SEC_OID_MD5();
  context->begin();
  context->update(input, sizeof input);
  context->finish(digest, &length, sizeof digest);
  context->release(true);
  std::array<unsigned char, 8> out;
  std::copy(digest, digest + 8, out.begin());
  return out;
}

std::optional<std::string> authenticate_message(const nsNTLMAuthModule& module, const unsigned char* challenge,
                                                size_t challenge_length) {
  if (challenge_length < ntlm_challenge_min || std::memcmp(challenge, ntlm_signature, 8) != 0 ||
      get_u32(challenge + 8) != 2)
    return std::nullopt;
  const uint32_t flags = get_u32(challenge + 20);
  const unsigned char* server_challenge = challenge + 24;
  const bool unicode = (flags & ntlm_flag_unicode) != 0;

  const std::optional<std::string> host = workstation_name();
  if (!host) return std::nullopt;
  const std::string domain = unicode ? utf16le_bytes(module.domain) : ntlm_oem_string(module.domain);
  const std::string user = unicode ? utf16le_bytes(module.user) : ntlm_oem_string(module.user);
  const std::string workstation = unicode ? widened(*host) : *host;

  const std::array<unsigned char, 16> hash = ntlm_hash(module.password);
  ntlm_responses responses;
  if (flags & ntlm_flag_session_security) {
    unsigned char client_challenge[8];
    if (g_xnet_http_ntlm_ff_test)
      std::memset(client_challenge, 0x58, sizeof client_challenge);
    else
      xstd::crypto_random_bytes(reinterpret_cast<char*>(client_challenge), sizeof client_challenge, false);
    responses = ntlm_session_responses(hash, server_challenge, client_challenge);
  } else {
    responses.nt = ntlm_lm_response(hash, server_challenge);
    responses.lm = responses.nt;
  }

  const size_t names = domain.size() + user.size() + workstation.size();
  std::string out(ntlm_authenticate_header, '\0');
  std::memcpy(out.data(), ntlm_signature, sizeof ntlm_signature);
  put_u32(out, 8, 3);
  put_buffer(out, 12, ntlm_response_length, ntlm_authenticate_header + names);
  put_buffer(out, 20, ntlm_response_length, ntlm_authenticate_header + names + ntlm_response_length);
  put_buffer(out, 28, domain.size(), ntlm_authenticate_header);
  put_buffer(out, 36, user.size(), ntlm_authenticate_header + domain.size());
  put_buffer(out, 44, workstation.size(), ntlm_authenticate_header + domain.size() + user.size());
  put_u32(out, 60, flags & ntlm_client_flags);
  out += domain;
  out += user;
  out += workstation;
  out.append(reinterpret_cast<const char*>(responses.lm.data()), responses.lm.size());
  out.append(reinterpret_cast<const char*>(responses.nt.data()), responses.nt.size());
  return out;
}

}  // namespace

nsNTLMAuthModule::nsNTLMAuthModule() : domain{0}, user{0}, password{0} {}

nsNTLMAuthModule::~nsNTLMAuthModule() {
  OPENSSL_cleanse(password.data(), password.size() * sizeof(uint16_t));
}

PK11Context::~PK11Context() = default;

void PK11Context::release(bool free) {
  if (free) delete this;
}

struct PK11Context_Digest_SEC_OID_MD5::state {
  xstd::md5 digest;
};

PK11Context_Digest_SEC_OID_MD5::PK11Context_Digest_SEC_OID_MD5() : state_(new state) {}

PK11Context_Digest_SEC_OID_MD5::~PK11Context_Digest_SEC_OID_MD5() { delete state_; }

int PK11Context_Digest_SEC_OID_MD5::update(const unsigned char* data, size_t length) {
  state_->digest.update(reinterpret_cast<const char*>(data), length);
  return 0;
}

int PK11Context_Digest_SEC_OID_MD5::encrypt_block(unsigned char*, size_t*, size_t, const unsigned char*, size_t) {
  return -1;
}

int PK11Context_Digest_SEC_OID_MD5::begin() { return 0; }

int PK11Context_Digest_SEC_OID_MD5::finish(unsigned char* out, size_t* out_length, size_t out_capacity) {
  if (out_capacity < 16) return -1;
  const std::string digest = state_->digest.finish();
  std::memcpy(out, digest.data(), 16);
  *out_length = 16;
  return 0;
}

struct PK11Context_CKM_DES_ECB_CKA_ENCRYPT::state {
  DES_key_schedule schedule;
};

PK11Context_CKM_DES_ECB_CKA_ENCRYPT::PK11Context_CKM_DES_ECB_CKA_ENCRYPT(const std::array<unsigned char, 8>& key)
    : state_(new state) {
  DES_cblock block;
  std::memcpy(block, key.data(), sizeof block);
  DES_set_key_unchecked(&block, &state_->schedule);
  OPENSSL_cleanse(block, sizeof block);
}

PK11Context_CKM_DES_ECB_CKA_ENCRYPT::~PK11Context_CKM_DES_ECB_CKA_ENCRYPT() {
  OPENSSL_cleanse(&state_->schedule, sizeof state_->schedule);
  delete state_;
}

int PK11Context_CKM_DES_ECB_CKA_ENCRYPT::update(const unsigned char*, size_t) { return -1; }

int PK11Context_CKM_DES_ECB_CKA_ENCRYPT::encrypt_block(unsigned char* out, size_t* out_length, size_t out_capacity,
                                                       const unsigned char* in, size_t in_length) {
  if (out_capacity < 8 || in_length != 8) return -1;
  DES_cblock input;
  DES_cblock output;
  std::memcpy(input, in, sizeof input);
  DES_ecb_encrypt(&input, &output, &state_->schedule, DES_ENCRYPT);
  std::memcpy(out, output, sizeof output);
  *out_length = 8;
  return 0;
}

int PK11Context_CKM_DES_ECB_CKA_ENCRYPT::begin() { return -1; }

int PK11Context_CKM_DES_ECB_CKA_ENCRYPT::finish(unsigned char*, size_t*, size_t) { return 0; }

void ntlm_module_init(nsNTLMAuthModule& module, const std::optional<std::string>& domain,
                      const std::optional<std::string>& user, const std::optional<std::string>& password) {
  if (domain) module.domain = utf16_units(*domain);
  if (user) module.user = utf16_units(*user);
  if (password) {
    std::vector<uint16_t> units = utf16_units(*password);
    OPENSSL_cleanse(module.password.data(), module.password.size() * sizeof(uint16_t));
    module.password.swap(units);
    OPENSSL_cleanse(units.data(), units.size() * sizeof(uint16_t));
  }
}

std::optional<std::string> ntlm_make_token(const nsNTLMAuthModule& module, const unsigned char* challenge,
                                           size_t challenge_length) {
  if (challenge == nullptr) return negotiate_message();
  return authenticate_message(module, challenge, challenge_length);
}

std::array<unsigned char, 16> ntlm_hash(const std::vector<uint16_t>& password) {
  std::string bytes = utf16le_bytes(password);
  const std::string digest = xstd::get_md4(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  std::array<unsigned char, 16> out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::array<unsigned char, 8> ntlm_des_key(const unsigned char* key7) {
  uint64_t bits = 0;
  for (int i = 0; i < 7; ++i) bits = bits << 8 | key7[i];
  std::array<unsigned char, 8> out;
  for (int k = 0; k < 8; ++k) {
    unsigned char byte = static_cast<unsigned char>(((bits >> (49 - 7 * k)) & 0x7f) << 1);
    if (std::popcount(byte) % 2 == 0) byte |= 1;
    out[k] = byte;
  }
  return out;
}

std::array<unsigned char, 24> ntlm_lm_response(const std::array<unsigned char, 16>& hash,
                                               const unsigned char* challenge8) {
  unsigned char padded[21] = {};
  std::memcpy(padded, hash.data(), hash.size());
  std::array<unsigned char, 24> out;
  for (int part = 0; part < 3; ++part) {
    const std::array<unsigned char, 8> block = des_encrypt(ntlm_des_key(padded + 7 * part), challenge8);
    std::copy(block.begin(), block.end(), out.begin() + 8 * part);
  }
  OPENSSL_cleanse(padded, sizeof padded);
  return out;
}

ntlm_responses ntlm_session_responses(const std::array<unsigned char, 16>& hash, const unsigned char* server8,
                                      const unsigned char* client8) {
  ntlm_responses out{};
  std::copy(client8, client8 + 8, out.lm.begin());
  const std::array<unsigned char, 8> session = session_hash(server8, client8);
  out.nt = ntlm_lm_response(hash, session.data());
  return out;
}

std::string ntlm_oem_string(const std::vector<uint16_t>& text) {
  return xstd::from_wide(xstd::XSTD_CP_UTF8, xstd::to_wide(xstd::XSTD_CP_UTF16LE, utf16le_bytes(text)));
}

namespace xnet {

namespace {

std::string ntlm_field_value(const std::optional<std::string>& message) {
  if (!message) return "NTLM ";
  return "NTLM " + xstd::encode_base64(message->data(), message->size(), xstd::base64_encoding).to_string();
}

}  // namespace

void set_ntlm_ff_auth1(xstd::http& request, bool proxy) {
  const nsNTLMAuthModule module;
  request.set_field(get_field_authorization(proxy), ntlm_field_value(ntlm_make_token(module, nullptr, 0)));
}

void set_ntlm_ff_auth3(xstd::http& request, bool proxy, const xstd::http& response, const std::string& domain,
                       const std::string& user, const std::string& password) {
  const std::vector<std::string> pieces = xstd::split(" ", response.get_field(get_field_authenticate(proxy)));
  if (pieces.size() != 2 || xstd::lc(pieces[0]) != "ntlm")
    xstd::raise_located_error("/xnet/set_ntlm_ff_auth3", "No message type 2 response found");
  std::string challenge = pieces[1];
  xstd::decode_base64(challenge, xstd::base64_encoding);
  nsNTLMAuthModule module;
  ntlm_module_init(module, domain, user, password);
  request.set_field(get_field_authorization(proxy),
                    ntlm_field_value(ntlm_make_token(
                        module, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size())));
}

}  // namespace xnet
