/*
 * Builds audio media packets and recording copies and compares them with bytes spelled out in
 * tables, with no engine or device involved. Reading goes in two steps that must keep their order:
 * take_media_tag tells a media packet from a message and strips the tag in place, then read_media
 * splits the rest. Lengths stand behind their data, so a packet is taken apart from its end, and a
 * flag is whatever is left in front of the frame.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "talk/media_packet.h"

// The audio media packet in both directions and the recording copy of a
// frame, byte for byte.

namespace {

// Packet texts end with their length, low byte first, and then the number of bytes the length
// occupies; here 5 and 1. The seven bytes close each media packet.
const std::string k_tag("audio\x05\x01", 7);

// Lowercase letters in alphabetical order, so a lost or shifted byte shows up in the comparison
// and the frame cannot be mistaken for a T or F flag. Zero gives an empty frame.
std::string frame_of(size_t bytes) {
  std::string frame;
  for (size_t i = 0; i < bytes; ++i) frame.push_back(static_cast<char>('a' + i % 26));
  return frame;
}

TEST(audio_media_packet, each_frame_goes_as_flag_frame_length_and_tag) {
  struct Case {
    size_t frame_bytes;
    bool voip;
    std::string length;  // the frame length's packet integer
  };
  // 300 is 0x012C, stored as 2C 01 and the count 02. Zero needs no length bytes, only the count
  // 00, and that string is given its size explicitly because a literal would end at the zero byte.
  const Case cases[] = {
      {0, true, std::string("\x00", 1)},
      {0, false, std::string("\x00", 1)},
      {38, true, "\x26\x01"},
      {300, false, "\x2C\x01\x02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame_bytes) + (c.voip ? " voice" : " computer sound"));
    const std::string frame = frame_of(c.frame_bytes);
    const std::string bytes = talk::media_packet(netbuf::from_string(frame), c.voip).to_string();
    EXPECT_EQ(bytes, std::string(1, c.voip ? 'T' : 'F') + frame + c.length + k_tag);
    if (c.frame_bytes == 0) {
      // One byte of flag, one of length and seven of tag.
      EXPECT_EQ(bytes.size(), 9u);
    }
    // And back, as the peer's socket and engine take it.
    netbuf body = netbuf::from_string(bytes);
    ASSERT_TRUE(talk::take_media_tag(body));
    const talk::media_frame read = talk::read_media(body);
    EXPECT_EQ(read.frame.to_string(), frame);
    EXPECT_EQ(read.voip, c.voip);
  }
}

TEST(audio_media_packet, received_bytes_are_a_frame_a_message_or_refused) {
  struct Case {
    const char* name;
    std::string bytes;
    bool media;
    // Null means the frame must read without an exception; otherwise the text has to occur in the
    // exception's description.
    const char* error;  // what reading the frame throws, or nothing
    std::string frame;
    bool voip;
  };
  // The tag alone is not media: at least one byte must stand before it. With "Xabc" the length 3
  // takes "abc" and leaves X, which is no known flag; "ab" is one byte short of its length 3. A
  // count byte of 9 announces more length bytes than a 64-bit integer can hold.
  const Case cases[] = {
      {"the bare tag is a message", k_tag, false, nullptr, "", true},
      {"a message", std::string("init\x04\x01", 6), false, nullptr, "", true},
      {"the tag after any byte", "x" + k_tag, true, "", "", true},
      {"no flag plays as voice", "abc\x03\x01" + k_tag, true, nullptr, "abc", true},
      {"a computer sound frame", "Fabc\x03\x01" + k_tag, true, nullptr, "abc", false},
      {"a flag other than T or F", "Xabc\x03\x01" + k_tag, true, "error parsing packet", "", true},
      {"a frame longer than what remains", "ab\x03\x01" + k_tag, true, "error parsing packet", "", true},
      {"a length with a count byte above 8", "T" + std::string(9, '\x01') + "\x09" + k_tag, true,
       "number too big to be stored in native variable", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf body = netbuf::from_string(c.bytes);
    ASSERT_EQ(talk::take_media_tag(body), c.media);
    if (!c.media) {
      EXPECT_EQ(body.to_string(), c.bytes) << "a message stays whole";
      continue;
    }
    try {
      const talk::media_frame read = talk::read_media(body);
      // A packet that should have been refused but was read without an exception fails here.
      EXPECT_EQ(c.error, nullptr) << "read without an error";
      EXPECT_EQ(read.frame.to_string(), c.frame);
      EXPECT_EQ(read.voip, c.voip);
    } catch (const vexa::exception& e) {
      // Stops the case on an unexpected exception, before the null pointer would be passed to find
      // below.
      ASSERT_NE(c.error, nullptr) << e.description();
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
    }
  }
}

TEST(audio_media_packet, the_recording_copy_names_channel_kind_and_source) {
  struct Case {
    talk::recording_source source;
    std::string suffix;
  };
  // The last byte but one is the name's length: 5 for local, 10 (0a) for local_comp, 6 for remote
  // and 11 (0b) for remote_comp.
  const Case cases[] = {
      {talk::recording_source::local, std::string("local\x05\x01")},
      {talk::recording_source::local_comp, std::string("local_comp\x0a\x01")},
      {talk::recording_source::remote, std::string("remote\x06\x01")},
      {talk::recording_source::remote_comp, std::string("remote_comp\x0b\x01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(talk::source_name(c.source));
    const netbuf frame = netbuf::from_string("frame");
    EXPECT_EQ(talk::recording_copy(frame, c.source).to_string(),
              std::string("frame_\x01\x01speex\x05\x01", 15) + c.suffix);
    // The copy's texts must go into a buffer of its own; appended to the caller's frame, they
    // would travel along wherever that frame is used next.
    EXPECT_EQ(frame.to_string(), "frame") << "the frame itself stays as it was";
  }
}

}  // namespace
