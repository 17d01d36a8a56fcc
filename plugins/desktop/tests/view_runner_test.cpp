// The viewing side of a desktop stream: a view runner over a socket
// session, fed with a sharing side's protocol bytes, drawing into frames
// that the host's frame hook hands out (a headless registry in memory).

#include "desktop/view_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "decoder_harness.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/socket_session.h"
#include "support/desktop_settings.h"
#include "support/host_frames.h"
#include "support/socket_pair.h"
#include "scripted_desktop.h"
#include "test_encoder.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/vocabulary.h"

namespace {

using vskr_testing::raw_rect;
using vskr_testing::rect_header;
using vskr_testing::server_handshake;
using vskr_testing::update_header;

constexpr auto k_bound = std::chrono::seconds(20);

using vexa_testing::eventually;

// The engine transport towards the peer: records what the view sends and
// hands it on to forward when that is set (before the view is made).
class engine_link final : public vskr::transport_rec_i {
public:
  // The bytes are recorded before they are forwarded, and the lock is released before forward
  // runs. A forward that leads back into send() on the same thread would otherwise block on this
  // mutex, which is not recursive.
  void send(const netbuf& data) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      sent_ += vexa_testing::bytes_of(data);
    }
    if (forward) forward(data);
  }
  // Counts the calls instead of setting a flag, so the tests can check that a view ends its
  // transport exactly once, however many times it is stopped.
  void disconnect() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    ++disconnects_;
  }
  void message(const std::string& text) override { (void)text; }
  void record(const netbuf& data) override { (void)data; }

  std::string sent() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  int disconnects() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return disconnects_;
  }

  // Read by send() without the mutex, so it has to be in place before open() hands the link to a
  // view, and must not change while that view runs. Left empty, the link only records.
  std::function<void(const netbuf&)> forward;

private:
  std::mutex mutex_;
  std::string sent_;
  int disconnects_ = 0;
};

// Counts the packets of a host's named callback; a statistics task may
// still run once after its cancel, so the counter lives by its references.
class packet_counter final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { ++refs_; }
  // The decrement and the test use the same atomic result, so only the call that brings the count
  // to zero deletes the object.
  void release() override {
    if (--refs_ == 0) delete this;
  }
  // The sender pushes its count last, so it is the first value to pop off the end of the packet.
  // The statistics in front of it are left unread.
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    netbuf packet(data, true);
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(packet, count);
    const std::lock_guard<std::mutex> hold(mutex_);
    counts_.push_back(count);
    return 0;
  }
  std::vector<unsigned int> counts() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return counts_;
  }

private:
  // Private, so the object can only be made with new and only release() ends it. The count starts
  // at zero, so a holder has to add its reference before any release.
  ~packet_counter() = default;
  std::atomic<int> refs_{0};
  std::mutex mutex_;
  std::vector<unsigned int> counts_;
};

std::string json(const quorjson::element& e) { return e.to_javascript(); }

// Builds the argument of the stream commands that take a number. They read a packed int and not
// decimal text, so a plain "3" would not do as the argument of remote_stream_pause.
std::string packet_int_text(int value) {
  netbuf packet;
  vexa_packet<int>::push(packet, value);
  return packet.to_string();
}

// An update rectangle that carries a monitor layout. Its header gives the size of the selected
// monitors only: with an unselected 1920 x 1080 and a selected 1280 x 1024 monitor the rectangle
// is 1280 x 1024, which the view then reports as its size.
std::string monitor_streams_rect(const std::vector<vskr::monitor_entry>& monitors) {
  const vexa_abi::Rect bounds = vskr::selected_monitors_bounds(monitors);
  return rect_header(0, 0, static_cast<uint16_t>(bounds.width), static_cast<uint16_t>(bounds.height),
                     vskr::encoding::monitor_streams) +
         vskr_testing::bytes_of([&](vskr::stream_out& out) { vskr::write_monitor_streams(out, {monitors, {}}, false); });
}

class ViewRunner : public ::testing::Test {
protected:
  // The host has to run before settings are made, and the session has to exist before setting() is
  // called, since that writes through the session's program root.
  ViewRunner() {
    socket_pair::start_host();
    // Each fixture takes the next number, so the settings one test writes under its path are not
    // found by the next test in the same process.
    static int serial = 0;
    const std::string path = "view_runner.s" + std::to_string(++serial);
    desktop_settings::give_fresh_settings(path);
    program_ = vexa_abi::refc_obj<socket_pair::fake_program>(new socket_pair::fake_program(wire_, path, true));
    transport_ = vexa_abi::refc_obj<socket_pair::fake_transport>(new socket_pair::fake_transport(wire_));
    session_.reset(new desktop::socket_session(transport_.raw(), program_.raw(), 12));
    session_->set_ready();
    setting("desktop.view_control", "true");
    setting("desktop.clipboard", "true");
    setting("desktop.clipboard_view", "true");
  }
  // The view ends before its session disconnects. Tests that already released runner_ pass through
  // stop() without effect, and for those that ended the view another way the disconnect count must
  // still be one.
  ~ViewRunner() override {
    stop();
    session_->disconnect();
  }

  // A failed ASSERT leaves only this helper and not the calling test, which goes on with the old
  // value. The same holds for the ASSERTs in open() and connect().
  void setting(const std::string& name, const std::string& value) {
    ASSERT_TRUE(session_->program_root().settings_set(name, desktop_settings::text(value),
                                                      plugin_abi::settings_origin::RunningSession));
  }

  // A started view; its node's name is in name_.
  void open() {
    // Takes whatever link_ and session settings are current, so a test changes those first. The
    // name is read from "last" straight after the start, because the next view to start replaces
    // it.
    runner_ = desktop::create_view_runner(session_, link_);
    runner_->start();
    name_ = session_->desktop_node().get("last").to_stdstring();
    // rfind with position 0 matches only at the very start of the name. number() relies on this
    // prefix being eight characters long.
    ASSERT_EQ(name_.rfind("view.id_", 0), 0u) << name_;
    // The node is held apart from the runner, so its keys can still be read after runner_ is
    // reset, when the state turns to deleted.
    node_.reset(session_->desktop_node().child(name_));
  }
  // Stopping completes on another thread, so the disconnect is waited for. The exact count of one
  // means a test that opens several views needs a new engine_link for each.
  void stop() {
    if (!runner_) return;
    runner_->stop();
    EXPECT_TRUE(eventually([&] { return link_->disconnects() == 1; }));
  }
  // Drops the eight characters of "view.id_": the view "view.id_7" gives "7", and its performance
  // path ends in "view_id_7", with an underscore where the node name has a dot.
  std::string number() const { return name_.substr(8); }
  std::string performance_path() const { return "debug.performance.vskr.view_id_" + number(); }

  void deliver(const std::string& bytes) { runner_->received(vskr_testing::netbuf_of(bytes)); }
  // The handshake of a 64 x 32 desktop in 32-bit pixels, up to the view's
  // "running".
  void connect() {
    runner_->ioctl("quality", "ZRLE_24");
    deliver(server_handshake(64, 32, vskr::k_bgr32, "desk one"));
    ASSERT_TRUE(eventually([&] { return value("state") == "\"running\""; })) << value("state");
  }

  std::string value(const std::string& key) { return json(node_.get(key)); }
  // A view node command through the state tree, as the page calls it.
  vexa::fut<quorjson::element> call(const std::string& command, const quorjson::element& argument) {
    // The command is addressed below the desktop node by the view's own name, as in
    // "view.id_7.stop". The future is waited for here, so callers can compare its status at once.
    vexa::fut<quorjson::element> result = session_->desktop_node().call(name_ + "." + command, argument, false);
    EXPECT_TRUE(eventually([&] { return result.status() != vexa::fut_pending; })) << command;
    return result;
  }
  quorjson::element parsed(const char* text) {
    quorjson::element e;
    quorjson::element::parse_json(e, text, static_cast<int32_t>(strlen(text)));
    return e;
  }
  // The packets to the peer since the last clear, tagged with the command
  // channel.
  std::vector<std::string> to_peer() {
    std::vector<std::string> out;
    for (const auto& [road, bytes] : wire_.sent())
      if (road == "socket") out.push_back(vexa_testing::hex(bytes));
    return out;
  }
  // Packets are read from the end, so the parts go in backwards: the fields, then the command's
  // name, then the channel tag that the receiver takes off first. With several fields, the one
  // pushed last is read first.
  static std::string command_packet(const std::function<void(netbuf&)>& fields, const std::string& name) {
    netbuf packet;
    fields(packet);
    vexa_packet<std::string>::push(packet, name);
    vexa_packet<std::string>::push(packet, "c");
    return vexa_testing::hex(packet.to_string());
  }

  // The switches come first among the members, so they are set before the constructor's body makes
  // the session and are destroyed after the view and session members have gone.
  vexa_testing::flag_switch monitor_state_{"2019-09-23 LIB-1043 decoder state monitor streams", true};
  vexa_testing::flag_switch old_state_{"2019-09-23 LIB-1043 deprecated old state", false};
  vexa_testing::flag_switch stream_all_{"2022-07-20 QUORLUMVAR-6058 always show available monitors in topbar", true};
  vexa_testing::flag_switch keyboard_names_{"2018-09-27 QUORLUMVAR-5153 use automatic keyboard input mode", false};
  vexa_testing::flag_switch clipboard_default_{"2018-03-21 QUORLUMVAR-3908 default viewer clipboard enable", true};
  host_frames::registry frames_;
  socket_pair::wire wire_;
  vexa_abi::refc_obj<socket_pair::fake_program> program_;
  vexa_abi::refc_obj<socket_pair::fake_transport> transport_;
  vexa::refc_obj<desktop::socket_session> session_;
  vexa::refc_obj<engine_link> link_{new engine_link};
  vexa::refc_obj<desktop::sink> runner_;
  std::string name_;
  plugin_abi::state_ref node_;
};

// Follows one node through its whole life. No handshake is delivered, so the state never gets to
// running. Stopping removes the performance entry but leaves the state at created, and only
// releasing the runner turns it to deleted.
TEST_F(ViewRunner, ANodeOfItsOwnCountsWhileTheViewRunsAndReadsDeletedOnceItIsGone) {
  open();
  EXPECT_EQ(value("state"), "\"created\"");
  EXPECT_EQ(value("type"), "\"view\"");
  // What a new decoder reports of itself, as the page reads it.
  EXPECT_EQ(value("black"), "0");
  EXPECT_EQ(value("control_view"), "1");
  EXPECT_EQ(value("desktop_driver"), "\"" + vskr::desktop_driver_kind_to_string(0) + "\"");
  EXPECT_EQ(value("unicode"), R"({"clipboard":0,"enabled":0,"keyboard":0})");
  EXPECT_EQ(json(session_->desktop_node().get("active_view")), "1");
  EXPECT_NE(json(socket_pair::host_root().get(performance_path() + ".received_bytes")), "null")
      << "the statistics' descriptions are published under the view's performance name";
  const std::vector<std::string> notes = program_->notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "status 001") << "viewing, without control";

  {
    // A second view of the process takes the next number and becomes the
    // last.
    const vexa::refc_obj<engine_link> second_link(new engine_link);
    // Both holders of the second view end with this block. That lets the count of active views
    // fall to zero at the end of the test, once the first view has gone too.
    const vexa::refc_obj<desktop::sink> second = desktop::create_view_runner(session_, second_link);
    second->start();
    EXPECT_EQ(session_->desktop_node().get("last").to_stdstring(),
              "view.id_" + std::to_string(std::stoi(number()) + 1));
    second->stop();
    EXPECT_TRUE(eventually([&] { return second_link->disconnects() == 1; }));
  }

  stop();
  EXPECT_TRUE(eventually([&] { return json(socket_pair::host_root().get(performance_path())) == "null"; }));
  EXPECT_EQ(value("state"), "\"created\"") << "the node reads deleted only once the view is released";
  runner_.reset();
  EXPECT_TRUE(eventually([&] { return value("state") == "\"deleted\""; })) << value("state");
  // The second view is gone with its holder and its decoder's last task.
  EXPECT_TRUE(eventually([&] { return json(session_->desktop_node().get("active_view")) == "0"; }));
}

TEST_F(ViewRunner, TheSharingSidesStreamIsDrawnIntoTheFrameTheHostAllocates) {
  open();
  connect();
  const std::string answers = vskr_testing::viewer_handshake();
  // The view sends more once the handshake is done, so the test waits for more bytes than the
  // answers and then compares only that many from the front. What follows them is not fixed here.
  EXPECT_TRUE(eventually([&] { return link_->sent().size() > answers.size(); }));
  EXPECT_EQ(link_->sent().substr(0, answers.size()), answers)
      << "the view answers the handshake through the engine transport";
  EXPECT_EQ(value("server_name"), "\"desk one\"");
  EXPECT_EQ(value("size"), R"({"h":32,"w":64})");
  EXPECT_EQ(value("monitors"), R"({"m_0":{"h":32,"id":0,"name":"na","r":"r_0","s":1,"w":64,"x":0,"y":0}})");
  EXPECT_EQ(value("width"), "64");

  // The first rectangle fills the desktop and the second lies on top of it, covering x 8 to 11 and
  // y 4 to 5. So (8,4) and (11,5) are its corners and (12,5) is the first pixel beside it, which
  // must keep the background colour. Drawn in the other order, the small one would vanish.
  deliver(update_header(2) + raw_rect(0, 0, 64, 32, 0x203040) + raw_rect(8, 4, 4, 2, 0xC00000));
  ASSERT_TRUE(eventually([&] { return !frames_.allocations().empty(); }));
  const std::vector<host_frames::allocation> made = frames_.allocations();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, number() + "_1");
  EXPECT_EQ(made[0].width, 64);
  EXPECT_EQ(made[0].height, 32);
  EXPECT_TRUE(made[0].with_owner) << "the shown frame carries the view's input";
  EXPECT_TRUE(made[0].made->wait_for_present([](vskr_testing::memory_frame& f) {
    return (f.pixel(8, 4) & 0xFFFFFF) == 0xC00000 && (f.pixel(11, 5) & 0xFFFFFF) == 0xC00000 &&
           (f.pixel(12, 5) & 0xFFFFFF) == 0x203040 && (f.pixel(63, 31) & 0xFFFFFF) == 0x203040;
  }));
  EXPECT_EQ(value("image"), R"({"h":32,"height":32,"path":")" + number() + R"(_1","w":64,"width":64})");
  EXPECT_EQ(link_->disconnects(), 0);

  // The page's stop ends the stream the way the socket's does.
  call("stop", quorjson::element());
  EXPECT_TRUE(eventually([&] { return link_->disconnects() == 1; }));
  EXPECT_TRUE(eventually([&] { return made[0].made->unregistered() == 1; })) << "the frame leaves the host's list";
}

// Joins a real encoder and the view in a loop: the encoder's bytes go through desk_side into
// runner_->received(), and the view's answers go through link_->send() and forward back to the
// encoder. No protocol bytes are written by hand, so both ends have to agree.
TEST_F(ViewRunner, TheEnginesEncoderStreamArrivesWholeInTheFrame) {
  // The CPU monitor would hold the encoder back on a busy machine.
  struct no_throttling {
    no_throttling() { setenv("QUOR_VSKR_CPU_THROTTLING", "false", 1); }
    // The variable belongs to the whole process, so the destructor takes it away again even when
    // an ASSERT leaves the test early.
    ~no_throttling() { unsetenv("QUOR_VSKR_CPU_THROTTLING"); }
  } throttling_off;
  const vexa_testing::flag_switch skip_throttling("2021-11-26 LIB-1217 read skip throttling", true);
  vskr_testing::clipboard_hook clipboard;
  constexpr int k_width = 120;
  constexpr int k_height = 90;
  const vexa::refc_obj<vskr_testing::scripted_desktop> desk(new vskr_testing::scripted_desktop);
  desk->frame = vexa::refc_obj<vskr_testing::scripted_frame>(new vskr_testing::scripted_frame(k_width, k_height));
  std::vector<uint32_t> expected;
  for (int y = 0; y < k_height; ++y) {
    for (int x = 0; x < k_width; ++x) {
      // Shading with a band of stripes, so that more than one kind of tile
      // travels.
      const uint32_t colour = y >= 30 && y < 50 ? ((x / 3) % 2 ? 0xF0F0F0u : 0x202060u)
                                                : uint32_t(x * 2) << 16 | uint32_t(y * 2) << 8 | 0x40u;
      desk->frame->at(x, y) = colour;
      // Pixels are added row by row, so (x, y) is found at y * width + x. The top byte is set
      // because the whole 32-bit value is compared later. Pixel (10, 10) is 0x141440 and is
      // expected as 0xFF141440, while (10, 40) lies in a light stripe, as 10 / 3 is odd.
      expected.push_back(0xFF000000u | colour);
    }
  }
  // The lambda looks up runner_ at each call, so this transport can be made before the view. It
  // must not be called until open() has set runner_, which is why the encoder starts only after
  // that.
  const vexa::refc_obj<vskr_testing::recording_encoder_transport> desk_side(
      new vskr_testing::recording_encoder_transport([this](const netbuf& bytes) { runner_->received(bytes); }));
  const vexa::refc_obj<vskr_testing::test_encoder> encoder(
      new vskr_testing::test_encoder(vexa::refc_obj<vskr::encoder_ifc::transport>(desk_side), desk));
  // The copy of the reference keeps the encoder alive for as long as the link can still forward to
  // it.
  link_->forward = [encoder](const netbuf& bytes) { encoder->received(bytes); };
  open();
  runner_->ioctl("quality", "ZRLE_24");
  encoder->start();

  ASSERT_TRUE(eventually([&] { return !frames_.allocations().empty(); }));
  const vexa_abi::refc_obj<host_frames::frame> shown = frames_.allocations().front().made;
  // The frame packs its size into one number, with the height in the upper 32 bits and the width
  // in the lower.
  EXPECT_EQ(shown->size(), uint64_t{k_height} << 32 | k_width);
  // The condition holds only for the complete picture, so a frame presented while part of the
  // tiles are still to come does not satisfy it.
  EXPECT_TRUE(shown->wait_for_present([&](vskr_testing::memory_frame& f) {
    for (int y = 0; y < k_height; ++y)
      for (int x = 0; x < k_width; ++x)
        if (f.pixel(x, y) != expected[size_t(y) * k_width + x]) return false;
    return true;
  })) << "the frame shows the desk's screen";

  // The encoder ends first and its disconnect is awaited, because until then it can still deliver
  // bytes to runner_.
  encoder->stop();
  EXPECT_TRUE(desk_side->wait_for("disconnect"));
  stop();
}

// Takes the program's message boxes.
class message_boxes final : public plugin::state_callback_proxy {
public:
  // Keeps the argument as JSON text, so a test can compare title and text in one string. The lock
  // is needed because the test polls shown() while a box may be arriving.
  quorjson::element handle_callback(const std::string&, const quorjson::element& argument) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    shown_.push_back(argument.to_javascript());
    return quorjson::element();
  }
  std::vector<std::string> shown() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return shown_;
  }

private:
  ~message_boxes() override = default;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST_F(ViewRunner, TheDecodersNoticesBecomeTheLocalUsersMessageBoxes) {
  vskr_testing::clipboard_hook clipboard;
  const vexa::refc_obj<message_boxes> boxes(new message_boxes);
  // The node has to be set first, since state_callback_add() is given nothing but the callback's
  // name.
  boxes->m_node = session_->program_root();
  ASSERT_TRUE(boxes->state_callback_add("message.async"));
  open();
  connect();
  deliver(vskr_testing::unicode_keys_update());
  // Waits until the server's notice has reached the decoder, so that the typing command below
  // cannot run ahead of it.
  ASSERT_TRUE(eventually([&] { return node_.get("unicode.keyboard").to_javascript() == "1"; })) << value("unicode");
  // Typing stops at 1000 characters and says so.
  clipboard.driver().copy_locally(std::string(1001, 'a'));
  call("type_clipboard", quorjson::element());
  ASSERT_TRUE(eventually([&] { return !boxes->shown().empty(); }));
  // The test host has no translations: the texts come back as asked for.
  EXPECT_EQ(boxes->shown().front(),
            R"({"text":"[]Clipboard text must be less than 1000 characters.","title":"[]Remote desktop"})");
  boxes->state_callback_clear();
}

TEST_F(ViewRunner, BadStreamDataEndsTheView) {
  struct Case {
    const char* what;
    std::string before;
    std::string bad;
  };
  // Each case is valid up to its bad part, so it fails at a different stage. The last rectangle
  // would reach to 60 + 8 = 68 and 30 + 8 = 38 on a desktop of 64 x 32.
  const std::vector<Case> cases = {
      {"a version text that is none", "", "XFB 003.008\n"},
      {"an unknown message after the handshake", server_handshake(64, 32), "\xEE"},
      {"a rectangle outside the desktop", server_handshake(64, 32), update_header(1) + raw_rect(60, 30, 8, 8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new link starts again with no disconnects and nothing sent. It has to be replaced before
    // open(), which passes it to the view.
    link_.reset(new engine_link);
    open();
    // Sets a key that the teardown removes, so that its disappearance can be waited for below.
    runner_->ioctl("remote_stream_pause", packet_int_text(2));
    ASSERT_EQ(value("pause"), "2");
    deliver(c.before);
    deliver(c.bad);
    ASSERT_TRUE(eventually([&] { return link_->disconnects() == 1; }));
    // Erasing the pause is the teardown's last step.
    EXPECT_TRUE(eventually([&] { return value("pause") == "null"; }));
    EXPECT_EQ(json(socket_pair::host_root().get(performance_path())), "null");
    EXPECT_EQ(call("refresh", quorjson::element()).status(), vexa::fut_failed) << "the commands are gone";
    // The bytes sent so far are kept for comparison: a valid handshake would be answered by a
    // living view, so an unchanged record shows that it was dropped.
    const std::string sent = link_->sent();
    deliver(server_handshake(64, 32));
    EXPECT_EQ(link_->sent(), sent) << "a view that ended takes no more bytes";
    runner_.reset();
    EXPECT_TRUE(eventually([&] { return value("state") == "\"deleted\""; }));
  }
}

TEST_F(ViewRunner, StreamCommandsSetTheViewsKeys) {
  open();
  struct Case {
    const char* name;
    std::string value;
    const char* key;
    const char* expected;
  };
  // All cases run on one view, so their order matters. Play removes the pause that the case before
  // it set, and a res_black_screen of 0 leaves the stored 5 as it was.
  const std::vector<Case> cases = {
      {"remote_control_enable", "", "control", "1"},
      {"remote_control_disable", "", "control", "0"},
      {"remote_stream_pause", packet_int_text(3), "pause", "3"},
      {"remote_stream_play", "", "pause", "null"},
      {"local_user_active", "", "user_active", "1"},
      {"local_user_pasive", "", "user_active", "0"},
      {"desktop_driver_up", "mirror", "desktop_driver_text", "\"mirror\""},
      {"res_black_screen", packet_int_text(5), "res_black_screen", "5"},
      {"res_black_screen", packet_int_text(0), "res_black_screen", "5"},
      {"quality", "64k", "quality", "\"best_quality_ZRLE\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + vexa_testing::hex(c.value));
    // These commands set their key before ioctl() returns, so the value is read without waiting.
    EXPECT_EQ(runner_->ioctl(c.name, c.value), "");
    EXPECT_EQ(value(c.key), c.expected);
  }

  for (const char* name : {"remote_stream_pause", "res_black_screen"}) {
    SCOPED_TRACE(name);
    // An empty argument holds no int to read, so the codec's exception comes out of ioctl() to the
    // caller. An unknown command, by contrast, returns an empty text and only logs a line.
    EXPECT_EQ(vexa_testing::thrown_text([&] { runner_->ioctl(name, ""); }), "error parsing packet");
  }
  vexa_testing::log_catcher log({"view_runner"});
  EXPECT_EQ(runner_->ioctl("no_such_ioctl", "1"), "");
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_NE(log.snapshot()[0].find("unknown ioctl no_such_ioctl"), std::string::npos) << log.snapshot()[0];
}

TEST_F(ViewRunner, QualityNamesFollowWhatThePeerHandles) {
  struct Case {
    const char* asked;
    bool hi_color;
    const char* stored;
  };
  // "64k", an empty name and "best_quality" all ask for the best the peer can show: best_quality
  // with hi colour, best_quality_ZRLE without. A name such as high_speed is stored as it was
  // given.
  const std::vector<Case> cases = {
      {"64k", true, "best_quality"},          {"", true, "best_quality"},
      {"best_quality", true, "best_quality"}, {"best_quality", false, "best_quality_ZRLE"},
      {"", false, "best_quality_ZRLE"},       {"high_speed", false, "high_speed"},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + (c.hi_color ? " hi" : " no hi"));
    // The capability is changed under a running view, so it has to be looked up at each command
    // and not kept from the start.
    session_->caps().can_req_show_hi_color = c.hi_color;
    quorjson::element asked;
    asked.make_string() = c.asked;
    EXPECT_EQ(call("quality", asked).status(), vexa::fut_set);
    EXPECT_EQ(value("quality"), std::string("\"") + c.stored + "\"");
  }
}

TEST_F(ViewRunner, PageCommandsReachThePeer) {
  struct Case {
    const char* what;
    bool view_control;
    bool desktop_driver;
    const char* command;
    const char* argument;
    std::vector<std::string> sent;
  };
  const auto empty = [](netbuf&) {};
  const auto int32 = [](int v) { return [v](netbuf& p) { vexa_packet<int>::push(p, v); }; };
  const auto int64 = [](long v) { return [v](netbuf& p) { vexa_packet<long>::push(p, v); }; };
  // A command that sends nothing still succeeds. A monitor argument that is no number goes out as
  // -1, while a driver value that is no number or is above 9 is dropped, as is one for a peer
  // without that capability.
  const std::vector<Case> cases = {
      {"control", true, false, "request_control", "\"normal\"", {command_packet(empty, "req_control")}},
      {"control, compatibility", true, false, "request_control", "\"compatibility\"",
       {command_packet(empty, "req_control_f12")}},
      {"control not allowed", false, false, "request_control", "\"normal\"", {}},
      {"monitor", true, false, "monitor", "2", {command_packet(int32(2), "select_monitor")}},
      {"monitor, not a number", true, false, "monitor", "\"2\"", {command_packet(int32(-1), "select_monitor")}},
      {"driver", true, true, "desktop_driver", "9", {command_packet(int64(9), "desktop_driver")}},
      {"driver out of range", true, true, "desktop_driver", "10", {}},
      {"driver not a number", true, true, "desktop_driver", "\"1\"", {}},
      {"driver the peer does not handle", true, false, "desktop_driver", "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setting("desktop.view_control", c.view_control ? "true" : "false");
    session_->caps().can_desktop_driver = c.desktop_driver;
    open();
    // Cleared after open(), so that only what the command itself sends is compared.
    wire_.clear();
    vexa_testing::log_catcher log({"vskr_view"});
    EXPECT_EQ(call(c.command, parsed(c.argument)).status(), vexa::fut_set);
    EXPECT_EQ(to_peer(), c.sent);
    // Only the refused control request is logged. The dropped driver values leave no line.
    EXPECT_EQ(log.snapshot().size(), c.view_control ? 0u : 1u);
    stop();
    runner_.reset();
    link_.reset(new engine_link);
  }
}

TEST_F(ViewRunner, TheKeyboardModeFollowsThePageByFlagOrByName) {
  struct Case {
    bool names;
    const char* asked;
    const char* reported;
  };
  // A new decoder's mode is local.
  const std::vector<Case> cases = {
      {false, R"({"enabled":"false"})", "remote"}, {false, R"({"enabled":"true"})", "local"},
      {false, R"({"mode":"remote"})", "local"},    {true, R"({"mode":"remote"})", "remote"},
      {true, R"({"mode":"auto"})", "local"},       {true, R"({"enabled":"false"})", "failed"},
      {true, R"({"mode":"nonsense"})", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + std::string(c.names ? " by name" : " by flag"));
    // The report names the mode with the flag on only, so it is on while
    // the view reports and set per case while the command runs.
    const vexa_testing::flag_switch names("2018-09-27 QUORLUMVAR-5153 use automatic keyboard input mode", true);
    open();
    connect();
    vexa::fut<quorjson::element> result;
    {
      const vexa_testing::flag_switch asked("2018-09-27 QUORLUMVAR-5153 use automatic keyboard input mode", c.names);
      result = call("unicode", parsed(c.asked));
      // The mode change is posted behind the command on the decoder's
      // executor; a second command behind it is done only once the
      // change is, reported or not under this case's flag.
      call("refresh", quorjson::element());
    }
    if (std::string(c.reported) == "failed") {
      EXPECT_EQ(result.status(), vexa::fut_failed);
    } else {
      EXPECT_EQ(result.status(), vexa::fut_set);
      // The server's keyboard notice makes the decoder report its input
      // state again, now with the mode named.
      deliver(vskr_testing::unicode_keys_update());
      EXPECT_TRUE(eventually([&] { return node_.get("unicode.mode").to_stdstring() == c.reported; }))
          << value("unicode");
    }
    stop();
    runner_.reset();
    link_.reset(new engine_link);
  }
}

TEST_F(ViewRunner, ClipboardNeedsTheSessionSetting) {
  struct Case {
    const char* setting;
    const char* asked;
    bool on;
  };
  // The clipboard is on only if the session setting allows it and the page asks with the text
  // "true". The command succeeds in all three cases, and the peer is told the resulting state,
  // even when it is off.
  const std::vector<Case> cases = {{"true", "\"true\"", true}, {"false", "\"true\"", false}, {"true", "\"no\"", false}};
  const auto record = [](bool on) {
    return command_packet(
        [on](netbuf& p) {
          vexa_packet<bool>::push(p, on);
          vexa_packet<bool>::push(p, true);
        },
        "clipboard");
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.asked);
    setting("desktop.clipboard", c.setting);
    wire_.clear();
    EXPECT_EQ(call("clipboard", parsed(c.asked)).status(), vexa::fut_set);
    EXPECT_EQ(to_peer(), std::vector<std::string>{record(c.on)}) << "the page's change is told to the peer";
  }
  wire_.clear();
  EXPECT_EQ(call("clipboard", parsed("1")).status(), vexa::fut_set);
  // The same change made through ioctl() comes from the stream and not from the page, so nothing
  // is sent back to the peer.
  runner_->ioctl("clipboard", "true");
  EXPECT_TRUE(to_peer().empty()) << "a non-text argument is ignored, the stream's own change not told";
}

TEST_F(ViewRunner, FocusRectanglesReportWhetherTheyCoverTheDesktop) {
  open();
  connect();
  struct Case {
    const char* focus;
    const char* reported;
  };
  // The numbers are expected as text. In the last case x is a bare number and y is absent, and
  // both come out as 0. Only a rectangle equal to the full 64 x 32 desktop is reported as whole.
  const std::vector<Case> cases = {
      {R"({"x":"0","y":"0","w":"64","h":"32"})", R"({"h":32,"w":64,"whole":1,"x":0,"y":0})"},
      {R"({"x":"10","y":"4","w":"20","h":"8"})", R"({"h":8,"w":20,"whole":0,"x":10,"y":4})"},
      {R"({"x":5,"w":"20","h":"8"})", R"({"h":8,"w":20,"whole":0,"x":0,"y":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    EXPECT_EQ(call("focus", parsed(c.focus)).status(), vexa::fut_set);
    EXPECT_TRUE(eventually([&] { return value("focus") == c.reported; })) << value("focus");
  }
}

TEST_F(ViewRunner, TwoMonitorsOfWhichOnlyTheSecondIsSelected) {
  vexa_testing::flag_switch read_monitors("2019-09-23 LIB-1043 decoder read monitor streams", true);
  open();
  connect();
  const vskr::monitor_entry left{{0, 0, 1920, 1080}, false};
  // The second monitor stands to the right of the first, so all monitors together span 1920 + 1280
  // = 3200 by 1080. The regions cover the selected one alone: their bounds keep its place at x
  // 1920, while region r_0 itself is counted from the selection's corner and starts at 0.
  const vskr::monitor_entry right{{1920, 0, 1280, 1024}, true};
  deliver(update_header(1) + monitor_streams_rect({left, right}));
  // The multi-monitor mark is the layout's last key but the state.
  ASSERT_TRUE(eventually([&] { return value("multimon") == "1"; })) << value("multimon");
  EXPECT_EQ(value("size"), R"({"h":1024,"w":1280})");
  EXPECT_EQ(value("monitors"),
            R"({"m_0":{"h":1080,"id":0,"name":"m_0","s":0,"w":1920,"x":0,"y":0},)"
            R"("m_1":{"h":1024,"id":1,"name":"m_1","r":"r_0","s":1,"w":1280,"x":1920,"y":0}})");
  EXPECT_EQ(value("regions"), R"({"r_0":{"h":1024,"id":1,"m":"m_1","name":"m_1","w":1280,"x":0,"y":0}})");
  EXPECT_EQ(value("bounds"),
            R"({"monitors":{"h":1080,"w":3200,"x":0,"y":0},"regions":{"h":1024,"w":1280,"x":1920,"y":0}})");
  EXPECT_EQ(value("stream_all"), "0");
  EXPECT_EQ(value("multimon"), "1");
}

TEST_F(ViewRunner, StatisticsGoToTheHostWhileTheDebugOptionAsksForThem) {
  open();
  const vexa_abi::refc_obj<packet_counter> counter(new packet_counter);
  const std::string name = "view_id_" + number();
  // Registered under the view's performance name before the option is switched on, so the first
  // packet already finds the counter.
  plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &name, counter.raw(), true);
  const plugin_abi::state_ref root = socket_pair::host_root();
  quorjson::element on;
  on.make_number() = 1;
  plugin::state_set(root, "debug.options.statistics", on);
  EXPECT_TRUE(eventually([&] { return !counter->counts().empty(); }));
  EXPECT_EQ(counter->counts().front(), 15u) << "every reported statistic, then their count";
  quorjson::element off;
  off.make_number() = 0;
  // The option lives in the host's root, which outlasts this fixture, so it is switched off again
  // for the tests that follow.
  plugin::state_set(root, "debug.options.statistics", off);
  stop();
  // The last argument turns the same call from adding into removing, so the name and pointer have
  // to be those used to register.
  plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &name, counter.raw(), false);
}

}  // namespace
