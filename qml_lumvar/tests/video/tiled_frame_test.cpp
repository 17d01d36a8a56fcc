/*
 * Checks that drawing on a frame cut into strips gives the same pixels as drawing on one plain
 * buffer, and that the frame records what was changed. FrameDrawing runs each operation on the
 * frame under test and on a slow pixel-by-pixel model, then reads the frame back and compares the
 * two. It repeats this for a plain memory frame, an untiled one and two tile sizes. TiledFrame
 * covers what only registry frames have: dirty bits and rectangles, refused copy sources, the
 * packed size and the image flag. The texture maximum is a global read at allocation, so it is set
 * before a frame is made.
 */
#include "qml_lumvar/video/tiled_frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "frame_testing.h"
#include "memory_frame.h"
#include "qml_lumvar/video/frame_registry.h"
#include "testing/flag_switch.h"

namespace {

using vexa_abi::Point;
using vexa_abi::Rect;

// Neither side is a multiple of 64 or 40, so the last strip and the last row of tiles are short in
// both tiled kinds.
constexpr int32_t k_width = 150;
constexpr int32_t k_height = 100;

// The obvious frame: one buffer, every operation pixel by pixel over the
// whole frame, a copy read from a snapshot. What the frames under test do
// strip by strip must come out the same.
class reference {
public:
  // Starts opaque white, as a new frame does, so an untouched model also serves as the expected
  // result for a fresh frame.
  reference() : pixels_(static_cast<size_t>(k_width) * k_height, 0xFFFFFFFFu) {}

  // The edges are added in 64 bits, because x + width can pass the int32 range. A zero or negative
  // size covers nothing: for x 10 and width -1, no x is both at least 10 and below 9.
  static bool covers(const Rect& r, int64_t x, int64_t y) {
    return x >= r.x && x < int64_t{r.x} + r.width && y >= r.y && y < int64_t{r.y} + r.height;
  }
  static bool inside(int64_t x, int64_t y) { return x >= 0 && x < k_width && y >= 0 && y < k_height; }
  // Does no bounds check. Callers come through each, which stays within the frame, or test with
  // inside first.
  uint32_t& at(int64_t x, int64_t y) { return pixels_[static_cast<size_t>(y * k_width + x)]; }

  // Visits frame pixels and asks whether the area covers them, so clipping needs no arithmetic of
  // its own and huge areas cost no more than small ones.
  template <class F>
  void each(const Rect& r, F f) {
    for (int64_t y = 0; y < k_height; ++y)
      for (int64_t x = 0; x < k_width; ++x)
        if (covers(r, x, y)) f(x, y);
  }
  void fill(const Rect& r, uint32_t colour) {
    each(r, [&](int64_t x, int64_t y) { at(x, y) = colour; });
  }
  // The source is addressed from the area's own corner, even when that lies outside the frame. For
  // the area {-10, -5, 30, 20}, frame pixel (0,0) comes from row 5, column 10 of the source.
  void write(const Rect& r, const uint8_t* source, int32_t stride) {
    each(r, [&](int64_t x, int64_t y) { std::memcpy(&at(x, y), source + (y - r.y) * stride + (x - r.x) * 4, 4); });
  }
  // Mirrors write: destination bytes for parts of the area outside the frame are left as they
  // were.
  void read(const Rect& r, uint8_t* destination, int32_t stride) {
    each(r, [&](int64_t x, int64_t y) { std::memcpy(destination + (y - r.y) * stride + (x - r.x) * 4, &at(x, y), 4); });
  }
  void copy_rect(const Rect& r, const Point& from) {
    // Reads come from a snapshot, since the source and destination may overlap. Moving a row right
    // by one pixel in place, left to right, would smear its first pixel over the whole row.
    reference before = *this;
    each(r, [&](int64_t x, int64_t y) {
      // Keeps the pixel's offset from the area's corner: for {10, 5, 120, 50} from (0,0), pixel
      // (12,7) takes (2,2). The sums are in 64 bits because from may be at the int32 limits. Where
      // the source falls outside the frame, the pixel keeps its old value.
      const int64_t sx = x + from.x - r.x, sy = y + from.y - r.y;
      if (inside(sx, sy)) at(x, y) = before.at(sx, sy);
    });
  }
  void copy_from(const Rect& r, reference& other) {
    each(r, [&](int64_t x, int64_t y) { at(x, y) = other.at(x, y); });
  }

  const std::vector<uint32_t>& pixels() const { return pixels_; }

private:
  std::vector<uint32_t> pixels_;
};

// A pattern with no two equal pixels, so that a pixel from the wrong place
// shows.
std::vector<uint32_t> pattern(uint32_t seed) {
  std::vector<uint32_t> words(static_cast<size_t>(k_width) * k_height);
  // x stays below 4096 and so never reaches the bits of y, and y never reaches those of the seed;
  // the XOR therefore just joins the three. Seed 1 at x 2, y 3 gives 0x01003002, and different
  // seeds give different pixels everywhere.
  for (int32_t y = 0; y < k_height; ++y)
    for (int32_t x = 0; x < k_width; ++x)
      words[static_cast<size_t>(y) * k_width + x] = (seed << 24) ^ (static_cast<uint32_t>(y) << 12) ^ x;
  return words;
}

const uint8_t* bytes(const std::vector<uint32_t>& words) { return reinterpret_cast<const uint8_t*>(words.data()); }

std::vector<uint32_t> read_all(vexa_abi::image_frame_ifc& frame) {
  // Starts from zero, so a pixel that read skips differs from both white and the patterns.
  std::vector<uint32_t> words(static_cast<size_t>(k_width) * k_height, 0);
  frame.read({0, 0, k_width, k_height}, reinterpret_cast<uint8_t*>(words.data()), k_width * 4);
  return words;
}

// Empty when equal, else the first differing pixel and how many differ.
std::string difference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int32_t width) {
  // The size serves as the mark for no difference found yet. want must be at least as long as got,
  // since it is indexed by the same i.
  size_t first = got.size(), count = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      if (first == got.size()) first = i;
      ++count;
    }
  if (!count) return {};
  // Turns the index back into a position: with width 150, index 305 is pixel (5,2).
  return "pixel (" + std::to_string(first % width) + "," + std::to_string(first / width) + ") is " +
         std::to_string(got[first]) + ", not " + std::to_string(want[first]) + "; " + std::to_string(count) +
         " pixels differ";
}

// One way of making a frame. For a memory frame, make looks at neither owner nor max_texture.
struct frame_kind {
  const char* name;
  bool memory;        // the stream codec's frame in plain memory
  bool owner;         // tiled at the maximum texture size
  int32_t max_texture;
};

// GoogleTest finds this overload by its name and argument type and prints the kind's name in
// messages, not its raw bytes.
void PrintTo(const frame_kind& kind, std::ostream* out) { *out << kind.name; }

// The untiled kind also sets a maximum of 64, though having no owner keeps it in one piece.
const frame_kind k_kinds[] = {
    {"memory", true, false, 0},
    {"untiled", false, false, 64},
    {"tiles64", false, true, 64},  // 3 strips of 64, 64, 22; rows of 64, 36
    {"tiles40", false, true, 40},  // 4 strips of 40, 40, 40, 30; rows of 40, 40, 20
};

class FrameDrawing : public testing::TestWithParam<frame_kind> {
protected:
  void TearDown() override {
    for (auto& frame : frames_)
      if (!GetParam().memory) frame->unregister();
    frames_.clear();
  }

  // A new frame of k_width x k_height holding pattern(seed) (seed 0: left
  // white), with the same written into expected.
  vexa_abi::image_frame_ifc& make(uint32_t seed, reference& expected) {
    vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame;
    if (GetParam().memory) {
      // The handle returned by make lives to the end of this statement, so the raw pointer is
      // still valid while the new handle is built from it.
      frame = vexa_abi::refc_obj<vexa_abi::image_frame_ifc>(vskr_testing::memory_frame::make(k_width, k_height).raw());
    } else {
      // Must be set before the allocation, which reads it to choose the tile size; with the
      // context fix on, this is the maximum in use.
      g_image_ref_max_texture = GetParam().max_texture;
      frame = vexa_abi::refc_obj<vexa_abi::image_frame_ifc>(registry_.allocate(
          "frame" + std::to_string(frames_.size()), k_width, k_height, GetParam().owner ? &owner_ : nullptr));
    }
    if (seed) {
      const std::vector<uint32_t> words = pattern(seed);
      frame->write({0, 0, k_width, k_height}, bytes(words), k_width * 4);
      expected.write({0, 0, k_width, k_height}, bytes(words), k_width * 4);
    }
    // The reference returned below is to the frame itself, not to its handle, so it stays good
    // when a second make grows the vector.
    frames_.push_back(frame);
    return *frame.get();
  }

  // Declared first, so the flag is on before the registry is built and stays on until the registry
  // and the frames are gone.
  vexa_testing::flag_switch context_fix_{"2021-11-24 QUORLUMVAR-4991 fix opengl context usage", true};
  frame_registry registry_;
  frame_testing::recording_owner owner_;
  std::vector<vexa_abi::refc_obj<vexa_abi::image_frame_ifc>> frames_;
};

// Rectangles inside one strip, across strips, partly and wholly outside,
// empty, and at the limits of int32. small ones can carry a pixel buffer.
struct area_case {
  const char* name;
  Rect area;
  bool small;
};

// At a tile size of 64, {50, 10, 80, 60} spans x 50 to 129 and touches all three strips. The
// extreme areas catch 32-bit edge sums: INT_MIN + INT_MAX is -1, which ends left of the frame,
// while INT_MAX - 1 + INT_MAX is 4294967293 and would wrap to a negative edge.
const area_case k_areas[] = {
    {"inside one strip", {5, 5, 20, 10}, true},
    {"across strips and rows", {50, 10, 80, 60}, true},
    {"whole frame", {0, 0, k_width, k_height}, true},
    {"one pixel at the last corner", {k_width - 1, k_height - 1, 1, 1}, true},
    {"partly left and above", {-10, -5, 30, 20}, true},
    {"partly right and below", {140, 90, 30, 30}, true},
    {"wholly right", {k_width, 0, 10, 10}, true},
    {"wholly above", {-50, -50, 10, 10}, true},
    {"zero width", {10, 10, 0, 5}, true},
    {"negative size", {10, 10, -1, -1}, true},
    {"from the int32 minimum, ending before the frame", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false},
    {"from the int32 minimum over the frame", {INT_MIN, -5, INT_MAX, INT_MAX}, false},
    {"covering the frame to the int32 maximum", {-5, -5, INT_MAX, INT_MAX}, false},
    {"right edge past the int32 maximum", {INT_MAX - 1, 0, INT_MAX, 10}, false},
};

TEST_P(FrameDrawing, FillSetsExactlyThePixelsInside) {
  for (const auto& c : k_areas) {
    SCOPED_TRACE(c.name);
    reference expected;
    // A fresh patterned frame for each area, so one case cannot hide or cause a difference in the
    // next.
    vexa_abi::image_frame_ifc& frame = make(1, expected);
    frame.fill(c.area, 0x80123456u);
    expected.fill(c.area, 0x80123456u);
    EXPECT_EQ(difference(read_all(frame), expected.pixels(), k_width), "");
  }
}

TEST_P(FrameDrawing, WriteTakesTheSourceAtItsOffsetFromTheCorner) {
  for (const auto& c : k_areas) {
    if (!c.small) continue;
    SCOPED_TRACE(c.name);
    reference expected;
    vexa_abi::image_frame_ifc& frame = make(1, expected);
    // A source of the area's size with a stride wider than its rows.
    const int32_t stride = (std::max(c.area.width, 0) + 3) * 4;
    // The clamps keep the size positive for empty areas: {10, 10, -1, -1} gets a stride of 12 and
    // one row, so data() points at real storage.
    std::vector<uint8_t> source(static_cast<size_t>(stride) * std::max(c.area.height, 1));
    // As 7 is odd, the byte values repeat only after 256 bytes, or 64 pixels, so a source read
    // from a slightly wrong offset shows.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
    frame.write(c.area, source.data(), stride);
    expected.write(c.area, source.data(), stride);
    EXPECT_EQ(difference(read_all(frame), expected.pixels(), k_width), "");
  }
}

TEST_P(FrameDrawing, ReadPutsEachPartAtItsOffsetAndLeavesTheRest) {
  for (const auto& c : k_areas) {
    if (!c.small) continue;
    SCOPED_TRACE(c.name);
    reference expected;
    vexa_abi::image_frame_ifc& frame = make(2, expected);
    const int32_t stride = (std::max(c.area.width, 0) + 2) * 4;
    const size_t size = static_cast<size_t>(stride) * std::max(c.area.height, 1);
    // Both buffers start with the same filler and are compared whole, so a write into the row
    // padding, or for a part outside the frame, fails as well.
    std::vector<uint8_t> got(size, 0xAB), want(size, 0xAB);
    frame.read(c.area, got.data(), stride);
    expected.read(c.area, want.data(), stride);
    EXPECT_EQ(got, want);
  }
}

TEST_P(FrameDrawing, AFreshFrameIsWhiteEverywhere) {
  reference expected;
  vexa_abi::image_frame_ifc& frame = make(0, expected);
  EXPECT_EQ(difference(read_all(frame), expected.pixels(), k_width), "");
}

TEST_P(FrameDrawing, CopyInsideMovesTheBlockAsIfReadFirst) {
  struct copy_case {
    const char* name;
    Rect area;
    Point from;
  };
  // Overlapping moves in each direction need a different order of strips and rows to avoid reading
  // pixels already written. With the source at (-30,-10), pixel (30,10) takes (0,0), while columns
  // below 30 and rows below 10 keep their pattern. In the last case the corner is at -5, so pixel
  // (0,0) takes (5,5).
  const copy_case cases[] = {
      {"right and down across strips", {10, 5, 120, 50}, {0, 0}},
      {"left and up across strips", {0, 0, 120, 50}, {20, 40}},
      {"right by more than a strip", {100, 0, 50, 100}, {0, 0}},
      {"left by more than a strip", {0, 0, 50, 100}, {100, 0}},
      {"down inside the strips", {0, 10, k_width, 80}, {0, 0}},
      {"up inside the strips", {0, 0, k_width, 80}, {0, 20}},
      {"right by one pixel over the whole frame", {1, 0, k_width, k_height}, {0, 0}},
      {"left by one pixel over the whole frame", {0, 0, k_width, k_height}, {1, 0}},
      {"source partly left of the frame", {0, 0, k_width, k_height}, {-30, -10}},
      {"source partly right of the frame", {0, 0, k_width, k_height}, {30, 10}},
      {"destination partly outside", {-20, 60, 100, 100}, {40, 0}},
      {"source wholly outside", {0, 0, 50, 50}, {k_width, 0}},
      {"onto itself", {10, 10, 100, 50}, {10, 10}},
      {"empty", {10, 10, -1, -1}, {0, 0}},
      {"source at the int32 limits", {0, 0, k_width, k_height}, {INT_MIN, INT_MAX}},
      {"destination from the int32 minimum", {INT_MIN, 0, INT_MAX, k_height}, {0, 0}},
      {"destination to the int32 maximum, source inside", {-5, -5, INT_MAX, INT_MAX}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reference expected;
    vexa_abi::image_frame_ifc& frame = make(3, expected);
    frame.copy_rect(c.area, c.from);
    expected.copy_rect(c.area, c.from);
    EXPECT_EQ(difference(read_all(frame), expected.pixels(), k_width), "");
  }
}

TEST_P(FrameDrawing, CopyFromAFrameOfTheSameSizeTakesTheSamePosition) {
  for (const auto& c : k_areas) {
    SCOPED_TRACE(c.name);
    reference expected, other_expected;
    vexa_abi::image_frame_ifc& frame = make(4, expected);
    // Seeds 4 and 5 differ in the top byte, so a pixel that was not copied can be told from one
    // that was.
    vexa_abi::image_frame_ifc& other = make(5, other_expected);
    frame.copy_from_frame(c.area, &other);
    expected.copy_from(c.area, other_expected);
    EXPECT_EQ(difference(read_all(frame), expected.pixels(), k_width), "");
  }
}

// The names become the last part of each test's name, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FrameDrawing, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<frame_kind>& info) { return std::string(info.param.name); });

// The registry's own frames, beside the reference.
class TiledFrame : public testing::Test {
protected:
  void TearDown() override {
    // The handles are not cleared here; frames_ is declared last and so is destroyed before the
    // owner and the registry.
    for (auto& frame : frames_) frame->unregister();
  }
  qml_video_tiled_frame& make(int32_t width, int32_t height, bool with_owner) {
    frames_.emplace_back(registry_.allocate("tiled" + std::to_string(frames_.size()), width, height,
                                            with_owner ? &owner_ : nullptr));
    // The cast holds because registry_ makes frames of this type; a memory frame must not be
    // passed through it.
    return *static_cast<qml_video_tiled_frame*>(frames_.back().get());
  }

  vexa_testing::flag_switch context_fix_{"2021-11-24 QUORLUMVAR-4991 fix opengl context usage", true};
  frame_registry registry_;
  frame_testing::recording_owner owner_;
  std::vector<vexa_abi::refc_obj<vexa_abi::image_frame_ifc>> frames_;
};

TEST_F(TiledFrame, EachOperationMarksTheStripsAndTheRectanglesItWrote) {
  // 150 x 100 at 64: strips 0, 1, 2 of two rows use bits 1, 4 and 16.
  g_image_ref_max_texture = 64;
  const uint8_t source[64 * 4 * 10] = {};
  using rects = std::vector<vexa_abi::Rect>;
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to a plain function pointer and the
    // source has to be passed in.
    void (*draw)(qml_video_tiled_frame& frame, const uint8_t* source);
    uint32_t mask;
    // Clipped to the frame, one per strip written.
    rects written;
  };
  // The fill {50, 10, 80, 60} ends at x 130, giving widths of 14, 64 and 2 in the three strips. It
  // also crosses the tile row edge at y 64, yet each strip reports a single rectangle, because
  // marking goes by strip and not by tile.
  const Case cases[] = {
      {"fill in strip 0", [](qml_video_tiled_frame& f, const uint8_t*) { f.fill({5, 5, 20, 10}, 0); }, 1,
       {{5, 5, 20, 10}}},
      {"fill over every strip", [](qml_video_tiled_frame& f, const uint8_t*) { f.fill({50, 10, 80, 60}, 0); },
       1 | 4 | 16, {{50, 10, 14, 60}, {64, 10, 64, 60}, {128, 10, 2, 60}}},
      {"fill in strip 1 only", [](qml_video_tiled_frame& f, const uint8_t*) { f.fill({70, 0, 10, 10}, 0); }, 4,
       {{70, 0, 10, 10}}},
      {"fill partly outside", [](qml_video_tiled_frame& f, const uint8_t*) { f.fill({140, -5, 30, 10}, 0); },
       16, {{140, 0, 10, 5}}},
      {"fill outside", [](qml_video_tiled_frame& f, const uint8_t*) { f.fill({150, 0, 10, 10}, 0); }, 0, {}},
      {"write in strip 2", [](qml_video_tiled_frame& f, const uint8_t* s) { f.write({130, 80, 10, 10}, s, 40); },
       16, {{130, 80, 10, 10}}},
      {"copy into strip 0 from strip 1", [](qml_video_tiled_frame& f, const uint8_t*) {
         // The source at x 100 lies in strip 1, but only the strip written to is marked.
         f.copy_rect({0, 0, 10, 10}, {100, 0});
       }, 1, {{0, 0, 10, 10}}},
      {"copy with the source outside", [](qml_video_tiled_frame& f, const uint8_t*) {
         // The source spans x -20 to -11, wholly outside, so no pixel changes and nothing may be
         // marked.
         f.copy_rect({0, 0, 10, 10}, {-20, 0});
       }, 0, {}},
      {"read", [](qml_video_tiled_frame& f, const uint8_t*) {
         uint8_t out[40 * 10];
         f.read({0, 0, 10, 10}, out, 40);
       }, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new frame for each case, so the mask and the rectangles start empty.
    qml_video_tiled_frame& frame = make(k_width, k_height, true);
    c.draw(frame, source);
    EXPECT_EQ(frame.dirty_mask(), c.mask);
    EXPECT_FALSE(frame.dirty_rects().whole());
    EXPECT_EQ(frame.dirty_rects().rects(), c.written);
    frame.present();
    EXPECT_EQ(frame.dirty_mask(), 0u) << "a present takes the mask";
    EXPECT_TRUE(frame.dirty_rects().empty()) << "and the rectangles";
  }
}

TEST_F(TiledFrame, WithoutAnOwnerEveryWriteSetsBitOne) {
  g_image_ref_max_texture = 64;
  qml_video_tiled_frame& frame = make(5000, 300, false);
  // At 64 this spot would lie in strip 77; without an owner the frame is one strip, and its bit is
  // 1.
  frame.fill({4990, 290, 5, 5}, 0);
  EXPECT_EQ(frame.dirty_mask(), 1u);
}

TEST_F(TiledFrame, CopyFromAnotherFrameHappensOnlyFromThisRegistrysFramesOfTheSameSize) {
  g_image_ref_max_texture = 64;
  frame_registry other_registry;
  qml_video_tiled_frame& frame = make(k_width, k_height, true);
  qml_video_tiled_frame& smaller = make(k_width - 1, k_height, true);
  // The area is one column wider than this frame and is clipped. Each unsuitable source gets its
  // own colour, so a failure message shows which one was copied.
  smaller.fill({0, 0, k_width, k_height}, 0x11111111u);
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> foreign(other_registry.allocate("foreign", k_width, k_height,
                                                                                      nullptr));
  foreign->fill({0, 0, k_width, k_height}, 0x22222222u);
  const vexa_abi::refc_obj<vskr_testing::memory_frame> plain = vskr_testing::memory_frame::make(k_width, k_height);
  plain->fill({0, 0, k_width, k_height}, 0x33333333u);

  // Refused in turn: a frame of another size, one from another registry, one that is not a
  // registry frame, and null. None may throw, change a pixel or set a dirty bit.
  frame.copy_from_frame({0, 0, k_width, k_height}, &smaller);
  frame.copy_from_frame({0, 0, k_width, k_height}, foreign.raw());
  frame.copy_from_frame({0, 0, k_width, k_height}, plain.raw());
  frame.copy_from_frame({0, 0, k_width, k_height}, nullptr);

  reference white;
  EXPECT_EQ(difference(read_all(frame), white.pixels(), k_width), "");
  EXPECT_EQ(frame.dirty_mask(), 0u);
  // This frame belongs to the other registry and is not in frames_, so TearDown does not
  // unregister it.
  foreign->unregister();
}

TEST_F(TiledFrame, SizePacksWidthLowAndHeightHigh) {
  qml_video_tiled_frame& frame = make(16384, 3, false);
  // The height is widened before the shift, as shifting a 32-bit value by 32 is undefined. The
  // result is 0x300004000.
  EXPECT_EQ(frame.size(), (uint64_t{3} << 32) | 16384u);
  EXPECT_EQ(vexa_abi::frame_width(frame.size()), 16384);
  EXPECT_EQ(vexa_abi::frame_height(frame.size()), 3);
}

TEST_F(TiledFrame, SetFlagReachesTheImage) {
  qml_video_tiled_frame& frame = make(10, 10, false);
  EXPECT_TRUE(frame.image()->flag());
  frame.set_flag(0);
  EXPECT_FALSE(frame.image()->flag());
  // Any nonzero value counts as set, not just 1.
  frame.set_flag(7);
  EXPECT_TRUE(frame.image()->flag());
}

}  // namespace
