/*
 * Turns a video item's state into scene graph nodes: one clip node for the frame, with a textured
 * quad for each tile under it. update_video_node takes the pending changes, then builds, places or
 * keeps the nodes and marks the tiles that need new pixels. Tile positions are kept as fractions
 * of the frame, so a new placement rewrites vertices without new nodes. A white rectangle stands
 * in while there is an image but no visible part of it.
 */
#include "qml_lumvar/video/video_node.h"

#include <QSGSimpleRectNode>

#include <utility>

#include "base/log/errlog.h"
#include "qml_lumvar/video/video_shader.h"

// The frame's size is read through image_, because the parameter has been moved from by then.
QQuorSGVideoNode::QQuorSGVideoNode(vexa::refc_obj<image_ref> image)
    : image_(std::move(image)),
      frame_width_(image_->width()),
      frame_height_(image_->height()),
      clip_geometry_(QSGGeometry::defaultAttributes_Point2D(), 4) {
  setIsRectangular(true);
  // A rotated or sheared item clips by this geometry instead of the
  // rectangle.
  setGeometry(&clip_geometry_);
}

void QQuorSGVideoNode::set_clip(const QRect& clip) {
  setClipRect(QRectF(clip));
  QSGGeometry::updateRectGeometry(&clip_geometry_, QRectF(clip));
  markDirty(QSGNode::DirtyGeometry);
}

// Positions are stored as fractions of the frame: in a frame 5000 wide, the tile at 4096 gets x
// 0.8192 and width 0.1808. The corners stay at 0 until place is called; the texture coordinates
// set here span the whole tile, and place leaves them alone.
QQuorSGVideoNode_RGB::QQuorSGVideoNode_RGB(double frame_width, double frame_height, const image_tile& tile)
    : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4),
      frame_width_(frame_width),
      frame_height_(frame_height),
      x_(tile.rect.x / frame_width),
      y_(tile.rect.y / frame_height),
      width_(tile.rect.width / frame_width),
      height_(tile.rect.height / frame_height),
      material_(new QQuorSGVideoMaterial_RGB(tile.index)),
      dirty_bit_(tile.dirty_bit),
      rect_(tile.rect) {
  geometry_.setDrawingMode(QSGGeometry::DrawTriangleStrip);
  QSGGeometry::TexturedPoint2D* v = geometry_.vertexDataAsTexturedPoint2D();
  // Top-left, bottom-left, top-right, bottom-right.
  v[0].set(0, 0, 0, 0);
  v[1].set(0, 0, 0, 1);
  v[2].set(0, 0, 1, 0);
  v[3].set(0, 0, 1, 1);
  setGeometry(&geometry_);
  setMaterial(material_);
  // The node deletes its material, made with new above; the geometry is a member and is not handed
  // over.
  setFlag(QSGNode::OwnsMaterial);
}

void QQuorSGVideoNode_RGB::place(double horizontal_scale, double vertical_scale, double x_offset,
                                 double y_offset) {
  const auto left = static_cast<float>(x_ * horizontal_scale + x_offset);
  const auto top = static_cast<float>(y_ * vertical_scale + y_offset);
  const auto right = left + static_cast<float>(width_ * horizontal_scale);
  const auto bottom = top + static_cast<float>(height_ * vertical_scale);
  QSGGeometry::TexturedPoint2D* v = geometry_.vertexDataAsTexturedPoint2D();
  v[0].x = left;
  v[0].y = top;
  v[1].x = left;
  v[1].y = bottom;
  v[2].x = right;
  v[2].y = top;
  v[3].x = right;
  v[3].y = bottom;
  markDirty(QSGNode::DirtyGeometry);
}

namespace {

template <class F>
void for_each_tile(QQuorSGVideoNode& node, F&& f) {
  // The cast holds because build_video_node appends nothing but tile nodes.
  for (QSGNode* child = node.firstChild(); child != nullptr; child = child->nextSibling())
    f(static_cast<QQuorSGVideoNode_RGB&>(*child));
}

}  // namespace

QQuorSGVideoNode* build_video_node(const vexa::refc_obj<image_ref>& image, const std::string& debug_id) {
  auto* node = new QQuorSGVideoNode(image);
  for (const image_tile& tile : image->tiles())
    node->appendChildNode(new QQuorSGVideoNode_RGB(node->frame_width(), node->frame_height(), tile));
  node->markDirty(QSGNode::DirtyForceUpdate);
  const vexa::errlog log("node", true, &debug_id);
  log.log("creating video node");
  return node;
}

void place_video_node(QQuorSGVideoNode& node, const QRect& source_rect, const QRect& viewport,
                      const QSize& client_size, const QPoint& content_scroll) {
  node.set_clip(QRect(0, 0, client_size.width(), client_size.height()) & viewport);
  const double sw = source_rect.width();
  const double sh = source_rect.height();
  const double vw = viewport.width();
  const double vh = viewport.height();
  // The scales are for the full frame, not for the visible part. A frame 5000 wide that shows 1000
  // pixels in a viewport of 500 gets 5000 / 1000 * 500 = 2500, and a source x of 200 shifts it
  // left by 200 * 500 / 1000 = 100. The source rectangle must not be empty, or these lines divide
  // by 0.
  const double horizontal_scale = node.frame_width() / sw * vw;
  const double vertical_scale = node.frame_height() / sh * vh;
  const double x_offset = viewport.x() - content_scroll.x() - source_rect.x() * vw / sw;
  const double y_offset = viewport.y() - content_scroll.y() - source_rect.y() * vh / sh;
  for_each_tile(node, [&](QQuorSGVideoNode_RGB& tile) {
    tile.place(horizontal_scale, vertical_scale, x_offset, y_offset);
  });
}

void give_video_tiles(QQuorSGVideoNode& node, uint32_t mask, const dirty_region& changed) {
  if (mask == 0) return;
  for_each_tile(node, [&](QQuorSGVideoNode_RGB& tile) {
    if ((tile.dirty_bit() & mask) == 0) return;
    // Strips share their bit beyond 32 of them: a tile that no rectangle
    // touches did not change.
    const dirty_region part = changed.inside(tile.rect());
    if (part.empty()) return;
    tile.video_material().set_pending_image(node.image(), part);
    tile.markDirty(QSGNode::DirtyMaterial);
  });
}

namespace {

// The white rectangle shown while the frame's visible part is empty; the
// next rebuild replaces it.
QSGNode* plain_node(QSGNode* old_node, const video_paint_fields& item) {
  // The flag makes the next update with a visible source discard the rectangle and build a video
  // node; while it stays set, later calls return the same rectangle.
  if (!item.node_reset) {
    item.node_reset = true;
    delete old_node;
    old_node = nullptr;
  }
  if (auto* plain = dynamic_cast<QSGSimpleRectNode*>(old_node)) return plain;
  // Only reached when the flag was set while a video node was shown: that
  // node must not stay in the tree under the new one.
  delete old_node;
  const vexa::errlog log("node", true, &item.debug_id);
  log.log("creating simple node");
  return new QSGSimpleRectNode(item.bounding_rect, Qt::white);
}

}  // namespace

QSGNode* update_video_node(QSGNode* old_node, const video_paint_fields& item) {
  // Taken before the early returns, so the changes are used up even when no video node is there to
  // receive them. A node built later is given the whole image instead.
  uint32_t mask = std::exchange(item.pending_mask, 0);
  dirty_region changed = std::exchange(item.pending_rects, dirty_region());
  if (vexa_abi::refc_obj<vexa_abi::image_frame_presented> completion = std::move(item.pending_completion)) {
    completion->presented();
    // The completion shown before is let go here, when the new one takes its place.
    item.shown_completion = std::move(completion);
  }
  if (!item.image) {
    item.geometry_dirty = false;
    delete old_node;
    return nullptr;
  }
  auto* node = dynamic_cast<QQuorSGVideoNode*>(old_node);
  if (item.geometry_dirty || item.image_replaced) {
    item.geometry_dirty = false;
    item.image_replaced = false;
    if (item.source_rect.isEmpty()) return plain_node(old_node, item);
    const bool reset = std::exchange(item.node_reset, false);
    if (reset || node == nullptr || node->image().raw() != item.image.raw()) {
      delete old_node;
      node = build_video_node(item.image, item.debug_id);
      // New tiles have no pixels yet, so all bits and the whole area count as changed.
      mask = ~0u;
      changed.set_whole();
    }
    place_video_node(*node, item.source_rect, item.viewport, item.client_size, item.content_scroll);
  }
  // Reached without a geometry change, for example on a repaint while the white rectangle is up.
  if (node == nullptr || item.node_reset) return plain_node(old_node, item);
  give_video_tiles(*node, mask, changed);
  return node;
}
