#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"

namespace vskr_testing {

// A frame in plain memory behind the host's frame interface, for tests of
// what draws into frames: one block of width x height pixels that starts as
// opaque white (every byte 0xFF), as the host's frames do, with every
// present and cursor image recorded. Used from one thread at a time.
class memory_frame final : public vexa_abi::image_frame_ifc {
public:
  // A new frame; the holder has the only reference.
  static vexa_abi::refc_obj<memory_frame> make(int32_t width, int32_t height);

  int32_t add_ref() override;
  int32_t release() override;
  int32_t version() override { return version_; }
  void unregister() override { ++unregistered_; }
  void fill(const vexa_abi::Rect& area, uint32_t colour) override;
  void write(const vexa_abi::Rect& area, const uint8_t* source, int32_t source_stride) override;
  void copy_rect(const vexa_abi::Rect& area, const vexa_abi::Point& from) override;
  void copy_from_frame(const vexa_abi::Rect& area, image_frame_ifc* other) override;
  void present() override { present_with(nullptr); }
  uint64_t size() override;
  void read(const vexa_abi::Rect& area, uint8_t* destination, int32_t destination_stride) override;
  void set_flag(int32_t on) override { flag_ = on != 0; }
  void set_cursor(const int32_t* size, const vexa_abi::Point* hot_spot, const uint8_t* pixels) override;
  // Records the present; the completion is signalled at once unless
  // hold_completions is on, then it waits for complete_held.
  void present_with(vexa_abi::image_frame_presented* completion) override;
  void image_changed() override { ++image_changes_; }
  void destroy() override { delete this; }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // The 32-bit word of the pixel at (x, y), 0xAARRGGBB.
  uint32_t pixel(int32_t x, int32_t y) const;
  const std::vector<uint8_t>& bytes() const { return pixels_; }

  // Whether anything was drawn since the last present.
  bool dirty() const { return dirty_; }
  int presents() const { return presents_; }
  int unregistered() const { return unregistered_; }
  int image_changes() const { return image_changes_; }
  bool flag() const { return flag_; }

  struct cursor {
    int32_t width = 0;
    int32_t height = 0;
    vexa_abi::Point hot_spot;
    std::vector<uint8_t> pixels;
  };
  // Every cursor image accepted, in order.
  const std::vector<cursor>& cursors() const { return cursors_; }

  // The version the frame reports, k_version unless set.
  void set_version(int32_t version) { version_ = version; }

  void hold_completions(bool on) { hold_completions_ = on; }
  size_t held_completions() const { return held_.size(); }
  // Signals the held completions in the order of their presents.
  void complete_held();
  // Lets go of the held completions without signalling them, as a view
  // that drops a present does.
  void drop_held() { held_.clear(); }

private:
  memory_frame(int32_t width, int32_t height);
  ~memory_frame() override;

  // area cut down to the frame; false when nothing of it is inside.
  bool clip(const vexa_abi::Rect& area, vexa_abi::Rect& inside) const;
  bool clip(int64_t x, int64_t y, int64_t width, int64_t height, vexa_abi::Rect& inside) const;
  uint8_t* at(int32_t x, int32_t y) { return pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4; }

  std::atomic<int32_t> count_{0};
  int32_t version_ = k_version;
  int32_t width_;
  int32_t height_;
  std::vector<uint8_t> pixels_;
  bool dirty_ = false;
  bool flag_ = true;
  int presents_ = 0;
  int unregistered_ = 0;
  int image_changes_ = 0;
  std::vector<cursor> cursors_;
  bool hold_completions_ = false;
  std::vector<vexa_abi::refc_obj<vexa_abi::image_frame_presented>> held_;
};

}  // namespace vskr_testing
