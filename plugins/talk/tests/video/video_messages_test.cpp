/*
 * Pins down the wire form of the video messages and the strictness of their reader. Messages are
 * written with write_message, compared byte for byte or read back with read_video_message, and
 * then damaged at either end or built by hand with wrong fields. Fields are pushed first and the
 * message name last, so the reader starts from the end: the name decides which fields it then
 * expects. A bad field raises vexa::exception, while an unfamiliar name gives an
 * unknown_video_message.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "talk/video_codec_table.h"
#include "talk/video_messages.h"

// The video sockets' messages: the bytes each one is written as, every one
// read back as written, and what the strict reader makes of messages that
// end early, hold fields of another form or exceed the caps.

namespace {

// The bytes of a literal, embedded zeros included.
template <size_t N>
std::string text(const char (&bytes)[N]) {
  // N counts the literal's closing zero, which is dropped here; giving the length explicitly is
  // what keeps zeros in the middle.
  return std::string(bytes, N - 1);
}

// The bytes a read message is written as again; empty for an unknown name.
std::string rewritten(const talk::video_message& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        // An unknown message has nothing to be written as, so it must be kept away from
        // write_message at compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, talk::unknown_video_message>) {
          return {};
        } else {
          return talk::write_message(m).to_string();
        }
      },
      message);
}

netbuf frame_of(const std::string& bytes) { return netbuf::from_string(bytes); }

struct written {
  const char* name;
  netbuf message;
};

// One of every message, with fields a peer sends.
std::vector<written> every_message() {
  const talk::video_format_list formats = talk::default_video_formats();
  talk::video_format_list marked = formats;
  // Adds the marks an answer can carry. "disabled" has an empty value, so the round trip also
  // covers an empty text inside a row.
  marked[1]["enabled"] = "0";
  marked[1]["disabled"] = "";
  return {
      {"my_formats", talk::write_message(talk::my_formats_message{formats})},
      {"your_formats", talk::write_message(talk::your_formats_message{marked})},
      {"an empty offer", talk::write_message(talk::my_formats_message{})},
      {"set_playback_codec", talk::write_message(talk::set_playback_codec_message{"320,240/160/10", "vp8-libvpx"})},
      {"set_recording_codec", talk::write_message(talk::set_recording_codec_message{"160,120/70/1", "libjpeg-normal"})},
      {"player_start", talk::write_message(talk::player_start_message{})},
      {"player_stop", talk::write_message(talk::player_stop_message{})},
      {"encoder_start", talk::write_message(talk::encoder_start_message{formats[3]})},
      {"encoder_restart with auto-start", talk::write_message(talk::encoder_restart_message{"1"})},
      {"encoder_restart without it", talk::write_message(talk::encoder_restart_message{})},
      {"encoder_stop", talk::write_message(talk::encoder_stop_message{})},
      {"video", talk::write_message(talk::video_frame_message{frame_of(text("\x9d\x01\x2a\x00"))})},
      {"an empty video frame", talk::write_message(talk::video_frame_message{})},
  };
}

// A text is its bytes, then its length as a number; a number is its bytes, then how many bytes
// that took. "vp8-libvpx" has 10 characters, so it ends in \x0a\x01. Zero takes no bytes and
// leaves just the count \x00, as in the empty list. A row's keys go in sorted order, "Using"
// before "id". Some literals are split because \x01 followed by "0" or "e" would be read as one
// longer hex escape.
TEST(video_peer_messages, each_message_is_its_fields_in_order_then_its_name) {
  struct Case {
    const char* name;
    netbuf message;
    std::string bytes;
  };
  const Case cases[] = {
      {"set_playback_codec: format, then name",
       talk::write_message(talk::set_playback_codec_message{"320,240/160/10", "vp8-libvpx"}),
       text("320,240/160/10\x0e\x01vp8-libvpx\x0a\x01set_playback_codec\x12\x01")},
      {"player_start", talk::write_message(talk::player_start_message{}), text("player_start\x0c\x01")},
      {"player_stop", talk::write_message(talk::player_stop_message{}), text("player_stop\x0b\x01")},
      {"encoder_stop", talk::write_message(talk::encoder_stop_message{}), text("encoder_stop\x0c\x01")},
      {"encoder_restart with auto-start", talk::write_message(talk::encoder_restart_message{"0"}),
       text("0\x01\x01" "encoder_restart\x0f\x01")},
      {"encoder_restart from accept_call has no field", talk::write_message(talk::encoder_restart_message{}),
       text("encoder_restart\x0f\x01")},
      {"a row: keys in order, each key then value, then the count",
       talk::write_message(talk::encoder_start_message{{{"id", "2"}, {"Using", "0"}}}),
       text("Using\x05\x01" "0\x01\x01" "id\x02\x01" "2\x01\x01" "\x02\x01" "encoder_start\x0d\x01")},
      {"a list: the last row first, then the count",
       talk::write_message(talk::my_formats_message{{{{"id", "1"}}, {{"id", "2"}}}}),
       text("id\x02\x01" "2\x01\x01" "\x01\x01" "id\x02\x01" "1\x01\x01" "\x01\x01" "\x02\x01" "my_formats\x0a\x01")},
      {"an empty list", talk::write_message(talk::your_formats_message{}), text("\x00your_formats\x0c\x01")},
      {"video: the frame as a buffer", talk::write_message(talk::video_frame_message{frame_of("abc")}),
       text("abc\x03\x01video\x05\x01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.to_string(), c.bytes);
  }
}

TEST(video_peer_messages, every_message_reads_back_as_it_was_written) {
  for (const written& w : every_message()) {
    SCOPED_TRACE(w.name);
    // Comparing bytes covers every message with one check, but would miss a mistake made the same
    // way in writing and reading; the field checks after the loop and the literal bytes in the
    // test above cover that for some messages.
    const talk::video_message read = talk::read_video_message(w.message);
    EXPECT_EQ(rewritten(read), w.message.to_string());
  }
  // The fields themselves, beyond their bytes.
  const talk::video_format_list formats = talk::default_video_formats();
  const auto offer = std::get<talk::my_formats_message>(
      talk::read_video_message(talk::write_message(talk::my_formats_message{formats})));
  EXPECT_EQ(offer.formats, formats) << "four rows in list order, each with its keys and no others";
  const auto codec = std::get<talk::set_recording_codec_message>(
      talk::read_video_message(talk::write_message(talk::set_recording_codec_message{"160,120/20/5", "libjpeg"})));
  EXPECT_EQ(codec.codec_format, "160,120/20/5");
  EXPECT_EQ(codec.codec_name, "libjpeg");
  const auto restart = std::get<talk::encoder_restart_message>(
      talk::read_video_message(talk::write_message(talk::encoder_restart_message{})));
  // A field that was not sent reads as no value, which differs from a field sent with an empty
  // text.
  EXPECT_FALSE(restart.auto_start.has_value());
  const auto frame = std::get<talk::video_frame_message>(
      talk::read_video_message(talk::write_message(talk::video_frame_message{frame_of("\x01\x02")})));
  EXPECT_EQ(frame.frame.to_string(), "\x01\x02");
}

TEST(video_peer_messages, a_message_cut_short_at_either_end_is_refused) {
  for (const written& w : every_message()) {
    SCOPED_TRACE(w.name);
    const std::string bytes = w.message.to_string();
    // Starts at 1 and stops before the full size, so each cut removes something and leaves at
    // least one byte.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      // The first bytes lost: the name still reads, a field does not;
      // only the whole optional auto-start field may go.
      try {
        // With auto-start "1" the field is the three bytes of "1\x01\x01". A cut of 3 leaves
        // exactly an encoder_restart without a field, which is valid; other cuts from the front
        // have to throw.
        const talk::video_message read = talk::read_video_message(frame_of(bytes.substr(cut)));
        EXPECT_TRUE(std::holds_alternative<talk::encoder_restart_message>(read));
        EXPECT_EQ(rewritten(read), talk::write_message(talk::encoder_restart_message{}).to_string());
      } catch (const vexa::exception&) {
      }
      // The last bytes lost: the name itself is broken.
      try {
        // Two outcomes are accepted here: an exception, or bytes that happen to form some other
        // name and come back as unknown. What must not happen is that a shortened message passes
        // for a known one.
        const talk::video_message read = talk::read_video_message(frame_of(bytes.substr(0, bytes.size() - cut)));
        EXPECT_NE(rewritten(read), bytes);
        EXPECT_TRUE(std::holds_alternative<talk::unknown_video_message>(read));
      } catch (const vexa::exception&) {
      }
    }
  }
}

TEST(video_peer_messages, fields_of_another_form_or_beyond_the_caps_are_refused) {
  // Takes the fields by value, so that bool_field can be given a different name in two of the
  // cases.
  const auto with_name = [](netbuf fields, const char* name) {
    vexa_packet<std::string>::push(fields, name);
    return fields;
  };
  const auto one_string = [](const std::string& value) {
    netbuf fields;
    vexa_packet<std::string>::push(fields, value);
    return fields;
  };
  const auto one_number = [](unsigned long long value) {
    netbuf fields;
    vexa_packet<unsigned long long>::push(fields, value);
    return fields;
  };
  netbuf map_fields;
  talk::push_format_row(map_fields, {{"CodecFormat", "320,240/160/10"}});
  netbuf twice;
  // A row holds a key once, so push_format_row cannot produce this. The pairs "id" = "0" and "id"
  // = "1" are pushed by hand, each key before its value, followed by the count 2, which is the
  // layout of a real row.
  for (int i = 0; i < 2; ++i) {
    vexa_packet<std::string>::push(twice, "id");
    vexa_packet<std::string>::push(twice, std::to_string(i));
  }
  vexa_packet<unsigned long long>::push(twice, 2ull);
  netbuf many_rows;
  // Each zero is the count of an empty row. The loop runs one past the cap and the count pushed
  // after it agrees, so the list is well formed and only the cap can refuse it.
  for (size_t i = 0; i <= talk::k_max_format_rows; ++i) vexa_packet<unsigned long long>::push(many_rows, 0ull);
  vexa_packet<unsigned long long>::push(many_rows, talk::k_max_format_rows + 1);
  netbuf bool_field;
  vexa_packet<bool>::push(bool_field, true);
  struct Case {
    const char* name;
    netbuf message;
    const char* error;
  };
  // Two cases hold a count with no rows or keys behind it and still expect the cap's error, so the
  // count is checked before anything is read for it. In the case of the count byte above 8, the 9
  // claims a number of nine bytes, one more than an unsigned long long holds.
  const Case cases[] = {
      {"a text where a row belongs", with_name(one_string("vp8"), "encoder_start"), "error parsing packet"},
      {"a row where two texts belong", with_name(map_fields, "set_playback_codec"), ""},  // any error
      {"a number where a frame belongs", with_name(one_number(5), "video"), "error parsing packet"},
      {"a bool where a list belongs", with_name(bool_field, "my_formats"), "error parsing packet"},
      {"a bool after a message that has no fields", with_name(bool_field, "player_start"), "error parsing packet"},
      {"a text before a row", with_name([&] {
         netbuf f = one_string("x");
         talk::push_format_row(f, {{"id", "1"}});
         return f;
       }(), "encoder_start"),
       "error parsing packet"},
      {"a key twice in a row", with_name(twice, "encoder_start"), "error parsing packet"},
      {"more rows than the cap", with_name(many_rows, "your_formats"), "too many format rows"},
      {"more keys than the cap", with_name(one_number(talk::k_max_row_keys + 1), "encoder_start"),
       "too many row keys"},
      {"a count far beyond the bytes", with_name(one_number(1ull << 40), "my_formats"), "too many format rows"},
      {"a count byte above 8", frame_of(text("\x01\x01\x01\x01\x01\x01\x01\x01\x01\x09")),
       "number too big to be stored in native variable"},
      {"nothing at all", netbuf(), "error parsing packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      talk::read_video_message(c.message);
      // Reached only when the reader accepted the message; without it such a case would pass
      // unnoticed.
      ADD_FAILURE() << "read without an error";
    } catch (const vexa::exception& e) {
      // Looks for part of the description, so an empty expected text accepts any vexa::exception.
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
    }
  }
}

TEST(video_peer_messages, a_name_no_message_has_is_told_apart_not_refused) {
  netbuf message;
  // A leftover field under an unknown name does not matter, whereas the same bool in front of
  // "player_start" is refused in the test above.
  vexa_packet<bool>::push(message, true);
  vexa_packet<std::string>::push(message, "zoom");
  const talk::video_message read = talk::read_video_message(message);
  ASSERT_TRUE(std::holds_alternative<talk::unknown_video_message>(read));
  EXPECT_EQ(std::get<talk::unknown_video_message>(read).name, "zoom");
}

TEST(video_peer_messages, recording_options_are_the_row_then_opts_video_and_the_side) {
  netbuf options = talk::recording_options_message({{"id", "0"}}, talk::Side::remote);
  std::string side, kind, channel;
  // Pops run against the order of the pushes: the side was written last and comes out first, and
  // the row is left for the end.
  vexa_packet<std::string>::pop(options, side);
  vexa_packet<std::string>::pop(options, kind);
  vexa_packet<std::string>::pop(options, channel);
  EXPECT_EQ(side, "remote");
  EXPECT_EQ(kind, "video");
  EXPECT_EQ(channel, "opts");
  EXPECT_EQ(talk::pop_format_row(options), (talk::video_codec_row{{"id", "0"}}));
  EXPECT_TRUE(options.empty());
  // An empty row is allowed. Popping into the same variable replaces "remote", so the check below
  // sees what this message holds.
  netbuf local = talk::recording_options_message({}, talk::Side::local);
  vexa_packet<std::string>::pop(local, side);
  EXPECT_EQ(side, "local");
}

}  // namespace
