// The decoder against an independent server: x11vnc sharing an Xvfb
// display of the test's own, over TCP. x11vnc runs without client-side
// caching, wireframes and scroll detection, so its framebuffer is exactly
// the display, which xwd shows independently of both.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "decoder_harness.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vskr/viewer/decoder.h"
#include "x11_testing/x_servers.h"

namespace {

using vskr_testing::decoder_harness;
using x11_testing::x_image;

// Hands what the server sends to the decoder.
class to_decoder final : public vexa::i_netmt_sink {
public:
  explicit to_decoder(vexa::refc_obj<vskr::decoder> decoder) : decoder_(std::move(decoder)) {}
  void broken(const vexa::exception&) override {}
  void received(netbuf& data, vexa::netmt_packet_handled&) override { decoder_->received(data); }
  void queue_empty() override {}

private:
  vexa::refc_obj<vskr::decoder> decoder_;
};

// The outcome of the connect.
class connector final : public vexa::i_netmt_connect_sink {
public:
  explicit connector(vexa::refc_obj<vskr::decoder> decoder) : decoder_(std::move(decoder)) {}

  void failed(const vexa::exception& reason) override {
    std::lock_guard<std::mutex> l(mutex_);
    failure_ = reason.what();
    done_ = true;
    changed_.notify_all();
  }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    sink = vexa::refc_obj<vexa::i_netmt_sink>(new to_decoder(decoder_));
    std::lock_guard<std::mutex> l(mutex_);
    transport_ = transport;
    done_ = true;
    changed_.notify_all();
  }

  // The connection, or none when it failed or did not come within 30 s.
  vexa::refc_obj<vexa::i_netmt_transport> wait() {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait_for(l, std::chrono::seconds(30), [&] { return done_; });
    return transport_;
  }
  std::string failure() {
    std::lock_guard<std::mutex> l(mutex_);
    return failure_;
  }

private:
  vexa::refc_obj<vskr::decoder> decoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::string failure_;
  vexa::refc_obj<vexa::i_netmt_transport> transport_;
};

uint32_t round_channel(uint32_t value, uint32_t max) { return (value * max + 127) / 255; }

// x11vnc's 16-bit pixels: each channel scaled to its maximum with rounding;
// then the viewer's expansion of RGB565, the top bits repeated below.
uint32_t through_rgb565(uint32_t rgb) {
  const uint32_t r5 = round_channel(rgb >> 16 & 0xFF, 31);
  const uint32_t g6 = round_channel(rgb >> 8 & 0xFF, 63);
  const uint32_t b5 = round_channel(rgb & 0xFF, 31);
  return (r5 << 3 | r5 >> 2) << 16 | (g6 << 2 | g6 >> 4) << 8 | (b5 << 3 | b5 >> 2);
}

// Pixels of the frame that differ from the picture mapped by expected, and
// the first of them.
std::string difference(vskr_testing::memory_frame& frame, const x_image& picture, uint32_t (*expected)(uint32_t)) {
  if (frame.width() != picture.width || frame.height() != picture.height) return "size differs";
  int64_t differing = 0;
  std::string first;
  for (int32_t y = 0; y < picture.height; ++y) {
    for (int32_t x = 0; x < picture.width; ++x) {
      const uint32_t want = expected(picture.at(x, y));
      const uint32_t got = frame.pixel(x, y) & 0xFFFFFF;
      if (want == got) continue;
      if (differing++ == 0)
        first = "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) + " wanted " +
                std::to_string(want);
    }
  }
  return differing == 0 ? std::string() : std::to_string(differing) + " pixels, first " + first;
}

uint32_t same(uint32_t rgb) { return rgb; }

struct Case {
  const char* quality;
  uint32_t (*expected)(uint32_t);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.quality; }

class decoder_x11vnc : public testing::TestWithParam<Case> {};

TEST_P(decoder_x11vnc, frame_equals_the_display_and_follows_a_moved_window) {
  x11_testing::xvfb display("640x480x24");
  ASSERT_TRUE(display.ready()) << display.errors();
  // Windows of colours that tell a rounding 16-bit reduction from a
  // truncating one.
  x11_testing::scratch outputs;
  const std::vector<std::string> env{"DISPLAY=" + display.display()};
  x11_testing::child logo({"xlogo", "-geometry", "200x150+40+30", "-bg", "#0f7f3d", "-fg", "#f1c207"}, env,
                          outputs.file("xlogo"));
  x11_testing::child clock_window(
      {"xclock", "-geometry", "120x120+400+250", "-bg", "#2a0cf4", "-fg", "#7b7b09", "-update", "3600"}, env,
      outputs.file("xclock"));
  std::string logo_id = x11_testing::run_x_tool(display, {"xdotool", "search", "--sync", "--name", "xlogo"});
  logo_id = logo_id.substr(0, logo_id.find('\n'));
  ASSERT_FALSE(logo_id.empty());
  x11_testing::run_x_tool(display, {"xdotool", "search", "--sync", "--class", "xclock"});

  x11_testing::x11vnc server(display, {"-nopw", "-localhost", "-nonc", "-nowireframe", "-noscrollcopyrect"});
  ASSERT_NE(server.port(), 0) << server.errors();

  vexa_testing::flag_switch status("2019-01-08 LIB-970 send viewer clipboard status", true);
  vexa_testing::flag_switch combine("2019-09-23 LIB-1043 combine focus events within 100ms", true);
  vskr_testing::clipboard_hook hook;
  decoder_harness h;
  {
    // The quality, the focus and its 100 ms window before the handshake.
    vexa_testing::manual_clock clock;
    h.decoder->set_pixel_format(GetParam().quality);
    h.decoder->focus(true);
    h.sync();  // the window opens when the change is handled
    clock.advance(100);
    // The window's task has come and gone: only the harness holds the
    // decoder. Else the first request could leave before the focus is on.
    ASSERT_TRUE(vskr_testing::wait_for_references(*h.decoder, 1));
    h.sync();
  }

  vexa::refc_obj<connector> connect(new connector(h.decoder));
  vexa::tcp_connect(connect, "127.0.0.1", server.port());
  vexa::refc_obj<vexa::i_netmt_transport> link = connect->wait();
  ASSERT_TRUE(link) << connect->failure();
  h.transport->forward = [link](const netbuf& data) {
    netbuf copy(data);
    link->send(copy);
  };

  // Each presented frame brings the next request, so the request count
  // tells how many updates have been drawn.
  const auto requests_sent = [&] { return vskr_testing::update_requests(h.transport->sent_after_answers()).size(); };
  const auto wait_for_update = [&](size_t seen) {
    return h.transport->wait([&] { return requests_sent() > seen; });
  };
  // x11vnc polls the display, so its framebuffer may reach the viewer in
  // several updates; a difference that no further update mends is one.
  const auto matches = [&](std::string& last) {
    for (;;) {
      size_t seen = 0;
      {
        auto l = h.transport->lock();
        seen = requests_sent();
      }
      h.sync();
      last = difference(h.frame(), x11_testing::xwd_root(display), GetParam().expected);
      if (last.empty()) return true;
      if (!wait_for_update(seen)) return false;
    }
  };

  ASSERT_TRUE(wait_for_update(1));
  std::string last;
  EXPECT_TRUE(matches(last)) << last;

  size_t before_move = 0;
  {
    auto l = h.transport->lock();
    before_move = requests_sent();
  }
  x11_testing::run_x_tool(display, {"xdotool", "windowmove", "--sync", logo_id, "300", "60"});
  ASSERT_TRUE(wait_for_update(before_move));
  EXPECT_TRUE(matches(last)) << last;
  // The logo's background is now where it was moved to.
  h.sync();
  EXPECT_EQ(h.frame().pixel(305, 65) & 0xFFFFFF, GetParam().expected(0x0f7f3d));

  // What reached the server: the first request full and focused with the
  // clipboard exchange on, every later one incremental.
  const std::vector<vskr::update_request> requests = vskr_testing::update_requests(h.sent_after_handshake());
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].flags.to_byte(), 0x00);
  EXPECT_EQ((std::vector<int>{requests[0].x, requests[0].y, requests[0].width, requests[0].height}),
            (std::vector<int>{0, 0, 640, 480}));
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].flags.to_byte(), 0x01) << i;
  link->disconnect();
}

INSTANTIATE_TEST_SUITE_P(qualities, decoder_x11vnc,
                         testing::Values(Case{"ZRLE_24", &same}, Case{"ZRLE_16", &through_rgb565}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.quality); });

}  // namespace
