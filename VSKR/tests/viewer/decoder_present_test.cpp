// The decoder's monitors, pointer shape and drawn pointer, presentation
// hand-shake and debug borders, against a scripted sharing side.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "decoder_harness.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/viewer/decoder.h"

namespace {

using vexa_testing::raw;
using vskr::monitor_entry;
using vskr_testing::bytes_of;
using vskr_testing::cursor_rect;
using vskr_testing::only;
using vskr_testing::raw_rect;
using vskr_testing::rect_header;
using vskr_testing::update_header;

const char k_monitor_streams_flag[] = "2019-09-23 LIB-1043 decoder read monitor streams";

std::string monitor_streams_rect(const std::vector<monitor_entry>& monitors) {
  const vexa_abi::Rect bounds = vskr::selected_monitors_bounds(monitors);
  return rect_header(0, 0, static_cast<uint16_t>(std::max(0, bounds.width)),
                     static_cast<uint16_t>(std::max(0, bounds.height)), vskr::encoding::monitor_streams) +
         bytes_of([&](vskr::stream_out& out) { vskr::write_monitor_streams(out, {monitors, {}}, false); });
}

class DecoderPresent : public vskr_testing::decoder_test {
protected:
  // 32-bit pixels, so that rectangles carry plain colours.
  void connect_bgr32(uint16_t width = 64, uint16_t height = 32) {
    decoder->set_pixel_format("ZRLE_24");
    connect(width, height);
  }
  vskr_testing::memory_frame& frame(size_t index = 0) {
    const auto frames = transport->copy_of(transport->frames);
    EXPECT_GT(frames.size(), index);
    return *frames.at(index).frame.raw();
  }
  size_t sends() { return transport->send_count(); }
  // Frames made from now on hold their completions.
  void hold_completions() {
    auto l = transport->lock();
    transport->hold_completions = true;
  }
};

TEST_F(DecoderPresent, MonitorListsSetTheDesktopSizeAndReplaceTheFrameWhenItChanges) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, true);
  connect_bgr32();
  ASSERT_TRUE(transport->copy_of(transport->frames).empty()) << "frame 0 comes with the first pixel rectangle";

  const monitor_entry left{{0, 0, 1920, 1080}, true};
  const monitor_entry right{{1920, 0, 1280, 1024}, true};
  deliver(update_header(1) + monitor_streams_rect({left, right}));
  settle();
  auto calls = transport->copy_of(transport->monitor_calls);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().width, 3200);
  EXPECT_EQ(calls.back().height, 1080);
  EXPECT_EQ(calls.back().regions.monitors, (std::vector<monitor_entry>{left, right}));
  EXPECT_EQ(transport->copy_of(transport->areas).back(), (vexa_abi::Rect{0, 0, 3200, 1080}));
  EXPECT_TRUE(transport->copy_of(transport->frames).empty()) << "a size change without a frame makes none";

  deliver(update_header(1) + raw_rect(0, 0, 2, 2, 0x102030));
  settle();
  ASSERT_EQ(transport->copy_of(transport->frames).size(), 1u);
  EXPECT_EQ(frame(0).width(), 3200);

  // Another list of the same size keeps the frame.
  const monitor_entry unselected{{0, 1080, 800, 600}, false};
  deliver(update_header(1) + monitor_streams_rect({left, right, unselected}));
  settle();
  calls = transport->copy_of(transport->monitor_calls);
  EXPECT_EQ(calls.back().regions.monitors.size(), 3u);
  EXPECT_EQ(transport->copy_of(transport->frames).size(), 1u);
  EXPECT_EQ(frame(0).unregistered(), 0);

  monitor_entry left_off = left;
  left_off.selected = false;
  deliver(update_header(1) + monitor_streams_rect({left_off, right}));
  settle();
  ASSERT_EQ(transport->copy_of(transport->frames).size(), 2u);
  EXPECT_EQ(frame(0).unregistered(), 1);
  EXPECT_EQ(frame(1).width(), 1280);
  EXPECT_EQ(frame(1).height(), 1024);
  EXPECT_FALSE(frame(1).flag()) << "a new frame starts with its flag off";
  EXPECT_EQ(transport->copy_of(transport->monitor_calls).back().width, 1280);
  EXPECT_EQ(transport->copy_of(transport->disconnects), 0);
}

TEST_F(DecoderPresent, BadMonitorListsStopTheDecoder) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, true);
  struct Case {
    const char* name;
    std::vector<monitor_entry> monitors;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "empty monitors"},
      {"selected width 0", {{{0, 0, 0, 600}, true}}, "invalid desktop size"},
      {"nothing selected", {{{0, 0, 800, 600}, false}}, "invalid desktop size"},
      {"wider than 16384", {{{0, 0, 10000, 600}, true}, {{10000, 0, 6385, 600}, true}}, "desktop size too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    connect_bgr32();
    vexa_testing::log_catcher log({"vskr_decoder"});
    deliver(update_header(1) + monitor_streams_rect(c.monitors));
    ASSERT_TRUE(transport->wait_for_disconnects(1));
    bool logged = false;
    for (const std::string& line : log.snapshot()) logged = logged || line.find(c.error) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

// With monitor streams the first frame comes with the first pixel
// rectangle; an update of pseudo-rectangles before it has no frame to show.
TEST_F(DecoderPresent, UpdateBeforeTheFirstFrameAsksAgainAfterTheBackOff) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, true);
  connect_bgr32();
  deliver(vskr_testing::unicode_keys_update());
  settle();
  EXPECT_EQ(transport->copy_of(transport->disconnects), 0);
  const size_t before = sends();
  pass(100);
  ASSERT_TRUE(transport->wait_for_sends_above(before));
  EXPECT_EQ(only<vskr::update_request>(transport->client_messages(before)).size(), 1u);
}

TEST_F(DecoderPresent, RepeatedPointerShapeBacksTheRequestsOff) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  connect_bgr32();
  const std::string shape = update_header(1) + cursor_rect(1, 1, 4, 4, 0xFF0000);
  deliver(shape);
  settle();
  ASSERT_EQ(frame().cursors().size(), 1u) << "a new shape is a frame of its own, presented";
  EXPECT_EQ(frame().cursors()[0].hot_spot.x, 1);

  vexa_testing::log_catcher log({"vskr_decoder"});
  for (int64_t delay : {100, 200, 300}) {
    SCOPED_TRACE(delay);
    const size_t before = sends();
    deliver(shape);
    settle();
    pass(delay - 1, 1);
    EXPECT_EQ(sends(), before);
    pass(1);
    ASSERT_TRUE(transport->wait_for_sends_above(before));
    EXPECT_EQ(only<vskr::update_request>(transport->client_messages(before)).size(), 1u);
  }
  EXPECT_EQ(frame().cursors().size(), 1u);
  int bug_checks = 0;
  for (const std::string& line : log.snapshot())
    bug_checks += line.find("bug check: encoder bug: sending same mouse") != std::string::npos;
  EXPECT_EQ(bug_checks, 1) << "once per connection";

  // A frame resets the back-off.
  deliver(update_header(1) + raw_rect(0, 0, 2, 2, 0x445566));
  settle();
  const size_t before = sends();
  deliver(shape);
  settle();
  pass(100);
  ASSERT_TRUE(transport->wait_for_sends_above(before));
}

TEST_F(DecoderPresent, ShapeWithoutShownPixelsKeepsThePreviousOne) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  connect_bgr32();
  deliver(update_header(1) + cursor_rect(0, 0, 2, 2, 0x00FF00));
  deliver(update_header(1) + cursor_rect(1, 1, 3, 3, 0x0000FF, 0x00));
  settle();
  ASSERT_EQ(frame().cursors().size(), 1u);
  vexa_testing::log_catcher log({"vskr_decoder"});
  deliver(update_header(1) + cursor_rect(0, 0, 2, 2, 0x00FF00));
  settle();
  EXPECT_EQ(frame().cursors().size(), 1u);
  ASSERT_EQ(log.snapshot().size(), 1u) << "the first shape is still the current one";
  EXPECT_NE(log.snapshot()[0].find("bug check"), std::string::npos);
}

TEST_F(DecoderPresent, OldFramesGetThePointerDrawnAndRestoredExactly) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  restart(3);
  connect_bgr32();
  deliver(update_header(1) + cursor_rect(1, 1, 4, 4, 0xFF0000));
  settle();
  EXPECT_EQ(frame().cursors().size(), 1u) << "the frame is given the shape all the same";
  EXPECT_EQ(frame().pixel(0, 0), 0xFFFFFFFFu) << "nothing drawn before the first pointer event";

  // Half outside the top-left corner: the clipped part is drawn.
  decoder->pointer(0, 0, 0);
  settle();
  // Opaque red blended by (c x 255) >> 8.
  const uint32_t drawn = 0xFFFE0000;
  EXPECT_EQ(frame().pixel(0, 0), drawn);
  EXPECT_EQ(frame().pixel(2, 2), drawn);
  EXPECT_EQ(frame().pixel(3, 3), 0xFFFFFFFFu);

  decoder->pointer(20, 20, 0);
  settle();
  EXPECT_EQ(frame().pixel(0, 0), 0xFFFFFFFFu) << "the pixels under it come back";
  EXPECT_EQ(frame().pixel(2, 2), 0xFFFFFFFFu);
  EXPECT_EQ(frame().pixel(19, 19), drawn);
  EXPECT_EQ(frame().pixel(22, 22), drawn);
  EXPECT_FALSE(frame().flag());

  // A whiteboard stroke hides the pointer and raises the flag.
  decoder->pointer(20, 20, 0x20);
  settle();
  EXPECT_EQ(frame().pixel(19, 19), 0xFFFFFFFFu);
  EXPECT_TRUE(frame().flag());
  decoder->pointer(21, 21, 0);
  settle();
  EXPECT_FALSE(frame().flag());
  EXPECT_EQ(frame().pixel(20, 20), drawn);

  // Outside the desktop: removed, flag up.
  decoder->pointer(65, 10, 0);
  settle();
  EXPECT_EQ(frame().pixel(20, 20), 0xFFFFFFFFu);
  EXPECT_TRUE(frame().flag());
}

TEST_F(DecoderPresent, NewerFramesShowThePointerThemselves) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  connect_bgr32();
  deliver(update_header(1) + cursor_rect(2, 3, 4, 4, 0xFF0000));
  decoder->pointer(10, 10, 0);
  settle();
  ASSERT_EQ(frame().cursors().size(), 1u);
  const auto& cursor = frame().cursors()[0];
  EXPECT_EQ(cursor.width, 4);
  EXPECT_EQ(cursor.hot_spot.x, 2);
  EXPECT_EQ(cursor.hot_spot.y, 3);
  EXPECT_EQ(cursor.pixels.size(), 64u);
  EXPECT_EQ(frame().pixel(10, 10), 0xFFFFFFFFu);
}

TEST_F(DecoderPresent, CompletionDroppedUncalledStillFreesTheNextRequest) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  hold_completions();
  connect_bgr32();
  const size_t before = sends();
  deliver(update_header(1) + raw_rect(0, 0, 4, 4, 0x123456));
  settle();
  ASSERT_EQ(frame().held_completions(), 1u);
  EXPECT_EQ(sends(), before) << "no request while the frame waits";
  clock.advance(40);
  frame().drop_held();
  ASSERT_TRUE(transport->wait_for_sends_above(before));
  const auto requests = only<vskr::update_request>(transport->client_messages(before));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].flags.incremental);
  settle();
  std::map<std::string, int32_t> stats;
  decoder->stats(stats);
  EXPECT_EQ(stats.at("render_times_max"), 40);
}

TEST_F(DecoderPresent, TwoFramesWaitingHoldTheRequestBack) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  hold_completions();
  connect_bgr32();
  const size_t before = sends();
  for (int i = 0; i < 3; ++i) deliver(update_header(1) + raw_rect(0, 0, 4, 4, 0x123456));
  settle();
  ASSERT_EQ(frame().held_completions(), 3u);
  frame().complete_held();
  // Three completions: at two, one and none still waiting; the first
  // leaves two, which holds the request back.
  ASSERT_TRUE(transport->wait_for_sends_above(before + 1));
  settle();
  EXPECT_EQ(only<vskr::update_request>(transport->client_messages(before)).size(), 2u);
}

TEST_F(DecoderPresent, DebugBordersMarkTheRectanglesOfTheChosenBuffers) {
  vexa_testing::flag_switch monitors(k_monitor_streams_flag, false);
  struct Case {
    uint32_t flags;
    bool marked;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(c.flags);
    restart();
    decoder->set_debug_flags(static_cast<vskr::decoder::debug_changes>(c.flags));
    connect_bgr32();
    deliver(update_header(1) + raw_rect(4, 4, 8, 8, 0x123456));
    settle();
    const uint32_t inside = 0xFF123456;
    EXPECT_EQ(frame().pixel(7, 7), inside);
    EXPECT_EQ(frame().pixel(3, 3), 0xFFFFFFFFu);
    const uint32_t border = frame().pixel(4, 4);
    EXPECT_EQ(border != inside, c.marked);
    if (!c.marked) continue;
    EXPECT_EQ(border >> 24, 0xFFu);
    // Bars three pixels wide along each edge.
    for (auto [x, y] : {std::pair{11, 11}, {4, 11}, {11, 4}, {7, 6}, {6, 7}, {7, 9}, {9, 7}}) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(frame().pixel(x, y), border);
    }
  }
}

}  // namespace
