// The peer's "display_desktop" and "pointer_image" on a desktop socket: the
// viewing stream the first opens is a view runner that draws the peer's
// stream into frames the host's frame hook hands out (a headless registry
// in memory); the second leaves a file in the instance folder.

#include "desktop/stream_open_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/net-buffers/packet.h"
#include "decoder_harness.h"
#include "desktop/transports.h"
#include "peer_fixture.h"
#include "support/desktop_settings.h"
#include "support/host_frames.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using peer_fakes::fields;
using peer_fixture::hex_of;

const char k_simple_view_rec[] = "2018-09-04 LIB-932 simplify view rec ifc";
const char k_pointer_image[] = "2022-11-01 QUORLUMVAR-6151 update whiteboard pointer";
const char k_chat_line[] = "chat header=simple text=started desktop viewing. translate=true";

using vexa_testing::eventually;

class stream_open_test : public peer_fixture::socket_test {
protected:
  // A socket of the client or the desk side towards a peer of that version,
  // over settings of its own in which the user allows viewing (or the
  // setting of view, none when null). From the command channel's version
  // on, commands go on the plug-in socket.
  void make(bool client, int32_t peer_version = 10, const char* view = "true") {
    // The fixture's programs are nodes below "peer_fixture".
    desktop_settings::give_fresh_settings("peer_fixture");
    open(peer_version, !client);
    session_->set_ready();
    if (view) setting("desktop.view", view);
  }
  void setting(const std::string& name, const std::string& value) {
    ASSERT_TRUE(session_->program_root().settings_set(name, desktop_settings::text(value),
                                                      plugin_abi::settings_origin::RunningSession));
  }

  // The command's outcome: "no exception" or the exception's text.
  std::string handle(const netbuf& packet) {
    return vexa_testing::thrown_text_or_none([&] { socket_->handle_cmds(packet); });
  }
  int32_t viewing_id() {
    std::lock_guard<std::recursive_mutex> lock(socket_->lock());
    return socket_->viewing_stream_id;
  }
  // The node of the view that started last, "" when none did.
  std::string last_view() { return session_->desktop_node().get("last").to_stdstring(); }
  std::string view_value(const std::string& view, const std::string& key) {
    return session_->desktop_node().get(view + "." + key).to_javascript();
  }
  bool chatted() {
    const std::vector<std::string> notes = program_->notes();
    return std::find(notes.begin(), notes.end(), k_chat_line) != notes.end();
  }

  // A command as the peer's plug-in socket gets it.
  static std::string command(const fields& packet) { return hex_of(fields(packet).s("c")); }
  bool sent_soon(const std::string& packet) {
    return eventually([&] {
      const std::vector<std::string> all = sent("socket");
      return std::find(all.begin(), all.end(), packet) != all.end();
    });
  }
  // The bytes of the stream of that id that went to the peer, in order.
  std::string stream_to_peer(int32_t id) {
    std::string bytes;
    for (const auto& [road, packet] : wire_.sent()) {
      if (road != "socket") continue;
      netbuf rest = netbuf::from_string(packet);
      std::string tag;
      int tagged = -1;
      try {
        vexa_packet<std::string>::pop(rest, tag);
        if (tag != "r") continue;
        vexa_packet<int>::pop(rest, tagged);
      } catch (const vexa::exception&) {
        continue;
      }
      if (tagged == id) bytes += rest.to_string();
    }
    return bytes;
  }
  // The whiteboard file the socket was given, as the program's state keeps
  // it for the streams.
  std::vector<std::string> whiteboard_files() {
    const quorjson::element file = socket_->program_root().get("desktop.whiteboard_file");
    if (const std::string* path = file.c_string()) return {*path};
    return {};
  }
  // Stream bytes from the peer for the stream of that id.
  void deliver(int32_t id, const std::string& bytes) { socket_->received(fields().raw(bytes).i(id).s("r")); }

  vexa_testing::flag_switch simple_view_rec_{k_simple_view_rec, true};
  host_frames::registry frames_;
};

TEST_F(stream_open_test, the_view_opens_under_the_peers_id_or_the_default_of_the_side) {
  struct Case {
    const char* description;
    bool client;
    int32_t peer_version;
    netbuf packet;
    int32_t id;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"bare text on the client side", true, 1, fields().s("display_desktop"), 1, {}},
      {"bare text on the desk side", false, 1, fields().s("display_desktop"), 0, {}},
      {"display mode only, basic channel", true, 5, fields().i(2).s("display_desktop"), 1,
       {"handle_cmds: receiving color: 2"}},
      {"stream id and display mode, stream channel", false, 10, fields().i(7).i(1).s("display_desktop"), 7,
       {"handle_cmds: receiving color: 1", "handle_cmds: receiving stream: 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    make(c.client, c.peer_version);
    vexa_testing::log_catcher log({"handle_cmds: receiving"});
    EXPECT_EQ(handle(c.packet), "no exception");
    EXPECT_EQ(log.snapshot(), c.log);
    EXPECT_EQ(viewing_id(), c.id);
    const vexa::refc_obj<desktop::sink> stream = socket_->get_stream(c.id, false);
    EXPECT_NE(dynamic_cast<desktop_socket::vskr_sink_rec*>(stream.raw()), nullptr);
    const std::string view = last_view();
    EXPECT_EQ(view.rfind("view.id_", 0), 0u) << "the view runner started";
    EXPECT_EQ(view_value(view, "state"), "\"created\"");
    EXPECT_EQ(session_->desktop_node().get("active_view").to_javascript(), "1");
    EXPECT_EQ(chatted(), c.client) << "the chat line is the client side's only";
  }
}

TEST_F(stream_open_test, the_table_holds_a_recorded_view_runner_that_draws_the_peers_stream_until_its_notice) {
  struct Case {
    bool simple;
    const char* wrapper;
  };
  const Case cases[] = {{true, "vskr_sink_rec"}, {false, "deprecated_vskr_sink_rec"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrapper);
    const vexa_testing::flag_switch flag(k_simple_view_rec, c.simple);
    make(true);
    setting("desktop.direct_keys", "0x1b");
    // Pixels of 32 bits, as the handshake below announces them.
    setting("desktop.view_quality", "ZRLE_24");
    vexa_testing::log_catcher direct_keys({"input_proxy: checking direct keys"});
    ASSERT_EQ(handle(fields().i(7).i(0).s("display_desktop")), "no exception");
    vexa::refc_obj<desktop::sink> stream = socket_->get_stream(7, false);
    ASSERT_TRUE(stream);
    EXPECT_EQ(c.simple, dynamic_cast<desktop_socket::vskr_sink_rec*>(stream.raw()) != nullptr);
    EXPECT_EQ(!c.simple, dynamic_cast<desktop_socket::deprecated_vskr_sink_rec*>(stream.raw()) != nullptr);
    const std::string view = last_view();
    recording_->packets.take();

    const std::string handshake = vskr_testing::server_handshake(64, 32, vskr::k_bgr32, "desk one");
    deliver(7, handshake);
    const std::string answers = vskr_testing::viewer_handshake();
    EXPECT_TRUE(eventually([&] { return stream_to_peer(7).size() > answers.size(); }));
    EXPECT_EQ(stream_to_peer(7).substr(0, answers.size()), answers) << "the view answers through its transport";
    EXPECT_TRUE(eventually([&] { return view_value(view, "state") == "\"running\""; }));
    const std::string update = vskr_testing::update_header(2) + vskr_testing::raw_rect(0, 0, 64, 32, 0x203040) +
                               vskr_testing::raw_rect(8, 4, 4, 2, 0xC00000);
    deliver(7, update);
    // The view's first frame, named after its number.
    const std::string frame_name = view.substr(8) + "_1";
    ASSERT_TRUE(eventually([&] { return bool(frames_.named(frame_name)); }));
    const vexa_abi::refc_obj<host_frames::frame> frame = frames_.named(frame_name);
    EXPECT_TRUE(frame->wait_for_present([](vskr_testing::memory_frame& f) {
      return (f.pixel(8, 4) & 0xFFFFFF) == 0xC00000 && (f.pixel(12, 5) & 0xFFFFFF) == 0x203040;
    }));
    EXPECT_EQ(direct_keys.snapshot(), std::vector<std::string>{"input_proxy: checking direct keys: 0x1b"});

    // The recording gets both packets from the peer and whatever the engine
    // records of its own (its note of the pixel format change), all under
    // the transport's recorder number.
    const std::vector<std::string> recorded = recording_->packets.take();
    ASSERT_GE(recorded.size(), 2u);
    ASSERT_EQ(recorded.front().substr(0, handshake.size()), handshake);
    const std::string header = recorded.front().substr(handshake.size());
    netbuf header_fields = netbuf::from_string(header);
    std::string side;
    vexa_packet<std::string>::pop(header_fields, side);
    EXPECT_EQ(side, "client");
    for (const std::string& r : recorded) EXPECT_TRUE(r.ends_with(header)) << vexa_testing::hex(r);
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), update + header), recorded.end());

    EXPECT_EQ(handle(fields().i(7).s("desk_connection_closed_0")), "no exception");
    EXPECT_EQ(viewing_id(), -1);
    EXPECT_FALSE(socket_->get_stream(7, false));
    // The view's own end: its transport tells the peer and the frame goes.
    EXPECT_TRUE(sent_soon(command(fields().i(7).s("desk_connection_closed_0"))));
    EXPECT_TRUE(eventually([&] { return frame->unregistered() == 1; }));
    stream.reset();
    EXPECT_TRUE(eventually([&] { return view_value(view, "state") == "\"deleted\""; }));
    EXPECT_TRUE(eventually([&] { return session_->desktop_node().get("active_view").to_javascript() == "0"; }));
  }
}

TEST_F(stream_open_test, closed_notices_of_older_peers_stop_the_view_of_their_default_id) {
  struct Case {
    bool client;
    const char* notice;
  };
  const Case cases[] = {{true, "desk_connection_closed_1"}, {false, "desk_connection_closed_0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    make(c.client, 1);
    ASSERT_EQ(handle(fields().s("display_desktop")), "no exception");
    const std::string view = last_view();
    EXPECT_EQ(handle(fields().s(c.notice)), "no exception");
    EXPECT_EQ(viewing_id(), -1);
    // Without the channels the view's end goes to the peer as the text.
    EXPECT_TRUE(eventually([&] {
      const std::vector<std::string> all = sent("session");
      return std::find(all.begin(), all.end(), c.notice) != all.end();
    }));
    EXPECT_TRUE(eventually([&] { return view_value(view, "state") == "\"deleted\""; }));
  }
}

TEST_F(stream_open_test, a_side_that_shares_or_may_not_view_refuses_with_a_notice_and_keeps_its_streams) {
  struct Case {
    const char* description;
    bool sharing;
    const char* view;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"this side shares", true, "true", {}},
      {"viewing off", false, "false", {"handle_cmds: view disabled"}},
      {"viewing empty", false, "", {"handle_cmds: view disabled"}},
      {"viewing not set", false, nullptr, {"handle_cmds: view disabled"}},
      {"not exactly true", false, "TRUE", {"handle_cmds: view disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    make(true, 10, c.view);
    // The last case's socket stopped its streams.
    streams_.take();
    add_stream(4, false);
    if (c.sharing) add_stream(3, true);
    vexa_testing::log_catcher log({"handle_cmds: view"});
    EXPECT_EQ(handle(fields().i(9).i(0).s("display_desktop")), "no exception");
    EXPECT_EQ(log.snapshot(), c.log);
    EXPECT_EQ(sent("socket"), std::vector<std::string>{command(fields().i(9).s("desk_connection_closed_0"))});
    EXPECT_TRUE(streams_.take().empty()) << "neither stream stopped";
    EXPECT_EQ(viewing_id(), 4);
    EXPECT_FALSE(socket_->get_stream(9, false));
    EXPECT_EQ(last_view(), "") << "no view made";
    EXPECT_FALSE(chatted());
  }
}

TEST_F(stream_open_test, the_display_mode_overrides_the_quality_setting_or_keeps_it) {
  struct Case {
    const char* setting;
    int mode;
    bool hi_color;
    const char* quality;
  };
  const Case cases[] = {
      {"best_quality", 2, true, "high_speed"},
      {"best_quality", 0, true, "best_quality"},
      {"high_speed", 1, true, "best_quality"},
      {"high_speed", 1, false, "best_quality_ZRLE"},
      {"ZRLE_24", 3, true, "ZRLE_24"},
      {"", 0, true, "best_quality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " mode " + std::to_string(c.mode));
    make(true);
    setting("desktop.view_quality", c.setting);
    session_->caps().can_req_show_hi_color = c.hi_color;
    EXPECT_EQ(handle(fields().i(5).i(c.mode).s("display_desktop")), "no exception");
    EXPECT_EQ(view_value(last_view(), "quality"), std::string("\"") + c.quality + "\"");
  }
}

TEST_F(stream_open_test, a_second_view_with_a_new_id_stops_the_first_and_takes_its_place) {
  make(true);
  ASSERT_EQ(handle(fields().i(7).i(0).s("display_desktop")), "no exception");
  const std::string first = last_view();
  ASSERT_EQ(handle(fields().i(9).i(0).s("display_desktop")), "no exception");
  EXPECT_NE(last_view(), first);
  EXPECT_EQ(viewing_id(), 9);
  EXPECT_FALSE(socket_->get_stream(7, false));
  EXPECT_TRUE(socket_->get_stream(9, false));
  EXPECT_TRUE(sent_soon(command(fields().i(7).s("desk_connection_closed_0"))));
  EXPECT_TRUE(eventually([&] { return view_value(first, "state") == "\"deleted\""; }));
  EXPECT_TRUE(socket_->get_stream(9, false)) << "the first view's end leaves the second in the table";
  EXPECT_EQ(session_->desktop_node().get("active_view").to_javascript(), "1");
}

// A stream whose end notes whether another thread could take the socket's
// lock then: a stream's end joins its threads, which may need that lock.
class lock_probe final : public desktop::sink {
public:
  lock_probe(std::recursive_mutex& lock, std::atomic<int>& held) : lock_(lock), held_(held) {}
  ~lock_probe() override {
    held_ = std::async(std::launch::async, [this] {
              if (!lock_.try_lock()) return 1;
              lock_.unlock();
              return 0;
            }).get();
  }
  void stop() override {}
  void received(const netbuf&) override {}
  std::string ioctl(const std::string&, const std::string&) override { return {}; }
  void start() override {}

private:
  std::recursive_mutex& lock_;
  std::atomic<int>& held_;
};

TEST_F(stream_open_test, a_view_that_takes_the_place_of_a_stream_in_the_table_lets_it_go_outside_the_lock) {
  make(true);
  std::atomic<int> held{-1};
  socket_->add_stream(5, vexa::refc_obj<desktop::sink>(new lock_probe(socket_->lock(), held)));
  ASSERT_EQ(handle(fields().i(5).i(0).s("display_desktop")), "no exception");
  EXPECT_EQ(viewing_id(), 5);
  EXPECT_EQ(held, 0) << "the replaced stream ended while the socket's lock was held";
}

TEST_F(stream_open_test, broken_display_fields_end_the_command_with_the_codec_error_before_any_stream_stops) {
  struct Case {
    const char* description;
    netbuf packet;
    const char* error;
  };
  const Case cases[] = {
      {"a display mode cut short", fields().raw("\x05").s("display_desktop"), "error parsing packet"},
      {"a display mode too big for an int", fields().l(1L << 40).s("display_desktop"),
       "number too big to be stored in native variable"},
      {"a stream id cut short", fields().raw("\x05").i(0).s("display_desktop"), "error parsing packet"},
  };
  make(true);
  add_stream(4, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(handle(c.packet), c.error);
  }
  EXPECT_TRUE(streams_.take().empty());
  EXPECT_EQ(viewing_id(), 4);
  EXPECT_TRUE(wire_.sent().empty());
  EXPECT_EQ(last_view(), "");
}

TEST_F(stream_open_test, a_png_pointer_goes_to_the_instance_folder_under_its_own_name_on_the_client_side_only) {
  const vexa_testing::temp_folder instance;
  const std::string path = instance.file("pointer.png");
  const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
  struct Case {
    const char* description;
    bool flag;
    bool client;
    std::string name;
    bool stored;
  };
  const Case cases[] = {
      {"client side", true, true, "arrow.png", true},
      {"a name with folders", true, true, "../../peer/arrow.png", true},
      {"only the case of the ending differs", true, true, "arrow.PNG", false},
      {"another ending", true, true, "arrow.png.txt", false},
      {"desk side", true, false, "arrow.png", false},
      {"flag off", false, true, "arrow.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const vexa_testing::flag_switch flag(k_pointer_image, c.flag);
    make(c.client);
    program_->instance_path = instance.path();
    // A longer file from before, which the image replaces whole.
    vexa_testing::write_file(path, "an older and longer pointer file");
    EXPECT_EQ(handle(fields().s(image).s(c.name).s("pointer_image")), "no exception");
    EXPECT_EQ(vexa_testing::read_file(path), c.stored ? image : "an older and longer pointer file");
    EXPECT_EQ(whiteboard_files(), c.stored ? std::vector<std::string>{path} : std::vector<std::string>{});
  }
  EXPECT_FALSE(vexa::file_exists(instance.path() + "/../../peer/arrow.png"));
}

TEST_F(stream_open_test, a_pointer_that_cannot_be_read_or_stored_leaves_the_whiteboard_file_alone) {
  const vexa_testing::temp_folder instance;
  struct Case {
    const char* description;
    std::string folder;
    netbuf packet;
    std::string error;
  };
  const Case cases[] = {
      {"no name", instance.path(), fields().s("pointer_image"), "error parsing packet"},
      {"no image", instance.path(), fields().s("arrow.png").s("pointer_image"), "error parsing packet"},
      {"an image longer than the packet", instance.path(), fields().u(40).s("arrow.png").s("pointer_image"),
       "error parsing packet"},
      {"no instance folder", "", fields().s("png").s("arrow.png").s("pointer_image"), ":Error in 'instance_folder'"},
      {"a folder that is gone", instance.file("gone"), fields().s("png").s("arrow.png").s("pointer_image"),
       ":2 (No such file or directory) function=fopen file=" + instance.file("gone") + "/pointer.png"},
  };
  const vexa_testing::flag_switch flag(k_pointer_image, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    make(true);
    program_->instance_path = c.folder;
    EXPECT_EQ(handle(c.packet), c.error);
    EXPECT_TRUE(whiteboard_files().empty());
  }
  EXPECT_FALSE(vexa::file_exists(instance.file("pointer.png")));
}

}  // namespace
