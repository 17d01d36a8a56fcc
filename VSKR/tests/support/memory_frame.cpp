/*
 * Keeps a frame's pixels in one block of four bytes each, with rows packed without padding.
 * Drawing and reading first cut the area down to the frame with clip, so parts outside are skipped
 * silently and an area wholly outside changes nothing, not even the dirty mark. Presents clear
 * that mark and either signal their completion or queue it until complete_held. The frame deletes
 * itself when its last reference is released.
 */
#include "memory_frame.h"

#include <algorithm>
#include <cstring>

namespace vskr_testing {

vexa_abi::refc_obj<memory_frame> memory_frame::make(int32_t width, int32_t height) {
  return vexa_abi::refc_obj<memory_frame>(new memory_frame(width, height));
}

memory_frame::memory_frame(int32_t width, int32_t height)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 4, 0xFF) {}

memory_frame::~memory_frame() = default;

int32_t memory_frame::add_ref() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t memory_frame::release() {
  // The count is kept in a local because destroy deletes the object, and no member may be read
  // after that.
  const int32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) destroy();
  return left;
}

uint64_t memory_frame::size() {
  // Width in the low half, height in the high half: 2 x 3 gives 0x0000000300000002. The casts
  // through uint32_t keep a sign from spreading into the other half.
  return static_cast<uint32_t>(width_) | static_cast<uint64_t>(static_cast<uint32_t>(height_)) << 32;
}

bool memory_frame::clip(const vexa_abi::Rect& area, vexa_abi::Rect& inside) const {
  if (area.is_empty()) return false;
  return clip(area.x, area.y, area.width, area.height, inside);
}

// Works on edges, not sizes: in a frame 10 wide, x = -3 with width 5 spans -3 to 2, which leaves x
// = 0 and width 2. When nothing is left, inside is not written.
bool memory_frame::clip(int64_t x, int64_t y, int64_t width, int64_t height, vexa_abi::Rect& inside) const {
  // In 64 bits, so that an area near the limits of int32 cannot wrap.
  const int64_t x1 = std::max<int64_t>(x, 0);
  const int64_t y1 = std::max<int64_t>(y, 0);
  const int64_t x2 = std::min<int64_t>(x + width, width_);
  const int64_t y2 = std::min<int64_t>(y + height, height_);
  if (x2 <= x1 || y2 <= y1) return false;
  inside = {static_cast<int32_t>(x1), static_cast<int32_t>(y1), static_cast<int32_t>(x2 - x1),
            static_cast<int32_t>(y2 - y1)};
  return true;
}

void memory_frame::fill(const vexa_abi::Rect& area, uint32_t colour) {
  vexa_abi::Rect inside;
  if (!clip(area, inside)) return;
  for (int32_t y = inside.y; y < inside.y + inside.height; ++y)
    for (int32_t x = inside.x; x < inside.x + inside.width; ++x) std::memcpy(at(x, y), &colour, 4);
  dirty_ = true;
}

void memory_frame::write(const vexa_abi::Rect& area, const uint8_t* source, int32_t source_stride) {
  vexa_abi::Rect inside;
  if (!clip(area, inside)) return;
  // source belongs to the corner of the uncut area, so the rows and pixels cut off at the top and
  // left are skipped in it too. With area.x = -2 the copy starts 8 bytes into the row.
  const uint8_t* from = source + static_cast<ptrdiff_t>(inside.y - area.y) * source_stride + (inside.x - area.x) * 4;
  for (int32_t row = 0; row < inside.height; ++row)
    std::memcpy(at(inside.x, inside.y + row), from + static_cast<ptrdiff_t>(row) * source_stride,
                static_cast<size_t>(inside.width) * 4);
  dirty_ = true;
}

void memory_frame::read(const vexa_abi::Rect& area, uint8_t* destination, int32_t destination_stride) {
  vexa_abi::Rect inside;
  if (!clip(area, inside)) return;
  uint8_t* to =
      destination + static_cast<ptrdiff_t>(inside.y - area.y) * destination_stride + (inside.x - area.x) * 4;
  for (int32_t row = 0; row < inside.height; ++row)
    std::memcpy(to + static_cast<ptrdiff_t>(row) * destination_stride, at(inside.x, inside.y + row),
                static_cast<size_t>(inside.width) * 4);
}

void memory_frame::copy_rect(const vexa_abi::Rect& area, const vexa_abi::Point& from) {
  // Only the part whose destination and source both lie in the frame moves.
  vexa_abi::Rect target;
  if (!clip(area, target)) return;
  const int64_t dx = int64_t{from.x} - area.x;
  const int64_t dy = int64_t{from.y} - area.y;
  vexa_abi::Rect source;
  if (!clip(target.x + dx, target.y + dy, target.width, target.height, source)) return;
  // The source may have been cut further, so the target is moved back from it by the same offset.
  // In a frame 10 wide, copying width 10 from x = 4 to x = 0 gives dx = 4, a source from 4 to 10,
  // and a target at 0 with width 6.
  target = {static_cast<int32_t>(source.x - dx), static_cast<int32_t>(source.y - dy), source.width, source.height};
  vexa::graph::copy_rect_4(pixels_.data(), width_ * 4, pixels_.data(), width_ * 4, target, {source.x, source.y});
  dirty_ = true;
}

void memory_frame::copy_from_frame(const vexa_abi::Rect& area, image_frame_ifc* other) {
  // Equal sizes mean that the area cut to this frame also fits the other one.
  if (!other || other->size() != size()) return;
  vexa_abi::Rect inside;
  if (!clip(area, inside)) return;
  // Asks for the cut area, not the original, because the destination pointer is already at its
  // corner.
  other->read(inside, at(inside.x, inside.y), width_ * 4);
  dirty_ = true;
}

void memory_frame::set_cursor(const int32_t* size, const vexa_abi::Point* hot_spot, const uint8_t* pixels) {
  // Refused images leave no entry in cursors_. A side of exactly 128 is accepted, and so is 0,
  // which records an image without pixels.
  if (size[0] > 128 || size[1] > 128 || size[0] < 0 || size[1] < 0) return;
  cursor image{size[0], size[1], *hot_spot, {}};
  image.pixels.assign(pixels, pixels + static_cast<size_t>(size[0]) * size[1] * 4);
  cursors_.push_back(std::move(image));
}

void memory_frame::present_with(vexa_abi::image_frame_presented* completion) {
  ++presents_;
  dirty_ = false;
  if (!completion) return;
  // Held for the call, as the host does: a completion handed over with no
  // reference of its own ends here.
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> held(completion);
  if (hold_completions_)
    held_.push_back(std::move(held));
  else
    completion->presented();
}

void memory_frame::complete_held() {
  std::vector<vexa_abi::refc_obj<vexa_abi::image_frame_presented>> held;
  // Taken out first, so a present made from within presented() is added to the empty held_ and not
  // to the list being walked; it waits for the next call.
  held.swap(held_);
  for (auto& completion : held) completion->presented();
}

// The coordinates are not checked here, so the caller must stay inside the frame.
uint32_t memory_frame::pixel(int32_t x, int32_t y) const {
  uint32_t word;
  std::memcpy(&word, pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4, 4);
  return word;
}

}  // namespace vskr_testing
