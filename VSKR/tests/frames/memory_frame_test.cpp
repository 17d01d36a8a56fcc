// The in-memory frame that the engine's readers draw into in tests: it must
// behave as the host's frames do, or the readers' tests prove nothing.
#include "memory_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vexa_abi::Rect;
using vskr_testing::memory_frame;

// Bytes count up from first and wrap after 255, so a byte's value tells its offset in the buffer.
// Pixel (x, y) starts at byte 4 * (y * width + x): in a 3 x 3 block from 0, pixel (1, 0) is bytes
// 4 to 7 and reads as 0x07060504 on a little-endian machine.
std::vector<uint8_t> block(int32_t width, int32_t height, uint8_t first) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

TEST(MemoryFrame, StartsWhiteAndReportsItsSizeAndVersion) {
  auto frame = memory_frame::make(7, 3);
  EXPECT_EQ(frame->version(), 6);
  EXPECT_EQ(vexa_abi::frame_width(frame->size()), 7);
  EXPECT_EQ(vexa_abi::frame_height(frame->size()), 3);
  // ASSERT ends the test at the first wrong byte instead of reporting all 84.
  for (uint8_t byte : frame->bytes()) ASSERT_EQ(byte, 0xFF);
}

// Areas partly outside the frame change only the pixels inside, and the
// caller's buffer is offset by the same clipping.
TEST(MemoryFrame, WriteReadAndFillClipToTheFrame) {
  auto frame = memory_frame::make(4, 4);
  const auto source = block(3, 3, 0);
  // The area spans columns -1 to 1 and rows 2 to 4. The 4 x 4 frame keeps columns 0 and 1 and rows
  // 2 and 3 of it, so a 2 x 2 part is written.
  frame->write(Rect{-1, 2, 3, 3}, source.data(), 3 * 4);
  // Source pixel (1, 0) lands at (0, 2); the rows past the bottom are cut.
  EXPECT_EQ(frame->pixel(0, 2), 0x07060504u);
  // This is source pixel (2, 1), at byte 1 * 12 + 2 * 4 = 20, which is 0x14.
  EXPECT_EQ(frame->pixel(1, 3), 0x17161514u);
  // The pixels just right of the area and just above it keep their white.
  EXPECT_EQ(frame->pixel(2, 2), 0xFFFFFFFFu);
  EXPECT_EQ(frame->pixel(0, 1), 0xFFFFFFFFu);

  std::vector<uint8_t> back(3 * 3 * 4, 0);
  frame->read(Rect{-1, 2, 3, 3}, back.data(), 3 * 4);
  // In the first row of back, pixel 0 lies left of the frame, and bytes 4 to 11 hold the two
  // pixels that were written before.
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4, back.begin() + 12),
            std::vector<uint8_t>(source.begin() + 4, source.begin() + 12));
  EXPECT_EQ(back[0], 0);  // outside the frame: left as it was

  // Columns 3 to 12 and rows -5 to 0 meet the frame in the single pixel (3, 0).
  frame->fill(Rect{3, -5, 10, 6}, 0x11223344u);
  EXPECT_EQ(frame->pixel(3, 0), 0x11223344u);
  EXPECT_EQ(frame->pixel(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(frame->pixel(3, 1), 0xFFFFFFFFu);
  // A negative height makes the area empty, so nothing is filled, although its corner lies inside
  // the frame.
  frame->fill(Rect{0, 0, 4, -1}, 0);
  EXPECT_EQ(frame->pixel(0, 0), 0xFFFFFFFFu);
}

TEST(MemoryFrame, CopyRectMovesOverlappingBlocksIntact) {
  auto frame = memory_frame::make(6, 1);
  // Each pixel holds its own column number, so the row shows where every value came from.
  for (int32_t x = 0; x < 6; ++x) frame->fill(Rect{x, 0, 1, 1}, static_cast<uint32_t>(x));
  // The rectangle is the destination and the point is the source: columns 0 to 3 move to 1 to 4. A
  // plain forward copy would read pixels it had just overwritten and spread the first 0 over all
  // four.
  frame->copy_rect(Rect{1, 0, 4, 1}, {0, 0});
  std::vector<uint32_t> row;
  for (int32_t x = 0; x < 6; ++x) row.push_back(frame->pixel(x, 0));
  EXPECT_EQ(row, (std::vector<uint32_t>{0, 0, 1, 2, 3, 5}));
  // A source that leaves the frame moves only the part inside it.
  frame->copy_rect(Rect{0, 0, 3, 1}, {4, 0});
  // The source is columns 4 to 6, and column 6 does not exist. Columns 0 and 1 take the 3 and the
  // 5, and column 2 keeps its 1.
  EXPECT_EQ(frame->pixel(0, 0), 3u);
  EXPECT_EQ(frame->pixel(1, 0), 5u);
  EXPECT_EQ(frame->pixel(2, 0), 1u);
}

TEST(MemoryFrame, CopyFromFrameNeedsTheSameSize) {
  auto a = memory_frame::make(2, 2);
  auto b = memory_frame::make(2, 2);
  auto c = memory_frame::make(3, 2);
  b->fill(Rect{0, 0, 2, 2}, 0x01020304u);
  c->fill(Rect{0, 0, 3, 2}, 0x05060708u);
  // The rectangle names the same place in both frames: column 1, both rows. Column 0 stays white.
  a->copy_from_frame(Rect{1, 0, 1, 2}, b.raw());
  EXPECT_EQ(a->pixel(1, 1), 0x01020304u);
  EXPECT_EQ(a->pixel(0, 1), 0xFFFFFFFFu);
  // The rectangle fits inside both frames, yet nothing is copied, because c is one pixel wider
  // than a.
  a->copy_from_frame(Rect{0, 0, 2, 2}, c.raw());
  EXPECT_EQ(a->pixel(0, 0), 0xFFFFFFFFu);
}

// A completion that deletes itself with its last reference. The count starts at 0, so the first
// add_ref has to come from the frame it is handed to, and the test keeps no pointer of its own.
// The log is held by reference and must outlive any completion that may still be signalled.
class recording_completion final : public vexa_abi::image_frame_presented {
public:
  explicit recording_completion(std::vector<int>& log, int id) : log_(log), id_(id) {}
  void add_ref() override { ++count_; }
  void release() override {
    if (--count_ == 0) delete this;
  }
  void presented() override { log_.push_back(id_); }

private:
  std::vector<int>& log_;
  int id_;
  int count_ = 0;
};

TEST(MemoryFrame, PresentsSignalTheirCompletionsAtOnceOrWhenReleasedFromHold) {
  auto frame = memory_frame::make(2, 2);
  std::vector<int> log;
  frame->fill(Rect{0, 0, 1, 1}, 0);
  EXPECT_TRUE(frame->dirty());
  frame->present_with(new recording_completion(log, 1));
  EXPECT_FALSE(frame->dirty());
  EXPECT_EQ(log, std::vector<int>{1});

  // From here on completions are queued, not signalled, while the presents themselves still count.
  frame->hold_completions(true);
  frame->present_with(new recording_completion(log, 2));
  frame->present();
  frame->present_with(new recording_completion(log, 3));
  // The plain present between the two has no completion to hold, so two are held and not three.
  EXPECT_EQ(frame->held_completions(), 2u);
  EXPECT_EQ(log, std::vector<int>{1});
  frame->complete_held();
  // Held completions come out in the order of their presents.
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(frame->presents(), 4);
}

TEST(MemoryFrame, CursorImagesAboveTheLimitAreIgnored) {
  auto frame = memory_frame::make(2, 2);
  const auto big = block(129, 16, 0);
  const int32_t too_wide[2] = {129, 16};
  const vexa_abi::Point hot{3, 4};
  // Only the width is over the limit of 128, by one, and that is enough for the image to be
  // dropped without an error.
  frame->set_cursor(too_wide, &hot, big.data());
  EXPECT_TRUE(frame->cursors().empty());
  const auto most = block(128, 128, 9);
  const int32_t largest[2] = {128, 128};
  frame->set_cursor(largest, &hot, most.data());
  ASSERT_EQ(frame->cursors().size(), 1u);
  // The comparison covers all 128 * 128 * 4 bytes, so an image at the limit is kept whole.
  EXPECT_EQ(frame->cursors()[0].pixels, most);
  EXPECT_EQ(frame->cursors()[0].hot_spot.y, 4);
}

}  // namespace
