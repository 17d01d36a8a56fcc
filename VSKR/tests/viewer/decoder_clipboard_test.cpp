// The viewer's clipboard exchange against a recording clipboard driver and
// a scripted sharing side.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "decoder_harness.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/viewer/decoder.h"

namespace {

using vexa_testing::raw;
using vskr_testing::netbuf_of;
using vskr_testing::recording_transport;

const char k_flush_150_flag[] = "2021-02-19 LIB-1164 call show_focused_flush after 150ms";
const char k_delay_flag[] = "2021-02-19 LIB-1164 delay user inputs after clipboard";
const char k_unicode_only_flag[] = "2019-01-24 LIB-984 type clipboard depends on unicode only";

const char k_size_notice[] = "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.";
const char k_typing_notice[] = "Clipboard text must be less than 1000 characters.";

using vskr_testing::only;

using DecoderClipboard = vskr_testing::decoder_test;

TEST_F(DecoderClipboard, RemoteCopyReachesTheLocalClipboardWhenTheUserLeavesOnce) {
  connect();
  decoder->focus(true);
  deliver(vskr_testing::server_cut_text(raw({'c', 'a', 'f', 0xE9})));
  settle();
  EXPECT_TRUE(local.set_texts().empty()) << "nothing while the user is in the viewer";
  decoder->focus(false);
  settle();
  EXPECT_EQ(local.set_texts(), std::vector<std::string>{raw({'c', 'a', 'f', 0xC3, 0xA9})});
  decoder->focus(true);
  decoder->focus(false);
  settle();
  EXPECT_EQ(local.set_texts().size(), 1u) << "leaving again sets nothing";
}

TEST_F(DecoderClipboard, RemoteCopyWhileNotInTheViewerIsNeverApplied) {
  connect();
  deliver(vskr_testing::server_cut_text("remote"));
  decoder->focus(true);
  decoder->focus(false);
  settle();
  EXPECT_TRUE(local.set_texts().empty());
}

TEST_F(DecoderClipboard, LocalCopyIsReadAfterTheWaitAndGoesWithTheNextRequest) {
  struct Case {
    bool flag_150;
    int64_t wait;
  };
  for (const Case& c : {Case{false, 300}, Case{true, 150}}) {
    SCOPED_TRACE(c.wait);
    vexa_testing::flag_switch flag(k_flush_150_flag, c.flag_150);
    restart();
    connect();
    local.copy_locally("hello");
    const int reads = local.reads();
    decoder->focus(true);
    settle();
    clock.advance(c.wait - 1);
    settle();
    EXPECT_EQ(local.reads(), reads) << "not read before the wait is over";
    pass(1);
    EXPECT_EQ(local.reads(), reads + 1);
    const size_t first = transport->send_count();
    const auto messages = request_and_read(first);
    ASSERT_EQ(messages.size(), 2u);
    const auto* cut = std::get_if<vskr::clipboard_record>(&messages[0]);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->text, "hello");
    EXPECT_EQ(cut->flags, 0);
    EXPECT_TRUE(std::holds_alternative<vskr::update_request>(messages[1]));
    EXPECT_TRUE(only<vskr::clipboard_record>(request_and_read(first + 1)).empty()) << "sent once";
  }
}

TEST_F(DecoderClipboard, WithTheDelayFlagTheTextGoesAtOnceAheadOfHeldInput) {
  vexa_testing::flag_switch delay(k_delay_flag, true);
  connect();
  local.copy_locally("copied");
  decoder->focus(true);
  decoder->key(0, true, 0x61);
  settle();
  const size_t first = transport->send_count();
  pass(300);
  ASSERT_TRUE(transport->wait_for_sends_above(first));
  const auto messages = transport->client_messages(first);
  ASSERT_EQ(messages.size(), 2u);
  const auto* cut = std::get_if<vskr::clipboard_record>(&messages[0]);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->text, "copied");
  const auto* key = std::get_if<vskr::key_event_message>(&messages[1]);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->key, 0x61u);
}

TEST_F(DecoderClipboard, LeavingBeforeTheWaitEndsReadsNothing) {
  connect();
  local.copy_locally("never");
  const int reads = local.reads();
  decoder->focus(true);
  decoder->focus(false);
  settle();
  pass(300);
  EXPECT_EQ(local.reads(), reads);
  EXPECT_TRUE(only<vskr::clipboard_record>(request_and_read(0)).empty());
}

TEST_F(DecoderClipboard, SentTextIsCutAt1047552BytesWithTheNoticeOnce) {
  connect();
  struct Case {
    size_t length;
    size_t sent;
    size_t notices;
  };
  const Case cases[] = {{1047552, 1047552, 0}, {1047553, 1047552, 1}, {1100000, 1047552, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    local.copy_locally(std::string(c.length, 'a' + static_cast<char>(c.length % 7)));
    decoder->focus(true);
    settle();
    pass(300);
    const auto cuts = only<vskr::clipboard_record>(request_and_read(transport->send_count()));
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].text, std::string(c.sent, 'a' + static_cast<char>(c.length % 7)));
    EXPECT_EQ(transport->copy_of(transport->messages).size(), c.notices);
    decoder->focus(false);
  }
  settle();
  EXPECT_EQ(transport->copy_of(transport->messages), std::vector<std::string>{k_size_notice});
}

TEST_F(DecoderClipboard, TypingSendsOneKeyReleasePerCharacterUpTo1000) {
  connect();
  deliver(vskr_testing::unicode_keys_update());
  // The update is presented into frame 0, whose completion asks for the
  // next one: that request goes out first, so that the typed text waits
  // for the test's own.
  settle();
  struct Case {
    const char* name;
    std::string text;
    size_t keys;
    uint32_t key;
    size_t notices;
  };
  std::string e_acute_1000, e_acute_1001;
  for (int i = 0; i < 1000; ++i) e_acute_1000 += raw({0xC3, 0xA9});
  e_acute_1001 = e_acute_1000 + raw({0xC3, 0xA9});
  const Case cases[] = {
      {"abc", "abc", 3, 0, 0},
      {"1000 characters of two bytes", e_acute_1000, 1000, 0xE9, 0},
      {"1001 characters", e_acute_1001, 1000, 0xE9, 1},
      {"1001 again: no second notice", e_acute_1001, 1000, 0xE9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local.copy_locally(c.text);
    const size_t first = transport->send_count();
    decoder->type_clipboard();
    settle();
    const auto keys = only<vskr::key_event_message>(transport->client_messages(first));
    ASSERT_EQ(keys.size(), c.keys);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_FALSE(keys[i].down);
      EXPECT_EQ(keys[i].method, vskr::key_method_unicode);
      EXPECT_EQ(keys[i].key, c.key ? c.key : static_cast<uint32_t>('a' + i));
    }
    EXPECT_EQ(transport->copy_of(transport->messages).size(), c.notices);
    // The typed text also goes as clipboard with the next request.
    const auto cuts = only<vskr::clipboard_record>(request_and_read(transport->send_count()));
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].text, c.text) << "whole, in UTF-8 for a sharing side that takes it";
  }
  EXPECT_EQ(transport->copy_of(transport->messages), std::vector<std::string>{k_typing_notice});
}

TEST_F(DecoderClipboard, TypingNeedsUnicodeInputOrWithTheFlagUnicodeKeys) {
  struct Case {
    const char* name;
    bool flag;
    bool unicode_keys;
    bool remote_mode;
    bool typed;
  };
  const Case cases[] = {
      {"flag off, local mode", false, true, false, true},
      {"flag off, remote mode", false, true, true, false},
      {"flag on, remote mode", true, true, true, true},
      {"flag on, no Unicode keys", true, false, false, false},
      {"flag off, no Unicode keys", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch flag(k_unicode_only_flag, c.flag);
    restart();
    connect();
    if (c.unicode_keys) deliver(vskr_testing::unicode_keys_update());
    if (c.remote_mode) decoder->set_keyboard_mode(vskr::decoder::keyboard_remote);
    local.copy_locally("x");
    vexa_testing::log_catcher log({"vskr_decoder"});
    const size_t first = transport->send_count();
    decoder->type_clipboard();
    settle();
    EXPECT_EQ(only<vskr::key_event_message>(transport->client_messages(first)).size(), c.typed ? 1u : 0u);
    bool refused = false;
    for (const std::string& line : log.snapshot())
      refused = refused || line.find("not enabled; 1, " + std::to_string(c.unicode_keys)) != std::string::npos;
    EXPECT_EQ(refused, !c.typed);
  }
}

TEST_F(DecoderClipboard, TypingAndSwitchingOffBeforeTheHandshakeOnlyRecordTheSwitch) {
  local.copy_locally("early");
  decoder->type_clipboard();
  decoder->set_clipboard_enabled(false);
  settle();
  EXPECT_EQ(transport->send_count(), 0u);
  EXPECT_EQ(local.reads(), 0);
  EXPECT_EQ(transport->copy_of(transport->clipboard_states), (std::vector<bool>{true, false}));
}

TEST_F(DecoderClipboard, SwitchingOffClearsBothClipboardsAndStopsTheExchange) {
  connect();
  decoder->focus(true);
  deliver(vskr_testing::server_cut_text("pending"));
  settle();
  const size_t first = transport->send_count();
  decoder->set_clipboard_enabled(false);
  settle();
  const auto messages = transport->client_messages(first);
  ASSERT_EQ(messages.size(), 1u);
  const auto* cut = std::get_if<vskr::clipboard_record>(&messages[0]);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(*cut, (vskr::clipboard_record{"", 0, vskr::cut_text_kind::client}));
  EXPECT_EQ(local.set_texts(), std::vector<std::string>{""});
  EXPECT_EQ(transport->copy_of(transport->clipboard_states), (std::vector<bool>{true, false}));

  deliver(vskr_testing::server_cut_text("dropped"));
  decoder->focus(false);
  local.copy_locally("local");
  decoder->focus(true);
  settle();
  clock.advance(300);
  EXPECT_EQ(local.set_texts().size(), 1u) << "neither the pending nor a new remote text is applied";
  EXPECT_TRUE(only<vskr::clipboard_record>(request_and_read(first + 1)).empty());
}

TEST_F(DecoderClipboard, ZippedClipboardIsInflatedAndSentCompressed) {
  connect();
  // UpdateOptions with the zip bit.
  deliver(vskr_testing::update_header(1) + vskr_testing::rect_header(0x20, 0, 0, 0, vskr::encoding::update_options));
  netbuf zipped;
  vexa::zlib_compress deflater(false);
  const std::string remote = raw({'z', 0xE9});
  deflater.push(zipped, remote.data(), remote.size());
  deflater.finish(zipped);
  decoder->focus(true);
  deliver(vskr_testing::server_cut_text(zipped.to_string(), vskr::cut_text_compressed));
  decoder->focus(false);
  settle();
  EXPECT_EQ(local.set_texts(), std::vector<std::string>{raw({'z', 0xC3, 0xA9})});

  local.copy_locally(raw({'o', 0xC3, 0xBC}));
  decoder->focus(true);
  settle();
  pass(300);
  auto cuts = only<vskr::clipboard_record>(request_and_read(transport->send_count()));
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].flags, vskr::cut_text_compressed);
  vskr::clipboard_decode(cuts[0], false, true);
  EXPECT_EQ(cuts[0].text, raw({'o', 0xC3, 0xBC}));
}

TEST_F(DecoderClipboard, CutTextAboveTheLimitStopsTheDecoder) {
  connect();
  deliver(raw({0x03, 0x00, 0x00, 0x00, 0x00, 0x1F, 0xF8, 0x01}));
  ASSERT_TRUE(transport->wait_for_disconnects(1));
}

}  // namespace
