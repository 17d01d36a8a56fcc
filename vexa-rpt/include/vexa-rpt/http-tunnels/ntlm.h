#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// NTLM proxy authentication over HTTP: the client's negotiate (type 1) and
// authenticate (type 3) messages. Connection-oriented NTLM version 1, with
// the NTLM2 session response when the proxy offers extended session
// security; no NTLMv2, no LM hash, no session key, no signing or sealing.
// Nothing is kept between calls; every function may run on any thread.

namespace xstd {
class http;
}

// Makes the messages repeatable for tests: workstation "x" and a client
// challenge of eight 0x58 bytes. Off unless a test turns it on.
extern bool g_xnet_http_ntlm_ff_test;

// The credentials of one message, as UTF-16 units ending in a 0 unit.
class nsNTLMAuthModule {
public:
  nsNTLMAuthModule();
  nsNTLMAuthModule(const nsNTLMAuthModule&) = delete;
  nsNTLMAuthModule& operator=(const nsNTLMAuthModule&) = delete;
  // Wipes the password before releasing it.
  virtual ~nsNTLMAuthModule();

  std::vector<uint16_t> domain;
  std::vector<uint16_t> user;
  std::vector<uint16_t> password;
};

// The digest or cipher through which the message builder reaches MD5 and
// DES. Status results: 0 success, -1 failure. A context is made with new
// and given back with release(true).
class PK11Context {
public:
  PK11Context() = default;
  PK11Context(const PK11Context&) = delete;
  PK11Context& operator=(const PK11Context&) = delete;
  virtual ~PK11Context();

  virtual int update(const unsigned char* data, size_t length) = 0;
  virtual int encrypt_block(unsigned char* out, size_t* out_length, size_t out_capacity, const unsigned char* in,
                            size_t in_length) = 0;
  virtual int begin() = 0;
  virtual int finish(unsigned char* out, size_t* out_length, size_t out_capacity) = 0;
  void release(bool free);
};

class PK11Context_Digest_SEC_OID_MD5 final : public PK11Context {
public:
  PK11Context_Digest_SEC_OID_MD5();
  ~PK11Context_Digest_SEC_OID_MD5() override;
  int update(const unsigned char* data, size_t length) override;
  // Always -1: a digest encrypts nothing.
  int encrypt_block(unsigned char* out, size_t* out_length, size_t out_capacity, const unsigned char* in,
                    size_t in_length) override;
  int begin() override;
  // -1 when out_capacity < 16; else the 16-byte digest.
  int finish(unsigned char* out, size_t* out_length, size_t out_capacity) override;

private:
  struct state;
  state* state_;
};

class PK11Context_CKM_DES_ECB_CKA_ENCRYPT final : public PK11Context {
public:
  explicit PK11Context_CKM_DES_ECB_CKA_ENCRYPT(const std::array<unsigned char, 8>& key);
  // Wipes the key schedule.
  ~PK11Context_CKM_DES_ECB_CKA_ENCRYPT() override;
  // Always -1.
  int update(const unsigned char* data, size_t length) override;
  // -1 unless out_capacity >= 8 and in_length == 8; else one DES-ECB block.
  int encrypt_block(unsigned char* out, size_t* out_length, size_t out_capacity, const unsigned char* in,
                    size_t in_length) override;
  // Always -1.
  int begin() override;
  // Writes nothing; 0.
  int finish(unsigned char* out, size_t* out_length, size_t out_capacity) override;

private:
  struct state;
  state* state_;
};

// Stores each given UTF-8 text as UTF-16; an absent one leaves the empty
// string.
void ntlm_module_init(nsNTLMAuthModule& module, const std::optional<std::string>& domain,
                      const std::optional<std::string>& user, const std::optional<std::string>& password);

// Without a challenge the negotiate message; with one the authenticate
// message, or nothing when the challenge is shorter than 32 bytes, is not
// a challenge message or the host name cannot be read.
std::optional<std::string> ntlm_make_token(const nsNTLMAuthModule& module, const unsigned char* challenge,
                                           size_t challenge_length);

// MD4 of the password's UTF-16LE bytes without the terminator.
std::array<unsigned char, 16> ntlm_hash(const std::vector<uint16_t>& password);

// The 56 bits spread over eight bytes of seven bits each, with odd parity.
std::array<unsigned char, 8> ntlm_des_key(const unsigned char* key7);

// The three DES encryptions of challenge under the zero-padded hash.
std::array<unsigned char, 24> ntlm_lm_response(const std::array<unsigned char, 16>& hash,
                                               const unsigned char* challenge8);

// The LM and NT responses of the NTLM2 session response for the given
// server and client challenges (8 bytes each).
struct ntlm_responses {
  std::array<unsigned char, 24> lm;
  std::array<unsigned char, 24> nt;
};
ntlm_responses ntlm_session_responses(const std::array<unsigned char, 16>& hash, const unsigned char* server8,
                                      const unsigned char* client8);

// The UTF-8 form of a UTF-16 string (the terminator left out).
std::string ntlm_oem_string(const std::vector<uint16_t>& text);

namespace xnet {

// Sets the authorization field to "NTLM " and the negotiate message in
// Base64.
void set_ntlm_ff_auth1(xstd::http& request, bool proxy);

// Answers the challenge in the first authenticate value of response with
// the authenticate message. Throws "/xnet/set_ntlm_ff_auth3:No message type
// 2 response found" when that value is not "NTLM <token>" and the Base64
// decoder's exception for a bad token, leaving request unchanged. An
// unusable challenge gives the value "NTLM " with an empty token.
void set_ntlm_ff_auth3(xstd::http& request, bool proxy, const xstd::http& response, const std::string& domain,
                       const std::string& user, const std::string& password);

}  // namespace xnet
