#include "base/core/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/core/geometry.h"
#include "base/log/fmt.h"

namespace {

TEST(Exception, ConstructedTexts) {
  EXPECT_EQ(vexa::exception().description(), ":");
  EXPECT_EQ(vexa::exception("plain text").description(), "plain text");
  EXPECT_EQ(vexa::exception(std::string("from string")).description(), "from string");
  EXPECT_STREQ(vexa::exception("what").what(), "what");
}

TEST(Exception, FactoryTexts) {
  errno = ENOENT;
  const std::string enoent = "2, " + std::string(std::strerror(ENOENT));
  struct Case {
    vexa::exception e;
    std::string expected;
  };
  const Case cases[] = {
      {vexa::exception::function("lock"), ":Error in 'lock'"},
      {vexa::exception::fileline("a\\b/c.cpp", 7, "f"), ":Error in c.cpp:7:f"},
      {vexa::exception::fileline("x/y\\z.cpp", 1, "g"), ":Error in z.cpp:1:g"},
      {vexa::exception::system_error("open_file", "fopen", "5, text"), ":Error from 'fopen' (called in 'open_file'): 5, text"},
      {vexa::exception::system_error("", "fopen", "5, text"), ":Error from 'fopen': 5, text"},
      {vexa::exception::system_error(nullptr, "fopen", "5, text"), ":Error from 'fopen': 5, text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.description(), c.expected);

  errno = ENOENT;
  EXPECT_EQ(vexa::exception::system_error("f", "stat").description(), ":Error from 'stat' (called in 'f'): " + enoent);
  errno = ENOENT;
  EXPECT_EQ(vexa::exception::system_error_context("f", "unlink", "/x").description(),
            ":Error from 'unlink' (called in 'f'): [/x] " + enoent);
}

TEST(Exception, StreamFoldsIntoDescription) {
  vexa::exception e = vexa::exception::function("op");
  e.stream() << " at " << 42;
  EXPECT_STREQ(e.what(), ":Error in 'op' at 42");
  EXPECT_EQ(e.description(), ":Error in 'op' at 42");
}

TEST(Exception, CopyTakesDescriptionWithoutSharingTheStream) {
  vexa::exception original;
  original.stream() << "held";
  vexa::exception copy(original);
  EXPECT_EQ(copy.description(), ":held");
  copy.stream() << " more";
  EXPECT_EQ(copy.description(), ":held more");
  EXPECT_EQ(original.description(), ":held");

  vexa::exception assigned("x");
  assigned = original;
  EXPECT_EQ(assigned.description(), ":held");
}

TEST(Exception, MoveTakesTextAndStream) {
  vexa::exception original("text");
  original.stream() << "+stream";
  vexa::exception moved(std::move(original));
  EXPECT_EQ(moved.description(), "text+stream");
}

TEST(Exception, StrError) {
  EXPECT_EQ(vexa::safe_strerror(ENOENT), std::strerror(ENOENT));
  errno = EACCES;
  EXPECT_EQ(vexa::system_error_string(), std::strerror(EACCES));
}

TEST(Fmt, Templates) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {"%1% and %1%", {"x"}, "x and x"},
      {"%2% before %1%", {"a", "b"}, "b before a"},
      {"100%%", {}, "100%"},
      {"50% off", {}, "50% off"},
      {"end %1", {"x"}, "end %1"},
      {"end %", {}, "end %"},
      {"gone:%1%.", {}, "gone:."},
      {"%0% zero", {"a"}, " zero"},
      {"%1%%2%", {"a", "b", "c"}, "ab"},
      {"%12x", {}, "%12x"},
      {"%99999999999% big", {"a"}, " big"},
      {"", {"a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vexa::fmt f(c.text);
    for (const auto& a : c.args) f.add(a);
    EXPECT_EQ(f.str(), c.expected);
  }
}

TEST(Fmt, TypedAdders) {
  vexa::fmt f("[%1%|%2%|%3%|%4%|%5%]");
  vexa::fmt_add_int(f, 42, '0', 5);
  vexa::fmt_add_bool(f, true);
  vexa::fmt_add_bool(f, false);
  vexa::fmt_add_string(f, "s", '.', 3);
  vexa::fmt_add_cstr(f, "c");
  EXPECT_EQ(f.str(), "[00042|1|0|..s|c]");
}

using vexa_abi::Rect;

TEST(Rect, IntersectClipMerge) {
  struct Case {
    Rect a, b;
    bool intersects;
    Rect clipped;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, true, {5, 5, 5, 5}},
      {{0, 0, 10, 10}, {20, 20, 1, 1}, false, Rect::empty_rect()},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, true, {10, 0, 0, 5}},  // touching edges intersect
      {{5, 5, 10, 10}, {0, 0, 8, 8}, true, {5, 5, 3, 3}},
      {{0, 0, 10, 10}, {2, 2, 3, 3}, true, {2, 2, 3, 3}},
      {{0, 20, 5, 5}, {0, 0, 5, 5}, false, Rect::empty_rect()},
      {{2147483600, 0, 2147483647, 10}, {0, 0, 10, 10}, false, Rect::empty_rect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.x << "," << c.a.y << " vs " << c.b.x << "," << c.b.y);
    EXPECT_EQ(c.a.intersect(c.b), c.intersects);
    Rect r = c.a;
    EXPECT_EQ(r.clip(c.b), c.intersects);
    EXPECT_EQ(r, c.clipped);
  }

  Rect empty = Rect::empty_rect();
  empty.merge({1, 2, 3, 4});
  EXPECT_EQ(empty, (Rect{1, 2, 3, 4}));
  Rect kept{1, 2, 3, 4};
  kept.merge(Rect::empty_rect());
  EXPECT_EQ(kept, (Rect{1, 2, 3, 4}));
  Rect grown{10, 10, 5, 5};
  grown.merge({0, 12, 2, 10});
  EXPECT_EQ(grown, (Rect{0, 10, 15, 12}));
  Rect zero{3, 3, 0, 0};
  zero.merge({5, 5, 1, 1});
  EXPECT_EQ(zero, (Rect{3, 3, 3, 3}));
}

// A 4x4 image whose pixel (x, y) holds the value y * 4 + x in every byte.
std::vector<uint8_t> numbered_image() {
  std::vector<uint8_t> image(4 * 4 * 4);
  for (int i = 0; i < 16; ++i) std::memset(&image[i * 4], i, 4);
  return image;
}

uint8_t pixel(const std::vector<uint8_t>& image, int x, int y) { return image[(y * 4 + x) * 4]; }

TEST(CopyRect4, BetweenBuffers) {
  const auto src = numbered_image();
  std::vector<uint8_t> dst(4 * 4 * 4, 0xEE);
  vexa::graph::copy_rect_4(dst.data(), 16, src.data(), 16, {1, 1, 2, 2}, {2, 0});
  EXPECT_EQ(pixel(dst, 1, 1), 2);
  EXPECT_EQ(pixel(dst, 2, 1), 3);
  EXPECT_EQ(pixel(dst, 1, 2), 6);
  EXPECT_EQ(pixel(dst, 2, 2), 7);
  EXPECT_EQ(pixel(dst, 0, 0), 0xEE);
  EXPECT_EQ(pixel(dst, 3, 3), 0xEE);
}

TEST(CopyRect4, ScrollWithinOneBuffer) {
  struct Case {
    vexa_abi::Rect area;
    vexa_abi::Point from;
    std::vector<uint8_t> column0;  // column 0 afterwards, top to bottom
  };
  const Case cases[] = {
      {{0, 1, 4, 3}, {0, 0}, {0, 0, 4, 8}},   // one row down: bottom row first
      {{0, 0, 4, 3}, {0, 1}, {4, 8, 12, 12}},  // one row up
  };
  for (const auto& c : cases) {
    auto image = numbered_image();
    vexa::graph::copy_rect_4(image.data(), 16, image.data(), 16, c.area, c.from);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(pixel(image, 0, y), c.column0[y]) << "row " << y;
  }
}

}  // namespace
