#include <gtest/gtest.h>

#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "talk/media_packet.h"
#include "talk/peer_messages.h"

// The audio sockets' control messages, byte for byte, and what a receiver
// reads back from them and from what older or broken peers send.

namespace {

std::string text(const char* bytes, size_t size) { return std::string(bytes, size); }

TEST(audio_peer_messages, every_message_is_written_field_by_field_then_its_name) {
  struct Case {
    const char* name;
    netbuf message;
    std::string bytes;
  };
  const Case cases[] = {
      {"init of a side without playback devices", talk::init_message({0, false, false}),
       text("FF\x00init\x04\x01", 9)},
      {"init of a side with two playback devices that shares computer sound", talk::init_message({2, true, true}),
       text("TT\x02\x01init\x04\x01", 10)},
      {"request_remote_sound", talk::switch_message("request_remote_sound", true),
       text("Trequest_remote_sound\x14\x01", 23)},
      {"player_start", talk::switch_message("player_start", true), text("Tplayer_start\x0c\x01", 15)},
      {"encoder_start", talk::switch_message("encoder_start", false), text("Fencoder_start\x0d\x01", 16)},
      {"player_stop", talk::switch_message("player_stop", true), text("Tplayer_stop\x0b\x01", 14)},
      {"encoder_stop", talk::switch_message("encoder_stop", true), text("Tencoder_stop\x0c\x01", 15)},
      {"the bare reply to an older peer", talk::bare_message("encoder_stop"), text("encoder_stop\x0c\x01", 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.to_string(), c.bytes);
    netbuf media = c.message;
    EXPECT_FALSE(talk::take_media_tag(media)) << "a message is never taken for media";
  }
}

TEST(audio_peer_messages, a_receiver_reads_the_name_then_what_follows_it) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // what reading throws, or nothing
    std::string message;
    bool value;                        // of a switch message
    talk::audio_capabilities init;     // of "init", read over {5, true, true}
  };
  const talk::audio_capabilities before{5, true, true};
  const Case cases[] = {
      {"a full init", text("FT\x03\x01init\x04\x01", 10), nullptr, "init", true, {3, true, false}},
      {"an older peer's bare init", text("init\x04\x01", 6), nullptr, "init", true, before},
      {"an init that ends after its count", text("\x00init\x04\x01", 7), nullptr, "init", true, {0, true, true}},
      {"a switch with its value", text("Fplayer_start\x0c\x01", 15), nullptr, "player_start", false, before},
      {"a switch without a value reads as voice", text("player_stop\x0b\x01", 13), nullptr, "player_stop", true,
       before},
      {"a bad bool byte", text("Xplayer_start\x0c\x01", 15), "error parsing packet", "player_start", true, before},
      {"a truncated name", text("play\x0c\x01", 6), "error parsing packet", "", true, before},
      {"a count byte above 8", text("\x01\x01\x01\x01\x01\x01\x01\x01\x01\x09init\x04\x01", 16),
       "number too big to be stored in native variable", "init", true, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf rest = netbuf::from_string(c.bytes);
    talk::audio_capabilities known = before;
    std::string name;
    bool value = true;
    try {
      name = talk::take_message_name(rest);
      EXPECT_EQ(name, c.message);
      if (name == "init") {
        talk::read_init(rest, known);
      } else {
        value = talk::read_switch(rest);
      }
      EXPECT_EQ(c.error, nullptr) << "read without an error";
    } catch (const vexa::exception& e) {
      ASSERT_NE(c.error, nullptr) << e.description();
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
      continue;
    }
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(known.playback_count, c.init.playback_count);
    EXPECT_EQ(known.capture_computer, c.init.capture_computer);
    EXPECT_EQ(known.playback_computer, c.init.playback_computer);
  }
}

}  // namespace
