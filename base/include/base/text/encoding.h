#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"

// Byte-to-text and text-to-text encodings: base64, lowercase hex and the
// Unicode forms. Every function is stateless and may run on any thread.

// The hex digits of all hex text the library writes.
extern const char vexa_hex__[17];

// The external form of a wide string in xstd::from_wide and xstd::to_wide.
// UTF-16 and UTF-32 bytes carry no byte order mark.
enum XSTD_CP_ : int {
  XSTD_CP_UTF8 = 0,
  XSTD_CP_UTF16LE = 1,
  XSTD_CP_UTF16BE = 2,
  XSTD_CP_UTF16 = 3,  // little-endian, as XSTD_CP_UTF16LE
  XSTD_CP_UTF32LE = 4,
  XSTD_CP_UTF32BE = 5,
  XSTD_CP_UTF32 = 6,  // little-endian, as XSTD_CP_UTF32LE
};

// Per-character conversion between the Unicode forms, with the standard's
// definition of well-formed UTF-8 (shortest form only, no encoded
// surrogates, nothing above U+10FFFF).
//
// Each routine converts from *source_start up to source_end into the room
// from *target_start up to target_end, and leaves both pointers just after
// what it has converted. When it stops early, *source_start is on the first
// unit it did not convert: a sequence cut by source_end (sourceExhausted),
// one that does not fit (targetExhausted) or an ill-formed one
// (sourceIllegal). Nothing is read outside the source range nor written
// outside the target range. In lenient mode the replacements named below
// are not errors.
typedef uint8_t UTF8;
typedef uint16_t UTF16;
typedef uint32_t UTF32;

enum ConversionResult {
  conversionOK,     // the whole source was converted
  sourceExhausted,  // the source ends inside a sequence
  targetExhausted,  // the target has no room for the next character
  sourceIllegal,    // an ill-formed sequence or value
};

enum ConversionFlags {
  strictConversion = 0,  // stop at surrogate values and values above U+10FFFF
  lenientConversion,     // replace or pass them through, as each routine says
};

// Well-formed UTF-8 never decodes to a surrogate or a value above U+10FFFF,
// so both modes behave alike.
ConversionResult ConvertUTF8toUTF32(const UTF8** source_start, const UTF8* source_end, UTF32** target_start,
                                    UTF32* target_end, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF16(const UTF8** source_start, const UTF8* source_end, UTF16** target_start,
                                    UTF16* target_end, ConversionFlags flags);
// Lenient: an unpaired surrogate is passed through as its own value. A high
// surrogate as the last unit is sourceExhausted in either mode.
ConversionResult ConvertUTF16toUTF32(const UTF16** source_start, const UTF16* source_end, UTF32** target_start,
                                     UTF32* target_end, ConversionFlags flags);
// Lenient: surrogate values and values above U+10FFFF become U+FFFD.
ConversionResult ConvertUTF32toUTF16(const UTF32** source_start, const UTF32* source_end, UTF16** target_start,
                                     UTF16* target_end, ConversionFlags flags);
// Lenient: surrogate values get their three-byte form; values above
// U+10FFFF become U+FFFD.
ConversionResult ConvertUTF32toUTF8(const UTF32** source_start, const UTF32* source_end, UTF8** target_start,
                                    UTF8* target_end, ConversionFlags flags);

// Whether [*source, source_end) is entirely well-formed UTF-8. *source is
// advanced over the well-formed sequences; on false it is left on the first
// byte of the first ill-formed or truncated one.
bool isLegalUTF8String(const UTF8** source, const UTF8* source_end);

namespace xstd {

using ::XSTD_CP_;
using enum ::XSTD_CP_;

// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=".
// An alphabet is the 64 digits for the values 0 to 63 and then the pad.
extern const char base64_encoding[66];

// The base64 text of the bytes, without line breaks. Throws vexa::exception
// ("encode_base64") when the text would exceed a netbuf's size limit.
netbuf encode_base64(const char* data, size_t length, const char* alphabet);
netbuf encode_base64(const netbuf& data, const char* alphabet);

// Decodes text in place. A text shorter than 4 characters decodes to
// nothing; characters after the last whole group of 4 are ignored. Throws
// "/xstd/base64/decode:Decode error" for a character outside the alphabet
// (white space included), a misplaced pad or a pad group that does not end
// the text; the groups before the fault have then already been written over
// the start of text.
void decode_base64(std::string& text, const char* alphabet);

// Appends the two lowercase hex digits of byte, high nibble first.
void push_hexchar(std::string& out, char byte);
// The byte of two hex digits; a non-hex digit counts as 0.
char pop_hexchar(char high, char low);
// 0 to 15 for "0"-"9", "a"-"f" and "A"-"F"; 0 for any other character.
int dehex(char digit);

std::string hexcode(const char* data, size_t length);
std::string hexcode(const std::string& data);
// Decodes hex text in place (a non-hex digit counts as 0). An odd length
// throws vexa::exception ("dehexcode") and leaves text unchanged.
void dehexcode(std::string& text);

// Conversions between UTF-8, UTF-16 and UTF-32 bytes and wide strings
// (32-bit code points). Each appends to its output and never fails:
// - from UTF-8, a byte that does not begin a well-formed sequence is dropped
//   and conversion goes on with the next byte;
// - from UTF-16, a surrogate pair becomes one code point, an unpaired
//   surrogate its own value, and a high surrogate as the last unit is
//   dropped; a last odd byte is ignored;
// - to UTF-8, surrogate values get their three-byte form and values above
//   U+10FFFF become U+FFFD;
// - to UTF-16, surrogate values and values above U+10FFFF become U+FFFD;
// - UTF-32 units are copied unchanged; a last incomplete unit is ignored.
// little_endian false means big-endian bytes.
void llvm_convert_utf8_to_w(const std::string& utf8, std::wstring& out);
void llvm_convert_utf16_to_w(const std::string& utf16_bytes, bool little_endian, std::wstring& out);
void llvm_convert_utf32_to_w(const std::string& utf32_bytes, bool little_endian, std::wstring& out);
void llvm_convert_w_to_utf8(const std::wstring& text, std::string& out);
void llvm_convert_w_to_utf16(const std::wstring& text, std::string& out_bytes, bool little_endian);
void llvm_convert_w_to_utf32(const std::wstring& text, std::string& out_bytes, bool little_endian);
void llvm_convert_utf8_to_utf16(const std::string& utf8, std::string& out_bytes, bool little_endian);

// The same conversions handing the result to callback in order, at most 256
// code points or 256 bytes per call; no call for an empty result.
void llvm_convert_utf8_to_native_utf32(const unsigned char* utf8, size_t length,
                                       void (*callback)(void* context, const unsigned int* code_points, size_t count),
                                       void* context);
void llvm_convert_native_utf32_to_utf8(const unsigned int* code_points, size_t count,
                                       void (*callback)(void* context, const unsigned char* utf8, size_t length),
                                       void* context);

// Dispatch on the page; an unknown page throws vexa::exception ("from_wide"
// or "to_wide").
std::string from_wide(XSTD_CP_ page, const std::wstring& text);
std::wstring to_wide(XSTD_CP_ page, const std::string& bytes);

// UTF-8 to UTF-16 little-endian bytes.
std::string to_utf16le(const std::string& utf8);

}  // namespace xstd
