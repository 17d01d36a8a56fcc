/*
 * Drives talk::video_negotiation through a host that records its calls, so that both the actions
 * and their order can be checked. The peer's offer fills the remote format list, and the peer's
 * answer to this side's offer fills the local one. The playback codec sits in the remote slot and
 * the recording codec in the local slot. Requesting a stream, starting the player and changing a
 * codec each pick a row and turn it into messages and host calls. Tests that need only the last
 * step's events clear host.sent and host.events before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "talk/video_codec_table.h"
#include "talk/video_messages.h"
#include "talk/video_negotiation.h"
#include "testing/log_catcher.h"

// How a video handler agrees on codecs with its peer: the answer to the
// peer's offer (old peers included), the codec commands, the stream
// request, the choice of format when the peer's stream is to play and the
// user's codec change.

namespace {

// The handler's side of the negotiation: what it was asked to do, in order.
class recording_host final : public talk::video_negotiation_host {
public:
  void send_to_peer(const netbuf& message) override {
    // Parsing the message here means that one the peer's reader would refuse throws in the middle
    // of the test instead of being recorded.
    sent.push_back(talk::read_video_message(message));
    events.push_back("send " + name_of(sent.back()));
  }
  void publish(const std::string& key, const quorjson::element& value) override {
    // Only the latest value for a key is kept; the event list shows how often and when it was
    // published.
    published[key] = value.to_javascript();
    events.push_back("publish " + key);
  }
  void record(const netbuf& options) override {
    recorded.push_back(options);
    events.push_back("record");
  }
  void stop_remote_player() override { events.push_back("stop player"); }
  void start_remote_player() override { events.push_back("start player"); }
  void stop_local_encoder() override { events.push_back("stop encoder"); }
  // A plain question, so it leaves no event and the expected lists do not mention it.
  std::string preferred_codec_id() override { return preferred; }
  void store_preferred_codec(const std::string& id) override { events.push_back("store " + id); }

  // The index counts sent messages, not events. An index past the end or a message of another type
  // throws, which fails the test.
  template <class M>
  const M& sent_as(size_t index) const {
    return std::get<M>(sent.at(index));
  }

  std::string preferred;
  std::vector<talk::video_message> sent;
  std::vector<std::string> events;
  std::map<std::string, std::string> published;
  std::vector<netbuf> recorded;

private:
  static std::string name_of(const talk::video_message& message) {
    return std::visit([](const auto& m) -> std::string { return m.name; }, message);
  }
};

talk::video_codec_row vp8_row() { return talk::default_video_formats()[0]; }
// Rows 1 to 3 of the built-in list are the JPEG ones. Their own ids count from "1", so row 1 has
// the id "2" until a receiver of the offer numbers the rows again from "0".
talk::video_codec_row jpeg_row(size_t index) { return talk::default_video_formats().at(index); }

struct negotiation_fixture : ::testing::Test {
  // Must stay above current, which is constructed with it: members are initialised in the order
  // they are declared.
  recording_host host;
  // 10 is the lowest version that does not get the extra codec commands for old peers.
  talk::video_negotiation current{host, 10};
};

TEST_F(negotiation_fixture, the_peers_offer_comes_back_numbered_and_marked_and_is_logged) {
  vexa_testing::log_catcher log({"video_handler: "});
  current.receive_my_formats(talk::default_video_formats());
  ASSERT_EQ(host.events, (std::vector<std::string>{"send your_formats"}));
  const talk::video_format_list& answered = host.sent_as<talk::your_formats_message>(0).formats;
  // The marked list is also kept as the remote formats, from which the player's row is chosen
  // later.
  EXPECT_EQ(answered, current.formats(talk::Side::remote));
  ASSERT_EQ(answered.size(), 4u);
  for (size_t i = 0; i < answered.size(); ++i) {
    SCOPED_TRACE(i);
    talk::video_codec_row expected = talk::default_video_formats()[i];
    expected["enabled"] = "1";
    // Replaces the id the offer came with: the first built-in row arrives as "1" and goes back as
    // "0".
    expected["id"] = std::to_string(i);
    EXPECT_EQ(answered[i], expected);
  }
  // No mark, so each line starts with the blank after the empty mark.
  const std::vector<std::string> lines = {
      "video_handler:  decoder vp8-libvpx with format 320,240/160/10 and quality: "
      "Default Video Quality (160 kBps)",
      "video_handler:  decoder libjpeg-normal with format 160,120/70/1 and quality: "
      "Snapshot High Quality (4 KB / sec)",
      "video_handler:  decoder libjpeg-normal with format 160,120/20/1 and quality: "
      "Snapshot Medium Quality (2 KB / sec)",
      "video_handler:  decoder libjpeg-normal with format 160,120/20/5 and quality: "
      "Snapshot Low Quality (2 KB / 5 sec)"};
  EXPECT_EQ(log.snapshot(), lines);
}

// Rows a peer may send: what each becomes in the answer.
TEST_F(negotiation_fixture, a_row_that_cannot_be_encoded_or_does_not_hold_is_disabled) {
  struct Case {
    const char* name;
    talk::video_codec_row row;
    const char* enabled;  // null: the row has no "enabled" and no "id"
    bool disabled;
    const char* logged;  // a line the row leaves, or null
  };
  // Works on a copy of the row; a null value removes the key instead of setting it.
  const auto changed = [](talk::video_codec_row row, const char* key, const char* value) {
    if (value) {
      row[key] = value;
    } else {
      row.erase(key);
    }
    return row;
  };
  // Rows fail at two stages. Those whose texts do not hold, or that lack one, get neither
  // "enabled" nor "id". Those that hold but have no usable codec get "enabled" = "0" together with
  // "disabled". The codec "jpeg" counts as unknown, so its 999 is not measured against the JPEG
  // range and the row gets as far as the second stage.
  const Case cases[] = {
      {"a built-in row", jpeg_row(2), "1", false, nullptr},
      {"a codec this side does not know", changed(vp8_row(), "CodecName", "h264"), "0", true,
       "UNAVAILABLE  decoder h264 with format 320,240/160/10"},
      {"a name outside the two codec families", changed(changed(jpeg_row(1), "CodecName", "jpeg"), "CodecFormat",
                                                          "160,120/999/1"),
       "0", true, "UNAVAILABLE  decoder jpeg with format 160,120/999/1"},
      {"no codec format", changed(vp8_row(), "CodecFormat", nullptr), nullptr, true,
       "UNAVAILABLE  decoder vp8-libvpx with format  and quality"},
      {"a frame over the size limit", changed(vp8_row(), "CodecFormat", "4000,4000/160/10"), nullptr, true,
       "invalid codec format in offer: 4000,4000/160/10"},
      {"a bit rate over the cap", changed(vp8_row(), "CodecFormat", "320,240/900000/10"), nullptr, true,
       "invalid codec format in offer: 320,240/900000/10"},
      {"a JPEG quality out of range", changed(jpeg_row(1), "CodecFormat", "160,120/0/1"), nullptr, true,
       "invalid codec format in offer: 160,120/0/1"},
      {"a play size without a comma", changed(jpeg_row(1), "VideoSize", "160"), nullptr, true,
       "invalid video size in offer: 160"},
      {"a play height of 0", changed(jpeg_row(1), "VideoSize", "160,0"), nullptr, true,
       "invalid video size in offer: 160,0"},
      {"no play size", changed(jpeg_row(1), "VideoSize", nullptr), nullptr, true, "invalid video size in offer: "},
  };
  // All rows go out in one offer, because the numbering across good and bad rows is part of what
  // is checked.
  talk::video_format_list offer;
  for (const Case& c : cases) offer.push_back(c.row);
  vexa_testing::log_catcher log({"video_handler: "});
  current.receive_my_formats(offer);
  const talk::video_format_list& answered = host.sent_as<talk::your_formats_message>(0).formats;
  ASSERT_EQ(answered.size(), offer.size());
  // The first three rows reach the probe and get "0", "1" and "2", the two unavailable ones
  // included. The rows after them get no id.
  int next_id = 0;
  for (size_t i = 0; i < offer.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const talk::video_codec_row& row = answered[i];
    // The presence of "disabled" is the mark, since its value is empty and row_text gives an empty
    // text for a missing key as well.
    EXPECT_EQ(row.count("disabled"), c.disabled ? 1u : 0u);
    EXPECT_EQ(talk::row_text(row, "disabled"), "");
    EXPECT_EQ(row.count("CodecFormat"), 1u) << "added when missing";
    if (c.enabled) {
      EXPECT_EQ(talk::row_text(row, "enabled"), c.enabled);
      // Ids count only the rows that reached the probe.
      EXPECT_EQ(talk::row_text(row, "id"), std::to_string(next_id++));
    } else {
      EXPECT_EQ(row.count("enabled"), 0u);
      EXPECT_EQ(row.count("id"), 0u);
    }
    if (c.logged) {
      bool found = false;
      for (const std::string& line : log.snapshot()) found = found || line.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.logged;
    }
  }
}

TEST(video_negotiation, a_peer_of_version_9_or_lower_is_told_both_codecs_of_the_first_row) {
  struct Case {
    int32_t version;
    bool first_disabled;
    std::vector<std::string> events;
  };
  const std::vector<std::string> told = {"send your_formats", "send set_playback_codec", "send set_recording_codec"};
  // 9 and 10 are the two sides of the boundary. A disabled first row makes no difference to an old
  // peer: it is still told that row's codec.
  const Case cases[] = {
      {9, false, told},
      {3, true, told},
      {10, false, {"send your_formats"}},
      {11, true, {"send your_formats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    recording_host host;
    talk::video_negotiation current(host, c.version);
    talk::video_format_list offer = talk::default_video_formats();
    // An unknown codec name is what gets the first row disabled on receipt.
    if (c.first_disabled) offer[0]["CodecName"] = "h264";
    current.receive_my_formats(offer);
    EXPECT_EQ(host.events, c.events);
    // Only the old peers' cases have three events; the others have no codec commands to look into.
    if (c.events.size() < 3) continue;
    const std::string name = c.first_disabled ? "h264" : "vp8-libvpx";
    EXPECT_EQ(host.sent_as<talk::set_playback_codec_message>(1).codec_name, name);
    EXPECT_EQ(host.sent_as<talk::set_playback_codec_message>(1).codec_format, "320,240/160/10");
    EXPECT_EQ(host.sent_as<talk::set_recording_codec_message>(2).codec_name, name);
    EXPECT_EQ(host.sent_as<talk::set_recording_codec_message>(2).codec_format, "320,240/160/10");
  }
  // An empty offer tells an old peer nothing more.
  recording_host host;
  talk::video_negotiation old(host, 9);
  old.receive_my_formats({});
  EXPECT_EQ(host.events, (std::vector<std::string>{"send your_formats"}));
}

TEST_F(negotiation_fixture, codec_commands_set_a_slot_and_keep_its_size_unless_they_do_not_hold) {
  // Gives the remote slot a size to keep. The local slot is left without one, which is why the
  // recording cases expect an empty size.
  current.set_codec(talk::Side::remote, {"vp8-libvpx", "320,240/160/10", "320,240"});
  struct Case {
    const char* name;
    bool playback;
    std::string codec_name;
    std::string codec_format;
    talk::video_codec_slot after;
    const char* logged;
  };
  // The cases share one negotiation and build on each other: the refused playback format expects
  // the slot as the first case left it. "999" passes in the last case because an unknown codec has
  // no ranges.
  const Case cases[] = {
      {"the playback codec", true, "libjpeg-normal", "160,120/20/5", {"libjpeg-normal", "160,120/20/5", "320,240"},
       "video_handler: playback codec set to libjpeg-normal:160,120/20/5"},
      {"the recording codec", false, "libjpeg-normal", "160,120/70/1", {"libjpeg-normal", "160,120/70/1", ""},
       "video_handler: recording codec set to libjpeg-normal:160,120/70/1"},
      {"a playback format that does not hold", true, "vp8", "0,0/160/10",
       {"libjpeg-normal", "160,120/20/5", "320,240"}, "video_handler: invalid playback codec vp8:0,0/160/10"},
      {"a recording format with a sign", false, "libjpeg", "160,120/-70/1", {"libjpeg-normal", "160,120/70/1", ""},
       "video_handler: invalid recording codec libjpeg:160,120/-70/1"},
      {"an unknown codec with a well-formed format", true, "h264", "320,240/999/1",
       {"h264", "320,240/999/1", "320,240"},
       "video_handler: playback codec set to h264:320,240/999/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"video_handler: "});
    if (c.playback) {
      // The message takes the format first and the name second, while video_codec_slot takes the
      // name first. Both are strings, so a swap would compile.
      current.set_playback_codec({c.codec_format, c.codec_name});
    } else {
      current.set_recording_codec({c.codec_format, c.codec_name});
    }
    const talk::video_codec_slot& slot = current.codec(c.playback ? talk::Side::remote : talk::Side::local);
    EXPECT_EQ(slot.name, c.after.name);
    EXPECT_EQ(slot.format, c.after.format);
    EXPECT_EQ(slot.video_size, c.after.video_size);
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{c.logged});
  }
  // Setting a codec changes the slot and the log, but sends nothing and does not touch the player
  // or the encoder.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(negotiation_fixture, a_stream_request_asks_the_peer_to_play_the_preferred_format) {
  struct Case {
    const char* preferred;
    const char* codec_name;
    const char* codec_format;
  };
  // No offer has been exchanged, so the ids are those of the built-in rows, counted from "1": "2"
  // is the second row, "160,120/70/1".
  const Case cases[] = {
      {"2", "libjpeg-normal", "160,120/70/1"},
      {"4", "libjpeg-normal", "160,120/20/5"},
      {"1", "vp8-libvpx", "320,240/160/10"},
      // No such row: the recording codec as it stands.
      {"9", "libjpeg", "160,120/20/1"},
      {"", "libjpeg", "160,120/20/1"},
  };
  // This is the fallback for a preference that matches no row. Its name "libjpeg" differs from the
  // rows' "libjpeg-normal", so the two sources can be told apart.
  current.set_codec(talk::Side::local, {"libjpeg", "160,120/20/1", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred);
    host.preferred = c.preferred;
    host.sent.clear();
    host.events.clear();
    current.request_stream();
    // The codec goes first, so that the peer knows what to play when player_start arrives.
    ASSERT_EQ(host.events, (std::vector<std::string>{"send set_playback_codec", "send player_start"}));
    EXPECT_EQ(host.sent_as<talk::set_playback_codec_message>(0).codec_name, c.codec_name);
    EXPECT_EQ(host.sent_as<talk::set_playback_codec_message>(0).codec_format, c.codec_format);
  }
  EXPECT_EQ(current.codec(talk::Side::local).format, "160,120/20/1") << "the request changes no slot";
}

// A row matches only if name and format are both equal: "320,240/160/9" does not match the offered
// "320,240/160/10". The fallback is then the first enabled row in the order of the offer, here the
// JPEG row, even though a row with the same codec name follows it.
TEST(video_negotiation, the_player_takes_the_offered_row_of_its_codec_or_falls_back_to_the_first_usable) {
  talk::video_codec_row unknown = vp8_row();
  unknown["CodecName"] = "h264";
  struct Case {
    const char* name;
    talk::video_format_list offer;
    talk::video_codec_slot playback;
    std::vector<std::string> events;
    const char* chosen_format;  // of "encoder_start", null when none goes
    const char* logged;
  };
  const std::vector<std::string> found = {"stop player", "record", "send encoder_start", "start player",
                                          "publish video.remoteFormats"};
  // Differs from the found case by set_recording_codec, which tells the peer of a format other
  // than the one it asked for, before encoder_start goes out.
  const std::vector<std::string> fallback = {"stop player", "send set_recording_codec", "record", "send encoder_start",
                                             "start player", "publish video.remoteFormats"};
  const Case cases[] = {
      {"the playback codec is offered", talk::default_video_formats(), {"libjpeg-normal", "160,120/20/1", ""}, found,
       "160,120/20/1", "looking for video decoder libjpeg-normal:160,120/20/1... ok, found"},
      {"the playback codec is not offered", {jpeg_row(3), vp8_row()}, {"vp8-libvpx", "320,240/160/9", ""}, fallback,
       "160,120/20/5",
       "looking for video decoder vp8-libvpx:320,240/160/9... NOT FOUND, using libjpeg-normal:160,120/20/5"},
      {"its offered row is disabled", {unknown, jpeg_row(1)}, {"h264", "320,240/160/10", ""}, fallback,
       "160,120/70/1", "NOT FOUND, using libjpeg-normal:160,120/70/1"},
      {"no usable row", {unknown}, {"vp8-libvpx", "320,240/160/10", ""}, {"stop player"}, nullptr,
       "looking for video decoder vp8-libvpx:320,240/160/10... NOT FOUND, using :"},
      {"no offer yet", {}, {"vp8-libvpx", "320,240/160/10", ""}, {"stop player"}, nullptr, "NOT FOUND, using :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_host host;
    talk::video_negotiation current(host, 10);
    // The offer has to pass through here first, since this is what marks the h264 row disabled;
    // start_remote_player then skips it although name and format match.
    current.receive_my_formats(c.offer);
    current.set_codec(talk::Side::remote, c.playback);
    host.sent.clear();
    host.events.clear();
    // The longer prefix leaves just the one line about the search, so its number can be checked.
    vexa_testing::log_catcher log({"video_handler: Remote side wants to stream video"});
    current.start_remote_player();
    EXPECT_EQ(host.events, c.events);
    ASSERT_EQ(log.snapshot().size(), 1u);
    EXPECT_NE(log.snapshot()[0].find(c.logged), std::string::npos) << log.snapshot()[0];
    const talk::video_codec_slot& playback = current.codec(talk::Side::remote);
    EXPECT_EQ(playback.name, c.playback.name) << "the playback codec stays as it was";
    EXPECT_EQ(playback.format, c.playback.format);
    // Without a usable row the old player is still stopped, but nothing is recorded, sent, started
    // or published.
    if (!c.chosen_format) {
      EXPECT_TRUE(host.recorded.empty());
      EXPECT_TRUE(current.remote_recording_options().empty());
      continue;
    }
    // encoder_start is the last message in both sequences, whether or not set_recording_codec went
    // before it.
    const talk::video_codec_row& chosen = host.sent_as<talk::encoder_start_message>(host.sent.size() - 1).row;
    EXPECT_EQ(talk::row_text(chosen, "CodecFormat"), c.chosen_format);
    // Name and format stay as they were, but the play size always follows the row that was chosen.
    EXPECT_EQ(playback.video_size, talk::row_text(chosen, "VideoSize"));
    if (c.events == fallback) {
      const auto& told = host.sent_as<talk::set_recording_codec_message>(0);
      EXPECT_EQ(told.codec_format, c.chosen_format);
      EXPECT_EQ(told.codec_name, talk::row_text(chosen, "CodecName"));
    }
    // The recording plug-in learns the row of the remote stream.
    ASSERT_EQ(host.recorded.size(), 1u);
    EXPECT_EQ(host.recorded[0].to_string(), talk::recording_options_message(chosen, talk::Side::remote).to_string());
    EXPECT_EQ(current.remote_recording_options().to_string(), host.recorded[0].to_string());
    // "Using" follows the playback format, which the fallback leaves as it was.
    for (const talk::video_codec_row& row : current.formats(talk::Side::remote)) {
      SCOPED_TRACE(talk::row_text(row, "CodecFormat"));
      // In the disabled-row case the h264 row still has the playback format and is marked "1",
      // while the JPEG row actually sent gets "0".
      const bool playing = talk::row_text(row, "CodecFormat") == playback.format;
      EXPECT_EQ(talk::row_text(row, "Using"), playing ? "1" : "0");
    }
    // Published as one object per row.
    const std::string& published = host.published.at("video.remoteFormats");
    size_t rows = 0;
    // Each row has one "CodecFormat" key, so counting the key in the JSON text counts the
    // published rows.
    for (size_t at = published.find("\"CodecFormat\":"); at != std::string::npos;
         at = published.find("\"CodecFormat\":", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, current.formats(talk::Side::remote).size());
    EXPECT_EQ(published.front(), '[');
  }
}

TEST_F(negotiation_fixture, a_codec_change_asks_for_the_new_format_on_the_side_it_concerns) {
  current.receive_my_formats(talk::default_video_formats());
  // This side's offer as the peer numbered it, ids from "0".
  current.receive_your_formats(host.sent_as<talk::your_formats_message>(0).formats);
  // Both slots start on row "0", which makes that id the one in use on either side.
  current.set_codec(talk::Side::local, {"vp8-libvpx", "320,240/160/10", "320,240"});
  current.set_codec(talk::Side::remote, {"vp8-libvpx", "320,240/160/10", "320,240"});
  struct Case {
    const char* name;
    const char* id;
    talk::Side side;
    std::vector<std::string> events;
    const char* logged;  // null: nothing
    bool pending;
  };
  // A local change is carried out at once and stored as the preference last. A remote change only
  // sends encoder_stop, leaves a restart pending and stores nothing. An id without a row does
  // nothing and logs nothing.
  const Case cases[] = {
      {"the local codec in use", "0", talk::Side::local, {}, "video_handler: this codec is already in use", false},
      {"the remote codec in use", "0", talk::Side::remote, {}, "video_handler: this codec is already in use", false},
      {"an id no row has", "7", talk::Side::local, {}, nullptr, false},
      {"a local change", "2", talk::Side::local,
       {"stop encoder", "send set_playback_codec", "send player_start", "store 2"}, nullptr, false},
      {"a remote change", "1", talk::Side::remote, {"send encoder_stop"}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.sent.clear();
    host.events.clear();
    vexa_testing::log_catcher log({"video_handler: "});
    current.change_codec(c.id, c.side);
    EXPECT_EQ(host.events, c.events);
    EXPECT_EQ(log.snapshot(), c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    // Reading the flag also clears it, so the second call has to return false even after the
    // remote change.
    EXPECT_EQ(current.take_pending_restart(), c.pending);
    EXPECT_FALSE(current.take_pending_restart()) << "taken once";
  }
  // The local change asks the peer to play row "2"; the local slot waits
  // for the peer's "encoder_start".
  EXPECT_EQ(current.codec(talk::Side::local).format, "320,240/160/10");
  // The remote change took row "1" as the playback codec.
  const talk::video_codec_slot& playback = current.codec(talk::Side::remote);
  EXPECT_EQ(playback.name, "libjpeg-normal");
  EXPECT_EQ(playback.format, "160,120/70/1");
  EXPECT_EQ(playback.video_size, "160,120");
}

TEST_F(negotiation_fixture, a_codec_change_to_a_row_without_a_key_it_needs_ends_in_the_error_line) {
  // The row keeps its built-in id "2", which is the id asked for below; the lookup succeeds and
  // the missing "VideoSize" is what stops the change.
  talk::video_codec_row no_size = jpeg_row(1);
  no_size.erase("VideoSize");
  current.receive_your_formats({no_size});
  vexa_testing::log_catcher log({"video_handler: "});
  current.change_codec("2", talk::Side::local);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"video_handler: error occured while trying to change codec"});
  // The missing key is noticed before the first host call, so the encoder keeps running and the
  // peer hears nothing.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(negotiation_fixture, the_recording_codec_marks_this_sides_rows_in_use) {
  talk::video_format_list marked = talk::default_video_formats();
  current.receive_your_formats(marked);
  // Three of the rows are "libjpeg-normal", so it is the format that singles out the third one.
  current.set_recording_codec({"160,120/20/1", "libjpeg-normal"});
  current.mark_local_formats();
  const std::vector<std::string> in_use = {"0", "0", "1", "0"};
  for (size_t i = 0; i < in_use.size(); ++i) {
    EXPECT_EQ(talk::row_text(current.formats(talk::Side::local)[i], "Using"), in_use[i]) << i;
  }
  EXPECT_EQ(host.events, (std::vector<std::string>{"publish video.myFormats"}));
  EXPECT_NE(host.published.at("video.myFormats").find(R"("CodecFormat":"160,120/20/1")"), std::string::npos);
  // A row without "Using" ends the step before anything is published.
  marked[3].erase("Using");
  current.receive_your_formats(marked);
  host.events.clear();
  EXPECT_THROW(current.mark_local_formats(), vexa::exception);
  EXPECT_TRUE(host.events.empty());
}

}  // namespace
