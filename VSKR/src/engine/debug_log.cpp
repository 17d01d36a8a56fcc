#include "vskr/engine/debug_log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log/errlog.h"

namespace vskr {

namespace {

// Written once, before the threads that read it start their work.
std::atomic<uint32_t> g_mask{0};

struct area_name {
  uint32_t bit;
  const char* name;
};
// In the order init_log lists them.
const std::array<area_name, 17> k_areas = {{
    {debug::encoder, "encoder"},
    {debug::encoder_user_active, "encoder_user_active"},
    {debug::encoder_filters, "encoder_filters"},
    {debug::decoder, "decoder"},
    {debug::decoder_cursor, "decoder_cursor"},
    {debug::decoder_in_mouse, "decoder_in_mouse"},
    {debug::decoder_in_kbd, "decoder_in_kbd"},
    {debug::encoder_out_kbd, "encoder_out_kbd"},
    {debug::vskr_cb, "vskr_cb"},
    {debug::win8, "win8"},
    {debug::win_mag, "win_mag"},
    {debug::winXP, "winXP"},
    {debug::osx, "osx"},
    {debug::lnx, "lnx"},
    {debug::clipboard, "clipboard"},
    {debug::proxy, "proxy"},
    {debug::encoder_raw_kbd, "encoder_raw_kbd"},
}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

uint32_t debug_mask() { return g_mask.load(std::memory_order_relaxed); }

std::optional<uint32_t> parse_debug_mask(const std::string& text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) value = value << 4 | static_cast<uint64_t>(hex_digit(text[i]));
    return static_cast<uint32_t>(value);
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return static_cast<uint32_t>(value);
}

void init_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv("QUOR_VSKR_DEBUG");
    if (text && *text) {
      if (const std::optional<uint32_t> mask = parse_debug_mask(text)) g_mask.store(*mask, std::memory_order_relaxed);
    }
    const vexa::errlog log("vskr_log");
    char line[32];
    std::snprintf(line, sizeof line, "log: 0x%x", debug_mask());
    log.log(line);
    for (const area_name& area : k_areas)
      if (debug_on(area.bit)) log.log(area.name);
  });
}

}  // namespace vskr
