#include "vskr/sharing/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "memory_frame.h"
#include "scripted_desktop.h"
#include "test_encoder.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/incomplete.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/vocabulary.h"
#include "vskr/codec/zlib_stream.h"

namespace {

using vskr_testing::scripted_desktop;
using vskr_testing::scripted_frame;

constexpr int k_width = 130;
constexpr int k_height = 70;

// One rectangle of an update as a viewer reads it.
struct rect {
  vskr::rect_header header;
  std::string tiles;  // ZRLE: the inflated tile data
};

// A viewer of our own on the other end of the encoder: it writes messages
// into the encoder and reads what the encoder sent, waiting for it with a
// bound.
class viewer_harness {
public:
  viewer_harness() {
    desktop = vexa::refc_obj<scripted_desktop>(new scripted_desktop);
    desktop->frame = vexa::refc_obj<scripted_frame>(new scripted_frame(k_width, k_height));
    for (int y = 0; y < k_height; ++y) {
      for (int x = 0; x < k_width; ++x) desktop->frame->at(x, y) = y < 35 ? 0x102030u : uint32_t(x * 2 + y);
    }
    transport = vexa::refc_obj<vskr_testing::recording_encoder_transport>(
        new vskr_testing::recording_encoder_transport([this](const netbuf& bytes) { arrived(bytes); }));
    encoder = vexa::refc_obj<vskr_testing::test_encoder>(
        new vskr_testing::test_encoder(vexa::refc_obj<vskr::encoder_ifc::transport>(transport), desktop));
  }
  ~viewer_harness() {
    encoder->stop();
    transport->wait_for("disconnect");
  }

  void arrived(const netbuf& bytes) {
    {
      std::lock_guard lock(mutex_);
      received_ += bytes.to_string();
    }
    changed_.notify_all();
  }

  template <class F>
  void send(F write) {
    netbuf packet;
    vskr::stream_out_nb out(&packet);
    write(out);
    out.commit();
    encoder->received(packet);
  }

  // Reads what parse takes from the received bytes, waiting for more while
  // it needs more; fails the test after the bound.
  template <class F>
  auto take(F parse) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      vskr::stream_in_mem in(received_.data(), received_.size());
      try {
        auto result = parse(in);
        received_.erase(0, received_.size() - in.remaining());
        return result;
      } catch (const vskr::incomplete&) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
          ADD_FAILURE() << "nothing more came";
          throw;
        }
      }
    }
  }

  void handshake(const std::vector<int32_t>& encodings = {vskr::encoding::zrle, vskr::encoding::update_options,
                                                          vskr::encoding::desktop_size}) {
    encoder->start();
    take([](vskr::stream_in& in) { return vskr::read_version(in); });
    send([](vskr::stream_out& out) { vskr::write_version(out, 3, 8); });
    take([](vskr::stream_in& in) {
      vskr::skip(in, 2);
      return 0;
    });
    send([](vskr::stream_out& out) { vskr::write_u8(out, 1); });
    take([](vskr::stream_in& in) { return vskr::read_plain_u32(in); });
    send([](vskr::stream_out& out) { vskr::write_u8(out, 1); });
    init = take([](vskr::stream_in& in) { return vskr::viewer_read_server_init(in); });
    send([&](vskr::stream_out& out) { vskr::write_set_encodings(out, encodings); });
  }

  void request(uint8_t flags = 0) {
    vskr::update_request r;
    r.flags = vskr::request_flags::from_byte(flags);
    r.width = k_width;
    r.height = k_height;
    send([&](vskr::stream_out& out) { vskr::write_update_request(out, r); });
  }

  // One whole FramebufferUpdate: exactly the rectangles it announces.
  std::vector<rect> update() {
    return take([this](vskr::stream_in& in) {
      const vskr::server_message message = vskr::read_server_message(in, false);
      const auto* head = std::get_if<vskr::update_header>(&message);
      if (!head) throw vexa::exception("not an update");
      std::vector<rect> rects;
      for (uint32_t i = 0; i < head->rect_count; ++i) {
        rect r;
        r.header = vskr::read_rect_header(in);
        switch (r.header.encoding) {
          case vskr::encoding::zrle: {
            const uint32_t length = vskr::read_u32(in);
            std::string bytes(length, '\0');
            vskr::read_bytes(in, bytes.data(), length);
            inflated_.push_back(bytes);
            break;
          }
          case vskr::encoding::pixel_format: vskr::read_pixel_format(in); break;
          case vskr::encoding::back_buffer: vskr::read_back_buffer(in, r.header); break;
          case vskr::encoding::jpg: {
            const uint8_t flags = vskr::read_u8(in);
            const auto part = [&in] { vskr::skip(in, vskr::read_u32(in)); };
            if (flags & 3) {
              part();
              vskr::read_u32(in);
            }
            if ((flags >> 2) & 3) part();
            part();
            break;
          }
          case vskr::encoding::copy_rect: vskr::skip(in, 4); break;
          default: break;
        }
        rects.push_back(r);
      }
      // The stream holds the updates one after another: what follows is a
      // message of its own.
      return rects;
    });
  }

  // The tile data of the ZRLE rectangles read so far, through one inflate
  // stream as a viewer keeps it (reset when asked).
  std::vector<std::string> tiles(bool fresh_stream) {
    if (fresh_stream) inflater_.reset();
    std::vector<std::string> out;
    for (const std::string& bytes : inflated_) {
      vskr::stream_decompress& z = vskr::ensure(inflater_);
      z.push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      z.flush();
      netbuf data;
      z.take(data);
      out.push_back(data.to_string());
    }
    inflated_.clear();
    return out;
  }

  vexa::refc_obj<scripted_desktop> desktop;
  vexa::refc_obj<vskr_testing::recording_encoder_transport> transport;
  vexa::refc_obj<vskr_testing::test_encoder> encoder;
  vskr::server_init init;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::vector<std::string> inflated_;
  vexa::refc_obj<vskr::stream_decompress> inflater_;
};

class Encoder : public testing::Test, public viewer_harness {
protected:
  // The tile data of one rectangle draws the scripted desktop.
  void expect_desktop(const std::vector<std::string>& data, const vexa_abi::Rect& area) {
    ASSERT_EQ(data.size(), 1u);
    auto frame = vskr_testing::memory_frame::make(k_width, k_height);
    const vskr::frame_pixels pixels(vskr::k_bgr32, nullptr);
    vskr::draw_zrle_tiles({reinterpret_cast<const uint8_t*>(data[0].data()), data[0].size()}, area, pixels,
                          *frame.get());
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        ASSERT_EQ(frame->pixel(x, y), 0xFF000000u | desktop->frame->at(x, y)) << x << "," << y;
      }
    }
  }
};

TEST_F(Encoder, TheFirstUpdateCarriesOptionsSizeAndTheWholeDesktop) {
  handshake();
  EXPECT_EQ(init.width, uint32_t(k_width));
  EXPECT_EQ(init.height, uint32_t(k_height));
  EXPECT_TRUE(vskr::pixel_format_equal(init.format, vskr::k_bgr32));
  request();
  const std::vector<rect> rects = update();
  ASSERT_EQ(rects.size(), 3u);
  // Option 0x02: the viewer resets its decoders with the first update.
  EXPECT_EQ(rects[0].header, (vskr::rect_header{0x02, 0, 0, 0, vskr::encoding::update_options}));
  EXPECT_EQ(rects[1].header, (vskr::rect_header{0, 0, k_width, k_height, vskr::encoding::desktop_size}));
  EXPECT_EQ(rects[2].header, (vskr::rect_header{0, 0, k_width, k_height, vskr::encoding::zrle}));
  expect_desktop(tiles(true), {0, 0, k_width, k_height});
  EXPECT_TRUE(transport->wait_for("pause -1"));
}

TEST_F(Encoder, AFullRefreshClearsTheEncodersAndStartsANewZlibStream) {
  handshake();
  request();
  update();
  tiles(true);
  vexa_testing::log_catcher log({"vskr_encoder"});
  // Bit 1: the whole rectangle again, from fresh decoders.
  request(0x02 | 0x01);
  const std::vector<rect> rects = update();
  ASSERT_GE(rects.size(), 2u);
  EXPECT_EQ(rects[0].header, (vskr::rect_header{0x02, 0, 0, 0, vskr::encoding::update_options}));
  // The new stream inflates on its own.
  expect_desktop(tiles(true), {0, 0, k_width, k_height});
  bool cleared = false;
  for (const std::string& line : log.snapshot()) cleared = cleared || line.find("clear encoders") != std::string::npos;
  EXPECT_TRUE(cleared);
}

TEST_F(Encoder, ADriverThatCannotBeMadeEndsTheStartQuietly) {
  encoder->driver_failure = "no display";
  vexa_testing::log_catcher log({"vskr_encoder"});
  encoder->start();
  EXPECT_TRUE(transport->wait_for("disconnect"));
  bool logged = false;
  for (const std::string& line : log.snapshot()) {
    logged = logged || line.find("cannot create desktop driver: no display") != std::string::npos;
    EXPECT_EQ(line.find("protocol version string sent"), std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// Pixel formats the encoder cannot translate to end the stream; the
// colour-mapped and odd-depth ones that viewers use pass.
TEST_F(Encoder, SetPixelFormatRefusesWhatCannotBeTranslated) {
  using vskr::pixel_format;
  struct Case {
    const char* name;
    pixel_format format;
    bool accepted;
  };
  const Case cases[] = {
      {"libvncclient's default", pixel_format::make(32, 24, false, true, 255, 255, 255, 0, 8, 16), true},
      {"16 bits", vskr::k_rgb565, true},
      {"8 bits colour-mapped, maxima not looked at", pixel_format::make(8, 8, false, false, 0, 0, 0, 40, 40, 40), true},
      {"8 bits true colour, depth 3", pixel_format::make(8, 3, false, true, 1, 1, 1, 0, 1, 2), true},
      {"24 bits", pixel_format::make(24, 24, false, true, 255, 255, 255, 16, 8, 0), false},
      {"a maximum of 0", pixel_format::make(32, 24, false, true, 255, 0, 255, 16, 8, 0), false},
      {"a shift of 32", pixel_format::make(32, 24, false, true, 255, 255, 255, 32, 8, 0), false},
      {"a channel past 16 bits", pixel_format::make(16, 16, false, true, 31, 63, 31, 12, 5, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::refc_obj<vskr_testing::recording_encoder_transport> t(
        new vskr_testing::recording_encoder_transport([](const netbuf&) {}));
    vexa::refc_obj<scripted_desktop> d(new scripted_desktop);
    d->frame = desktop->frame;
    vexa::refc_obj<vskr_testing::test_encoder> e(
        new vskr_testing::test_encoder(vexa::refc_obj<vskr::encoder_ifc::transport>(t), d));
    e->start();
    netbuf viewer;
    vskr::stream_out_nb out(&viewer);
    vskr::write_version(out, 3, 8);
    vskr::write_u8(out, 1);
    vskr::write_u8(out, 1);
    vskr::write_set_pixel_format(out, c.format);
    vskr::update_request whole;
    whole.width = k_width;
    whole.height = k_height;
    vskr::write_update_request(out, whole);
    out.commit();
    vskr::encoder_settings settings;
    settings.control_keyboard = true;
    e->set_settings(settings);
    e->received(viewer);
    // Keys count once the first update has resumed the stream.
    ASSERT_TRUE(t->wait_for(c.accepted ? "pause -1" : "disconnect"));
    netbuf key;
    vskr::stream_out_nb key_out(&key);
    vskr::write_key_event(key_out, vskr::key_event_message{true, 0, 0x61});
    key_out.commit();
    e->received(key);
    if (c.accepted) {
      e->stop();
      EXPECT_TRUE(t->wait_for("disconnect"));
      ASSERT_EQ(d->keys.size(), 2u);
      EXPECT_EQ(d->keys[0].key, 0x61u);
    } else {
      EXPECT_TRUE(t->wait_for("disconnect"));
      EXPECT_TRUE(d->keys.empty());
    }
  }
}

TEST_F(Encoder, SetEncodingsKeepsTheFirst256Entries) {
  struct Case {
    size_t at;
    bool options;
  };
  for (const Case& c : {Case{255, true}, Case{256, false}}) {
    SCOPED_TRACE(c.at);
    std::vector<int32_t> list(300, vskr::encoding::raw);
    list[0] = vskr::encoding::zrle;
    list[c.at] = vskr::encoding::update_options;
    viewer_harness viewer;
    viewer.handshake(list);
    viewer.request();
    const std::vector<rect> rects = viewer.update();
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(rects[0].header.encoding == vskr::encoding::update_options, c.options);
  }
}

// Input after the stream runs; stopping the encoder is the point after
// which the driver's record is complete (its executor runs one task at a
// time, the stop last).
class EncoderInput : public Encoder {
protected:
  void streaming(const vskr::encoder_settings& settings) {
    encoder->set_settings(settings);
    handshake();
    request();
    update();
  }
  void key(bool down, uint32_t code, uint16_t method = 0) {
    send([&](vskr::stream_out& out) { vskr::write_key_event(out, vskr::key_event_message{down, method, code}); });
  }
  void pointer(uint8_t mask, uint16_t x, uint16_t y) {
    send([&](vskr::stream_out& out) { vskr::write_pointer_event(out, vskr::pointer_event_message{mask, x, y}); });
  }
  void stopped() {
    encoder->stop();
    ASSERT_TRUE(transport->wait_for("disconnect"));
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& k : desktop->keys) {
      out.push_back(std::string(k.down ? "down " : "up ") + std::to_string(k.key) + (k.flags ? " unicode" : ""));
    }
    return out;
  }
  std::vector<std::string> mice() const {
    std::vector<std::string> out;
    for (const auto& m : desktop->mice) {
      out.push_back(std::to_string(m.buttons) + " " + std::to_string(m.position.x) + "," +
                    std::to_string(m.position.y));
    }
    return out;
  }
  static vskr::encoder_settings control() {
    vskr::encoder_settings s;
    s.control_keyboard = s.control_mouse = s.control_clipboard = s.clipboard_accept = true;
    return s;
  }
};

TEST_F(EncoderInput, KeysReachTheDriverAndHeldOnesAreReleasedInOrderAtStop) {
  streaming(control());
  key(true, 0xFFE1);
  key(true, 0x61);
  // Left Alt up releases a held Tab first.
  key(true, 0xFFE9);
  key(true, 0xFF09);
  key(false, 0xFFE9);
  // Unicode keys pass untracked.
  key(true, 0x20AC, 1);
  stopped();
  EXPECT_EQ(keys(), (std::vector<std::string>{"down 65505", "down 97", "down 65513", "down 65289", "up 65289",
                                               "up 65513", "down 8364 unicode", "up 97", "up 65505"}));
}

TEST_F(EncoderInput, KeysAreDroppedWithoutControlOrWhileTheLocalUserMoves) {
  struct Case {
    const char* name;
    bool control;
    bool local_user;
  };
  for (const Case& c : {Case{"no keyboard control", false, false}, Case{"local user active", true, true}}) {
    SCOPED_TRACE(c.name);
    vskr_testing::scripted_desktop* d = nullptr;
    {
      viewer_harness viewer;
      d = viewer.desktop.get();
      d->user_active = c.local_user;
      vskr::encoder_settings s = control();
      s.control_keyboard = c.control;
      viewer.encoder->set_settings(s);
      viewer.handshake();
      viewer.request();
      viewer.update();
      viewer.send([](vskr::stream_out& out) { vskr::write_key_event(out, vskr::key_event_message{true, 0, 0x61}); });
      viewer.encoder->stop();
      ASSERT_TRUE(viewer.transport->wait_for("disconnect"));
      EXPECT_TRUE(d->keys.empty());
      if (c.local_user) {
        EXPECT_TRUE(viewer.transport->wait_for("user_active 1"));
      }
    }
  }
}

TEST_F(EncoderInput, TheKeyFilterHoldsBackForbiddenCombinations) {
  vexa_testing::flag_switch filter("2019-06-28 LIB-1033 use keyboard filter", true);
  vskr::encoder_settings s = control();
  s.key_filters.push_back(vskr::key_filter{0x6B, {0x6D}, true});
  s.app_filter.children.push_back(vskr::app_filter_rule{});
  streaming(s);
  key(true, 0x6D);
  key(true, 0x6B);
  key(false, 0x6B);
  key(false, 0x6D);
  // Without a matching press, a release is dropped as forbidden.
  key(false, 0x70);
  stopped();
  EXPECT_EQ(keys(), (std::vector<std::string>{"down 109", "up 109"}));
  EXPECT_EQ(desktop->raises, std::vector<uint32_t>{1});
}

TEST_F(EncoderInput, PointerEventsInsideTheDesktopAreInjected) {
  streaming(control());
  pointer(1, 10, 10);
  pointer(0, k_width, k_height);
  // Past the desktop: dropped.
  pointer(1, k_width + 1, 5);
  // The whiteboard bit alone: for the whiteboard, nothing injected.
  pointer(0x21, 3, 3);
  stopped();
  EXPECT_EQ(mice(), (std::vector<std::string>{"1 10,10", "0 130,70"}));
}

TEST_F(EncoderInput, WithoutWhiteboardsPointerEventsStillWorkAndTheViewerIsToldOnce) {
  encoder->no_whiteboards = true;
  streaming(control());
  pointer(0x40, 1, 1);
  pointer(1, 2, 2);
  stopped();
  EXPECT_EQ(mice(), (std::vector<std::string>{"64 1,1", "1 2,2"}));
  size_t notices = 0;
  for (const std::string& n : transport->notices()) {
    notices += n == "message Whiteboard is not supported for this platform." ? 1 : 0;
  }
  EXPECT_EQ(notices, 1u);
}

TEST_F(EncoderInput, ClientCutTextUpToItsLimitReachesTheDriver) {
  struct Case {
    size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{vskr::clipboard_inflate_limit, true}, Case{vskr::clipboard_inflate_limit + 1, false}}) {
    SCOPED_TRACE(c.size);
    vskr_testing::scripted_desktop* d = nullptr;
    viewer_harness viewer;
    d = viewer.desktop.get();
    viewer.encoder->set_settings(control());
    viewer.handshake();
    viewer.send([&](vskr::stream_out& out) {
      vskr::write_cut_text(out, vskr::clipboard_record{std::string(c.size, 'a'), 0, vskr::cut_text_kind::client});
    });
    if (c.accepted) {
      viewer.encoder->stop();
      ASSERT_TRUE(viewer.transport->wait_for("disconnect"));
      ASSERT_EQ(d->clipboard.size(), 1u);
      EXPECT_EQ(d->clipboard[0].text.size(), c.size);
    } else {
      // Refused, and the stream ends.
      ASSERT_TRUE(viewer.transport->wait_for("disconnect"));
      EXPECT_TRUE(d->clipboard.empty());
    }
  }
}

TEST_F(EncoderInput, TheLocalClipboardGoesToTheViewerCutToItsLimit) {
  vskr::encoder_settings s = control();
  s.clipboard_notify = true;
  streaming(s);
  struct Case {
    size_t size;
    size_t sent;
  };
  for (const Case& c : {Case{1047552, 1047552}, Case{1047553, 1047552}, Case{1047600, 1047552}}) {
    SCOPED_TRACE(c.size);
    desktop->frame->clipboard_text = std::string(c.size, 'z');
    desktop->frame->clipboard_changed = true;
    request();
    const vskr::clipboard_record text = take([](vskr::stream_in& in) {
      return std::get<vskr::clipboard_record>(vskr::read_server_message(in, false));
    });
    EXPECT_EQ(text.text.size(), c.sent);
    update();
  }
  stopped();
  size_t notices = 0;
  for (const std::string& n : transport->notices()) notices += n.rfind("message Text is too large", 0) == 0 ? 1 : 0;
  EXPECT_EQ(notices, 1u);
}

// Lossy JPG first, then, once the picture stood still for 1.2 s, the
// lossless refresh into the viewer's back buffer, one row of tiles per
// rectangle and update; every update carries exactly the rectangles it
// announces.
TEST(EncoderRefresh, JpegAreasAreRefreshedLosslesslyThroughTheBackBuffer) {
  // Throttling waits on timed tasks, which the test clock would hold back.
  vexa_testing::flag_switch skip_throttling("2021-11-26 LIB-1217 read skip throttling", true);
  setenv("QUOR_VSKR_CPU_THROTTLING", "false", 1);
  vexa_testing::manual_clock clock;
  viewer_harness viewer;
  for (int y = 0; y < k_height; ++y) {
    for (int x = 0; x < k_width; ++x) {
      const uint32_t v = uint32_t(x * 2654435761u ^ y * 40503u);
      viewer.desktop->frame->at(x, y) = (v ^ (v >> 13)) & 0xFFFFFF;
    }
  }
  viewer.handshake({vskr::encoding::jpg, vskr::encoding::zrle, vskr::encoding::back_buffer});
  const uint8_t level5 = 5 << 2;
  viewer.request(level5);
  std::vector<rect> first = viewer.update();
  // The size goes with every first frame; a back-buffer viewer gets its
  // closing rectangle.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].header.encoding, vskr::encoding::desktop_size);
  EXPECT_EQ(first[1].header, (vskr::rect_header{0, 0, k_width, k_height, vskr::encoding::jpg}));
  EXPECT_EQ(first[2].header, (vskr::rect_header{0, 0, 0, 0, vskr::encoding::back_buffer}));

  clock.advance(1300);
  int zrle_rects = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    viewer.request(level5 | 0x01);
    const std::vector<rect> rects = viewer.update();
    ASSERT_GE(rects.size(), 2u);
    // Opened into buffer 1, closed at the end.
    EXPECT_EQ(rects.front().header, (vskr::rect_header{1, 0, 0, 1, vskr::encoding::back_buffer}));
    EXPECT_EQ(rects.back().header.encoding, vskr::encoding::back_buffer);
    EXPECT_EQ(rects.back().header.height, 0u);
    for (size_t i = 1; i + 1 < rects.size(); ++i) {
      EXPECT_EQ(rects[i].header.encoding, vskr::encoding::zrle);
      EXPECT_LE(rects[i].header.height, 64u);
      ++zrle_rects;
    }
    if (rects.back().header.y == 1) break;  // the completed areas came back
  }
  EXPECT_GE(zrle_rects, 2);
  unsetenv("QUOR_VSKR_CPU_THROTTLING");
}

}  // namespace
