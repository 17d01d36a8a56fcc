#include "vskr/viewer/decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decoder_harness.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/zlib_stream.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"

namespace {

using vexa_testing::raw;
using vskr_testing::bytes_of;
using vskr_testing::cursor_rect;
using vskr_testing::decoder_harness;
using vskr_testing::raw_rect;
using vskr_testing::rect_header;
using vskr_testing::server_handshake;
using vskr_testing::update_header;
using vskr_testing::update_requests;

constexpr int k_width = 32;
constexpr int k_height = 24;
constexpr uint32_t k_white = 0xFFFFFFFF;

// --- The sharing side's bytes (3.8: every field plain) ----------------------


// A ZRLE rectangle (at most one tile) of plain 3-byte CPIXELs, one colour
// per row, continuing compressor's stream.
std::string zrle_rect(vskr::stream_compress& compressor, int32_t x, int32_t y, int32_t w, int32_t h,
                      const std::vector<uint32_t>& row_colours) {
  std::string tiles = raw({0});
  for (int row = 0; row < h; ++row) {
    for (int i = 0; i < w; ++i) {
      const uint32_t c = row_colours[row % row_colours.size()];
      tiles += raw({int(c & 255), int((c >> 8) & 255), int((c >> 16) & 255)});
    }
  }
  netbuf in;
  in.append(tiles);
  netbuf deflated;
  vskr::compress_netbuf(compressor, in, deflated);
  return rect_header(x, y, w, h, vskr::encoding::zrle) + bytes_of([&](vskr::stream_out& out) {
           vskr::write_plain_u32(out, static_cast<uint32_t>(deflated.size()));
           vskr::write_netbuf(out, deflated);
         });
}

std::string copy_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy) {
  return rect_header(x, y, w, h, vskr::encoding::copy_rect) + bytes_of([&](vskr::stream_out& out) {
           vskr::write_plain_u16(out, uint16_t(sx));
           vskr::write_plain_u16(out, uint16_t(sy));
         });
}

std::string back_buffer(uint32_t target, uint32_t source, std::vector<vexa_abi::Rect> items, bool ends) {
  return bytes_of([&](vskr::stream_out& out) {
    vskr::write_back_buffer(out, vskr::back_buffer{target, source, std::move(items), ends});
  });
}


// A decoder that asked for 32-bit pixels and has finished its handshake
// with a 3.8 server of k_width x k_height.
struct started : decoder_harness {
  explicit started(const std::string& quality = "ZRLE_24") {
    decoder->set_pixel_format(quality);
    deliver(server_handshake(k_width, k_height));
    sync();
  }

  std::vector<vskr::update_request> requests() { return update_requests(sent_after_handshake()); }
  size_t request_count() { return requests().size(); }
  bool wait_requests(size_t n) {
    return transport->wait([&] { return update_requests(transport->sent_after_answers()).size() >= n; });
  }
  // Deliver a whole update, then wait until the decoder has taken it.
  void deliver_synced(const std::string& bytes) {
    deliver(bytes);
    sync();
  }
};

std::vector<uint32_t> pixels_of(vskr_testing::memory_frame& frame) {
  std::vector<uint32_t> out;
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) out.push_back(frame.pixel(x, y));
  return out;
}

// Each test starts from the built-in defaults of the fix flags that the
// product table switches on, and switches what it tests.
class decoder_test : public testing::Test {
  vskr_testing::product_flags_off flags_;
};

// --- Handshake and the first request ----------------------------------------

TEST_F(decoder_test, handshake_answers_and_first_request_go_out_in_one_send_each) {
  decoder_harness h;
  h.deliver(server_handshake(k_width, k_height));
  h.sync();

  const std::string expected_after =
      bytes_of([&](vskr::stream_out& out) {
        vskr::write_set_pixel_format(out, vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0));
        vskr::write_set_encodings(out, vskr::viewer_encodings(vskr::encoding::zrle));
        vskr::write_update_request(out, vskr::update_request{vskr::request_flags::from_byte(0x40), 0, 0,
                                                             uint16_t(k_width), uint16_t(k_height)});
      });
  auto l = h.transport->lock();
  EXPECT_EQ(h.transport->sent, vskr_testing::viewer_handshake() + expected_after);
  // One delivery, one send: the handshake answers and the requests leave
  // together with the delivery's commit.
  EXPECT_EQ(h.transport->sends.size(), 1u);
  EXPECT_EQ(h.transport->states, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(h.transport->names, std::vector<std::string>{"test\\desk"});
  ASSERT_EQ(h.transport->monitor_calls.size(), 1u);
  EXPECT_EQ(h.transport->monitor_calls[0].width, k_width);
  ASSERT_EQ(h.transport->frames.size(), 1u);
  EXPECT_TRUE(h.transport->frames[0].with_input);
  EXPECT_EQ(h.transport->frames[0].width, k_width);
  // The server never announced its format: the recording sees our switch
  // to 8 bits as an update of one PixelFormat rectangle.
  const std::string synthetic = update_header(1) + rect_header(0, 0, 0, 0, vskr::encoding::pixel_format) +
                                bytes_of([](vskr::stream_out& out) {
                                  vskr::write_pixel_format(
                                      out, vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0));
                                });
  EXPECT_EQ(h.transport->recorded, synthetic);
}

TEST_F(decoder_test, request_flags_byte_per_preset_and_state) {
  struct Case {
    const char* name;
    const char* quality;
    bool focused;
    bool clipboard_status_flag;
    bool clipboard_driver;
    uint8_t first;
    uint8_t second;
  };
  const Case cases[] = {
      {"default preset, not focused", "high_speed", false, false, false, 0x40, 0x41},
      {"default preset, focused", "high_speed", true, false, false, 0x00, 0x01},
      {"JPG level 1 triple", "best_quality", true, false, false, 0x04, 0x05},
      {"JPG level 2 dual, not focused", "VSKR_24_lowest_lossy", false, false, false, 0x68, 0x69},
      {"clipboard status without a driver", "high_speed", true, true, false, 0x80, 0x81},
      {"clipboard status with a driver and the exchange on", "high_speed", true, true, true, 0x00, 0x01},
      {"clipboard status flag off, no driver", "high_speed", true, false, false, 0x00, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch status("2019-01-08 LIB-970 send viewer clipboard status", c.clipboard_status_flag);
    std::optional<vskr_testing::clipboard_hook> hook;
    if (c.clipboard_driver) hook.emplace();
    decoder_harness h;
    h.decoder->set_pixel_format(c.quality);
    if (c.focused) h.decoder->focus(true);
    h.deliver(server_handshake(k_width, k_height));
    h.decoder->request_update(true);
    h.sync();
    const auto requests = update_requests(h.sent_after_handshake());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].flags.to_byte(), c.first);
    EXPECT_EQ(requests[1].flags.to_byte(), c.second);
  }
}

TEST_F(decoder_test, requests_before_the_handshake_send_nothing_and_keep_the_first_full) {
  decoder_harness h;
  h.decoder->request_update(true);
  h.decoder->request_update(false);
  h.sync();
  EXPECT_TRUE(h.transport->lock() && h.transport->sent.empty());
  h.deliver(server_handshake(k_width, k_height));
  h.sync();
  const auto requests = update_requests(h.sent_after_handshake());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].flags.incremental);
}

// --- Partial input ----------------------------------------------------------

// Handshake, then two updates of Raw, ZRLE (one zlib stream across both),
// CopyRect and a pointer shape.
std::string recorded_session() {
  auto compressor = vskr::create_compressor();
  std::string s = server_handshake(k_width, k_height);
  s += update_header(4) + raw_rect(1, 2, 5, 4, 0x112233) + zrle_rect(*compressor, 10, 3, 12, 6, {0xAA0000, 0x00BB00}) +
       copy_rect(20, 14, 6, 4, 1, 2) + cursor_rect(1, 1, 3, 3, 0x445566);
  s += update_header(2) + zrle_rect(*compressor, 0, 18, 32, 6, {0x0000CC, 0x010203, 0x804020}) +
       copy_rect(24, 0, 8, 8, 12, 4);
  return s;
}

TEST_F(decoder_test, a_stream_cut_anywhere_draws_the_same_frame) {
  const std::string stream = recorded_session();
  std::vector<uint32_t> reference;
  {  // the whole session in one delivery
    decoder_harness h;
    h.decoder->set_pixel_format("ZRLE_24");
    h.deliver(stream);
    h.sync();
    reference = pixels_of(h.frame());
    ASSERT_EQ(h.frame().presents(), 2);
    EXPECT_EQ(h.frame().pixel(1, 2), 0xFF112233u);
    EXPECT_EQ(h.frame().pixel(0, 19), 0xFF010203u);
    EXPECT_EQ(h.frame().pixel(25, 2), 0xFF00BB00u);  // copied from (13, 6)
  }
  struct Case {
    const char* name;
    std::vector<size_t> cuts;
  };
  std::vector<Case> cases = {{"byte by byte", {}}};
  for (size_t i = 1; i < stream.size(); ++i) cases[0].cuts.push_back(i);
  for (size_t i = 1; i < stream.size(); i += 7) cases.push_back({"two pieces", {i}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.cuts.front()));
    decoder_harness h;
    h.decoder->set_pixel_format("ZRLE_24");
    size_t from = 0;
    for (const size_t cut : c.cuts) {
      h.deliver(stream.substr(from, cut - from));
      from = cut;
    }
    h.deliver(stream.substr(from));
    h.sync();
    EXPECT_EQ(pixels_of(h.frame()), reference);
    EXPECT_EQ(h.frame().presents(), 2);
    auto l = h.transport->lock();
    EXPECT_EQ(h.transport->disconnects, 0);
  }
}

// --- Pacing -----------------------------------------------------------------

TEST_F(decoder_test, an_update_without_rectangles_asks_again_after_100_ms) {
  vexa_testing::manual_clock clock;
  started h;
  ASSERT_EQ(h.request_count(), 1u);
  h.deliver_synced(update_header(0));
  clock.advance(99);
  h.sync();
  EXPECT_EQ(h.request_count(), 1u);
  clock.advance(1);
  ASSERT_TRUE(h.wait_requests(2));
  EXPECT_TRUE(h.requests()[1].flags.incremental);
}

TEST_F(decoder_test, a_presented_frame_brings_the_next_request_at_once) {
  started h;
  h.deliver_synced(update_header(1) + raw_rect(0, 0, 2, 2, 0x010101));
  ASSERT_TRUE(h.wait_requests(2));
  EXPECT_TRUE(h.requests()[1].flags.incremental);
  EXPECT_EQ(h.frame().presents(), 1);
}

TEST_F(decoder_test, with_monitor_streams_an_update_before_any_frame_presents_nothing) {
  vexa_testing::flag_switch monitor_streams("2019-09-23 LIB-1043 decoder read monitor streams", true);
  vexa_testing::manual_clock clock;
  started h;
  h.deliver_synced(update_header(1) + rect_header(1, 1, 0, 0, vskr::encoding::unicode_keys));
  {
    auto l = h.transport->lock();
    EXPECT_TRUE(h.transport->frames.empty());
    EXPECT_EQ(h.transport->disconnects, 0);
  }
  clock.advance(100);
  ASSERT_TRUE(h.wait_requests(2));
  // The first pixel rectangle makes frame 0, with the input proxy.
  h.deliver_synced(update_header(1) + raw_rect(0, 0, 1, 1, 0x0C0C0C));
  EXPECT_EQ(h.frame().pixel(0, 0), 0xFF0C0C0Cu);
  EXPECT_EQ(h.frame().presents(), 1);
}

TEST_F(decoder_test, a_repeated_pointer_shape_backs_the_requests_off) {
  vexa_testing::manual_clock clock;
  started h;
  const std::string shape = update_header(1) + cursor_rect(0, 0, 4, 4, 0x303030);
  h.deliver_synced(shape);
  ASSERT_TRUE(h.wait_requests(2));  // a new shape is a frame
  // Each repetition presents nothing and waits 100 ms longer, up to 1 s.
  const int64_t delays[] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000};
  size_t requests = 2;
  for (const int64_t delay : delays) {
    SCOPED_TRACE(delay);
    h.deliver_synced(shape);
    clock.advance(delay - 1);
    h.sync();
    EXPECT_EQ(h.request_count(), requests);
    clock.advance(1);
    ASSERT_TRUE(h.wait_requests(++requests));
  }
  EXPECT_EQ(h.frame().presents(), 1);
  // A frame again resets the back-off.
  h.deliver_synced(update_header(1) + raw_rect(0, 0, 1, 1, 0));
  ASSERT_TRUE(h.wait_requests(++requests));
  h.deliver_synced(shape);
  clock.advance(100);
  ASSERT_TRUE(h.wait_requests(++requests));
}

TEST_F(decoder_test, a_completion_dropped_uncalled_still_frees_the_next_request) {
  started h;
  h.frame().hold_completions(true);
  h.deliver_synced(update_header(1) + raw_rect(0, 0, 2, 2, 0x020202));
  h.deliver_synced(update_header(1) + raw_rect(0, 0, 2, 2, 0x030303));
  // Nothing was requested after the first update: the frames wait.
  EXPECT_EQ(h.request_count(), 1u);
  h.frame().drop_held();
  ASSERT_TRUE(h.wait_requests(2));
}

// --- Two buffers, size and focus --------------------------------------------

TEST_F(decoder_test, back_buffer_draws_into_buffer_1_and_copies_into_buffer_0) {
  started h;
  // Five rectangles announced; the closing BackBuffer ends the update.
  h.deliver_synced(update_header(5) + back_buffer(1, 0, {}, false) + raw_rect(4, 4, 6, 6, 0x0A0B0C) +
                   back_buffer(0, 1, {{4, 4, 3, 3}}, true));
  {
    auto l = h.transport->lock();
    ASSERT_EQ(h.transport->frames.size(), 2u);
    EXPECT_FALSE(h.transport->frames[1].with_input);
  }
  EXPECT_EQ(h.frame(1).pixel(9, 9), 0xFF0A0B0Cu);
  EXPECT_EQ(h.frame(0).pixel(6, 6), 0xFF0A0B0Cu);
  EXPECT_EQ(h.frame(0).pixel(7, 7), k_white);
  EXPECT_EQ(h.frame(0).presents(), 1);
  // The update ended: the next byte is a message again.
  h.deliver_synced(update_header(1) + back_buffer(0, 0, {}, true));
  auto l = h.transport->lock();
  EXPECT_EQ(h.transport->disconnects, 0);
}

TEST_F(decoder_test, desktop_size_replaces_frame_0) {
  started h;
  vskr_testing::memory_frame& old = h.frame();
  vexa_abi::refc_obj<vskr_testing::memory_frame> keep(&old);
  h.deliver_synced(update_header(1) + rect_header(0, 0, 40, 30, vskr::encoding::desktop_size));
  EXPECT_EQ(old.unregistered(), 1);
  auto l = h.transport->lock();
  ASSERT_EQ(h.transport->frames.size(), 2u);
  EXPECT_EQ(h.transport->frames[1].width, 40);
  EXPECT_EQ(h.transport->frames[1].height, 30);
  EXPECT_TRUE(h.transport->frames[1].with_input);
  ASSERT_EQ(h.transport->monitor_calls.size(), 2u);
  EXPECT_EQ(h.transport->monitor_calls[1].width, 40);
  EXPECT_EQ(h.transport->areas.back(), (vexa_abi::Rect{0, 0, 40, 30}));
}

TEST_F(decoder_test, desktop_size_of_the_same_size_changes_nothing) {
  started h;
  h.deliver_synced(update_header(1) + rect_header(0, 0, k_width, k_height, vskr::encoding::desktop_size));
  auto l = h.transport->lock();
  EXPECT_EQ(h.transport->frames.size(), 1u);
  EXPECT_EQ(h.transport->monitor_calls.size(), 1u);
}

TEST_F(decoder_test, focus_rect_pauses_resumes_and_limits_the_update_area) {
  vexa_testing::log_catcher log;
  started h;
  const auto focus = [](int32_t x, int32_t y, int32_t w, int32_t h) {
    return bytes_of([&](vskr::stream_out& out) {
      vskr::write_s16_rect_header(out, x, y, uint32_t(w), uint32_t(h), vskr::encoding::focus_rect);
    });
  };
  h.deliver_synced(update_header(1) + focus(0, 5, 1, 1));
  h.deliver_synced(update_header(1) + focus(10, 10, 200, 100));
  h.deliver_synced(update_header(1) + focus(0, 3, 0, 0));
  auto l = h.transport->lock();
  const auto& areas = h.transport->areas;
  ASSERT_GE(areas.size(), 3u);
  // The pause reports nothing; the focus area clips the desktop; none
  // gives the whole desktop again.
  EXPECT_EQ(areas[areas.size() - 2], (vexa_abi::Rect{10, 10, k_width - 10, k_height - 10}));
  EXPECT_EQ(areas.back(), (vexa_abi::Rect{0, 0, k_width, k_height}));
  int pausing = 0;
  int resuming = 0;
  for (const std::string& line : log.snapshot()) {
    pausing += line.find("pausing stream") != std::string::npos;
    resuming += line.find("resuming stream") != std::string::npos;
  }
  EXPECT_EQ(pausing, 1);
  EXPECT_EQ(resuming, 1);
}

// --- Failures ---------------------------------------------------------------

TEST_F(decoder_test, each_failure_is_logged_stops_the_decoder_and_disconnects) {
  const std::string hello = "RFB 003.008\n";
  const std::string ready = server_handshake(k_width, k_height);
  const std::string big_init = server_handshake(16385, 10);
  std::string long_name = server_handshake(10, 10, vskr::k_bgr32, std::string(4097, 'n'));
  struct Case {
    const char* text;
    std::string bytes;
    const char* flag = nullptr;
    bool refuse_frames = false;  // the host has no frame to give
  };
  const Case cases[] = {
      {"invalid init string", "RFB 00x.008\n"},
      {"unsupported protocol", "RFB 003.006\n"},
      {"no auth scheme", hello + raw({0})},
      {"unsupported auth scheme", hello + raw({2, 2, 5})},
      {"invalid authResult", hello + raw({1, 1, 0, 0, 0, 1})},
      {"unknown message", ready + raw({9})},
      {"invalid update sizes", ready + update_header(1) + raw_rect(k_width - 3, 0, 4, 1, 0)},
      {"invalid update sizes", ready + update_header(1) + raw_rect(0, k_height, 1, 1, 0)},
      {"unsupported encoding type", ready + update_header(1) + rect_header(0, 0, 1, 1, 7)},
      {"This encoding is not supported.", ready + update_header(1) + rect_header(0, 0, 1, 1, vskr::encoding::hextile)},
      {"unsupported backbuffer idx", ready + update_header(1) + back_buffer(2, 0, {}, true)},
      {"invalid update type - monitor streams",
       ready + update_header(1) + rect_header(0, 0, 0, 0, vskr::encoding::monitor_streams) + raw({0, 0, 0, 1, 0})},
      {"invalid desktop size", ready + update_header(1) + rect_header(0, 0, 0, 5, vskr::encoding::desktop_size),
       "2018-03-27 LIB-892 stop view when desktop size is invalid"},
      // Our own caps, each before anything of the announced size exists.
      {"desktop size too large", big_init},
      {"desktop size too large", ready + update_header(1) + rect_header(0, 0, 16385, 5, vskr::encoding::desktop_size)},
      {"desktop name too long", long_name.substr(0, 60)},
      {"cursor shape too large",
       ready + update_header(1) + bytes_of([](vskr::stream_out& out) {
         vskr::write_s16_rect_header(out, 0, 0, 1025, 1, vskr::encoding::cursor);
       })},
      {"clipboard text too large", ready + raw({3, 0, 0, 0, 0x00, 0x1F, 0xF8, 0x01})},
      {"CopyRect source outside the desktop", ready + update_header(1) + copy_rect(0, 0, 4, 4, k_width - 3, 0)},
      // A host without a frame to give, asked at ServerInit, at the first
      // rectangle (monitor streams) and for the back buffer.
      {"frame allocation failed", ready + update_header(1) + raw_rect(0, 0, 4, 1, 0), nullptr, true},
      {"frame allocation failed", ready + update_header(1) + raw_rect(0, 0, 4, 1, 0),
       "2019-09-23 LIB-1043 decoder read monitor streams", true},
      {"frame allocation failed", ready + update_header(1) + back_buffer(1, 0, {}, true),
       "2019-09-23 LIB-1043 decoder read monitor streams", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<vexa_testing::flag_switch> flag;
    if (c.flag) flag.emplace(c.flag, true);
    vexa_testing::log_catcher log;
    decoder_harness h;
    {
      auto l = h.transport->lock();
      h.transport->refuse_frames = c.refuse_frames;
    }
    h.decoder->set_pixel_format("ZRLE_24");
    h.deliver(c.bytes);
    ASSERT_TRUE(h.transport->wait([&] { return h.transport->disconnects == 1; }));
    bool logged = false;
    for (const std::string& line : log.snapshot())
      logged = logged || line.find(std::string("exc:") + c.text) != std::string::npos;
    EXPECT_TRUE(logged);
    auto l = h.transport->lock();
    EXPECT_EQ(h.transport->states.back(), 6u);
    const std::string sent = h.transport->sent;
    l.unlock();
    // The stopped decoder drops whatever comes after.
    h.deliver(ready + update_header(0));
    h.decoder->request_update(false);
    h.settle();
    l.lock();
    EXPECT_EQ(h.transport->sent, sent);
    EXPECT_EQ(h.transport->disconnects, 1);
  }
}

TEST_F(decoder_test, colour_map_entries_past_255_are_read_and_dropped) {
  decoder_harness h;  // 8-bit colour-mapped pixels by default
  std::vector<vskr::colour_map_colour> colours(10, vskr::colour_map_colour{0x1200, 0x3400, 0x5600});
  h.deliver(server_handshake(k_width, k_height) +
            bytes_of([&](vskr::stream_out& out) { vskr::write_colour_map(out, 250, colours); }) + update_header(1) +
            rect_header(0, 0, 2, 1, vskr::encoding::raw) + raw({250, 255}));
  h.sync();
  EXPECT_EQ(h.frame().pixel(0, 0), 0xFF123456u);
  EXPECT_EQ(h.frame().pixel(1, 0), 0xFF123456u);
  auto l = h.transport->lock();
  EXPECT_EQ(h.transport->disconnects, 0);
}

TEST_F(decoder_test, a_server_format_with_an_unusable_channel_is_refused) {
  decoder_harness h;
  h.deliver(server_handshake(k_width, k_height, vskr::pixel_format::make(32, 24, false, true, 0, 255, 255, 16, 8, 0)));
  EXPECT_TRUE(h.transport->wait([&] { return h.transport->disconnects == 1; }));
}

// --- Requested rectangle ----------------------------------------------------

TEST_F(decoder_test, requested_rectangle_follows_the_viewer_rectangle) {
  struct Case {
    const char* name;
    std::vector<vexa_abi::Rect> views;  // set in turn, the last one counts
    vexa_abi::Rect requested;
    bool incremental;
  };
  const Case cases[] = {
      {"no viewer rectangle", {}, {0, 0, k_width, k_height}, true},
      {"inside the desktop", {{4, 5, 10, 8}}, {4, 5, 10, 8}, true},
      {"reaching past the desktop", {{20, 10, 50, 50}}, {20, 10, k_width - 20, k_height - 10}, true},
      {"outside the desktop", {{100, 100, 20, 20}}, {0, 0, 1, 1}, true},
      {"width 1 counts as none", {{4, 5, 1, 8}}, {0, 0, k_width, k_height}, false},
      {"negative origin counts as none", {{-1, 0, 8, 8}}, {0, 0, k_width, k_height}, false},
      {"growing beyond the previous one", {{4, 4, 10, 10}, {2, 2, 12, 12}}, {2, 2, 12, 12}, false},
      {"shrinking inside the previous one", {{4, 4, 10, 10}, {5, 5, 4, 4}}, {5, 5, 4, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started h;
    for (const vexa_abi::Rect& r : c.views) {
      h.decoder->set_focus_rect(r);
      h.decoder->request_update(true);
    }
    if (c.views.empty()) h.decoder->request_update(true);
    h.sync();
    const auto requests = h.requests();
    ASSERT_GE(requests.size(), 2u);
    const vskr::update_request& last = requests.back();
    EXPECT_EQ((vexa_abi::Rect{last.x, last.y, last.width, last.height}), c.requested);
    EXPECT_EQ(last.flags.incremental, c.incremental);
  }
}

// --- Input ------------------------------------------------------------------

std::vector<vskr::pointer_event_message> pointer_events(const std::string& bytes) {
  std::vector<vskr::pointer_event_message> events;
  for (const auto& m : vskr_testing::client_messages(bytes))
    if (const auto* p = std::get_if<vskr::pointer_event_message>(&m)) events.push_back(*p);
  return events;
}

std::vector<vskr::key_event_message> key_events(const std::string& bytes) {
  std::vector<vskr::key_event_message> events;
  for (const auto& m : vskr_testing::client_messages(bytes))
    if (const auto* k = std::get_if<vskr::key_event_message>(&m)) events.push_back(*k);
  return events;
}

TEST_F(decoder_test, moves_with_unchanged_buttons_are_dropped_while_four_newer_wait) {
  struct Case {
    const char* name;
    std::vector<uint32_t> masks;  // queued at once behind a held executor
    std::vector<int> sent;        // x of the events that go out
  };
  const Case cases[] = {
      {"six moves", {0, 0, 0, 0, 0, 0}, {0, 2, 3, 4, 5}},
      {"eight moves", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 4, 5, 6, 7}},
      {"a press among them", {0, 0, 1, 1, 1, 1, 1}, {0, 2, 3, 4, 5, 6}},
      {"every event changes the buttons", {0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 4, 5}},
      {"four moves", {0, 0, 0, 0}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started h;
    h.transport->block_on(1);
    int32_t kind = 1;
    h.decoder->view_event(kind);
    ASSERT_TRUE(h.transport->wait([&] { return !h.transport->view_events.empty(); }));
    for (size_t i = 0; i < c.masks.size(); ++i) h.decoder->pointer(int32_t(i), 3, c.masks[i]);
    h.transport->release_block();
    h.sync();
    std::vector<int> sent;
    for (const auto& e : pointer_events(h.sent_after_handshake())) sent.push_back(e.x);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(decoder_test, pointer_positions_outside_the_desktop_are_not_sent) {
  started h;
  h.decoder->pointer(k_width, k_height, 0);
  h.decoder->pointer(k_width + 1, 0, 0);
  h.decoder->pointer(0, -1, 0);
  h.sync();
  const auto events = pointer_events(h.sent_after_handshake());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].x, k_width);
}

TEST_F(decoder_test, annotation_events_without_control_follow_the_mask_rule) {
  vexa_testing::flag_switch annotation(
      "2018-07-17 QUORLUMVAR-5084 enable annotation tools when remote desktop control is disabled", true);
  struct Step {
    uint32_t mask;
    bool sent;
  };
  const Step steps[] = {
      {0x00, false},  // forwarding is off at first
      {0x20, true},   // annotation press: starts forwarding
      {0x00, true},   // moves while forwarding
      {0x02, true},
      {0x01, false},  // a plain left press stops forwarding
      {0x00, false},
      {0x80, true},
  };
  started h;
  h.decoder->set_control_allowed(false);
  int x = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mask);
    const size_t before = pointer_events(h.sent_after_handshake()).size();
    h.decoder->pointer(++x, 1, s.mask);
    h.sync();
    EXPECT_EQ(pointer_events(h.sent_after_handshake()).size(), before + (s.sent ? 1 : 0));
  }
}

TEST_F(decoder_test, pointer_and_keys_without_control_are_not_sent) {
  started h;
  h.decoder->set_control_allowed(false);
  h.decoder->pointer(1, 1, 1);
  h.decoder->key(0, true, 0x61);
  h.sync();
  EXPECT_TRUE(pointer_events(h.sent_after_handshake()).empty());
  EXPECT_TRUE(key_events(h.sent_after_handshake()).empty());
  auto l = h.transport->lock();
  EXPECT_EQ(h.transport->control_views, (std::vector<bool>{true, false}));
}

TEST_F(decoder_test, unicode_keys_are_dropped_until_the_sharing_side_takes_them) {
  vexa_testing::log_catcher log;
  started h;
  h.decoder->key(1, false, 0x20AC);
  h.decoder->key(0, true, 0x61);
  h.sync();
  EXPECT_EQ(key_events(h.sent_after_handshake()),
            (std::vector<vskr::key_event_message>{{true, vskr::key_method_keysym, 0x61}}));
  bool refused = false;
  for (const std::string& line : log.snapshot())
    refused = refused || line.find("unicode keyboard not supported") != std::string::npos;
  EXPECT_TRUE(refused);
  EXPECT_FALSE(h.decoder->unicode_enabled());

  h.deliver_synced(update_header(1) + rect_header(1, 1, 0, 0, vskr::encoding::unicode_keys));
  h.decoder->key(1, false, 0x20AC);
  h.sync();
  EXPECT_EQ(key_events(h.sent_after_handshake()).back(),
            (vskr::key_event_message{false, vskr::key_method_unicode, 0x20AC}));
  EXPECT_TRUE(h.decoder->unicode_enabled());
  auto l = h.transport->lock();
  const auto& state = h.transport->input_states.back();
  EXPECT_TRUE(state.unicode_keys);
  EXPECT_TRUE(state.unicode_clipboard);
  EXPECT_TRUE(state.enabled);
}

TEST_F(decoder_test, keyboard_mode_reports_only_real_changes) {
  decoder_harness h;
  h.decoder->set_keyboard_mode(vskr::decoder::keyboard_auto);
  h.decoder->set_keyboard_mode(vskr::decoder::keyboard_local);
  h.sync();
  {
    auto l = h.transport->lock();
    ASSERT_EQ(h.transport->input_states.size(), 1u);  // the constructor's
    EXPECT_EQ(h.transport->input_states[0].mode, vskr::decoder::keyboard_local);
  }
  h.decoder->set_keyboard_mode(vskr::decoder::keyboard_remote);
  h.sync();
  auto l = h.transport->lock();
  ASSERT_EQ(h.transport->input_states.size(), 2u);
  EXPECT_EQ(h.transport->input_states[1].mode, vskr::decoder::keyboard_remote);
}

TEST_F(decoder_test, focus_changes_within_100_ms_apply_once_and_hold_input_meanwhile) {
  vexa_testing::flag_switch combine("2019-09-23 LIB-1043 combine focus events within 100ms", true);
  vexa_testing::flag_switch delay("2021-02-19 LIB-1164 delay user inputs after clipboard", true);
  vexa_testing::manual_clock clock;
  vexa_testing::log_catcher log;
  started h;
  h.decoder->focus(true);
  h.decoder->focus(false);
  h.decoder->focus(true);
  h.decoder->key(0, true, 0x62);
  h.sync();  // the window opens when the last change is handled
  clock.advance(99);
  h.sync();
  EXPECT_TRUE(key_events(h.sent_after_handshake()).empty());
  clock.advance(1);
  ASSERT_TRUE(h.transport->wait([&] { return !key_events(h.transport->sent_after_answers()).empty(); }));
  int changes = 0;
  for (const std::string& line : log.snapshot()) changes += line.find("decoder focused: 1") != std::string::npos;
  EXPECT_EQ(changes, 1);
  h.decoder->request_update(true);
  h.sync();
  EXPECT_FALSE(h.requests().back().flags.not_focused);
}

TEST_F(decoder_test, after_the_stop_nothing_is_sent_and_the_frames_are_released) {
  started h;
  vexa_abi::refc_obj<vskr_testing::memory_frame> frame(&h.frame());
  h.decoder->stop();
  ASSERT_TRUE(h.transport->wait([&] { return h.transport->disconnects == 1; }));
  EXPECT_EQ(frame->unregistered(), 1);
  const std::string sent = h.sent_after_handshake();
  h.deliver(update_header(1) + raw_rect(0, 0, 1, 1, 0));
  h.decoder->request_update(false);
  h.decoder->pointer(1, 1, 0);
  h.decoder->stop();
  h.settle();
  EXPECT_EQ(h.sent_after_handshake(), sent);
  EXPECT_EQ(frame->presents(), 0);
}

}  // namespace
