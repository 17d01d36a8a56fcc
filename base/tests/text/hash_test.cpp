/*
 * Checks the digest objects, the one-shot MD4 and MD5 functions and the random byte sources. Most
 * digest tests walk the algorithms table, the messages() list or both. digest_hex() feeds a
 * message in a single update, and its result serves as the reference for pieced, cleared and
 * netbuf runs; that reference is in turn compared with the output of the coreutils and openssl
 * commands. The CryptoRandom tests rely on one init_crypto() call made before the first of them,
 * and the plain generator is tested by seeding it twice with the same number.
 */
#include "base/text/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/core/crypto_random.h"
#include "base/core/random.h"
#include "base/net-buffers/netbuf.h"
#include "base/text/encoding.h"
#include "testing/support.h"

namespace {

// The output sequence of mt19937 is fixed by the C++ standard, so a size and seed name the same
// bytes on every run and a failing case can be repeated. Each byte takes one draw, of which the
// low eight bits are kept.
std::string binary_data(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

// The first word of a tool's output: the hex digest for both coreutils
// ("<hex>  -") and "openssl dgst -r" ("<hex> *stdin").
std::string first_word(const std::string& output) {
  // Extraction skips leading white space and stops at the next, so "ab12  -" gives "ab12". Empty
  // output gives an empty word, which can't equal a digest.
  std::istringstream in(output);
  std::string word;
  in >> word;
  return word;
}

// A digest object carries the state of its message, so the table holds a factory and not an
// object. The size counts raw bytes; the hex form is twice as long.
struct algorithm {
  const char* name;
  const char* coreutils;
  const char* openssl;
  size_t size;
  std::function<std::unique_ptr<xstd::crypto_hash_common>()> make;
};

// MD5 has to stay the first entry, because the one-shot MD5 test picks it by index 0.
const algorithm algorithms[] = {
    {"md5", "md5sum", "openssl dgst -md5 -r", 16, [] { return std::make_unique<xstd::md5>(); }},
    {"sha1", "sha1sum", "openssl dgst -sha1 -r", 20, [] { return std::make_unique<xstd::sha1>(); }},
    {"sha256", "sha256sum", "openssl dgst -sha256 -r", 32, [] { return std::make_unique<xstd::sha256>(); }},
    {"sha512", "sha512sum", "openssl dgst -sha512 -r", 64, [] { return std::make_unique<xstd::sha512>(); }},
};

struct message {
  const char* name;
  std::string data;
};

// Lengths around the 64- and 128-byte blocks and their padding limits, NUL
// bytes, and one input far beyond any internal buffer.
const std::vector<message>& messages() {
  // Built on the first call and then shared, so the 1 MiB message is generated once. With 64-byte
  // blocks, padding takes at least one byte plus an 8-byte length, so 55 bytes still fit one block
  // and 56 need a second. SHA-512 has 128-byte blocks and a 16-byte length, which puts the same
  // step between 111 and 112.
  static const std::vector<message> all = {
      {"empty", ""},
      {"abc", "abc"},
      {"55 bytes", std::string(55, 'a')},
      {"56 bytes", std::string(56, 'a')},
      {"63 bytes", std::string(63, 'a')},
      {"64 bytes", std::string(64, 'a')},
      {"65 bytes", std::string(65, 'a')},
      {"111 bytes", std::string(111, 'b')},
      {"112 bytes", std::string(112, 'b')},
      {"127 bytes", std::string(127, 'b')},
      {"128 bytes", std::string(128, 'b')},
      {"129 bytes", std::string(129, 'b')},
      {"NUL bytes", std::string(300, '\0')},
      {"1000 random bytes", binary_data(1000, 1)},
      {"1 MiB random bytes", binary_data(1 << 20, 2)},
  };
  return all;
}

std::string digest_hex(const algorithm& a, const std::string& data) {
  auto digest = a.make();
  digest->update(data.data(), data.size());
  return xstd::hexcode(digest->finish());
}

TEST(Digest, AgreesWithCoreutilsAndOpenssl) {
  for (const algorithm& a : algorithms) {
    for (const message& m : messages()) {
      SCOPED_TRACE(std::string(a.name) + " of " + m.name);
      const std::string ours = digest_hex(a, m.data);
      // Checked apart from the tools' output, so that a wrong length shows up as such: SHA-256
      // gives 32 bytes and therefore 64 hex digits.
      EXPECT_EQ(ours.size(), 2 * a.size);
      EXPECT_EQ(ours, first_word(vexa_testing::run_tool(a.coreutils, m.data)));
      EXPECT_EQ(ours, first_word(vexa_testing::run_tool(a.openssl, m.data)));
    }
  }
}

TEST(Digest, UnevenPiecesGiveTheWholeMessagesDigest) {
  const std::string data = binary_data(200000, 3);
  // One round of these sizes adds up to 5676 bytes, which is 44 more than a multiple of both 64
  // and 128. Each round therefore starts at another offset within the block than the round before
  // it.
  const size_t piece_sizes[] = {1, 3, 63, 64, 65, 127, 128, 129, 1000, 4096};
  for (const algorithm& a : algorithms) {
    SCOPED_TRACE(a.name);
    auto digest = a.make();
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      // The minimum trims the last piece to what is left. Here 35 rounds cover 198660 bytes, the
      // next eight pieces reach 199240, and the piece of 1000 is cut to 760.
      const size_t n = std::min(piece_sizes[i % std::size(piece_sizes)], data.size() - at);
      digest->update(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(xstd::hexcode(digest->finish()), digest_hex(a, data));
  }
}

TEST(Digest, ThreeOneByteUpdatesEqualOne) {
  xstd::sha1 whole;
  whole.update("abc", 3);
  xstd::sha1 bytewise;
  bytewise.update("a", 1);
  bytewise.update("b", 1);
  bytewise.update("c", 1);
  const std::string result = whole.finish();
  EXPECT_EQ(result.size(), 20u);
  EXPECT_EQ(bytewise.finish(), result);
  // The fixed value ties both objects to the known SHA-1 of "abc"; the comparison above would also
  // hold if both were wrong in the same way.
  EXPECT_EQ(xstd::hexcode(result), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, EmptyUpdatesChangeNothing) {
  for (const algorithm& a : algorithms) {
    SCOPED_TRACE(a.name);
    auto digest = a.make();
    // Empty input comes as a null pointer, as a valid pointer with length zero and as an empty
    // netbuf, both before the first byte and in the middle of the message.
    digest->update(nullptr, 0);
    digest->update("ab", 2);
    digest->update("", 0);
    digest->update(netbuf());
    digest->update("c", 1);
    EXPECT_EQ(xstd::hexcode(digest->finish()), digest_hex(a, "abc"));
  }
}

TEST(Digest, ClearStartsANewMessage) {
  for (const algorithm& a : algorithms) {
    SCOPED_TRACE(a.name);
    auto digest = a.make();
    digest->update("first message", 13);
    EXPECT_EQ(xstd::hexcode(digest->finish()), digest_hex(a, "first message"));
    digest->clear();
    digest->update("abc", 3);
    EXPECT_EQ(xstd::hexcode(digest->finish()), digest_hex(a, "abc"));
    // Bytes fed before a clear are forgotten.
    digest->clear();
    digest->update("discarded", 9);
    digest->clear();
    // Nothing was fed since the last clear(), so the result has to be the digest of the empty
    // message.
    EXPECT_EQ(xstd::hexcode(digest->finish()), digest_hex(a, ""));
  }
}

// Counts the steps of the iterator, which lets the split test prove that its cuts are really
// present in the buffer.
int piece_count(const netbuf& buffer) {
  int pieces = 0;
  for (netbuf::iterator it(buffer); it.valid(); it.next()) ++pieces;
  return pieces;
}

TEST(Digest, NetbufFormMatchesOneCallHoweverTheBufferIsSplit) {
  const std::string data = binary_data(10000, 4);
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // piece boundaries
  };
  const Case cases[] = {
      {"one piece", {}},
      {"two pieces", {5000}},
      {"first byte alone", {1}},
      {"last byte alone", {9999}},
      {"block edges", {64, 128, 192, 1024, 8192}},
      {"many small pieces", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf buffer;
    size_t from = 0;
    // The cuts have to rise strictly and lie inside the data. The total size is added as the last
    // end, so n cuts make n + 1 pieces: {5000} gives bytes 0 to 4999 and 5000 to 9999.
    std::vector<size_t> ends = c.cuts;
    ends.push_back(data.size());
    for (size_t end : ends) {
      // Memory of its own per piece, so that the buffer cannot merge them.
      buffer.append_raw_static(data.data() + from, static_cast<int>(end - from), false);
      from = end;
    }
    // If the buffer joined the pieces, each case would shrink to the one-piece case and pass
    // without testing anything.
    ASSERT_EQ(piece_count(buffer), static_cast<int>(ends.size()));
    for (const algorithm& a : algorithms) {
      SCOPED_TRACE(a.name);
      auto digest = a.make();
      digest->update(buffer);
      EXPECT_EQ(xstd::hexcode(digest->finish()), digest_hex(a, data));
    }
    // Reading the buffer as a whole may join its pieces, so only now.
    EXPECT_EQ(buffer.to_string(), data);
  }
}

TEST(Digest, Md5OfNothing) {
  const std::string digest = xstd::get_md5("");
  const unsigned char expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                      0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  // The explicit length is needed because the byte at index 5 is zero; a string built from the
  // pointer alone would end after five bytes.
  EXPECT_EQ(digest, std::string(reinterpret_cast<const char*>(expected), 16));
  EXPECT_EQ(xstd::hexcode(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, OneShotMd5MatchesTheObject) {
  for (const message& m : messages()) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(xstd::hexcode(xstd::get_md5(m.data)), digest_hex(algorithms[0], m.data));
  }
}

TEST(Digest, Md4MatchesTheReferenceVectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string digest = xstd::get_md4(c.input);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(xstd::hexcode(digest), c.digest);
  }
}

TEST(Digest, Md4AgreesWithOpensslsLegacyProvider) {
  // OpenSSL 3 keeps MD4 in its legacy provider. Naming one provider stops the automatic loading of
  // the default one, so both are named.
  const std::string command = "openssl dgst -md4 -r -provider legacy -provider default";
  // A trial run on empty input decides by its exit status, so a machine without a usable command
  // skips the test and doesn't fail it.
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "openssl has no MD4 here";
  for (const message& m : messages()) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(xstd::hexcode(xstd::get_md4(m.data)), first_word(vexa_testing::run_tool(command, m.data)));
  }
}

class CryptoRandom : public ::testing::Test {
protected:
  static void SetUpTestSuite() { xstd::init_crypto(); }
};

TEST_F(CryptoRandom, DrbgIsSeededFromTheSystem) {
  xstd::init_crypto();  // a second call changes nothing
  EXPECT_TRUE(xstd::crypto_drbg_seeded());
}

TEST_F(CryptoRandom, StringFormAppendsExactlyCountBytes) {
  for (bool havege : {false, true}) {
    for (int count : {-5, 0, 1, 16, 1024, 1025, 5000}) {
      SCOPED_TRACE(testing::Message() << "havege " << havege << " count " << count);
      std::string out = "kept";
      xstd::crypto_random_bytes(out, count, havege);
      // The 4 is the length of "kept". A count of -5 or 0 has to leave the size at 4, and 1025 has
      // to give 1029.
      EXPECT_EQ(out.size(), 4 + static_cast<size_t>(std::max(count, 0)));
      EXPECT_EQ(out.substr(0, 4), "kept");
    }
  }
}

TEST_F(CryptoRandom, BufferFormWritesOnlyCountBytes) {
  for (int count : {-1, 0, 7}) {
    SCOPED_TRACE(count);
    std::string buffer(64, '\x5a');
    xstd::crypto_random_bytes(buffer.data(), count, false);
    // Only the part behind the requested bytes is compared: 57 sentinels for a count of 7, all 64
    // for -1. The written bytes aren't looked at, since a random byte may equal the sentinel.
    EXPECT_EQ(buffer.substr(static_cast<size_t>(std::max(count, 0))), std::string(64 - std::max(count, 0), '\x5a'));
  }
}

// How many of the bytes differ from the sentinel they were set to; random
// bytes match it with probability 1/256 each.
size_t changed_bytes(const std::string& buffer, char sentinel) {
  size_t changed = 0;
  for (char c : buffer) changed += c != sentinel;
  return changed;
}

TEST_F(CryptoRandom, EveryRequestedByteIsFilledWhateverTheSource) {
  struct Case {
    const char* name;
    int count;
    bool havege;
  };
  const Case cases[] = {
      {"DRBG", 1024, false},
      {"DRBG, more than one request serves at once", 8192, false},
      {"HAVEGE", 8192, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(static_cast<size_t>(c.count), '\x5a');
    xstd::crypto_random_bytes(buffer.data(), c.count, c.havege);
    // About count/256 bytes keep the sentinel by chance; an unfilled tail
    // would keep thousands.
    EXPECT_GT(changed_bytes(buffer, '\x5a'), static_cast<size_t>(c.count) * 9 / 10);
    // The tail is checked by itself because the check above tolerates several hundred unfilled
    // bytes out of 8192. About one of these 256 bytes matches by chance, so 200 leaves a wide
    // margin.
    EXPECT_GT(changed_bytes(buffer.substr(buffer.size() - 256), '\x5a'), 200u);
  }
}

TEST_F(CryptoRandom, EveryByteValueTurnsUp) {
  for (bool havege : {false, true}) {
    SCOPED_TRACE(havege);
    std::string bytes;
    // The string form appends, so 64 calls collect 65536 bytes, about 256 of each value. The
    // chance that a given value is missing is around e to the power of -256.
    for (int i = 0; i < 64; ++i) xstd::crypto_random_bytes(bytes, 1024, havege);
    std::set<unsigned char> values(bytes.begin(), bytes.end());
    EXPECT_EQ(values.size(), 256u);
  }
}

TEST_F(CryptoRandom, TlsCallbackFillsAndAnswersZero) {
  std::vector<unsigned char> first(48, 0), second(48, 0);
  EXPECT_EQ(xstd::rnd_f(nullptr, first.data(), first.size()), 0);
  EXPECT_EQ(xstd::rnd_f(nullptr, second.data(), second.size()), 0);
  // Two 48-byte draws agree by chance once in 2^384, so equality means the callback repeated
  // itself or wrote nothing.
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<unsigned char>(48, 0));
  EXPECT_EQ(xstd::rnd_f(nullptr, nullptr, 0), 0);
}

TEST_F(CryptoRandom, ThreadsDrawDistinctBytesFromBothSources) {
  constexpr int threads = 6;
  constexpr int draws = 200;
  std::vector<std::vector<std::string>> results(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Each worker
    // touches only results[t], and the outer vector has its full size before the first thread
    // starts, so no lock is needed.
    workers.emplace_back([t, &results] {
      for (int i = 0; i < draws; ++i) {
        std::string out;
        // The sum makes each thread alternate between the sources, and neighbouring threads start
        // on opposite ones, so both are drawn from concurrently.
        xstd::crypto_random_bytes(out, 16, (i + t) % 2 == 0);
        results[t].push_back(out);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> distinct;
  for (const auto& r : results) distinct.insert(r.begin(), r.end());
  // All 1200 draws of 16 bytes have to differ. A chance collision is out of reach at 128 bits, so
  // a repeat points to generator state shared wrongly between threads.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * draws));
}

TEST(PlainRandomBytes, AreTheLowBytesOfTheGeneralGenerator) {
  vexa::init_rand(1234u);
  std::string expected;
  // One call of the generator per byte, in order. A version that took several bytes from one call
  // would give another string for the same seed.
  for (int i = 0; i < 100; ++i) expected += static_cast<char>(vexa::rand() & 0xFF);
  vexa::init_rand(1234u);
  EXPECT_EQ(xstd::get_random_bytes(100), expected);
  // Keeps later tests from continuing the sequence that the fixed seed started.
  vexa::init_rand();
}

TEST(PlainRandomBytes, NoCountGivesNothing) {
  EXPECT_EQ(xstd::get_random_bytes(0), "");
  EXPECT_EQ(xstd::get_random_bytes(-3), "");
  EXPECT_EQ(xstd::get_random_bytes(4).size(), 4u);
}

}  // namespace
