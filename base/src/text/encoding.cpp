/*
 * Converts text between UTF-8, UTF-16, UTF-32 and wide strings, and encodes and decodes base64 and
 * hex. The Convert functions work on caller-supplied buffers, move both pointers past what was
 * completed and return why they stopped. The xstd wrappers call them in lenient mode on small
 * stack buffers, resuming from those pointers until the input is used up, and pass the pieces to a
 * sink. from_wide and to_wide choose a wrapper by code page.
 */
#include "base/text/encoding.h"

#include <algorithm>
#include <climits>

#include "base/core/exception.h"
#include "base/core/xstd.h"

const char vexa_hex__[17] = "0123456789abcdef";

namespace {

constexpr UTF32 replacement_character = 0xFFFD;
constexpr UTF32 max_bmp = 0xFFFF;
constexpr UTF32 max_code_point = 0x10FFFF;
constexpr UTF32 high_surrogate_first = 0xD800;
constexpr UTF32 high_surrogate_last = 0xDBFF;
constexpr UTF32 low_surrogate_first = 0xDC00;
constexpr UTF32 low_surrogate_last = 0xDFFF;

bool is_surrogate(UTF32 value) { return value >= high_surrogate_first && value <= low_surrogate_last; }
bool is_high_surrogate(UTF32 value) { return value >= high_surrogate_first && value <= high_surrogate_last; }
bool is_low_surrogate(UTF32 value) { return value >= low_surrogate_first && value <= low_surrogate_last; }

// The number of bytes a lead byte announces. Continuation bytes count as
// one-byte sequences (which are ill-formed), and the obsolete five- and
// six-byte leads keep their old lengths, so a cut sequence is told apart
// from an ill-formed one the same way for every lead.
ptrdiff_t utf8_sequence_length(UTF8 lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

bool in_range(UTF8 byte, UTF8 low, UTF8 high) { return byte >= low && byte <= high; }

// The standard's table of well-formed byte sequences; length is what the
// lead byte announces and that many bytes are readable.
bool is_well_formed_utf8(const UTF8* s, ptrdiff_t length) {
  switch (length) {
    case 1:
      return s[0] < 0x80;
    case 2:
      // Leads C0 and C1 are left out because they could only spell values below 0x80, which have a
      // one-byte form.
      return in_range(s[0], 0xC2, 0xDF) && in_range(s[1], 0x80, 0xBF);
    case 3: {
      UTF8 low = 0x80, high = 0xBF;
      // After E0, a second byte below A0 would encode a value under 0x800 in too many bytes. After
      // ED, one above 9F would give a surrogate, since ED A0 80 is 0xD800.
      if (s[0] == 0xE0) low = 0xA0;
      if (s[0] == 0xED) high = 0x9F;
      return in_range(s[1], low, high) && in_range(s[2], 0x80, 0xBF);
    }
    case 4: {
      // F5 to F7 also announce four bytes but start above the last code point. The limits below
      // keep the value from 0x10000 (F0 90 80 80) to 0x10FFFF (F4 8F BF BF).
      if (s[0] > 0xF4) return false;
      UTF8 low = 0x80, high = 0xBF;
      if (s[0] == 0xF0) low = 0x90;
      if (s[0] == 0xF4) high = 0x8F;
      return in_range(s[1], low, high) && in_range(s[2], 0x80, 0xBF) && in_range(s[3], 0x80, 0xBF);
    }
    default:
      return false;
  }
}

// Expects a sequence already found well-formed, so length is 1 to 4 and indexes lead_bits
// directly. For E2 82 AC the lead leaves 2, the next byte makes it 0x82 and the last 0x20AC.
UTF32 decode_utf8(const UTF8* s, ptrdiff_t length) {
  static constexpr UTF8 lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  UTF32 value = s[0] & lead_bits[length];
  for (ptrdiff_t i = 1; i < length; ++i) value = (value << 6) | (s[i] & 0x3F);
  return value;
}

// Checks the sequence at source: the length when it is complete and
// well-formed, else 0 with result saying why.
ptrdiff_t next_utf8_sequence(const UTF8* source, const UTF8* source_end, ConversionResult& result) {
  const ptrdiff_t length = utf8_sequence_length(*source);
  // The length test comes first so that no byte past source_end is read. It also decides the
  // result: E2 41 at the end of the input is reported as exhausted, although 41 could not continue
  // E2.
  if (length > source_end - source) {
    result = sourceExhausted;
    return 0;
  }
  if (!is_well_formed_utf8(source, length)) {
    result = sourceIllegal;
    return 0;
  }
  return length;
}

}  // namespace

// The flags are ignored: ill-formed input stops the conversion in either mode, with the source
// pointer left on the lead byte of the offending sequence. That lets the caller choose how to go
// on.
ConversionResult ConvertUTF8toUTF32(const UTF8** source_start, const UTF8* source_end, UTF32** target_start,
                                    UTF32* target_end, ConversionFlags) {
  ConversionResult result = conversionOK;
  const UTF8* source = *source_start;
  UTF32* target = *target_start;
  while (source < source_end) {
    const ptrdiff_t length = next_utf8_sequence(source, source_end, result);
    if (length == 0) break;
    if (target >= target_end) {
      result = targetExhausted;
      break;
    }
    *target++ = decode_utf8(source, length);
    source += length;
  }
  *source_start = source;
  *target_start = target;
  return result;
}

// Writes value as one UTF-16 unit, or as a surrogate pair above the BMP;
// the caller has made room for both.
static void put_utf16(UTF16*& target, UTF32 value) {
  if (value > max_bmp) {
    // Subtracting 0x10000 leaves 20 bits, ten for each half. For 0x1F600 the offset is 0xF600,
    // which gives 0x3D and 0x200, hence D83D DE00.
    const UTF32 offset = value - 0x10000;
    *target++ = static_cast<UTF16>(high_surrogate_first + (offset >> 10));
    *target++ = static_cast<UTF16>(low_surrogate_first + (offset & 0x3FF));
  } else {
    *target++ = static_cast<UTF16>(value);
  }
}

ConversionResult ConvertUTF8toUTF16(const UTF8** source_start, const UTF8* source_end, UTF16** target_start,
                                    UTF16* target_end, ConversionFlags) {
  ConversionResult result = conversionOK;
  const UTF8* source = *source_start;
  UTF16* target = *target_start;
  while (source < source_end) {
    const ptrdiff_t length = next_utf8_sequence(source, source_end, result);
    if (length == 0) break;
    const UTF32 value = decode_utf8(source, length);
    const ptrdiff_t units = value > max_bmp ? 2 : 1;
    // A surrogate pair is not split between buffers. With one unit of room left, nothing is
    // written and the source stays on this character for the next call.
    if (target_end - target < units) {
      result = targetExhausted;
      break;
    }
    put_utf16(target, value);
    source += length;
  }
  *source_start = source;
  *target_start = target;
  return result;
}

ConversionResult ConvertUTF16toUTF32(const UTF16** source_start, const UTF16* source_end, UTF32** target_start,
                                     UTF32* target_end, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF16* source = *source_start;
  UTF32* target = *target_start;
  while (source < source_end) {
    const UTF16* unit_start = source;
    UTF32 value = *source++;
    if (is_high_surrogate(value)) {
      // A high surrogate in last place may have its partner in the next buffer, so it is handed
      // back unread as exhausted, in lenient mode too.
      if (source == source_end) {
        source = unit_start;
        result = sourceExhausted;
        break;
      }
      // In lenient mode an unpaired surrogate passes through as a value of its own, and the unit
      // after it is examined afresh.
      if (is_low_surrogate(*source)) {
        // Reverses put_utf16: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
        value = ((value - high_surrogate_first) << 10) + (*source - low_surrogate_first) + 0x10000;
        ++source;
      } else if (flags == strictConversion) {
        source = unit_start;
        result = sourceIllegal;
        break;
      }
    } else if (is_low_surrogate(value) && flags == strictConversion) {
      source = unit_start;
      result = sourceIllegal;
      break;
    }
    if (target >= target_end) {
      // Going back to unit_start returns both units of a pair, so a later call decodes the
      // character again as a whole.
      source = unit_start;
      result = targetExhausted;
      break;
    }
    *target++ = value;
  }
  *source_start = source;
  *target_start = target;
  return result;
}

ConversionResult ConvertUTF32toUTF16(const UTF32** source_start, const UTF32* source_end, UTF16** target_start,
                                     UTF16* target_end, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF32* source = *source_start;
  UTF16* target = *target_start;
  while (source < source_end) {
    UTF32 value = *source;
    // Lenient mode replaces surrogates here as well as values above the last code point, so a
    // surrogate in the output is part of a proper pair.
    if (is_surrogate(value) || value > max_code_point) {
      if (flags == strictConversion) {
        result = sourceIllegal;
        break;
      }
      value = replacement_character;
    }
    const ptrdiff_t units = value > max_bmp ? 2 : 1;
    if (target_end - target < units) {
      result = targetExhausted;
      break;
    }
    put_utf16(target, value);
    ++source;
  }
  *source_start = source;
  *target_start = target;
  return result;
}

ConversionResult ConvertUTF32toUTF8(const UTF32** source_start, const UTF32* source_end, UTF8** target_start,
                                    UTF8* target_end, ConversionFlags flags) {
  ConversionResult result = conversionOK;
  const UTF32* source = *source_start;
  UTF8* target = *target_start;
  while (source < source_end) {
    UTF32 value = *source;
    // Unlike ConvertUTF32toUTF16, lenient mode lets a surrogate through and encodes it in three
    // bytes. 0xD800 becomes ED A0 80, which the UTF-8 readers above reject.
    if (is_surrogate(value) && flags == strictConversion) {
      result = sourceIllegal;
      break;
    }
    if (value > max_code_point) {
      if (flags == strictConversion) {
        result = sourceIllegal;
        break;
      }
      value = replacement_character;
    }
    const ptrdiff_t length = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (target_end - target < length) {
      result = targetExhausted;
      break;
    }
    static constexpr UTF8 lead_marks[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    // Fills the sequence from its last byte, taking six bits at a time, until the bits for the
    // lead byte remain. For 0x20AC this stores AC, then 82, and leaves 2 to make E2.
    for (ptrdiff_t i = length - 1; i > 0; --i) {
      target[i] = static_cast<UTF8>(0x80 | (value & 0x3F));
      value >>= 6;
    }
    target[0] = static_cast<UTF8>(lead_marks[length] | value);
    target += length;
    ++source;
  }
  *source_start = source;
  *target_start = target;
  return result;
}

// Moves *source along as it checks. After a false result it points at the first sequence that is
// ill-formed or cut short; an empty range gives true.
bool isLegalUTF8String(const UTF8** source, const UTF8* source_end) {
  while (*source < source_end) {
    ConversionResult result = conversionOK;
    const ptrdiff_t length = next_utf8_sequence(*source, source_end, result);
    if (length == 0) return false;
    *source += length;
  }
  return true;
}

namespace xstd {

// Index 64 holds the padding character. Another alphabet passed to the functions below needs the
// same layout: 64 digits in order of value, then the pad.
const char base64_encoding[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// A netbuf holds at most INT_MAX bytes, so this is the longest input whose
// text still fits.
constexpr size_t max_base64_input = static_cast<size_t>(INT_MAX) / 4 * 3;

netbuf encode_base64(const char* data, size_t length, const char* alphabet) {
  if (length > max_base64_input) throw vexa::exception::function("encode_base64");
  netbuf out;
  if (length == 0) return out;
  // Rounds up to whole groups of three, so 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  const size_t text_length = (length + 2) / 3 * 4;
  char* text = out.allocate_back(static_cast<int>(text_length));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    *text++ = alphabet[b0 >> 2];
    *text++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *text++ = alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *text++ = alphabet[b2 & 63];
  }
  const size_t rest = length - i;
  if (rest > 0) {
    // One or two bytes remain, and a missing second byte counts as zero. The single byte 0x4D
    // splits into 19 and 16, giving TQ== with the standard alphabet.
    const unsigned b0 = bytes[i], b1 = rest == 2 ? bytes[i + 1] : 0;
    *text++ = alphabet[b0 >> 2];
    *text++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *text++ = rest == 2 ? alphabet[(b1 & 15) << 2] : alphabet[64];
    *text++ = alphabet[64];
  }
  return out;
}

netbuf encode_base64(const netbuf& data, const char* alphabet) {
  const char* bytes = nullptr;
  int length = 0;
  data.whole(bytes, length);
  // A negative length becomes zero before the cast, which would otherwise turn it into a huge
  // size.
  return encode_base64(bytes, static_cast<size_t>(std::max(length, 0)), alphabet);
}

[[noreturn]] static void base64_decode_error() { throw_error("/xstd/base64/decode", "Decode error"); }

// Decodes in place. Four characters yield at most three bytes and are read before anything is
// written, so out cannot overtake unread input. If a bad character throws midway, the earlier
// groups have already been overwritten.
void decode_base64(std::string& text, const char* alphabet) {
  int values[256];
  // Entries left at -1 mark characters outside the alphabet, and value_of throws for them. The pad
  // is not entered in the table, so with the standard alphabet it is refused in the first two
  // places of a group.
  std::fill(std::begin(values), std::end(values), -1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
  const char pad = alphabet[64];
  auto value_of = [&values](char c) {
    const int value = values[static_cast<unsigned char>(c)];
    if (value < 0) base64_decode_error();
    return static_cast<unsigned>(value);
  };

  const size_t size = text.size();
  size_t in = 0;
  size_t out = 0;
  while (size - in >= 4) {
    const unsigned a = value_of(text[in]);
    const unsigned b = value_of(text[in + 1]);
    const char third = text[in + 2];
    const char fourth = text[in + 3];
    // Worked out before in moves on. Padding is accepted in the final group alone; earlier it
    // counts as an error.
    const bool ends_text = in + 4 == size;
    in += 4;
    if (third == pad) {
      if (fourth != pad || !ends_text) base64_decode_error();
      text[out++] = static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    const unsigned c = value_of(third);
    if (fourth == pad) {
      if (!ends_text) base64_decode_error();
      text[out++] = static_cast<char>((a << 2) | (b >> 4));
      text[out++] = static_cast<char>(((b & 15) << 4) | (c >> 2));
      break;
    }
    const unsigned d = value_of(fourth);
    text[out++] = static_cast<char>((a << 2) | (b >> 4));
    text[out++] = static_cast<char>(((b & 15) << 4) | (c >> 2));
    text[out++] = static_cast<char>(((c & 3) << 6) | d);
  }
  text.resize(out);
}

void push_hexchar(std::string& out, char byte) {
  // The cast keeps bytes from 0x80 up from giving negative indexes where char is signed. 0xAF
  // becomes "af".
  const auto value = static_cast<unsigned char>(byte);
  out += vexa_hex__[value >> 4];
  out += vexa_hex__[value & 15];
}

// A character that is not a hex digit counts as 0 instead of raising an error, so callers that
// care must check beforehand.
int dehex(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return 0;
}

char pop_hexchar(char high, char low) { return static_cast<char>((dehex(high) << 4) | dehex(low)); }

std::string hexcode(const char* data, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) push_hexchar(out, data[i]);
  return out;
}

std::string hexcode(const std::string& data) { return hexcode(data.data(), data.size()); }

void dehexcode(std::string& text) {
  if (text.size() % 2 != 0) throw vexa::exception::function("dehexcode");
  const size_t bytes = text.size() / 2;
  // Works in place because byte i is written after characters 2i and 2i + 1 are read, and later
  // steps read further on. An odd size is refused above before the text changes.
  for (size_t i = 0; i < bytes; ++i) text[i] = pop_hexchar(text[2 * i], text[2 * i + 1]);
  text.resize(bytes);
}

namespace {

// Every wrapper converts through fixed buffers of this many units.
constexpr size_t piece_units = 256;

UTF16 load_utf16(const char* bytes, bool little_endian) {
  const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  return static_cast<UTF16>(little_endian ? (b1 << 8) | b0 : (b0 << 8) | b1);
}

UTF32 load_utf32(const char* bytes, bool little_endian) {
  UTF32 value = 0;
  // Collects bytes from the most significant down, which for little-endian input means index 3
  // first.
  for (int i = 0; i < 4; ++i) {
    const UTF32 byte = static_cast<unsigned char>(bytes[little_endian ? 3 - i : i]);
    value = (value << 8) | byte;
  }
  return value;
}

void store_utf16(std::string& out, UTF16 unit, bool little_endian) {
  const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
  out += little_endian ? low : high;
  out += little_endian ? high : low;
}

void store_utf32(std::string& out, UTF32 unit, bool little_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = little_endian ? 8 * i : 8 * (3 - i);
    out += static_cast<char>((unit >> shift) & 0xFF);
  }
}

// Each pass makes progress: a fresh piece has room for at least one character, and when the
// converter stops at bad input one byte is skipped. A full piece simply leads to another pass.
// Ill-formed bytes vanish from the output without a replacement character.
template <class Unit, class Convert, class Sink>
void convert_from_utf8(const UTF8* source, const UTF8* source_end, Convert convert, Sink sink) {
  Unit piece[piece_units];
  while (source < source_end) {
    Unit* target = piece;
    const ConversionResult result = convert(&source, source_end, &target, piece + piece_units, lenientConversion);
    if (target != piece) sink(piece, static_cast<size_t>(target - piece));
    // Only the byte that does not begin a well-formed sequence goes; a cut
    // sequence at the end loses its lead here and its continuation bytes
    // one by one after it, so no complete character behind it is lost.
    if (result == sourceIllegal || result == sourceExhausted) ++source;
  }
}

template <class Unit, class Convert, class Sink>
void convert_from_utf32(const UTF32* source, const UTF32* source_end, Convert convert, Sink sink) {
  Unit piece[piece_units];
  while (source < source_end) {
    Unit* target = piece;
    // The result can be ignored: in lenient mode the UTF-32 converters stop only at the end of the
    // input or when the piece is full, and the loop covers both.
    convert(&source, source_end, &target, piece + piece_units, lenientConversion);
    sink(piece, static_cast<size_t>(target - piece));
  }
}

// Takes each wchar_t as one code point, so the text can be cut into pieces at any position.
template <class Unit, class Convert, class Sink>
void convert_from_wide(const std::wstring& text, Convert convert, Sink sink) {
  UTF32 code_points[piece_units];
  for (size_t done = 0; done < text.size();) {
    const size_t count = std::min(piece_units, text.size() - done);
    for (size_t i = 0; i < count; ++i) code_points[i] = static_cast<UTF32>(text[done + i]);
    convert_from_utf32<Unit>(code_points, code_points + count, convert, sink);
    done += count;
  }
}

// The returned lambda holds a reference to out, as do those of the next two functions, so the
// string must outlive it.
auto append_wide(std::wstring& out) {
  return [&out](const UTF32* code_points, size_t count) {
    for (size_t i = 0; i < count; ++i) out += static_cast<wchar_t>(code_points[i]);
  };
}

auto append_utf8(std::string& out) {
  return [&out](const UTF8* bytes, size_t length) { out.append(reinterpret_cast<const char*>(bytes), length); };
}

auto append_utf16(std::string& out, bool little_endian) {
  return [&out, little_endian](const UTF16* units, size_t count) {
    for (size_t i = 0; i < count; ++i) store_utf16(out, units[i], little_endian);
  };
}

const UTF8* utf8_begin(const std::string& text) { return reinterpret_cast<const UTF8*>(text.data()); }

}  // namespace

void llvm_convert_utf8_to_w(const std::string& utf8, std::wstring& out) {
  convert_from_utf8<UTF32>(utf8_begin(utf8), utf8_begin(utf8) + utf8.size(), ConvertUTF8toUTF32, append_wide(out));
}

void llvm_convert_utf16_to_w(const std::string& utf16_bytes, bool little_endian, std::wstring& out) {
  // An odd last byte is dropped by the division.
  const size_t units = utf16_bytes.size() / 2;
  UTF16 source[piece_units];
  UTF32 target[piece_units];
  size_t loaded = 0;
  size_t held = 0;
  // Units not yet converted are carried to the next pass. If unit 256 is the high surrogate D83D,
  // it moves to the front of the buffer and its partner is loaded behind it. The target cannot
  // fill up first, since a unit yields at most one code point.
  while (held > 0 || loaded < units) {
    for (; held < piece_units && loaded < units; ++held, ++loaded) {
      source[held] = load_utf16(utf16_bytes.data() + 2 * loaded, little_endian);
    }
    const UTF16* from = source;
    UTF32* to = target;
    const ConversionResult result =
        ConvertUTF16toUTF32(&from, source + held, &to, target + piece_units, lenientConversion);
    append_wide(out)(target, static_cast<size_t>(to - target));
    // A high surrogate left over at the end of the input has no partner.
    if (result == sourceExhausted && loaded == units) break;
    const size_t used = static_cast<size_t>(from - source);
    // Source and destination may overlap, which std::copy permits here because the destination
    // starts first. held is reduced afterwards because the end of the range depends on it.
    if (used > 0) std::copy(from, static_cast<const UTF16*>(source + held), source);
    held -= used;
  }
}

// Copies values across without checking them, so surrogates and numbers above the last code point
// are not filtered out. One to three bytes left at the end are ignored.
void llvm_convert_utf32_to_w(const std::string& utf32_bytes, bool little_endian, std::wstring& out) {
  const size_t units = utf32_bytes.size() / 4;
  out.reserve(out.size() + units);
  for (size_t i = 0; i < units; ++i) out += static_cast<wchar_t>(load_utf32(utf32_bytes.data() + 4 * i, little_endian));
}

void llvm_convert_w_to_utf8(const std::wstring& text, std::string& out) {
  convert_from_wide<UTF8>(text, ConvertUTF32toUTF8, append_utf8(out));
}

void llvm_convert_w_to_utf16(const std::wstring& text, std::string& out_bytes, bool little_endian) {
  convert_from_wide<UTF16>(text, ConvertUTF32toUTF16, append_utf16(out_bytes, little_endian));
}

void llvm_convert_w_to_utf32(const std::wstring& text, std::string& out_bytes, bool little_endian) {
  out_bytes.reserve(out_bytes.size() + 4 * text.size());
  for (wchar_t c : text) store_utf32(out_bytes, static_cast<UTF32>(c), little_endian);
}

void llvm_convert_utf8_to_utf16(const std::string& utf8, std::string& out_bytes, bool little_endian) {
  convert_from_utf8<UTF16>(utf8_begin(utf8), utf8_begin(utf8) + utf8.size(), ConvertUTF8toUTF16,
                           append_utf16(out_bytes, little_endian));
}

// The callback runs once per piece of at most 256 code points, and not at all if nothing decodes.
// The array is a stack buffer that is reused, so the callback must copy what it wants to keep.
void llvm_convert_utf8_to_native_utf32(const unsigned char* utf8, size_t length,
                                       void (*callback)(void* context, const unsigned int* code_points, size_t count),
                                       void* context) {
  convert_from_utf8<UTF32>(utf8, utf8 + length, ConvertUTF8toUTF32,
                           [callback, context](const UTF32* code_points, size_t count) {
                             callback(context, code_points, count);
                           });
}

// Pieces hold at most 256 bytes and end on character boundaries, because the converter does not
// write part of a sequence. As above, the bytes are valid only during the callback.
void llvm_convert_native_utf32_to_utf8(const unsigned int* code_points, size_t count,
                                       void (*callback)(void* context, const unsigned char* utf8, size_t length),
                                       void* context) {
  convert_from_utf32<UTF8>(code_points, code_points + count, ConvertUTF32toUTF8,
                           [callback, context](const UTF8* bytes, size_t length) {
                             if (length > 0) callback(context, bytes, length);
                           });
}

namespace {

enum class unit_size { utf8, utf16, utf32 };

struct page_form {
  unit_size units;
  bool little_endian;
};

// The external form of a code page; throws vexa::exception::function(what)
// for a page that is none of ours.
page_form form_of(XSTD_CP_ page, const char* what) {
  // Pages that name no byte order are taken as little-endian; the input is not searched for a byte
  // order mark. For UTF-8 the flag has no effect.
  switch (page) {
    case XSTD_CP_UTF8: return {unit_size::utf8, true};
    case XSTD_CP_UTF16LE:
    case XSTD_CP_UTF16: return {unit_size::utf16, true};
    case XSTD_CP_UTF16BE: return {unit_size::utf16, false};
    case XSTD_CP_UTF32LE:
    case XSTD_CP_UTF32: return {unit_size::utf32, true};
    case XSTD_CP_UTF32BE: return {unit_size::utf32, false};
  }
  throw vexa::exception::function(what);
}

}  // namespace

std::string from_wide(XSTD_CP_ page, const std::wstring& text) {
  // The page is resolved before any conversion, so an unsupported one throws even when the text is
  // empty.
  const page_form form = form_of(page, "from_wide");
  std::string out;
  switch (form.units) {
    case unit_size::utf8: llvm_convert_w_to_utf8(text, out); break;
    case unit_size::utf16: llvm_convert_w_to_utf16(text, out, form.little_endian); break;
    case unit_size::utf32: llvm_convert_w_to_utf32(text, out, form.little_endian); break;
  }
  return out;
}

// Malformed input does not throw. Bad UTF-8 bytes are skipped; in UTF-16 an unpaired surrogate is
// kept, except for a high one at the very end, which is dropped.
std::wstring to_wide(XSTD_CP_ page, const std::string& bytes) {
  const page_form form = form_of(page, "to_wide");
  std::wstring out;
  switch (form.units) {
    case unit_size::utf8: llvm_convert_utf8_to_w(bytes, out); break;
    case unit_size::utf16: llvm_convert_utf16_to_w(bytes, form.little_endian, out); break;
    case unit_size::utf32: llvm_convert_utf32_to_w(bytes, form.little_endian, out); break;
  }
  return out;
}

// The result holds raw bytes, two per UTF-16 unit, with no byte order mark added. ASCII text
// therefore has a zero after each character, so use size() and not a C string length.
std::string to_utf16le(const std::string& utf8) {
  std::string out;
  llvm_convert_utf8_to_utf16(utf8, out, true);
  return out;
}

}  // namespace xstd
