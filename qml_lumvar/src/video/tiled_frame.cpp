/*
 * Gives plug-ins drawing access to a frame whose pixels are split into vertical strips. Drawing
 * calls are clipped to the frame, cut at the strip borders and carried out strip by strip, while
 * the dirty bits and changed rectangles pile up in the frame object. present_with hands that
 * record to the registry under the frame's name and starts an empty one. Copies within a frame and
 * between frames share one routine, which walks target and source strips together. Cursors and
 * change notices also go out through the registry, which must outlive the frame.
 */
#include "qml_lumvar/video/tiled_frame.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "qml_lumvar/video/frame_registry.h"

namespace {

// A half-open block of pixels in 64 bits, so that no rectangle of the
// plug-in interface overflows while it is clipped or moved.
struct box {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;

  static box of(const vexa_abi::Rect& r) { return {r.x, r.y, r.width, r.height}; }
  bool empty() const { return width <= 0 || height <= 0; }
  // Inside a frame, so it fits the interface's rectangle.
  vexa_abi::Rect rect() const {
    return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(width),
            static_cast<int32_t>(height)};
  }
  int64_t right() const { return x + width; }
  int64_t bottom() const { return y + height; }
  box moved(int64_t dx, int64_t dy) const { return {x + dx, y + dy, width, height}; }
  // Boxes that do not meet give a zero or negative size, which empty() reports: x 0 to 10 against
  // 20 to 25 gives a width of 10 - 20 = -10.
  box operator&(const box& o) const {
    const int64_t left = std::max(x, o.x), top = std::max(y, o.y);
    return {left, top, std::min(right(), o.right()) - left, std::min(bottom(), o.bottom()) - top};
  }
};

box frame_box(const image_ref& image) { return {0, 0, image.width(), image.height()}; }
box strip_box(const image_strip& strip) { return box::of(strip.rect); }

// The byte of (x, y), in frame coordinates, inside strip.
uint8_t* pixel_at(const image_strip& strip, int64_t x, int64_t y) {
  return strip.pixels + static_cast<std::ptrdiff_t>(y - strip.rect.y) * strip.stride +
         static_cast<std::ptrdiff_t>(x - strip.rect.x) * 4;
}

// Calls part(strip, clipped) for each strip that area, already inside the
// frame, touches: left to right, or right to left when backwards.
template <class Part>
void for_each_strip(const image_ref& image, const box& area, bool backwards, Part part) {
  if (area.empty()) return;
  const int64_t size = static_cast<int64_t>(image.tile_size());
  // The area starts at 0 or more, so the divisions round down. With strips of 4096, x 4000 and
  // width 200 run from strip 0 to 4199 / 4096 = 1; the - 1 keeps an area that ends at 4096 out of
  // strip 1.
  const int64_t first = area.x / size, last = (area.right() - 1) / size;
  for (int64_t i = 0; i <= last - first; ++i) {
    const image_strip& strip = image.strips()[static_cast<size_t>(backwards ? last - i : first + i)];
    part(strip, area & strip_box(strip));
  }
}

// Moves the block of area's size at from in source onto area in target
// (which may be source itself), clipped to both frames. When the block
// moves right, both walks run right to left, so that no source strip is
// overwritten before it has been read; inside one strip copy_rect_4 keeps
// overlapping rows intact. Returns the dirty bits of the strips written and
// adds the parts written to changed.
uint32_t copy_block(const image_ref& target, const vexa_abi::Rect& area, const image_ref& source,
                    const vexa_abi::Point& from, dirty_region& changed) {
  const int64_t dx = int64_t{from.x} - area.x, dy = int64_t{from.y} - area.y;
  // The source frame is shifted into target coordinates, so one intersection clips both sides. For
  // an area at x -10, 100 wide, copied from x 0, dx is 10: the target part is x 0 to 90, read from
  // 10 to 100.
  const box inside = box::of(area) & frame_box(target) & frame_box(source).moved(-dx, -dy);
  const bool backwards = dx < 0;
  uint32_t dirty = 0;
  for_each_strip(target, inside, backwards, [&](const image_strip& to, const box& to_part) {
    // The source's strips can be cut at other places than the target's, so a target part is split
    // again along them.
    for_each_strip(source, to_part.moved(dx, dy), backwards, [&](const image_strip& in, const box& in_part) {
      const box out = in_part.moved(-dx, -dy);
      // Only x is made relative to the strip, since strips start at y 0.
      const vexa_abi::Rect block{static_cast<int32_t>(out.x - to.rect.x), static_cast<int32_t>(out.y),
                                 static_cast<int32_t>(out.width), static_cast<int32_t>(out.height)};
      const vexa_abi::Point start{static_cast<int32_t>(in_part.x - in.rect.x), static_cast<int32_t>(in_part.y)};
      vexa::graph::copy_rect_4(to.pixels, to.stride, in.pixels, in.stride, block, start);
      dirty |= to.dirty_bit;
      changed.add(out.rect());
    });
  });
  return dirty;
}

}  // namespace

qml_video_tiled_frame::qml_video_tiled_frame(frame_registry& registry, std::string name,
                                             vexa::refc_obj<image_ref> image,
                                             vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner)
    : registry_(registry), name_(std::move(name)), image_(std::move(image)), owner_(std::move(owner)) {
  registry_.frame_born(this);
}

// The body runs before the members are destroyed, so the registry still gets a frame with its name
// and image.
qml_video_tiled_frame::~qml_video_tiled_frame() { registry_.frame_gone(this); }

int32_t qml_video_tiled_frame::add_ref() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t qml_video_tiled_frame::release() {
  // Acquire-release makes the other holders' last writes visible to the thread that destroys the
  // frame. The result is kept in a local because the object is gone after destroy.
  const int32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) destroy();
  return left;
}

void qml_video_tiled_frame::destroy() { delete this; }

void qml_video_tiled_frame::unregister() { registry_.unregister(name_, this); }

void qml_video_tiled_frame::fill(const vexa_abi::Rect& area, uint32_t colour) {
  const image_ref& image = *image_;
  for_each_strip(image, box::of(area) & frame_box(image), false, [&](const image_strip& strip, const box& part) {
    for (int64_t y = part.y; y < part.bottom(); ++y) {
      uint8_t* row = pixel_at(strip, part.x, y);
      for (int64_t x = 0; x < part.width; ++x) std::memcpy(row + x * 4, &colour, 4);
    }
    dirty_mask_ |= strip.dirty_bit;
    dirty_rects_.add(part.rect());
  });
}

void qml_video_tiled_frame::write(const vexa_abi::Rect& area, const uint8_t* source, int32_t source_stride) {
  if (!source) return;
  const image_ref& image = *image_;
  for_each_strip(image, box::of(area) & frame_box(image), false, [&](const image_strip& strip, const box& part) {
    // source is the pixel of area's own corner, not of the clipped part. For an area at (-10, -2)
    // and a stride of 400, the first copied pixel lies 2 * 400 + 10 * 4 = 840 bytes in.
    const uint8_t* from = source + static_cast<std::ptrdiff_t>(part.y - area.y) * source_stride +
                          static_cast<std::ptrdiff_t>(part.x - area.x) * 4;
    for (int64_t y = 0; y < part.height; ++y, from += source_stride)
      std::memcpy(pixel_at(strip, part.x, part.y + y), from, static_cast<size_t>(part.width) * 4);
    dirty_mask_ |= strip.dirty_bit;
    dirty_rects_.add(part.rect());
  });
}

// Parts of area outside the frame leave their destination bytes untouched.
void qml_video_tiled_frame::read(const vexa_abi::Rect& area, uint8_t* destination, int32_t destination_stride) {
  if (!destination) return;
  const image_ref& image = *image_;
  for_each_strip(image, box::of(area) & frame_box(image), false, [&](const image_strip& strip, const box& part) {
    uint8_t* to = destination + static_cast<std::ptrdiff_t>(part.y - area.y) * destination_stride +
                  static_cast<std::ptrdiff_t>(part.x - area.x) * 4;
    for (int64_t y = 0; y < part.height; ++y, to += destination_stride)
      std::memcpy(to, pixel_at(strip, part.x, part.y + y), static_cast<size_t>(part.width) * 4);
  });
}

void qml_video_tiled_frame::copy_rect(const vexa_abi::Rect& area, const vexa_abi::Point& from) {
  dirty_mask_ |= copy_block(*image_, area, *image_, from, dirty_rects_);
}

void qml_video_tiled_frame::copy_from_frame(const vexa_abi::Rect& area, image_frame_ifc* other) {
  const qml_video_tiled_frame* own = registry_.own_frame(other);
  if (!own) return;
  const image_ref& source = *own->image_;
  // The same rectangle is used in both frames, so frames of differing size are turned down without
  // a change.
  if (source.width() != image_->width() || source.height() != image_->height()) return;
  dirty_mask_ |= copy_block(*image_, area, source, {area.x, area.y}, dirty_rects_);
}

uint64_t qml_video_tiled_frame::size() {
  // 1920 by 1080 packs as 1080 << 32 | 1920. The casts through uint32_t keep a sign from spreading
  // into the upper half.
  return static_cast<uint64_t>(static_cast<uint32_t>(image_->width())) |
         static_cast<uint64_t>(static_cast<uint32_t>(image_->height())) << 32;
}

void qml_video_tiled_frame::set_flag(int32_t on) { image_->set_flag(on != 0); }

void qml_video_tiled_frame::set_cursor(const int32_t* size, const vexa_abi::Point* hot_spot, const uint8_t* pixels) {
  if (!size || !hot_spot || !pixels) return;
  const int32_t width = size[0], height = size[1];
  // mouse_ref::make throws on such sizes; dropping them here keeps that exception from reaching
  // the plug-in.
  if (width < 1 || height < 1 || width > mouse_ref::k_max_side || height > mouse_ref::k_max_side) return;
  registry_.post_cursor(name_, mouse_ref::make(width, height, *hot_spot, pixels));
}

void qml_video_tiled_frame::present_with(vexa_abi::image_frame_presented* completion) {
  const vexa_abi::refc_obj<vexa_abi::image_frame_presented> held(completion);
  // Taking the record and clearing it in one step makes the next present report only what was
  // drawn after this one.
  const uint32_t mask = std::exchange(dirty_mask_, 0);
  const dirty_region changed = std::exchange(dirty_rects_, dirty_region());
  registry_.post_present(name_, mask, changed, held.raw());
}

void qml_video_tiled_frame::image_changed() { registry_.post_im_changed(name_); }
