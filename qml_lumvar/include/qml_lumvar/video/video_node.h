#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSGClipNode>
#include <QSGGeometry>
#include <QSGGeometryNode>
#include <QSize>

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"
#include "qml_lumvar/video/dirty_region.h"
#include "qml_lumvar/video/image_ref.h"

class QQuorSGVideoMaterial_RGB;

// A video item's subtree: a rectangular clip over the viewport with one
// textured quad per tile of the image it was built for, in tile order.
class QQuorSGVideoNode final : public QSGClipNode {
public:
  explicit QQuorSGVideoNode(vexa::refc_obj<image_ref> image);
  QQuorSGVideoNode(const QQuorSGVideoNode&) = delete;
  QQuorSGVideoNode& operator=(const QQuorSGVideoNode&) = delete;

  const vexa::refc_obj<image_ref>& image() const { return image_; }
  double frame_width() const { return frame_width_; }
  double frame_height() const { return frame_height_; }
  void set_clip(const QRect& clip);

private:
  vexa::refc_obj<image_ref> image_;
  double frame_width_;
  double frame_height_;
  QSGGeometry clip_geometry_;
};

// The quad of one tile, placed by the tile's rectangle normalised to the
// frame. Owns its material.
class QQuorSGVideoNode_RGB final : public QSGGeometryNode {
public:
  QQuorSGVideoNode_RGB(double frame_width, double frame_height, const image_tile& tile);
  QQuorSGVideoNode_RGB(const QQuorSGVideoNode_RGB&) = delete;
  QQuorSGVideoNode_RGB& operator=(const QQuorSGVideoNode_RGB&) = delete;

  // Places the quad in item coordinates: the frame spans scale from offset.
  void place(double horizontal_scale, double vertical_scale, double x_offset, double y_offset);
  uint32_t dirty_bit() const { return dirty_bit_; }
  // The tile's rectangle in the frame.
  const vexa_abi::Rect& rect() const { return rect_; }
  QQuorSGVideoMaterial_RGB& video_material() const { return *material_; }

private:
  QSGGeometry geometry_;
  double frame_width_;
  double frame_height_;
  double x_;
  double y_;
  double width_;
  double height_;
  QQuorSGVideoMaterial_RGB* material_;
  uint32_t dirty_bit_;
  vexa_abi::Rect rect_;
};

// What the renderer reads and clears of its video item. It runs on the
// scene graph's render thread while the GUI thread is blocked in the
// synchronisation step, so these are the item's own fields.
struct video_paint_fields {
  uint32_t& pending_mask;
  // Where the strips of the mask changed, in frame pixels.
  dirty_region& pending_rects;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented>& pending_completion;
  vexa_abi::refc_obj<vexa_abi::image_frame_presented>& shown_completion;
  bool& geometry_dirty;
  bool& image_replaced;
  bool& node_reset;
  const vexa::refc_obj<image_ref>& image;
  const QRect& source_rect;
  const QRect& viewport;
  const QSize& client_size;
  const QPoint& content_scroll;
  // Head of the renderer's log lines.
  const std::string& debug_id;
  // The item's bounding rectangle, covered by the plain white node.
  QRectF bounding_rect;
};

// The video item's updatePaintNode. Signals the newest completion as
// presented (it becomes the shown one); returns null without an image, a
// white rectangle over the item when the visible part of the frame is
// empty, else the clip node, rebuilt for a new image, with new vertex
// positions when the geometry changed and the tiles of the strips in the
// pending mask that the pending rectangles touch given for upload (each
// with its part of them; every tile of a rebuilt node whole). Deletes
// old_node when it returns another.
QSGNode* update_video_node(QSGNode* old_node, const video_paint_fields& item);

// The steps of a paint pass, for the items of either frame implementation.
// A node of image with one quad per tile ("creating video node" on the
// renderer's log, headed by debug_id).
QQuorSGVideoNode* build_video_node(const vexa::refc_obj<image_ref>& image, const std::string& debug_id);
// Clips node to the client area inside the viewport and places its quads
// so that source_rect of the frame fills the viewport, moved by the scroll.
void place_video_node(QQuorSGVideoNode& node, const QRect& source_rect, const QRect& viewport,
                      const QSize& client_size, const QPoint& content_scroll);
// Gives the tiles of the strips in mask that changed touches (in frame
// pixels) the node's image for upload, each with its part of changed.
void give_video_tiles(QQuorSGVideoNode& node, uint32_t mask, const dirty_region& changed);
