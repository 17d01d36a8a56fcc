/*
 * Checks how clipboard text is changed on its way to a peer and back. Encoding turns UTF-8 into
 * Latin-1 when the peer has no Unicode and then compresses if asked; decoding inflates first and
 * converts last, and both replace the text inside the record. Other tests cover the tracker that
 * tells whether a text is a change, clearing the local clipboard through a replaceable driver
 * factory, and the log line of the conversion. The driver factory and the debug mask are shared by
 * the whole process, so their tests restore the one and skip when the other was already read.
 */
#include "vskr/protocol/clipboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/engine/debug_log.h"

namespace {

using vexa_testing::hex;
using vexa_testing::raw;

const char k_strip_flag[] = "2021-11-08 LIB-1215 fix strip non latin1 depr";
const char k_first_empty_flag[] = "2018-11-26 LIB-961 detect first empty change in vskr clipboard";

// Builds the expected compressed form. finish has to follow push, because it writes the end of the
// stream, without which a reader could not tell that the text is complete.
std::string zlib_of(const std::string& text) {
  netbuf out;
  vexa::zlib_compress deflater(false);
  deflater.push(out, text.data(), text.size());
  deflater.finish(out);
  return out.to_string();
}

TEST(ClipboardEncode, ConvertsToLatin1ForAPeerWithoutUnicode) {
  struct Case {
    const char* name;
    std::string utf8;
    bool strip_flag;
    std::string wire;
  };
  // With the flag off a code point is cut to its low byte: the euro sign is U+20AC and becomes
  // 0xAC. With the flag on, what does not fit is left out. In the last case 0xFF is skipped alone,
  // and 0xC3, which the next byte does not continue, is skipped without taking the b along.
  const Case cases[] = {
      {"accents, flag off", raw({0xC3, 0xA9, 0x74, 0xC3, 0xA9}), false, raw({0xE9, 0x74, 0xE9})},
      {"accents, flag on", raw({0xC3, 0xA9, 0x74, 0xC3, 0xA9}), true, raw({0xE9, 0x74, 0xE9})},
      {"euro sign, flag off keeps its low byte", "1" + raw({0xE2, 0x82, 0xAC}), false, raw({0x31, 0xAC})},
      {"euro sign, flag on leaves it out", "1" + raw({0xE2, 0x82, 0xAC}), true, "1"},
      {"133 and 154 stay, 128 and 159 go with the flag on", raw({0xC2, 0x85, 0xC2, 0x9A, 0xC2, 0x80, 0xC2, 0x9F}),
       true, raw({0x85, 0x9A})},
      {"code point 0 goes with the flag on", raw({0x61, 0x00, 0x62}), true, "ab"},
      {"code point 0 stays with the flag off", raw({0x61, 0x00, 0x62}), false, raw({0x61, 0x00, 0x62})},
      {"invalid bytes are skipped one at a time", raw({0x61, 0xFF, 0xC3, 0x62}), false, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch strip(k_strip_flag, c.strip_flag);
    vskr::clipboard_record record{c.utf8, 0, vskr::cut_text_kind::client};
    vskr::clipboard_encode(record, false, false);
    // Compared as hex, so that bytes that do not print can be read in a failure message.
    EXPECT_EQ(hex(record.text), hex(c.wire));
  }
}

TEST(ClipboardEncode, UnicodePeerGetsTheTextAsItIs) {
  for (const bool flag : {false, true}) {
    vexa_testing::flag_switch strip(k_strip_flag, flag);
    // The last byte, 0xFF, is not valid UTF-8. It still has to arrive, which shows that the text
    // is passed on without being parsed, whatever the flag says.
    const std::string text = "1" + raw({0xE2, 0x82, 0xAC, 0xFF});
    vskr::clipboard_record record{text, 0, vskr::cut_text_kind::server};
    vskr::clipboard_encode(record, true, false);
    EXPECT_EQ(hex(record.text), hex(text));
  }
}

TEST(ClipboardDecode, ConvertsLatin1ToUtf8UnlessThePeerSendsUnicode) {
  struct Case {
    std::string wire;
    bool unicode;
    std::string local;
  };
  // Bytes up to 0x7F stay single and every higher one becomes two: 0x80 gives C2 80 and 0xFF gives
  // C3 BF. The third text is UTF-8 already; converting it again would turn C3 A9 into the four
  // bytes C3 83 C2 A9.
  const Case cases[] = {
      {raw({0x63, 0x61, 0x66, 0xE9}), false, raw({0x63, 0x61, 0x66, 0xC3, 0xA9})},
      {raw({0x7F, 0x80, 0xFF}), false, raw({0x7F, 0xC2, 0x80, 0xC3, 0xBF})},
      {raw({0x63, 0x61, 0x66, 0xC3, 0xA9}), true, raw({0x63, 0x61, 0x66, 0xC3, 0xA9})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.wire));
    vskr::clipboard_record record{c.wire, 0, vskr::cut_text_kind::server};
    vskr::clipboard_decode(record, c.unicode, false);
    EXPECT_EQ(hex(record.text), hex(c.local));
  }
}

// The compressed form is one whole zlib stream of the converted text, so
// any zlib reader, not only ours, gets the text back.
TEST(ClipboardCompression, EncodeCompressesTheConvertedTextAndDecodeInflatesIt) {
  vskr::clipboard_record record{raw({0x63, 0x61, 0x66, 0xC3, 0xA9}), vskr::cut_text_compressed,
                                vskr::cut_text_kind::client};
  vskr::clipboard_encode(record, false, true);
  // Conversion comes before compression: the stream holds the one Latin-1 byte E9 and not the two
  // UTF-8 bytes.
  EXPECT_EQ(hex(record.text), hex(zlib_of(raw({0x63, 0x61, 0x66, 0xE9}))));
  netbuf inflated;
  vexa::zlib_decompress inflater(false);
  inflater.push(inflated, record.text.data(), record.text.size());
  // True only when the end of the stream was reached, so a stream that was merely flushed would
  // fail here.
  EXPECT_TRUE(inflater.ended());
  EXPECT_EQ(hex(inflated.to_string()), hex(raw({0x63, 0x61, 0x66, 0xE9})));

  // The steps are undone in reverse order, inflating first and then converting to UTF-8, which
  // gives back the text from the start of the test.
  vskr::clipboard_decode(record, false, true);
  EXPECT_EQ(hex(record.text), hex(raw({0x63, 0x61, 0x66, 0xC3, 0xA9})));
}

TEST(ClipboardCompression, InflatingStopsAtTheLimit) {
  struct Case {
    size_t size;
    std::string error;
  };
  // The limit itself is still accepted and one byte more is not.
  const Case cases[] = {
      {vskr::clipboard_inflate_limit, "no exception"},
      {vskr::clipboard_inflate_limit + 1, "clipboard text too large"},
      {8 * 1024 * 1024, "clipboard text too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A run of a single letter compresses to a tiny fraction of its size, so the length on the
    // wire says little about the text, and the limit has to be applied to the inflated bytes.
    vskr::clipboard_record record{zlib_of(std::string(c.size, 'a')), vskr::cut_text_compressed,
                                  vskr::cut_text_kind::server};
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { vskr::clipboard_decode(record, true, true); }), c.error);
    if (c.error == "no exception") {
      EXPECT_EQ(record.text, std::string(c.size, 'a'));
    }
  }
}

TEST(ClipboardCompression, CorruptDataFailsInTheZlibWrapper) {
  // 78 9C is a valid zlib header, so the failure comes from the data behind it: the low bits of
  // 0xFF announce a block type that deflate reserves.
  vskr::clipboard_record record{raw({0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}), vskr::cut_text_compressed,
                                vskr::cut_text_kind::server};
  EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::clipboard_decode(record, true, true); }), ":Error in 'push'");
}

TEST(ClipboardTracker, ResetMakesTheNextTextAChangeOnlyWithTheFlag) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "flag on" : "flag off");
    vexa_testing::flag_switch first_empty(k_first_empty_flag, flag);
    vskr::clipboard_tracker tracker;
    // A new tracker holds the empty text, with the flag on or off.
    EXPECT_TRUE(tracker.same_as(""));
    tracker.set("abc");
    EXPECT_TRUE(tracker.same_as("abc"));
    EXPECT_FALSE(tracker.same_as("abd"));
    // A text that is only the beginning of the stored one is a different text.
    EXPECT_FALSE(tracker.same_as("ab"));
    tracker.reset();
    // With the flag on, a reset tracker matches no text at all, so even an empty one counts as a
    // change. With it off, reset goes back to holding the empty text.
    EXPECT_EQ(tracker.same_as(""), !flag);
    EXPECT_FALSE(tracker.same_as("abc")) << "reset forgets the text";
    tracker.set("");
    EXPECT_TRUE(tracker.same_as(""));
  }
}

// Notes each text it is given. The list is static because the object is created by the factory and
// owned by the code under test, so the test has no instance to ask.
class recording_driver : public vskr::clipboard_driver_ifc {
public:
  void set_text(const std::string& text) override { texts.push_back(text); }
  bool get_text(std::string&) override { return false; }

  static std::vector<std::string> texts;
};
std::vector<std::string> recording_driver::texts;

TEST(ClearLocalClipboard, SetsTheEmptyTextThroughThePlatformDriver) {
  vskr::clear_local_clipboard();  // no platform driver: nothing happens

  // The factory is global to the process, so the former one is kept and put back before the result
  // is checked; otherwise later tests would get this driver.
  const vskr::clipboard_driver::create_fn before = vskr::clipboard_driver::create;
  vskr::clipboard_driver::create = [] {
    return vexa::refc_obj<vskr::clipboard_driver_ifc>(new recording_driver);
  };
  // The entry put in beforehand makes the expected list show that exactly one text, the empty one,
  // was added after it.
  recording_driver::texts = {"x"};
  vskr::clear_local_clipboard();
  vskr::clipboard_driver::create = before;
  EXPECT_EQ(recording_driver::texts, (std::vector<std::string>{"x", ""}));
}


// The engine reads its debug mask once per process. CTest runs every case
// in a process of its own; run together, only the first case of these can
// set the mask, and the others skip.
bool debug_mask_is(const char* text, uint32_t mask) {
  ::setenv("QUOR_VSKR_DEBUG", text, 1);
  // The variable has to be set while init_log runs. If the mask was read earlier in this process,
  // the new value has no effect, the comparison below fails and the caller skips.
  vskr::init_log();
  ::unsetenv("QUOR_VSKR_DEBUG");
  return vskr::debug_mask() == mask;
}

// Decodes a Latin-1 text and a Unicode one; the lines of the clipboard
// unit that come of it.
std::vector<std::string> lines_of_decoding() {
  // The catcher has to exist before the first decode, or the line it waits for would be missed.
  vexa_testing::log_catcher log({"clipboard"});
  vskr::clipboard_record latin1{raw({0x63, 0x61, 0x66, 0xE9, 0x0A}), 0, vskr::cut_text_kind::server};
  vskr::clipboard_decode(latin1, false, false);
  vskr::clipboard_record unicode{raw({0x63, 0xC3, 0xA9}), 0, vskr::cut_text_kind::server};
  vskr::clipboard_decode(unicode, true, false);
  return log.snapshot();
}

TEST(ClipboardLog, Latin1ConversionIsLoggedWithTheEncoderArea) {
  if (!debug_mask_is("0x1", vskr::debug::encoder)) GTEST_SKIP() << "the mask was read before";
  const std::vector<std::string> lines = lines_of_decoding();
  // Two texts were decoded but only one line appears: the Unicode text needs no conversion and so
  // logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  // Bytes that are not printable ASCII show as \xHH, so the line stays
  // valid UTF-8.
  EXPECT_NE(lines[0].find("converting from latin1:caf\\xe9\\x0a"), std::string::npos) << lines[0];
}

TEST(ClipboardLog, OtherAreasLeaveTheConversionSilent) {
  // The mask sets three other areas, among them decoder and clipboard, but not the encoder bit
  // 0x1. Although the line comes from decoding clipboard text, those areas do not switch it on.
  if (!debug_mask_is("0x1006", vskr::debug::encoder_user_active | vskr::debug::decoder | vskr::debug::clipboard))
    GTEST_SKIP() << "the mask was read before";
  EXPECT_TRUE(lines_of_decoding().empty());
}

}  // namespace
