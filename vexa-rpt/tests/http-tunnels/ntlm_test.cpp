#include "vexa-rpt/http-tunnels/ntlm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "base/text/encoding.h"
#include "vexa-rpt/http-tunnels/http_auth.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "testing/support.h"

namespace {

std::string unhex(std::string text) {
  xstd::dehexcode(text);
  return text;
}

template <size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
  return xstd::hexcode(reinterpret_cast<const char*>(bytes.data()), N);
}

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

uint32_t u32(const std::string& message, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(message.at(at + i));
  return value;
}

// The bytes a security buffer of the authenticate message points at, after
// checking that its maximum length repeats its length.
std::string security_buffer(const std::string& message, size_t at) {
  const uint32_t length = u32(message, at) & 0xffff;
  EXPECT_EQ(length, u32(message, at) >> 16);
  return message.substr(u32(message, at + 4), length);
}

std::string challenge_message(uint32_t flags, const std::string& server_challenge = unhex("0123456789abcdef")) {
  std::string message = std::string("NTLMSSP", 8) + unhex("02000000") + std::string(8, '\0');
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>(flags >> (8 * i)));
  return message + server_challenge;
}

std::vector<uint16_t> units(const std::string& utf8) {
  nsNTLMAuthModule module;
  ntlm_module_init(module, std::nullopt, std::nullopt, utf8);
  return module.password;
}

const char example_password[] = "SecREt01";

TEST(NtlmPrimitives, PublishedExampleValues) {
  const std::array<unsigned char, 16> hash = ntlm_hash(units(example_password));
  EXPECT_EQ(hex(hash), "cd06ca7c7e10c99b1d33b7485a2ed808");
  const std::string server = unhex("0123456789abcdef");
  EXPECT_EQ(hex(ntlm_lm_response(hash, bytes(server))), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
  const std::string client = unhex("ffffff0011223344");
  const ntlm_responses session = ntlm_session_responses(hash, bytes(server), bytes(client));
  EXPECT_EQ(hex(session.lm), "ffffff001122334400000000000000000000000000000000");
  EXPECT_EQ(hex(session.nt), "10d550832d12b2ccb79d5ad1f4eed3df82aca4c3681dd455");
}

TEST(NtlmPrimitives, HashOfEmptyPasswordIsMd4OfNothing) {
  EXPECT_EQ(hex(ntlm_hash(units(""))), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(hex(ntlm_hash(nsNTLMAuthModule().password)), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(NtlmPrimitives, DesKeySpreadsSevenBitsWithOddParity) {
  struct Case {
    const char* in;
    const char* key;
  };
  const Case cases[] = {
      {"00000000000000", "0101010101010101"},
      {"ffffffffffffff", "fefefefefefefefe"},
      {"80000000000000", "8001010101010101"},
      {"01000000000000", "0180010101010101"},
      {"00000000000001", "0101010101010102"},
      {"00000000000003", "0101010101010107"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hex(ntlm_des_key(bytes(unhex(c.in)))), c.key);
  }
}

TEST(NtlmPrimitives, ContextsRefuseWhatTheyCannotDo) {
  const std::array<unsigned char, 8> key{};
  unsigned char out[16];
  const unsigned char in[9] = {};
  size_t length = 0;
  PK11Context* des = new PK11Context_CKM_DES_ECB_CKA_ENCRYPT(key);
  EXPECT_EQ(des->begin(), -1);
  EXPECT_EQ(des->update(in, 8), -1);
  EXPECT_EQ(des->encrypt_block(out, &length, 7, in, 8), -1);
  EXPECT_EQ(des->encrypt_block(out, &length, 8, in, 9), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(des->encrypt_block(out, &length, 8, in, 8), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(des->finish(out, &length, 16), 0);
  des->release(true);

  PK11Context* md5 = new PK11Context_Digest_SEC_OID_MD5();
  EXPECT_EQ(md5->begin(), 0);
  EXPECT_EQ(md5->encrypt_block(out, &length, 16, in, 8), -1);
  EXPECT_EQ(md5->update(bytes("abc"), 3), 0);
  EXPECT_EQ(md5->finish(out, &length, 15), -1);
  EXPECT_EQ(md5->finish(out, &length, 16), 0);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(xstd::hexcode(reinterpret_cast<const char*>(out), 16), "900150983cd24fb0d6963f7d28e17f72");
  md5->release(true);
}

TEST(NtlmNegotiate, AlwaysTheSameThirtyTwoBytes) {
  const std::optional<std::string> token = ntlm_make_token(nsNTLMAuthModule(), nullptr, 0);
  ASSERT_TRUE(token);
  EXPECT_EQ(xstd::hexcode(*token), "4e544c4d53535000" "01000000" "07820800" "0000000000000000" "0000000000000000");

  xstd::http request = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
  request.set_field("Proxy-Authorization", "Basic old");
  xnet::set_ntlm_ff_auth1(request, true);
  EXPECT_EQ(request.get_field("Proxy-Authorization"), "NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(request.fields.size(), 1u);
  xnet::set_ntlm_ff_auth1(request, false);
  EXPECT_EQ(request.get_field("Authorization"), "NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=");
}

// Repeatable messages: workstation "x" and a fixed client challenge.
class NtlmAuthenticate : public ::testing::Test {
protected:
  void SetUp() override { g_xnet_http_ntlm_ff_test = true; }
  void TearDown() override { g_xnet_http_ntlm_ff_test = false; }

  std::string token(uint32_t flags, const std::string& domain, const std::string& user,
                    const std::string& password = example_password) {
    nsNTLMAuthModule module;
    ntlm_module_init(module, domain, user, password);
    const std::string challenge = challenge_message(flags);
    const std::optional<std::string> message = ntlm_make_token(module, bytes(challenge), challenge.size());
    EXPECT_TRUE(message);
    return message.value_or("");
  }

  xstd::http answer(const std::string& authenticate_value) {
    xstd::http response;
    response.is_request = false;
    response.status = 407;
    response.fields["Proxy-Authenticate"].push_back(authenticate_value);
    xstd::http request = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
    xnet::set_ntlm_ff_auth3(request, true, response, "Domain", "user", example_password);
    return request;
  }
};

TEST_F(NtlmAuthenticate, WholeMessageMatchesGolden) {
  // Challenge flags 0xa28a82b5 include bits this client never answers. The
  // expected value was computed apart from this code, with OpenSSL's MD4 and
  // DES command-line tools and the message laid out by hand.
  const std::string challenge = challenge_message(0xa28a82b5);
  const std::string value =
      "NTLM " + xstd::encode_base64(challenge.data(), challenge.size(), xstd::base64_encoding).to_string();
  EXPECT_EQ(answer(value).get_field("Proxy-Authorization"),
            "NTLM TlRMTVNTUAADAAAAGAAYAFYAAAAYABgAbgAAAAwADABAAAAACAAIAEwAAAACAAIAVAAAAAAAAAAAAAAABYIIAEQAbwBtAGEAaQBu"
            "AHUAcwBlAHIAeABYWFhYWFhYWAAAAAAAAAAAAAAAAAAAAAAL6/lslgNu5Mh7rPkDWPWmLLsL4pVAm1I=");
}

TEST_F(NtlmAuthenticate, LayoutOfTheSecurityBuffers) {
  const std::string message = token(0x00088207, "Dom", "user");
  ASSERT_EQ(message.size(), 112u + 6 + 8 + 2);
  EXPECT_EQ(message.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  EXPECT_EQ(security_buffer(message, 28), std::string("D\0o\0m\0", 6));
  EXPECT_EQ(security_buffer(message, 36), std::string("u\0s\0e\0r\0", 8));
  EXPECT_EQ(security_buffer(message, 44), std::string("x\0", 2));
  EXPECT_EQ(u32(message, 28 + 4), 64u);
  EXPECT_EQ(u32(message, 12 + 4), 64u + 16);
  EXPECT_EQ(u32(message, 20 + 4), 64u + 16 + 24);
  EXPECT_EQ(message.substr(52, 8), std::string(8, '\0'));
  EXPECT_EQ(u32(message, 60), 0x00088207u);
  EXPECT_EQ(security_buffer(message, 12), std::string(8, 'X') + std::string(16, '\0'));
}

TEST_F(NtlmAuthenticate, WithoutSessionSecurityBothResponsesAreTheV1Response) {
  const std::string message = token(0x00000201, "", "user");
  const std::string v1 = hex(ntlm_lm_response(ntlm_hash(units(example_password)), bytes(unhex("0123456789abcdef"))));
  EXPECT_EQ(xstd::hexcode(security_buffer(message, 12)), v1);
  EXPECT_EQ(xstd::hexcode(security_buffer(message, 20)), v1);
  EXPECT_EQ(v1, "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
}

TEST_F(NtlmAuthenticate, UnicodeFlagChoosesTheNameEncoding) {
  struct Case {
    uint32_t flags;
    const char* user_hex;
    const char* workstation_hex;
  };
  // "Jü" and U+1F600: UTF-8 bytes, or UTF-16LE units with the pair as two.
  const Case cases[] = {
      {0x00080202, "4ac3bcf09f9880", "78"},
      {0x00080201, "4a00fc003dd800de", "7800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string message = token(c.flags, "J\xc3\xbc", "J\xc3\xbc\xf0\x9f\x98\x80");
    EXPECT_EQ(xstd::hexcode(security_buffer(message, 36)), c.user_hex);
    EXPECT_EQ(xstd::hexcode(security_buffer(message, 44)), c.workstation_hex);
    EXPECT_EQ(xstd::hexcode(security_buffer(message, 28)), (c.flags & 1) ? "4a00fc00" : "4ac3bc");
  }
}

TEST_F(NtlmAuthenticate, AnswerFlagsStayWithinTheClientsOwn) {
  EXPECT_EQ(u32(token(0xffffffff, "d", "u"), 60), 0x00088207u);
  EXPECT_EQ(u32(token(0x00000000, "d", "u"), 60), 0u);
}

TEST_F(NtlmAuthenticate, UnusableChallengeGivesAnEmptyToken) {
  const std::string good = challenge_message(0x00088207);
  std::string wrong_signature = good;
  wrong_signature[0] = 'X';
  std::string wrong_type = good;
  wrong_type[8] = 3;
  const std::string cases[] = {good.substr(0, 31), wrong_signature, wrong_type};
  for (const std::string& challenge : cases) {
    SCOPED_TRACE(xstd::hexcode(challenge));
    const std::string value =
        "NTLM " + xstd::encode_base64(challenge.data(), challenge.size(), xstd::base64_encoding).to_string();
    EXPECT_EQ(answer(value).get_field("Proxy-Authorization"), "NTLM ");
  }
}

TEST_F(NtlmAuthenticate, NoChallengeOrBadBase64Throws) {
  struct Case {
    const char* value;  // nullptr: no authenticate field
    const char* text;
  };
  const char* no_type2 = "/xnet/set_ntlm_ff_auth3:No message type 2 response found";
  const Case cases[] = {
      {nullptr, no_type2},
      {"NTLM", no_type2},
      {"Basic realm=\"x\"", no_type2},
      {"NTLM abcd efgh", no_type2},
      {"Negotiate TlRMTVNTUAACAAAA", no_type2},
      {"NTLM TlRM!VNTUAACAAAA", "/xstd/base64/decode:Decode error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    xstd::http response;
    response.is_request = false;
    if (c.value) response.fields["Proxy-Authenticate"].push_back(c.value);
    xstd::http request = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
    request.set_field("Proxy-Authorization", "NTLM earlier");
    EXPECT_EQ(vexa_testing::thrown_text([&] { xnet::set_ntlm_ff_auth3(request, true, response, "d", "u", "p"); }),
              c.text);
    EXPECT_EQ(request.get_field("Proxy-Authorization"), "NTLM earlier");
  }
}

TEST(NtlmAuthenticateLive, HostNameAndFreshClientChallenge) {
  ASSERT_FALSE(g_xnet_http_ntlm_ff_test);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  nsNTLMAuthModule module;
  ntlm_module_init(module, "d", "u", example_password);
  const std::string challenge = challenge_message(0x00088206);
  const std::optional<std::string> first = ntlm_make_token(module, bytes(challenge), challenge.size());
  const std::optional<std::string> second = ntlm_make_token(module, bytes(challenge), challenge.size());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(security_buffer(*first, 44), host);
  EXPECT_NE(security_buffer(*first, 12), security_buffer(*second, 12));
  EXPECT_EQ(security_buffer(*first, 12).substr(8), std::string(16, '\0'));
}

}  // namespace
