#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/system/process.h"
#include "testing/support.h"

namespace {

using vexa::process;

void keep_piece(void* context, const char* bytes, size_t length) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(bytes, length);
}

// A child that writes 60,000 bytes, less than a pipe holds, and ends: once
// it has gone, all of it waits in the pipe, so each read takes as much as
// its buffer allows.
std::unique_ptr<process> child_that_wrote_all() {
  auto child = std::make_unique<process>("/usr/bin/head", std::vector<std::string>{"-c", "60000", "/dev/zero"});
  child->close_write();
  int64_t status = -1;
  EXPECT_TRUE(child->wait(60, &status));
  EXPECT_EQ(status, 0);
  return child;
}

TEST(ProcessReadBuffer, PiecesAreAsLargeAsTheCallersBuffer) {
  struct Case {
    const char* name;
    size_t buffer_size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"larger than the output", 65536, {60000}},
      {"smaller than the output", 25000, {25000, 25000, 10000}},
      {"one byte", 1, std::vector<size_t>(60000, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<process> child = child_that_wrote_all();
    std::vector<char> buffer(c.buffer_size);
    std::vector<std::string> pieces;
    while (child->read(&keep_piece, &pieces, 0, buffer.data(), buffer.size())) {
    }
    std::vector<size_t> sizes;
    std::string all;
    for (const std::string& piece : pieces) {
      sizes.push_back(piece.size());
      all += piece;
    }
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(all, std::string(60000, '\0'));
  }
}

TEST(ProcessReadBuffer, TheOwnBufferKeepsItsPieceSize) {
  const std::unique_ptr<process> child = child_that_wrote_all();
  std::vector<std::string> pieces;
  while (child->read(&keep_piece, &pieces, 0)) {
  }
  size_t total = 0;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), 8192u);
    total += piece.size();
  }
  EXPECT_EQ(total, 60000u);
}

TEST(ProcessReadBuffer, NoBufferIsRefused) {
  const std::unique_ptr<process> child = child_that_wrote_all();
  std::vector<std::string> pieces;
  char byte = 0;
  EXPECT_EQ(vexa_testing::thrown_text([&] { child->read(&keep_piece, &pieces, 0, &byte, 0); }),
            vexa_testing::thrown_text([] { throw vexa::exception::function("read"); }));
  EXPECT_EQ(vexa_testing::thrown_text([&] { child->read(&keep_piece, &pieces, 0, nullptr, 16); }),
            vexa_testing::thrown_text([] { throw vexa::exception::function("read"); }));
  EXPECT_TRUE(pieces.empty());
  // The output is still all there for a read that has a buffer.
  std::vector<char> buffer(65536);
  EXPECT_TRUE(child->read(&keep_piece, &pieces, 0, buffer.data(), buffer.size()));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 60000u);
}

}  // namespace
