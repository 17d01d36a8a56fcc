// The protocol's byte layouts as one table: each row's writer gives exactly
// its bytes, its reader reads those bytes back to the same record, and
// every cut of them reads as vskr::incomplete until the last byte.
// Each part of the protocol adds its rows as a block of its own below.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"

namespace {

using vexa_testing::hex;
using vexa_testing::raw;

// One row of the table. The two tests at the end set compact on the stream before they call write
// or read, so the functions of a row do not set it themselves. Those functions run after the block
// that built them has returned, so whatever they use from it has to be captured by value.
struct wire_case {
  std::string name;
  bool compact;
  std::string bytes;
  // Writes the record; empty for layouts that only one side reads.
  std::function<void(vskr::stream_out&)> write;
  // Reads the record and tells it as text; empty for layouts only written.
  std::function<std::string(vskr::stream_in&)> read;
  std::string record;
};

// Takes an unsigned value: a negative argument would be converted and printed as a huge number.
// Fields that may be negative go through std::to_string instead.
std::string number(uint64_t value) { return std::to_string(value); }

// Builds a row that works in both directions. The value serves as the name and as the expected
// record, and the writer keeps its own copy of it.
wire_case compact_u32(uint32_t value, std::string bytes) {
  return {"compact " + number(value), true, std::move(bytes),
          [value](vskr::stream_out& out) { vskr::write_u32(out, value); },
          [](vskr::stream_in& in) { return number(vskr::read_u32(in)); }, number(value)};
}

// Compact integers and the fields built on them.
std::vector<wire_case> compact_integer_cases() {
  auto rect_text = [](vskr::stream_in& in) {
    const vexa_abi::Rect rect = vskr::read_rect(in);
    // Encodings are signed but travel as unsigned 32-bit numbers; the cast turns 0xFFFFFF11 back
    // into -239.
    const auto encoding = static_cast<int32_t>(vskr::read_u32(in));
    return number(rect.x) + "," + number(rect.y) + " " + number(rect.width) + "x" + number(rect.height) + " " +
           std::to_string(encoding);
  };
  // The first byte tells the length of a compact integer: below 0x80 it is the value itself, 10 in
  // its top bits leaves 14 bits in two bytes, 110 leaves 21 bits in three, and 111 is followed by
  // four full bytes. The values stand on both sides of each step. For example 128 is 80 80, six
  // zero bits from the lead and then 0x80, and 2097152 no longer fits in 21 bits and takes five
  // bytes.
  std::vector<wire_case> cases = {
      compact_u32(0, raw({0x00})),
      compact_u32(127, raw({0x7F})),
      compact_u32(128, raw({0x80, 0x80})),
      compact_u32(16383, raw({0xBF, 0xFF})),
      compact_u32(16384, raw({0xC0, 0x40, 0x00})),
      compact_u32(2097151, raw({0xDF, 0xFF, 0xFF})),
      compact_u32(2097152, raw({0xE0, 0x00, 0x20, 0x00, 0x00})),
      compact_u32(0xFFFFFFFF, raw({0xE0, 0xFF, 0xFF, 0xFF, 0xFF})),
      // The reader ignores the low bits of a five-byte lead.
      {"compact lead FF", true, raw({0xFF, 0x00, 0x00, 0x01, 0x00}), nullptr,
       [](vskr::stream_in& in) { return number(vskr::readCompactU32(in)); }, "256"},
      // A compact U16 is the compact form of the value's low 16 bits, and
      // a read one can exceed 65535.
      {"compact u16", true, raw({0xBF, 0xFF}), [](vskr::stream_out& out) { vskr::write_u16(out, 16383); },
       [](vskr::stream_in& in) { return number(vskr::read_u16(in)); }, "16383"},
      {"compact u16 above 65535", true, raw({0xC1, 0x00, 0x00}), nullptr,
       [](vskr::stream_in& in) { return number(vskr::read_u16(in)); }, "65536"},
      {"plain u16 and u32", false, raw({0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF}),
       [](vskr::stream_out& out) {
         // Plain integers have a fixed width and go out with the high byte first, so 0x1234
         // becomes 12 34, two bytes even when one would do.
         vskr::write_u16(out, 0x1234);
         vskr::write_u32(out, 0x89ABCDEF);
       },
       [](vskr::stream_in& in) {
         // Read in a statement of its own, because C++ does not fix which operand of a + is
         // evaluated first and the two reads have to follow the stream.
         const uint32_t a = vskr::read_u16(in);
         return number(a) + " " + number(vskr::read_u32(in));
       },
       "4660 2309737967"},
      {"compact rectangle and encoding Cursor", true, raw({0x05, 0x81, 0x00, 0x10, 0x20, 0xE0, 0xFF, 0xFF, 0xFF, 0x11}),
       [](vskr::stream_out& out) {
         // 256 becomes 81 00 while the other three fields take one byte each. The encoding,
         // 0xFFFFFF11 as an unsigned number, needs the five-byte form.
         vskr::write_rect(out, {5, 256, 16, 32});
         vskr::write_u32(out, static_cast<uint32_t>(-239));
       }, rect_text,
       "5,256 16x32 -239"},
      {"plain rectangle and encoding ZRLE", false,
       raw({0x00, 0x01, 0x00, 0x02, 0x00, 0x40, 0x00, 0x41, 0x00, 0x00, 0x00, 0x10}),
       [](vskr::stream_out& out) {
         vskr::write_rect(out, {1, 2, 64, 65});
         vskr::write_u32(out, 16);
       }, rect_text, "1,2 64x65 16"},
      {"string", false, raw({0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}),
       [](vskr::stream_out& out) { vskr::write_string(out, "abc"); },
       [](vskr::stream_in& in) { return vskr::read_string(in); }, "abc"},
      {"version", false, "RFB 003.008\n", [](vskr::stream_out& out) { vskr::write_version(out, 3, 8); },
       [](vskr::stream_in& in) {
         // The text has three digits for each part; the reader gives numbers, so 003.008 is told
         // as 3.8.
         const vskr::version v = vskr::read_version(in);
         return std::to_string(v.major) + "." + std::to_string(v.minor);
       },
       "3.8"},
  };
  return cases;
}

// The protocol's messages and the rectangles that are no pixels. Records
// with many fields read as "as expected" when they equal the one the row
// names, so a row fails only by its bytes.
const char k_as_expected[] = "as expected";

// Record is deduced from the first argument alone, since a braced list takes no part in deduction.
// This lets rows write the expected record as a plain list in braces.
template <class Record>
std::string same(const Record& got, const Record& expected) {
  return got == expected ? k_as_expected : "another record";
}

// Builds a reader that passes on one kind of server message. The expected record and the switch
// are copied into the closure, which outlives this call. A wrong kind and a wrong content give
// different texts, so a failure shows which of them happened.
template <class T>
std::function<std::string(vskr::stream_in&)> server_message_is(T expected, bool compact_allowed) {
  return [=](vskr::stream_in& in) {
    const vskr::server_message message = vskr::read_server_message(in, compact_allowed);
    // The kind is tested before std::get, which would throw std::bad_variant_access for another
    // alternative and hide the mismatch behind an exception.
    return std::holds_alternative<T>(message) ? same(std::get<T>(message), expected) : "another message";
  };
}

// The counterpart for viewer messages. read_client_message takes no switch for compact integers,
// so there is none to pass here.
template <class T>
std::function<std::string(vskr::stream_in&)> client_message_is(T expected) {
  return [=](vskr::stream_in& in) {
    const vskr::client_message message = vskr::read_client_message(in);
    return std::holds_alternative<T>(message) ? same(std::get<T>(message), expected) : "another message";
  };
}

// What a handshake step answers, as hex, after what it returned.
std::string answer_of(const std::function<std::string(vskr::stream_out&)>& step) {
  // The step runs first and its answer is collected afterwards; commit() has to come before target
  // is read. When the input is cut short, the step's exception passes straight through, which is
  // how the test of cut bytes gets to see vskr::incomplete from the handshake rows.
  netbuf target;
  vskr::stream_out_nb out(&target);
  const std::string result = step(out);
  out.commit();
  return result + " " + hex(target.to_string());
}

// Shows x and y as the fields stand on the wire, not as positions: a hot spot at -3 reads as 7 in
// compact form and as 65533 in plain form.
std::string header_text(const vskr::rect_header& h) {
  return number(h.x) + "," + number(h.y) + " " + number(h.width) + "x" + number(h.height) + " " +
         std::to_string(h.encoding);
}

std::function<void(vskr::stream_out&)> encodings_for(int32_t preferred, bool monitor_streams) {
  return [=](vskr::stream_out& out) {
    // Switched inside the closure, so the flag holds while the row is written and not while the
    // table is built. It has to be set before viewer_encodings() is called.
    vexa_testing::flag_switch flag("2019-09-23 LIB-1043 decoder read monitor streams", monitor_streams);
    vskr::write_set_encodings(out, vskr::viewer_encodings(preferred));
  };
}

// SetEncodings: type, padding, count, then the list of every viewer up to
// CopyRect and the given tail.
std::string set_encodings_wire(const std::vector<int32_t>& tail, bool monitor_streams) {
  // The order is part of the expected bytes. -138 appears just with monitor streams, between -139
  // and -140.
  std::vector<int32_t> list = {-239, -223, -207, -175, -143, -142, -139};
  if (monitor_streams) list.push_back(-138);
  list.insert(list.end(), {-140, 123, -159, 1});
  list.insert(list.end(), tail.begin(), tail.end());
  // The count has two bytes, and the high one is fixed at 0 here, so the list may not grow beyond
  // 255 entries. With a tail of two it has 13, or 14 with monitor streams.
  std::string bytes = raw({0x02, 0x00, 0x00, static_cast<int>(list.size())});
  for (const int32_t encoding : list) {
    // The unsigned copy gives the two's complement bits for the shifts: -239 goes out as FF FF FF
    // 11.
    const auto value = static_cast<uint32_t>(encoding);
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  }
  return bytes;
}

// Fixes the area to 1920x1080 at 0,0, which is 07 80 04 38 at the end of the bytes, so that such
// rows differ in their flags alone.
vskr::update_request request_with(vskr::request_flags flags) { return {flags, 0, 0, 1920, 1080}; }

// A nullptr in place of a function leaves that direction out of the tests. In the drag and drop
// rows the length comes low byte first and counts its own two bytes: 05 00 leaves three bytes to
// skip, while 2 and 0 leave none. In update rows bit 0 of the second byte tells whether the count
// is compact, so 300 is 81 2C or 01 2C.
std::vector<wire_case> handshake_and_message_cases() {
  using vskr::rect_header;
  auto header_read = [](vskr::stream_in& in) { return header_text(vskr::read_rect_header(in)); };
  const vskr::pixel_format rgb565 = vskr::k_rgb565;
  // In the first rows -32768 becomes 65537, or C1 00 01, and 32767 becomes 65534, or C0 FF FE;
  // both need the three-byte form. The plain form keeps the low 16 bits, so -1 is FF FF.
  return {
      // Signed positions of Cursor, CursorPos and FocusRect.
      {"cursor hot spot -3,3 compact", true, raw({0x07, 0x06, 0x02, 0x02, 0xE0, 0xFF, 0xFF, 0xFF, 0x11}),
       [](vskr::stream_out& out) { vskr::write_s16_rect_header(out, -3, 3, 2, 2, -239); }, header_read,
       "7,6 2x2 -239"},
      {"cursor hot spot -3,3 plain", false,
       raw({0xFF, 0xFD, 0x00, 0x03, 0x00, 0x02, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x11}),
       [](vskr::stream_out& out) { vskr::write_s16_rect_header(out, -3, 3, 2, 2, -239); }, header_read,
       "65533,3 2x2 -239"},
      {"focus rect -32768,32767 compact: 17 bits for the negative end", true,
       raw({0xC1, 0x00, 0x01, 0xC0, 0xFF, 0xFE, 0x00, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0x31}),
       [](vskr::stream_out& out) { vskr::write_s16_rect_header(out, -32768, 32767, 0, 0, -207); }, header_read,
       "65537,65534 0x0 -207"},
      {"cursor position 0,-1 plain", false,
       raw({0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x12}),
       [](vskr::stream_out& out) { vskr::write_s16_rect_header(out, 0, -1, 0, 0, -238); }, header_read,
       "0,65535 0x0 -238"},
      {"ZRLE rectangle header compact", true, raw({0x80, 0x80, 0x00, 0xBF, 0xFF, 0x7F, 0x10}),
       [](vskr::stream_out& out) { vskr::write_rect_header(out, {128, 0, 16383, 127, 16}); }, header_read,
       "128,0 16383x127 16"},

      // Handshake: what each side reads, returns and answers.
      {"sharing side's version", false, "RFB 003.009\n",
       [](vskr::stream_out& out) { vskr::server_write_version(out); },
       [](vskr::stream_in& in) {
         // The number in front tells whether compact integers are in use from here on: 1 for
         // version 3.9, and 0 for the 3.8 of the next row.
         return answer_of([&](vskr::stream_out& out) { return number(vskr::viewer_read_version(in, out)); });
       },
       "1 " + hex("RFB 003.009\n")},
      {"viewer answers 3.8 with 3.8", false, "RFB 003.008\n", nullptr,
       [](vskr::stream_in& in) {
         return answer_of([&](vskr::stream_out& out) { return number(vskr::viewer_read_version(in, out)); });
       },
       "0 " + hex("RFB 003.008\n")},
      {"viewer answers 4.1 with 3.9", false, "RFB 004.001\n", nullptr,
       [](vskr::stream_in& in) {
         // A version above 3.9 is answered with 3.9 and then treated as such, so the number is 1
         // as well.
         return answer_of([&](vskr::stream_out& out) { return number(vskr::viewer_read_version(in, out)); });
       },
       "1 " + hex("RFB 003.009\n")},
      {"sharing side takes 3.7 without compact integers", false, "RFB 003.007\n", nullptr,
       [](vskr::stream_in& in) {
         // The sharing side answers an accepted version with its list of security types: one
         // entry, type 1.
         return answer_of([&](vskr::stream_out& out) { return number(vskr::server_read_version(in, out)); });
       },
       "0 01 01"},
      {"security types 2 and 1: the viewer picks 1", false, raw({0x02, 0x02, 0x01}), nullptr,
       [](vskr::stream_in& in) {
         return answer_of([&](vskr::stream_out& out) {
           // The result to check is the answer alone; the fixed word just fills the place of a
           // returned value. Type 2 is offered first and still passed over for 1.
           vskr::viewer_read_security_types(in, out);
           return std::string("chose");
         });
       },
       "chose 01"},
      {"security result OK, then ClientInit", false, raw({0x00, 0x00, 0x00, 0x00}), nullptr,
       [](vskr::stream_in& in) {
         return answer_of([&](vskr::stream_out& out) {
           // Four zero bytes mean success, and the viewer goes on at once with the single byte 01,
           // without waiting for further input.
           vskr::viewer_read_security_result(in, out);
           return std::string("init");
         });
       },
       "init 01"},
      {"server init", false,
       raw({0x07, 0x80, 0x04, 0x38, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 3}) + "a\\b",
       [](vskr::stream_out& out) { vskr::server_write_init(out, {1920, 1080, {}, "a\\b"}); },
       [](vskr::stream_in& in) { return same(vskr::viewer_read_server_init(in), {1920, 1080, {}, "a\\b"}); },
       k_as_expected},

      // Viewer messages.
      {"SetEncodings preferring ZRLE", false, set_encodings_wire({16, 19}, false), encodings_for(16, false),
       client_message_is(vskr::set_encodings_message{
           {-239, -223, -207, -175, -143, -142, -139, -140, 123, -159, 1, 16, 19}}),
       k_as_expected},
      {"SetEncodings preferring JPG", false, set_encodings_wire({19, 16}, false), encodings_for(19, false), nullptr,
       ""},
      {"SetEncodings with no preferred encoding", false, set_encodings_wire({19, 16}, false), encodings_for(0, false),
       nullptr, ""},
      {"SetEncodings preferring CopyRect", false, set_encodings_wire({1, 19, 16}, false), encodings_for(1, false),
       nullptr, ""},
      {"SetEncodings with monitor streams", false, set_encodings_wire({16, 19}, true), encodings_for(16, true),
       nullptr, ""},
      {"first request: not incremental, quality 0, focused, clipboard on", false,
       raw({0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38}),
       [](vskr::stream_out& out) { vskr::write_update_request(out, request_with({})); },
       client_message_is(request_with({})), k_as_expected},
      {"request flags: incremental, quality 5, dual, not focused, clipboard off", false,
       raw({0x03, 0xF5, 0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38}),
       [](vskr::stream_out& out) { vskr::write_update_request(out, request_with({true, false, 5, true, true, true})); },
       client_message_is(request_with({true, false, 5, true, true, true})), k_as_expected},
      {"request flags: full refresh, quality 7", false,
       raw({0x03, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}),
       [](vskr::stream_out& out) { vskr::write_update_request(out, {{false, true, 7}, 0, 0, 1, 1}); },
       client_message_is(vskr::update_request{{false, true, 7}, 0, 0, 1, 1}), k_as_expected},
      {"KeyEvent with a Unicode key", false, raw({0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x20, 0xAC}),
       [](vskr::stream_out& out) { vskr::write_key_event(out, {true, vskr::key_method_unicode, 0x20AC}); },
       client_message_is(vskr::key_event_message{true, vskr::key_method_unicode, 0x20AC}), k_as_expected},
      {"PointerEvent of the whiteboard", false, raw({0x05, 0x21, 0x01, 0x00, 0x00, 0x02}),
       [](vskr::stream_out& out) { vskr::write_pointer_event(out, {0x21, 256, 2}); },
       client_message_is(vskr::pointer_event_message{0x21, 256, 2}), k_as_expected},
      {"SetPixelFormat RGB565", false,
       raw({0x00, 0x00, 0x00, 0x00, 16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}),
       [rgb565](vskr::stream_out& out) { vskr::write_set_pixel_format(out, rgb565); },
       client_message_is(vskr::set_pixel_format_message{rgb565}), k_as_expected},
      {"ClientCutText compressed", false, raw({0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x78, 0x9C}),
       [](vskr::stream_out& out) { vskr::write_cut_text(out, {raw({0x78, 0x9C}), 1, vskr::cut_text_kind::client}); },
       client_message_is(vskr::clipboard_record{raw({0x78, 0x9C}), 1, vskr::cut_text_kind::client}), k_as_expected},

      // Sharing side's messages.
      {"drag and drop of length 5", false, raw({0x0C, 0x00, 0x00, 0x05, 0x00, 0xAA, 0xBB, 0xCC}), nullptr,
       server_message_is(vskr::skipped_message{vskr::server_message_type::drag_and_drop}, false), k_as_expected},
      {"drag and drop of length 2", false, raw({0x0C, 0x01, 0x02, 0x02, 0x00}), nullptr,
       server_message_is(vskr::skipped_message{vskr::server_message_type::drag_and_drop}, false), k_as_expected},
      {"drag and drop of length 0", false, raw({0x0C, 0x01, 0x02, 0x00, 0x00}), nullptr,
       server_message_is(vskr::skipped_message{vskr::server_message_type::drag_and_drop}, false), k_as_expected},
      {"console buffer", false, raw({0x10, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}), nullptr,
       server_message_is(vskr::skipped_message{vskr::server_message_type::console_buffer_2}, false), k_as_expected},
      {"bell", false, raw({0x02}), nullptr, server_message_is(vskr::bell_message{}, false), k_as_expected},
      {"ServerCutText", false, raw({0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}),
       [](vskr::stream_out& out) { vskr::write_cut_text(out, {"abc", 0, vskr::cut_text_kind::server}); },
       server_message_is(vskr::clipboard_record{"abc", 0, vskr::cut_text_kind::server}, false), k_as_expected},
      {"compact update of 300 rectangles", true, raw({0x00, 0x01, 0x81, 0x2C}),
       [](vskr::stream_out& out) { vskr::write_update_header(out, 300); },
       server_message_is(vskr::update_header{true, 300}, true), k_as_expected},
      {"update with bit 0 clear after 3.9 is plain", false, raw({0x00, 0x00, 0x01, 0x2C}),
       [](vskr::stream_out& out) { vskr::write_update_header(out, 300); },
       server_message_is(vskr::update_header{false, 300}, true), k_as_expected},
      {"compact colour map", true,
       raw({0x01, 0x01, 0x05, 0x02, 0x80, 0xFF, 0x00, 0x7F, 0xC0, 0xFF, 0xFF, 0x00, 0x01}),
       [](vskr::stream_out& out) { vskr::write_colour_map(out, 5, {{255, 0, 127}, {65535, 0, 1}}); },
       server_message_is(vskr::colour_map_message{true, 5, {{255, 0, 127}, {65535, 0, 1}}}, true), k_as_expected},
  };
}

// Uses std::to_string because a monitor can stand left of or above the main one and so have
// negative coordinates. Names follow the entries, so a row shows at once whether they were taken.
std::string monitors_text(const vskr::monitor_streams& streams) {
  std::string text;
  for (const vskr::monitor_entry& e : streams.entries)
    text += std::to_string(e.rect.x) + "," + std::to_string(e.rect.y) + " " + std::to_string(e.rect.width) + "x" +
            std::to_string(e.rect.height) + (e.selected ? " selected; " : "; ");
  for (const std::string& name : streams.names) text += name + "; ";
  return text;
}

// The rectangles that carry a payload or flags: the header, then what
// follows it.
std::vector<wire_case> rectangle_payload_cases() {
  using vskr::rect_header;
  // One monitor left of the main one, selected: count 1, then x -1920,
  // y 0, width 1920, height 1080, selected, in the packet's reversed form.
  const std::string entry = raw({'T', 0x38, 0x04, 0x02, 0x80, 0x07, 0x02, 0x00, 0x80, 0x07, 0x82, 0x01, 0x01});
  // The same reversed form, read from the end: 01 01 is a count of one, 04 01 a length of four,
  // and then come the characters. In a packet the names stand before the entry bytes and are
  // therefore reached after them. 8 + 13 bytes give the length 0x15 in the rows.
  const std::string names = raw({'D', 'E', 'L', 'L', 0x04, 0x01, 0x01, 0x01});
  const vskr::monitor_streams left{{{{-1920, 0, 1920, 1080}, true}}, {}};
  // The same monitor as in left, so rows with and without names differ in nothing else.
  const vskr::monitor_streams left_named{{{{-1920, 0, 1920, 1080}, true}}, {"DELL"}};
  // Says whether the reading side takes names, apart from whether the writer sent them. The rows
  // mix the two: names asked for but absent give an empty list, and names sent but not wanted are
  // consumed without being reported.
  auto monitors = [](bool with_names) {
    // Captured by value, because the parameter is gone once the outer lambda has returned.
    return [with_names](vskr::stream_in& in) { return monitors_text(vskr::read_monitor_streams(in, with_names)); };
  };
  // The pixel size is an argument because the cursor rectangle does not carry it. Together with
  // the header it fixes the payload: 2x2 at 2 bytes is 8 pixel bytes and one mask byte a row, and
  // 9x1 at 4 bytes is 36 pixel bytes and two mask bytes, as nine bits do not fit in one.
  auto cursor_read = [](int bytes_per_pixel) {
    return [bytes_per_pixel](vskr::stream_in& in) {
      // Has to be read before the cursor, since its width and height tell how many bytes follow.
      const rect_header header = vskr::read_rect_header(in);
      const vskr::cursor_shape shape = vskr::read_cursor(in, header, bytes_per_pixel);
      return header_text(header) + " pixels " + hex(shape.pixels) + " mask " + hex(shape.mask) +
             (shape.visible() ? " visible" : " hidden");
    };
  };
  // Width and height of this header are no size: the width counts the areas that follow, and a
  // height of 0 ends the update. So 00 01 02 00 7B means into 0 from 1, two areas, end, while a
  // height of 1 with no areas lets the update go on.
  auto back_buffer_read = [](vskr::stream_in& in) {
    const vskr::back_buffer b = vskr::read_back_buffer(in, vskr::read_rect_header(in));
    std::string text = "to " + number(b.target) + " from " + number(b.source) + (b.ends_update ? " end" : " go on");
    for (const vexa_abi::Rect& item : b.items)
      text += "; " + number(item.x) + "," + number(item.y) + " " + number(item.width) + "x" + number(item.height);
    return text;
  };
  // Compact integers change the length in front of monitor streams but not the packet behind it:
  // 13 bytes are announced as 00 00 00 0D or as 0D, followed by the same entry.
  return {
      {"monitor streams plain", false, raw({0x00, 0x00, 0x00, 0x0D}) + entry,
       [left](vskr::stream_out& out) { vskr::write_monitor_streams(out, left, false); }, monitors(false),
       "-1920,0 1920x1080 selected; "},
      {"monitor streams compact, the names asked for but not sent", true, raw({0x0D}) + entry,
       [left](vskr::stream_out& out) { vskr::write_monitor_streams(out, left, false); }, monitors(true),
       "-1920,0 1920x1080 selected; "},
      {"monitor streams with names", true, raw({0x15}) + names + entry,
       [left_named](vskr::stream_out& out) { vskr::write_monitor_streams(out, left_named, true); }, monitors(true),
       "-1920,0 1920x1080 selected; DELL; "},
      {"monitor streams with names the viewer does not take", true, raw({0x15}) + names + entry, nullptr,
       monitors(false), "-1920,0 1920x1080 selected; "},
      {"cursor 2x2 RGB565, hot spot -3,3 compact", true,
       raw({0x07, 0x06, 0x02, 0x02, 0xE0, 0xFF, 0xFF, 0xFF, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0xC0, 0x80}),
       [](vskr::stream_out& out) {
         // The header and the payload are written by separate calls, so the 2x2 here has to agree
         // with the 8 pixel bytes and 2 mask bytes below.
         vskr::write_s16_rect_header(out, -3, 3, 2, 2, -239);
         vskr::write_cursor(out, {raw({1, 2, 3, 4, 5, 6, 7, 8}), raw({0xC0, 0x80})});
       },
       cursor_read(2), "7,6 2x2 -239 pixels 01 02 03 04 05 06 07 08 mask c0 80 visible"},
      {"cursor 9x1 at 32 bits: two mask bytes a row, none shown", false,
       raw({0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x11}) + std::string(36, 'p') +
           raw({0x00, 0x00}),
       nullptr, cursor_read(4),
       "0,0 9x1 -239 pixels " + hex(std::string(36, 'p')) + " mask 00 00 hidden"},
      {"back buffer: draw into buffer 1", false,
       raw({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7B}),
       [](vskr::stream_out& out) { vskr::write_back_buffer(out, {1, 0, {}, false}); }, back_buffer_read,
       "to 1 from 0 go on"},
      {"back buffer: copy two areas into buffer 0 and end, compact", true,
       raw({0x00, 0x01, 0x02, 0x00, 0x7B, 0x00, 0x00, 0x40, 0x40, 0x64, 0x80, 0xC8, 0x10, 0x08}),
       [](vskr::stream_out& out) {
         // The areas use the stream's integer form too: 200 becomes 80 C8, while 100 stays a
         // single 64.
         vskr::write_back_buffer(out, {0, 1, {{0, 0, 64, 64}, {100, 200, 16, 8}}, true});
       },
       back_buffer_read, "to 0 from 1 end; 0,0 64x64; 100,200 16x8"},
      {"accept encodings ZRLE and Cursor, compact", true,
       raw({0x00, 0x00, 0x00, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0x74, 0x02, 0x10, 0xE0, 0xFF, 0xFF, 0xFF, 0x11}),
       [](vskr::stream_out& out) {
         // The rectangle itself is empty; what it carries is the count 02 and the list, where 16
         // takes one byte and -239 five.
         vskr::write_rect_header(out, {0, 0, 0, 0, -140});
         vskr::write_accept_encodings(out, {16, -239});
       },
       [](vskr::stream_in& in) {
         // The header is taken off the stream before the loop asks for the list.
         std::string text = header_text(vskr::read_rect_header(in));
         for (const int32_t e : vskr::read_accept_encodings(in)) text += " " + std::to_string(e);
         return text;
       },
       "0,0 0x0 -140 16 -239"},
      {"pixel format rectangle", false,
       raw({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x51, 16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}),
       [](vskr::stream_out& out) {
         // After the header come the same 16 bytes that SetPixelFormat sends behind its type and
         // padding.
         vskr::write_rect_header(out, {0, 0, 0, 0, -175});
         vskr::write_pixel_format(out, vskr::k_rgb565);
       },
       [](vskr::stream_in& in) {
         // Read on its own line for the sake of order: inside one expression the pixel format
         // might be read before the header.
         const std::string header = header_text(vskr::read_rect_header(in));
         // Both sides are wrapped in the message record because same() compares with ==.
         return header + " " + same(vskr::set_pixel_format_message{vskr::read_pixel_format(in)},
                                    vskr::set_pixel_format_message{vskr::k_rgb565});
       },
       std::string("0,0 0x0 -175 ") + k_as_expected},
      {"update options: reset, black screen on, driver 5, zipped clipboard", false,
       raw({0x00, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x71}),
       [](vskr::stream_out& out) { vskr::write_rect_header(out, {0x3E, 0, 0, 5, -143}); },
       [](vskr::stream_in& in) {
         // 0x3E has the bits 0x02, 0x04, 0x08, 0x10 and 0x20. On and off are both requested, and
         // on wins; the driver 5 comes from the height. No payload follows the header.
         return same(vskr::decode_update_options(vskr::read_rect_header(in)),
                     {true, vskr::black_screen_change::on, 5u, true});
       },
       k_as_expected},
      {"unicode keys and clipboard with the AltGr fix", false,
       raw({0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x61}),
       [](vskr::stream_out& out) { vskr::write_rect_header(out, {1, 1, 1, 0, -159}); },
       [](vskr::stream_in& in) {
         // Both switches and the number sit in x, y and width, so here too the header is the
         // entire rectangle.
         return same(vskr::decode_unicode_keys(vskr::read_rect_header(in)), {true, true, 1});
       },
       k_as_expected},
  };
}

// Each test builds the table anew, so neither depends on what the other did with it.
std::vector<wire_case> all_cases() {
  std::vector<wire_case> cases;
  // The list in braces needs one common type, so a further block has to take no arguments and
  // return a vector of wire_case like these three.
  for (auto block : {compact_integer_cases, handshake_and_message_cases, rectangle_payload_cases}) {
    // Kept in a variable because begin() and end() have to belong to the same vector; two calls of
    // block() would give two.
    auto more = block();
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

TEST(WireVectors, WritersGiveTheBytes) {
  for (const wire_case& c : all_cases()) {
    // Rows for layouts that are only read have an empty function, and calling one would throw
    // std::bad_function_call.
    if (!c.write) continue;
    SCOPED_TRACE(c.name);
    netbuf target;
    vskr::stream_out_nb out(&target);
    // Must be set before the row writes, since it decides the form of the integers.
    out.compact = c.compact;
    c.write(out);
    // Hands the written bytes over to target, which is what the comparison looks at.
    out.commit();
    EXPECT_EQ(hex(target.to_string()), hex(c.bytes));
    // The stream's own count has to agree with the bytes that came out.
    EXPECT_EQ(out.written(), c.bytes.size());
  }
}

TEST(WireVectors, ReadersTakeTheBytesWholeOrNotAtAll) {
  for (const wire_case& c : all_cases()) {
    if (!c.read) continue;
    SCOPED_TRACE(c.name);
    vskr::stream_in_mem whole(c.bytes.data(), c.bytes.size());
    whole.compact = c.compact;
    EXPECT_EQ(c.read(whole), c.record);
    // A reader that stopped early could still give the right record; the leftover bytes would then
    // be taken for the start of the next message.
    EXPECT_EQ(whole.remaining(), 0u);
    // Starts at 0, the empty stream, and ends one byte short of the whole, so a row of 12 bytes is
    // tried with 0 to 11 of them.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // A new stream for each cut, because a failed read may already have moved the previous one.
      vskr::stream_in_mem part(c.bytes.data(), cut);
      part.compact = c.compact;
      // Asks for this very type: a returned record would mean that a reader accepted half a
      // message, and another error that it took missing bytes for bad ones.
      EXPECT_THROW(c.read(part), vskr::incomplete);
    }
  }
}

}  // namespace
