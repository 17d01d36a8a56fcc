#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>

#include <cstdint>
#include <string>

#include "qml_lumvar/video/video_node.h"

namespace video_paint_testing {

// The fields a video item keeps for its renderer, for the items of tests
// and benchmarks that render without the real one.
struct paint_fields {
  uint32_t pending_mask = 0;
  dirty_region pending_rects;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> pending_completion;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented> shown_completion;
  bool geometry_dirty = true;
  bool image_replaced = false;
  bool node_reset = false;
  vexa::refc_obj<image_ref> image;
  QRect source_rect;
  QRect viewport;
  QSize client_size;
  QPoint content_scroll;
  std::string debug_id = "QVID1 ";

  // Strips of mask changed wholly, as a view without rectangles sees them.
  void mark_whole(uint32_t mask) {
    pending_mask |= mask;
    pending_rects.set_whole();
  }

  // The frame whole at one to one in a client of its size.
  void show_whole(vexa::refc_obj<image_ref> shown) {
    image = std::move(shown);
    source_rect = QRect(0, 0, image->width(), image->height());
    viewport = source_rect;
    client_size = source_rect.size();
  }

  QSGNode* paint(QSGNode* old_node, const QRectF& bounds) {
    return update_video_node(old_node, {pending_mask, pending_rects, pending_completion, shown_completion, geometry_dirty,
                                        image_replaced, node_reset, image, source_rect, viewport, client_size,
                                        content_scroll, debug_id, bounds});
  }
};

}  // namespace video_paint_testing
