// Our decoder against our encoder in one process: the decoder's bytes go
// straight into the encoder, and the encoder's bytes reach the decoder
// only when the test delivers them, so that between deliveries both ends
// are at rest and the decoder's frames can be read.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/tasks/runnable.h"
#include "decoder_harness.h"
#include "scripted_desktop.h"
#include "test_encoder.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/messages.h"
#include "vskr/sharing/encoder.h"
#include "vskr/viewer/decoder.h"
#include "testing/support.h"

namespace {

using vskr_testing::recording_transport;
using vskr_testing::scripted_desktop;
using vskr_testing::scripted_frame;

constexpr int k_width = 200;
constexpr int k_height = 150;
constexpr auto k_bound = std::chrono::seconds(20);

const char k_decoder_size_notice[] =
    "Text is too large to be copied to clipboard. The first 1MB of the data "
    "has been copied.";
const char k_encoder_size_notice[] =
    "message Text is too large to be copied to clipboard. The first 1MB of the "
    "data has been copied.";
constexpr size_t k_cut_limit = 1047552;
// The decoder's handshake answers (version, security choice, ClientInit)
// each go out on their own, one per step of the encoder's handshake.
constexpr size_t k_handshake_sends = 3;

using vexa_testing::eventually;

// The decoder's transport: what the decoder reports goes to the decoder
// harness's recording transport, and its bytes also go to the encoder.
class linked_transport final : public vskr::decoder::transport {
public:
  linked_transport(vexa::refc_obj<recording_transport> recorder, vskr::encoder* encoder, std::function<void()> sent)
      : recorder_(std::move(recorder)), encoder_(encoder), sent_(std::move(sent)) {}

  void send(const netbuf& data) override {
    recorder_->send(data);
    encoder_->received(data);
    sent_();
  }
  void disconnect() override { recorder_->disconnect(); }
  void message(const std::string& text) override { recorder_->message(text); }
  void record(const netbuf& data) override { recorder_->record(data); }
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> create_frame(int32_t width, int32_t height,
                                                             vexa_abi::input_event_ifc* input) override {
    return recorder_->create_frame(width, height, input);
  }
  void state_changed(uint32_t state) override { recorder_->state_changed(state); }
  void update_area(const vexa_abi::Rect& area) override { recorder_->update_area(area); }
  void monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) override {
    recorder_->monitors(width, height, regions);
  }
  void black_screen(bool on) override { recorder_->black_screen(on); }
  void desktop_driver(uint32_t kind) override { recorder_->desktop_driver(kind); }
  void server_name(const std::string& name) override { recorder_->server_name(name); }
  void clipboard_enabled(bool on) override { recorder_->clipboard_enabled(on); }
  void control_view(bool on) override { recorder_->control_view(on); }
  void view_event(int32_t kind) override { recorder_->view_event(kind); }

private:
  vexa::refc_obj<recording_transport> recorder_;
  vskr::encoder* encoder_;
  std::function<void()> sent_;
};

// One encoder and one decoder, linked; the test clock must outlive it.
class linked_pair {
public:
  explicit linked_pair(vexa_testing::manual_clock& clock) : clock_(clock) {
    desktop->frame = vexa::refc_obj<scripted_frame>(new scripted_frame(k_width, k_height));
    // Smooth shading with a band of hard-edged stripes: lossy on the
    // first frame, and more than one row of tiles to refresh.
    for (int y = 0; y < k_height; ++y) {
      for (int x = 0; x < k_width; ++x) {
        const bool stripes = y >= 60 && y < 90;
        desktop->frame->at(x, y) =
            stripes ? ((x / 3) % 2 ? 0xF0F0F0u : 0x202060u) : uint32_t(x & 0xFF) << 16 | uint32_t(y) << 8 | 0x40u;
      }
    }
    encoder_transport = vexa::refc_obj<vskr_testing::recording_encoder_transport>(
        new vskr_testing::recording_encoder_transport([this](const netbuf& bytes) { arrived(bytes); }));
    encoder = vexa::refc_obj<vskr_testing::test_encoder>(
        new vskr_testing::test_encoder(vexa::refc_obj<vskr::encoder_ifc::transport>(encoder_transport), desktop));
    decoder = vexa::refc_obj<vskr::decoder>(new vskr::decoder(vexa::refc_obj<vskr::decoder::transport>(
        new linked_transport(viewer, encoder.get(), [this] { decoder_sent(); }))));
  }
  ~linked_pair() {
    encoder->stop();
    EXPECT_TRUE(encoder_transport->wait_for("disconnect"));
    decoder->stop();
    EXPECT_TRUE(viewer->wait_for_disconnects(1));
    // Timed tasks still waiting become due only as the clock moves, and
    // the decoder keeps a second reference for a while after its stop:
    // the clock moves on until the decoder is the pair's alone.
    EXPECT_TRUE(eventually([this] {
      clock_.advance(1000);
      return decoder->refc_count() == 1;
    }));
  }
  linked_pair(const linked_pair&) = delete;
  linked_pair& operator=(const linked_pair&) = delete;

  void decoder_sent() {
    {
      std::lock_guard lock(mutex_);
      ++decoder_sends_;
    }
    changed_.notify_all();
  }

  void arrived(const netbuf& bytes) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(bytes.to_string());
    }
    changed_.notify_all();
  }

  // Waits for the encoder's next bytes and delivers all that came; they
  // have been read once the call returns. Empty after the bound.
  std::string deliver() { return deliver_unless_sent(std::nullopt); }

  // As deliver, but also returns, with nothing delivered, once the decoder
  // has sent more than seen times.
  std::string deliver_unless_sent(std::optional<size_t> seen) {
    std::string bytes;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, k_bound, [&] { return !pending_.empty() || (seen && decoder_sends_ > *seen); }))
        return bytes;
      for (const std::string& chunk : pending_) bytes += chunk;
      pending_.clear();
    }
    if (bytes.empty()) return bytes;
    decoder->received(vskr_testing::netbuf_of(bytes));
    EXPECT_TRUE(viewer->settle(*decoder));
    return bytes;
  }

  size_t decoder_sends() {
    std::lock_guard lock(mutex_);
    return decoder_sends_;
  }

  // The number of update requests the decoder has sent.
  size_t requests() const {
    if (viewer->send_count() <= k_handshake_sends) return 0;
    size_t count = 0;
    for (const auto& m : viewer->client_messages(k_handshake_sends))
      count += std::holds_alternative<vskr::update_request>(m) ? 1 : 0;
    return count;
  }

  // Delivers until the decoder has sent count requests: it sends the next
  // one once the update before it has been drawn and shown, on a task of
  // its own after the delivery.
  void deliver_until_requests(size_t count) {
    for (;;) {
      const size_t seen = decoder_sends();
      if (requests() >= count) return;
      if (!deliver_unless_sent(seen).empty()) continue;
      ASSERT_GT(decoder_sends(), seen) << "neither side sent anything more";
    }
  }

  // Connects with the quality preset and delivers the first update.
  void connect(const std::string& preset) {
    decoder->set_pixel_format(preset);
    encoder->start();
    deliver_until_requests(2);
  }

  // Runs work on the encoder's thread and waits for it: the scripted
  // desktop is the encoder's to touch while it runs.
  template <class F>
  void on_encoder(F work) {
    std::promise<void> done;
    encoder->executor().execute(vexa::runnable_of([&] {
      work();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(k_bound), std::future_status::ready);
  }

  vexa_abi::refc_obj<vskr_testing::memory_frame> front() const {
    const auto frames = viewer->copy_of(viewer->frames);
    return frames.empty() ? vexa_abi::refc_obj<vskr_testing::memory_frame>() : frames[0].frame;
  }

  // The peak signal-to-noise ratio in dB of the decoder's frame against
  // the desktop over the colour channels; infinite when they are equal.
  double psnr() const {
    const auto frame = front();
    double squares = 0;
    for (int y = 0; y < k_height; ++y) {
      for (int x = 0; x < k_width; ++x) {
        const uint32_t got = frame->pixel(x, y);
        const uint32_t want = desktop->frame->at(x, y);
        for (int shift : {0, 8, 16}) {
          const double d = double((got >> shift) & 0xFF) - double((want >> shift) & 0xFF);
          squares += d * d;
        }
      }
    }
    if (squares == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 / (squares / (3.0 * k_width * k_height)));
  }

  // The decoder's frame equals the desktop; fails at the first pixel that
  // differs.
  void expect_desktop() const {
    const auto frame = front();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width(), k_width);
    ASSERT_EQ(frame->height(), k_height);
    for (int y = 0; y < k_height; ++y) {
      for (int x = 0; x < k_width; ++x) {
        ASSERT_EQ(frame->pixel(x, y), 0xFF000000u | desktop->frame->at(x, y)) << x << "," << y;
      }
    }
  }

  static size_t count_lines(const vexa_testing::log_catcher& log, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : log.snapshot()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  vexa::refc_obj<scripted_desktop> desktop{new scripted_desktop};
  vexa::refc_obj<recording_transport> viewer{new recording_transport};
  vexa::refc_obj<vskr_testing::recording_encoder_transport> encoder_transport;
  vexa::refc_obj<vskr_testing::test_encoder> encoder;
  vexa::refc_obj<vskr::decoder> decoder;

private:
  vexa_testing::manual_clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  size_t decoder_sends_ = 0;
};

class EncoderDecoder : public testing::Test {
protected:
  EncoderDecoder() { setenv("QUOR_VSKR_CPU_THROTTLING", "false", 1); }
  ~EncoderDecoder() override { unsetenv("QUOR_VSKR_CPU_THROTTLING"); }

  // The CPU monitor's retries are timed tasks, which the test clock would
  // hold back.
  vexa_testing::flag_switch skip_throttling{"2021-11-26 LIB-1217 read skip throttling", true};
  vexa_testing::manual_clock clock;
  vskr_testing::clipboard_hook hook;
};

TEST_F(EncoderDecoder, ZrleFramesEqualTheDesktopAndAFullRefreshResetsTheDecoder) {
  linked_pair pair(clock);
  vexa_testing::log_catcher log({"vskr_encoder", "vskr_decoder"});
  ASSERT_NO_FATAL_FAILURE(pair.connect("ZRLE_24"));
  pair.expect_desktop();
  EXPECT_EQ(linked_pair::count_lines(log, "update options: 2"), 1u) << "the first update resets the viewer's decoders";

  // A full refresh between the decoder's requests: the encoder starts a
  // new deflate stream, which the decoder can only read after its reset.
  vskr::update_request full;
  full.flags = vskr::request_flags::from_byte(0x02 | 0x01);
  full.width = k_width;
  full.height = k_height;
  netbuf bytes;
  vskr::stream_out_nb out(&bytes);
  vskr::write_update_request(out, full);
  out.commit();
  pair.encoder->received(bytes);
  // The encoder is between two polls for the decoder's pending request;
  // the next one answers.
  clock.advance(50);
  // The answer is an update the decoder did not ask for; once drawn, the
  // decoder asks again.
  ASSERT_NO_FATAL_FAILURE(pair.deliver_until_requests(3));
  pair.expect_desktop();
  EXPECT_EQ(linked_pair::count_lines(log, "clear encoders"), 1u);
  EXPECT_EQ(linked_pair::count_lines(log, "update options: 2"), 2u);
  EXPECT_EQ(pair.viewer->copy_of(pair.viewer->disconnects), 0);
}

// Bit 5 clear: the JPEG rectangles are lossy areas, refreshed losslessly
// through the back buffer once the picture has stood still for 1.2 s.
TEST_F(EncoderDecoder, LossyFramesAreRefreshedToTheDesktopThroughTheBackBuffer) {
  struct Case {
    const char* preset;
    uint8_t level;
    double bound;
  };
  for (const Case& c : {Case{"VSKR_24_low", 1, 28.0}, Case{"VSKR_24_lowest", 2, 24.0}}) {
    SCOPED_TRACE(c.preset);
    linked_pair pair(clock);
    ASSERT_NO_FATAL_FAILURE(pair.connect(c.preset));
    ASSERT_EQ(pair.viewer->copy_of(pair.viewer->frames).size(), 1u);
    for (const auto& m : pair.viewer->client_messages(k_handshake_sends)) {
      if (const auto* request = std::get_if<vskr::update_request>(&m)) {
        EXPECT_EQ(int(request->flags.quality), int(c.level));
        EXPECT_FALSE(request->flags.dual) << "bit 5 clear: the encoder refreshes its JPEG areas";
      }
    }
    const double first = pair.psnr();
    EXPECT_GT(first, c.bound);
    EXPECT_LT(first, INFINITY) << "the first frame is lossy";

    const size_t before = pair.requests();
    clock.advance(1300);
    while (pair.psnr() < INFINITY) ASSERT_FALSE(pair.deliver().empty()) << "the refresh stopped short";
    pair.expect_desktop();
    // The byte limit of 10 lets each rectangle send one row of 64-pixel
    // tiles per update: 150 rows take three.
    EXPECT_GE(pair.requests() - before, 3u);
    EXPECT_EQ(pair.viewer->copy_of(pair.viewer->frames).size(), 2u) << "drawn in the back buffer";
    EXPECT_EQ(pair.viewer->copy_of(pair.viewer->disconnects), 0);
  }
}

// The clipboard through the encoder's desktop driver and the decoder's
// clipboard driver: each side cuts what it sends at 1,047,552 bytes and
// says so once; switching the exchange off on the viewer empties both.
TEST_F(EncoderDecoder, ClipboardTravelsBothWaysCutAtItsLimitAndSwitchingOffEmptiesBoth) {
  // Focus changes apply at once, without the window that combines them.
  vexa_testing::flag_switch combine{"2019-09-23 LIB-1043 combine focus events within 100ms", false};
  linked_pair pair(clock);
  vskr::encoder_settings settings;
  settings.control_clipboard = settings.clipboard_accept = settings.clipboard_notify = true;
  pair.encoder->set_settings(settings);
  ASSERT_NO_FATAL_FAILURE(pair.connect("ZRLE_24"));
  vskr_testing::recording_clipboard& local = hook.driver();
  struct Case {
    size_t size;
    size_t arrives;
  };
  const Case cases[] = {{k_cut_limit, k_cut_limit}, {k_cut_limit + 1, k_cut_limit}, {k_cut_limit + 50, k_cut_limit}};

  for (const Case& c : cases) {
    SCOPED_TRACE("to the viewer " + std::to_string(c.size));
    // The encoder sends the desktop's text to a focused viewer only.
    pair.decoder->focus(true);
    pair.decoder->request_update(true);
    ASSERT_TRUE(pair.viewer->settle(*pair.decoder));
    pair.on_encoder([&] {
      pair.desktop->frame->clipboard_text = std::string(c.size, 'r');
      pair.desktop->frame->clipboard_changed = true;
    });
    // The next poll of the encoder picks it up.
    clock.advance(50);
    ASSERT_FALSE(pair.deliver().empty());
    // The remote copy reaches the local clipboard when the user leaves.
    pair.decoder->focus(false);
    ASSERT_TRUE(pair.viewer->settle(*pair.decoder));
    ASSERT_FALSE(local.set_texts().empty());
    EXPECT_TRUE(local.set_texts().back() == std::string(c.arrives, 'r')) << local.set_texts().back().size() << " bytes";
  }
  EXPECT_EQ(local.set_texts().size(), std::size(cases));

  for (const Case& c : cases) {
    SCOPED_TRACE("to the desktop " + std::to_string(c.size));
    local.copy_locally(std::string(c.size, 'v'));
    // Read once the focus wait has passed; it goes with the next request.
    const int reads = local.reads();
    pair.decoder->focus(true);
    ASSERT_TRUE(pair.viewer->settle(*pair.decoder));
    clock.advance(300);
    ASSERT_TRUE(eventually([&] { return local.reads() > reads; }));
    pair.decoder->request_update(true);
    ASSERT_TRUE(pair.viewer->settle(*pair.decoder));
    pair.decoder->focus(false);
  }
  ASSERT_TRUE(pair.viewer->settle(*pair.decoder));

  pair.decoder->set_clipboard_enabled(false);
  ASSERT_TRUE(pair.viewer->settle(*pair.decoder));
  EXPECT_EQ(local.set_texts().back(), "");

  std::vector<std::string> desktop_texts;
  pair.on_encoder([&] {
    for (const vskr::clipboard_record& record : pair.desktop->clipboard) desktop_texts.push_back(record.text);
  });
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(std::string(c.arrives, 'v'));
  expected.push_back("");
  ASSERT_EQ(desktop_texts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(desktop_texts[i] == expected[i]) << desktop_texts[i].size() << " bytes";
  }

  size_t encoder_notices = 0;
  for (const std::string& n : pair.encoder_transport->notices()) encoder_notices += n == k_encoder_size_notice ? 1 : 0;
  EXPECT_EQ(encoder_notices, 1u);
  size_t decoder_notices = 0;
  for (const std::string& m : pair.viewer->copy_of(pair.viewer->messages)) decoder_notices += m == k_decoder_size_notice ? 1 : 0;
  EXPECT_EQ(decoder_notices, 1u);
  EXPECT_EQ(pair.viewer->copy_of(pair.viewer->disconnects), 0);
}

}  // namespace
