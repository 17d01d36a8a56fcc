#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "qml_lumvar/video/dirty_region.h"
#include "qml_lumvar/video/image_ref.h"

class frame_registry;

// A frame of the registry: the plug-in's side of a named image_ref. The
// plug-in draws on its own threads, one at a time; every drawing operation
// clips to the frame (in 64 bits, so no rectangle can overflow) and marks
// the strips and the rectangles it touched for the next present.
class qml_video_tiled_frame final : public vexa_abi::image_frame_ifc {
public:
  // A frame with count 0 over image; owner may be empty. registry must
  // outlive the frame.
  qml_video_tiled_frame(frame_registry& registry, std::string name, vexa::refc_obj<image_ref> image,
                        vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner);

  int32_t add_ref() override;
  int32_t release() override;
  int32_t version() override { return k_version; }
  void unregister() override;
  void fill(const vexa_abi::Rect& area, uint32_t colour) override;
  void write(const vexa_abi::Rect& area, const uint8_t* source, int32_t source_stride) override;
  void copy_rect(const vexa_abi::Rect& area, const vexa_abi::Point& from) override;
  void copy_from_frame(const vexa_abi::Rect& area, image_frame_ifc* other) override;
  void present() override { present_with(nullptr); }
  uint64_t size() override;
  void read(const vexa_abi::Rect& area, uint8_t* destination, int32_t destination_stride) override;
  void set_flag(int32_t on) override;
  // Ignored for a side outside 1..128 or a missing argument.
  void set_cursor(const int32_t* size, const vexa_abi::Point* hot_spot, const uint8_t* pixels) override;
  void present_with(vexa_abi::image_frame_presented* completion) override;
  void image_changed() override;
  void destroy() override;

  const std::string& name() const { return name_; }
  const vexa::refc_obj<image_ref>& image() const { return image_; }
  // The strips written since the last present.
  uint32_t dirty_mask() const { return dirty_mask_; }
  // Where it was written since the last present.
  const dirty_region& dirty_rects() const { return dirty_rects_; }

private:
  ~qml_video_tiled_frame() override;

  std::atomic<int32_t> count_{0};
  frame_registry& registry_;
  std::string name_;
  uint32_t dirty_mask_ = 0;
  dirty_region dirty_rects_;
  vexa::refc_obj<image_ref> image_;
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner_;
};
