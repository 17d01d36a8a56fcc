#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The engine's trace switches: a process-wide 32-bit mask whose bits turn
// on the trace lines of one engine area each, read once from the
// environment variable QUOR_VSKR_DEBUG.

namespace vskr {

namespace debug {
inline constexpr uint32_t encoder = 0x1;
inline constexpr uint32_t encoder_user_active = 0x2;
inline constexpr uint32_t decoder = 0x4;
inline constexpr uint32_t decoder_cursor = 0x8;
inline constexpr uint32_t decoder_in_mouse = 0x10;
inline constexpr uint32_t decoder_in_kbd = 0x20;
inline constexpr uint32_t encoder_out_kbd = 0x40;
inline constexpr uint32_t vskr_cb = 0x80;
inline constexpr uint32_t win8 = 0x100;
inline constexpr uint32_t winXP = 0x200;
inline constexpr uint32_t osx = 0x400;
inline constexpr uint32_t lnx = 0x800;
inline constexpr uint32_t clipboard = 0x1000;
inline constexpr uint32_t proxy = 0x2000;
inline constexpr uint32_t win_mag = 0x4000;
inline constexpr uint32_t encoder_filters = 0x8000;
inline constexpr uint32_t encoder_raw_kbd = 0x2000000;
}  // namespace debug

// The mask; 0 until init_log has read one.
uint32_t debug_mask();
inline bool debug_on(uint32_t area) { return (debug_mask() & area) != 0; }

// The value's low 32 bits: "0x" or "0X" and hex digits (a character that is
// no hex digit counts 0), else a decimal number; none when the text is no
// number.
std::optional<uint32_t> parse_debug_mask(const std::string& text);

// Reads QUOR_VSKR_DEBUG and logs the mask and its areas under "vskr_log";
// only the first call of a process does anything.
void init_log();

}  // namespace vskr
