#include "update/client/signed_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "testing/support.h"

namespace {

using vexa::construct_signed_parts;

struct part {
  bool has_data;
  std::string bytes;
  bool no_cache;
};

// A package as the update server writes it: the parts from the last to
// the first, then their count, the digest and the extension, so that a
// reader popping from the end meets them in file order.
netbuf package(const std::vector<part>& parts, const std::string& digest, const netbuf& extension) {
  netbuf out;
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    vexa_packet<bool>::push(out, p->no_cache);
    vexa_packet<netbuf>::push(out, netbuf());
    if (p->has_data)
      vexa_packet<netbuf>::push(out, netbuf::from_string(p->bytes));
    else
      vexa_packet<std::string>::push(out, p->bytes);
    vexa_packet<bool>::push(out, p->has_data);
  }
  vexa_packet<unsigned long long>::push(out, parts.size());
  vexa_packet<std::string>::push(out, digest);
  vexa_packet<netbuf>::push(out, extension);
  return out;
}

netbuf extension(int type, const std::string& signature) {
  netbuf out;
  vexa_packet<int>::push(out, type);
  vexa_packet<netbuf>::push(out, netbuf::from_string(signature));
  return out;
}

TEST(SignedPackage, ReadsPartsDigestAndExtension) {
  const std::string md5(16, '\x07');
  const std::vector<part> parts = {{true, "head", false}, {false, md5, true}, {true, "tail", true}};
  struct Case {
    const char* name;
    netbuf ext;
    int type;
    std::string signature;
  };
  const Case cases[] = {
      {"signed", extension(1, "sig"), 1, "sig"},
      {"another type", extension(5, ""), 5, ""},
      {"no extension", netbuf(), 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    construct_signed_parts read;
    std::string signature = "old";
    vexa::read_signed_package(package(parts, "digest", test.ext), read, signature);
    ASSERT_EQ(read.chunks.size(), 3u);
    EXPECT_EQ(read.chunks[0].data.to_string(), "head");
    EXPECT_TRUE(read.chunks[0].md5.empty());
    EXPECT_FALSE(read.chunks[0].no_cache);
    EXPECT_EQ(read.chunks[1].md5, md5);
    EXPECT_TRUE(read.chunks[1].data.empty());
    EXPECT_TRUE(read.chunks[1].no_cache);
    EXPECT_EQ(read.chunks[2].data.to_string(), "tail");
    EXPECT_EQ(read.digest, "digest");
    EXPECT_EQ(read.signature_type, test.type);
    EXPECT_EQ(signature, test.signature);
  }
}

TEST(SignedPackage, RefusesDamagedPackages) {
  const netbuf whole = package({{true, "head", false}}, "digest", extension(1, "sig"));
  netbuf overcounted;
  vexa_packet<netbuf>::push(overcounted, netbuf());
  vexa_packet<unsigned long long>::push(overcounted, 1ull << 40);
  vexa_packet<std::string>::push(overcounted, "digest");
  vexa_packet<netbuf>::push(overcounted, netbuf());
  struct Case {
    const char* name;
    netbuf bytes;
  };
  const Case cases[] = {
      {"empty", netbuf()},
      {"cut in the first part", netbuf(whole, 3, whole.size() - 3)},
      {"a count beyond the bytes", overcounted},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    construct_signed_parts read;
    std::string signature;
    EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::read_signed_package(test.bytes, read, signature); }),
              "error parsing packet");
  }
}

}  // namespace
