// The video subtree's decisions, without a GL context: which node the
// renderer keeps or builds, where the tile quads lie, which tiles are given
// for upload and what happens to the completions.

#include "qml_lumvar/video/video_node.h"

#include <gtest/gtest.h>

#include <QSGSimpleRectNode>

#include <string>
#include <vector>

#include "frame_testing.h"
#include "qml_lumvar/video/video_shader.h"
#include "video_paint_testing.h"
#include "testing/log_catcher.h"

namespace {

using frame_testing::recording_completion;

// The fields of a video item and the node its renderer returned.
struct paint_item : video_paint_testing::paint_fields {
  // Handed to the renderer as the item's bounding rectangle. The white node is expected to cover
  // exactly this area.
  QRectF bounds{0, 0, 200, 100};
  // Owned by this struct: the node the last paint returned, or null when that paint returned none.
  QSGNode* node = nullptr;

  paint_item() { debug_id = "QVID7 "; }
  // The destructor deletes node, so a copy would delete the same subtree twice.
  paint_item(const paint_item&) = delete;
  paint_item& operator=(const paint_item&) = delete;
  ~paint_item() { delete node; }

  // Stands in for the scene graph's updatePaintNode: the node of the last call goes in as the old
  // node and the returned one takes its place. The old pointer is overwritten here, so a renderer
  // that returns another node must have deleted the old one itself.
  QSGNode* paint() {
    node = paint_fields::paint(node, bounds);
    return node;
  }

  // Null when the item shows the plain white node or no node, so callers check the result before
  // using it.
  QQuorSGVideoNode* video_node() const { return dynamic_cast<QQuorSGVideoNode*>(node); }
};

// Gives the children in sibling order, which the tests compare with tile order. A child of any
// other type becomes a null entry and is not skipped, so the count still shows it. The node itself
// must not be null.
std::vector<QQuorSGVideoNode_RGB*> tiles_of(QSGNode* node) {
  std::vector<QQuorSGVideoNode_RGB*> tiles;
  for (QSGNode* child = node->firstChild(); child != nullptr; child = child->nextSibling())
    tiles.push_back(dynamic_cast<QQuorSGVideoNode_RGB*>(child));
  return tiles;
}

// The tiles whose material holds an image to upload, by tile index; the
// renderer's upload is simulated by taking them.
std::vector<uint64_t> take_pending(QSGNode* node) {
  std::vector<uint64_t> pending;
  for (QQuorSGVideoNode_RGB* tile : tiles_of(node)) {
    if (!tile->video_material().has_pending_image()) continue;
    pending.push_back(tile->video_material().tile_index());
    // Emptying the pending image makes the next call report only what later paints hand over.
    tile->video_material().set_pending_image({}, {});
  }
  return pending;
}

// Vertices 0 and 3 are opposite corners of the strip, top-left and bottom-right, so these two give
// the whole rectangle.
QRectF quad_of(const QQuorSGVideoNode_RGB& tile) {
  const QSGGeometry::TexturedPoint2D* v = tile.geometry()->vertexDataAsTexturedPoint2D();
  return QRectF(QPointF(v[0].x, v[0].y), QPointF(v[3].x, v[3].y));
}

TEST(VideoNode, TileQuadsFollowTheSourceViewportAndScroll) {
  struct Case {
    const char* name;
    int32_t width, height;
    uint64_t tile_size;
    // Both are in whole pixels. Where a case builds a QRect from two points, the second point is
    // inclusive: (0, 270) to (959, 809) is 960 x 540.
    QRect source_rect, viewport;
    QSize client_size;
    QPoint content_scroll;
    QRectF clip;
    std::vector<QRectF> quads;
  };
  // A quad is the tile's rectangle scaled by viewport over source and shifted so that the source's
  // corner meets the viewport's. In the stretch case 100 x 50 source pixels fill 200 x 100, a
  // factor of 2; source row 50 lands at 0, so row 0 lands at -100. The tile of 64 becomes 128 and
  // the remaining 36 become 72. Tiles run down a column before moving right. In the last case
  // column 50 lands at 10, so column 0 lands at 10 - 50 = -40.
  const Case cases[] = {
      {"one tile at one to one", 100, 60, image_ref::k_untiled, QRect(0, 0, 100, 60), QRect(0, 0, 100, 60),
       QSize(100, 60), QPoint(), QRectF(0, 0, 100, 60), {QRectF(0, 0, 100, 60)}},
      {"fit at half size, centred down", 1920, 1080, image_ref::k_untiled, QRect(0, 0, 1920, 1080),
       QRect(QPoint(0, 270), QPoint(959, 809)), QSize(960, 1080), QPoint(), QRectF(0, 270, 960, 540),
       {QRectF(0, 270, 960, 540)}},
      {"stretch with a focus rectangle below the top", 100, 100, 64, QRect(QPoint(0, 50), QPoint(99, 99)),
       QRect(0, 0, 200, 100), QSize(200, 100), QPoint(), QRectF(0, 0, 200, 100),
       {QRectF(0, -100, 128, 128), QRectF(0, 28, 128, 72), QRectF(128, -100, 72, 128), QRectF(128, 28, 72, 72)}},
      {"scrolled: the quads move back, the clip stays on the client", 100, 60, image_ref::k_untiled,
       QRect(0, 0, 100, 60), QRect(0, 0, 100, 60), QSize(50, 30), QPoint(20, 10), QRectF(0, 0, 50, 30),
       {QRectF(-20, -10, 100, 60)}},
      {"a focus rectangle right of the corner in a shifted viewport", 200, 100, image_ref::k_untiled,
       QRect(QPoint(50, 0), QPoint(149, 99)), QRect(10, 0, 100, 100), QSize(120, 100), QPoint(),
       QRectF(10, 0, 100, 100), {QRectF(-40, 0, 200, 100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh item for each case, so that every paint builds its node from nothing and no geometry
    // carries over.
    paint_item item;
    item.image = image_ref::make(c.width, c.height, c.tile_size);
    item.source_rect = c.source_rect;
    item.viewport = c.viewport;
    item.client_size = c.client_size;
    item.content_scroll = c.content_scroll;
    ASSERT_NE(item.paint(), nullptr);
    QQuorSGVideoNode* node = item.video_node();
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->isRectangular());
    // The quads may reach outside the visible part, as the negative coordinates above show; the
    // clip rectangle is what keeps the surplus off the screen.
    EXPECT_EQ(node->clipRect(), c.clip);
    std::vector<QRectF> quads;
    for (QQuorSGVideoNode_RGB* tile : tiles_of(node)) quads.push_back(quad_of(*tile));
    EXPECT_EQ(quads, c.quads);
  }
}

TEST(VideoNode, EveryQuadIsAStripOfFourTexturedCornersInTileOrder) {
  paint_item item;
  // 100 is cut into 64 and 36 in both directions, which gives two strips of two tiles.
  item.show_whole(image_ref::make(100, 100, 64));
  item.paint();
  const std::vector<QQuorSGVideoNode_RGB*> tiles = tiles_of(item.node);
  ASSERT_EQ(tiles.size(), 4u);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(tiles[i], nullptr);
    EXPECT_EQ(tiles[i]->video_material().tile_index(), i);
    const QSGGeometry& geometry = *tiles[i]->geometry();
    // In a strip, vertices 1 and 2 form the edge shared by both triangles. The corners must
    // therefore keep their zigzag order, or the two triangles no longer cover the rectangle.
    EXPECT_EQ(geometry.drawingMode(), QSGGeometry::DrawTriangleStrip);
    EXPECT_EQ(geometry.indexCount(), 0);
    ASSERT_EQ(geometry.vertexCount(), 4);
    const QSGGeometry::TexturedPoint2D* v = geometry.vertexDataAsTexturedPoint2D();
    const QRectF quad = quad_of(*tiles[i]);
    // Top-left, bottom-left, top-right, bottom-right, the texture fixed on them.
    const float expected[4][4] = {{float(quad.left()), float(quad.top()), 0, 0},
                                  {float(quad.left()), float(quad.bottom()), 0, 1},
                                  {float(quad.right()), float(quad.top()), 1, 0},
                                  {float(quad.right()), float(quad.bottom()), 1, 1}};
    // The quad was read from vertices 0 and 3, so for the positions this loop mainly ties vertices
    // 1 and 2 to them. Exact comparison works because both sides are floats.
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(v[k].x, expected[k][0]);
      EXPECT_EQ(v[k].y, expected[k][1]);
      EXPECT_EQ(v[k].tx, expected[k][2]);
      EXPECT_EQ(v[k].ty, expected[k][3]);
    }
    // Without the blending flag the scene graph treats the tile as opaque.
    EXPECT_FALSE(tiles[i]->video_material().flags() & QSGMaterial::Blending);
  }
}

TEST(VideoNode, OnlyANewImageRebuildsAndOnlyPresentedStripsAreGivenForUpload) {
  // Two strips of one row: tile 0 has dirty bit 1, tile 1 dirty bit 2.
  const vexa::refc_obj<image_ref> first = image_ref::make(100, 60, 64);
  // The same size and tiling as the first, so only the identity of the image can cause the
  // rebuild.
  const vexa::refc_obj<image_ref> second = image_ref::make(100, 60, 64);
  vexa_testing::log_catcher log({"QVID7 node"});
  paint_item item;
  item.show_whole(first);

  QQuorSGVideoNode* node = dynamic_cast<QQuorSGVideoNode*>(item.paint());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->image().raw(), first.raw());
  EXPECT_FALSE(item.geometry_dirty);
  EXPECT_EQ(take_pending(node), (std::vector<uint64_t>{0, 1}));

  struct Step {
    const char* name;
    uint32_t mask;
    bool geometry_dirty;
    std::vector<uint64_t> pending;
  };
  // In the fourth mask, 0xffff0003, the low bits 1 and 2 name the two strips and the high sixteen
  // match none, so they must be ignored. In the last step the geometry is renewed on the kept
  // node, and with a zero mask no tile is uploaded again.
  const Step steps[] = {
      {"a zero mask", 0, false, {}},
      {"strip 1 alone", 2, false, {1}},
      {"strip 0 alone", 1, false, {0}},
      {"both and bits of no strip", 0xffff0003u, false, {0, 1}},
      {"new geometry, same image", 0, true, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    item.mark_whole(s.mask);
    item.geometry_dirty = s.geometry_dirty;
    EXPECT_EQ(item.paint(), node);
    // The paint consumes the mask; if it stayed, the next step would upload this step's strips
    // again.
    EXPECT_EQ(item.pending_mask, 0u);
    EXPECT_EQ(take_pending(node), s.pending);
  }

  // Another image under the item: a new subtree and every tile uploaded.
  item.image = second;
  item.image_replaced = true;
  node = dynamic_cast<QQuorSGVideoNode*>(item.paint());
  ASSERT_NE(node, nullptr);
  // The image is compared, not the node's address, since a new node may be allocated where the
  // deleted one was.
  EXPECT_EQ(node->image().raw(), second.raw());
  EXPECT_FALSE(item.image_replaced);
  EXPECT_EQ(take_pending(node), (std::vector<uint64_t>{0, 1}));
  // Two lines in all, one for each image: none of the steps in between created a node.
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{"QVID7 node: creating video node", "QVID7 node: creating video node"}));
}

// Presents from a frame carry where it was written: a tile is given only
// the rectangles over it, in its own coordinates, and a tile of a dirty
// strip that no rectangle touches (bits repeat beyond 32 strips) nothing.
TEST(VideoNode, PresentedRectanglesReachOnlyTheTilesTheyTouchInTileCoordinates) {
  // 40 strips of one row, 8 wide: strips 0 and 32 share dirty bit 1.
  const vexa::refc_obj<image_ref> image = image_ref::make(320, 8, 8);
  ASSERT_EQ(image->tiles().size(), 40u);
  ASSERT_EQ(image->tiles()[32].dirty_bit, image->tiles()[0].dirty_bit);
  paint_item item;
  item.show_whole(image);
  ASSERT_NE(item.paint(), nullptr);
  for (QQuorSGVideoNode_RGB* tile : tiles_of(item.node))
    EXPECT_TRUE(tile->video_material().pending_changed().whole()) << "a new node uploads every tile whole";
  // Drops the whole-tile uploads of the new node; left in place, they would count as pending in
  // the checks below.
  take_pending(item.node);

  // Across strips 1 and 2, and inside strip 0.
  item.pending_mask = image->tiles()[0].dirty_bit | image->tiles()[1].dirty_bit | image->tiles()[2].dirty_bit;
  // Columns 12 to 19 cross the border at 16: tile 1 starts at 8 and gets its columns 4 to 7, tile
  // 2 starts at 16 and gets its columns 0 to 3.
  item.pending_rects.add({12, 3, 8, 2});
  item.pending_rects.add({1, 1, 2, 2});
  EXPECT_EQ(item.paint(), item.node);
  EXPECT_TRUE(item.pending_rects.empty());
  const std::vector<QQuorSGVideoNode_RGB*> tiles = tiles_of(item.node);
  struct Case {
    size_t tile;
    std::vector<vexa_abi::Rect> rects;
  };
  const Case cases[] = {{0, {{1, 1, 2, 2}}}, {1, {{4, 3, 4, 2}}}, {2, {{0, 3, 4, 2}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    const QQuorSGVideoMaterial_RGB& material = tiles[c.tile]->video_material();
    ASSERT_TRUE(material.has_pending_image());
    EXPECT_FALSE(material.pending_changed().whole());
    EXPECT_EQ(material.pending_changed().rects(), c.rects);
  }
  EXPECT_EQ(take_pending(item.node), (std::vector<uint64_t>{0, 1, 2})) << "strip 32 shares the bit, not a rectangle";

  // Two presents before the rendering add up in the material.
  item.pending_mask = image->tiles()[5].dirty_bit;
  // Tile 5 starts at column 40, so this becomes column 0 of the tile and the 45 below becomes
  // column 5. Nothing is taken between the two paints, so the second must add to the first's
  // rectangle and not replace it.
  item.pending_rects.add({40, 0, 1, 1});
  item.paint();
  item.pending_mask = image->tiles()[5].dirty_bit;
  item.pending_rects.add({45, 7, 1, 1});
  item.paint();
  EXPECT_EQ(tiles[5]->video_material().pending_changed().rects(),
            (std::vector<vexa_abi::Rect>{{0, 0, 1, 1}, {5, 7, 1, 1}}));
}

TEST(VideoNode, AnEmptyVisiblePartShowsWhiteUntilTheNextRebuild) {
  vexa_testing::log_catcher log({"QVID7 node"});
  paint_item item;
  item.show_whole(image_ref::make(100, 60, image_ref::k_untiled));
  ASSERT_NE(item.paint(), nullptr);

  // A focus rectangle outside the frame leaves no source.
  item.source_rect = QRect();
  item.geometry_dirty = true;
  auto* plain = dynamic_cast<QSGSimpleRectNode*>(item.paint());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->rect(), item.bounds);
  EXPECT_EQ(plain->color(), QColor(Qt::white));
  // The flag stays raised for as long as the white node is shown, and falls when a video node is
  // built again.
  EXPECT_TRUE(item.node_reset);

  // Presents keep the plain node.
  item.mark_whole(~0u);
  EXPECT_EQ(item.paint(), plain);
  item.geometry_dirty = true;
  // New geometry whose source is still empty reuses the white node.
  EXPECT_EQ(item.paint(), plain);

  item.source_rect = QRect(0, 0, 100, 60);
  item.geometry_dirty = true;
  QQuorSGVideoNode* node = dynamic_cast<QQuorSGVideoNode*>(item.paint());
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(item.node_reset);
  EXPECT_EQ(take_pending(node), (std::vector<uint64_t>{0}));
  // The three paints that kept a node add no line here.
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"QVID7 node: creating video node",
                                                      "QVID7 node: creating simple node",
                                                      "QVID7 node: creating video node"}));

  // No image: no node at all.
  item.image.reset();
  item.geometry_dirty = true;
  EXPECT_EQ(item.paint(), nullptr);
  // The flag is consumed even when there is nothing to draw.
  EXPECT_FALSE(item.geometry_dirty);
}

TEST(VideoNode, AResetRaisedWhileAVideoNodeIsShownReplacesThatNodeWithTheWhiteOne) {
  paint_item item;
  item.show_whole(image_ref::make(16, 16, image_ref::k_untiled));
  ASSERT_NE(item.paint(), nullptr);
  ASSERT_NE(item.video_node(), nullptr);
  // The old node goes (a leak otherwise, which the sanitizer reports).
  item.node_reset = true;
  auto* plain = dynamic_cast<QSGSimpleRectNode*>(item.paint());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->rect(), item.bounds);
  EXPECT_TRUE(item.node_reset);
}

TEST(VideoNode, TheNewestCompletionIsPresentedAndReplacesTheShownOne) {
  // Declared before the item, so they outlive the references the item holds to them.
  recording_completion older;
  recording_completion newer;
  paint_item item;
  item.show_whole(image_ref::make(16, 16, image_ref::k_untiled));
  item.pending_completion = vexa_abi::refc_obj<vexa_abi::image_frame_presented>(&older);
  item.paint();
  EXPECT_EQ(older.presents, 1);
  EXPECT_FALSE(item.pending_completion);
  EXPECT_EQ(item.shown_completion.raw(), &older);

  item.pending_completion = vexa_abi::refc_obj<vexa_abi::image_frame_presented>(&newer);
  item.paint();
  EXPECT_EQ(newer.presents, 1);
  EXPECT_EQ(item.shown_completion.raw(), &newer);
  // Showing the newer completion released the last reference to the older one, without presenting
  // it a second time.
  EXPECT_EQ(older.count, 0);
  EXPECT_EQ(older.presents, 1);

  // Also without an image the taken completion is signalled.
  recording_completion last;
  item.image.reset();
  item.pending_completion = vexa_abi::refc_obj<vexa_abi::image_frame_presented>(&last);
  EXPECT_EQ(item.paint(), nullptr);
  EXPECT_EQ(last.presents, 1);
  EXPECT_EQ(newer.count, 0);
  // This completion was declared after the item and is destroyed before it, so the item's
  // reference has to go first.
  item.shown_completion.reset();
  EXPECT_EQ(last.count, 0);
}

TEST(VideoMaterial, MaterialsWithoutTexturesNeverCompareEqual) {
  const QQuorSGVideoMaterial_RGB a(0);
  const QQuorSGVideoMaterial_RGB b(1);
  // Zero would tell the scene graph that the two materials can be drawn as one batch. Both
  // directions give -1, so without textures this is no ordering, only a mark of difference.
  EXPECT_EQ(a.compare(&b), -1);
  EXPECT_EQ(b.compare(&a), -1);
  // The scene graph picks the shader by type, so all tiles share one.
  EXPECT_EQ(a.type(), b.type());
  EXPECT_FALSE(a.has_texture());
}

}  // namespace
