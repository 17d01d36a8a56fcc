#include "vskr/viewer/input_proxy_impl.h"

#include <charconv>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/text.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "keys/right_alt.h"
#include "vskr/engine/debug_log.h"
#include "vskr/viewer/input_proxy_qt_keys.h"

namespace vskr {
namespace {

const flag::item g_catch_released("2019-09-23 LIB-1043 catch released input proxy", false);
const flag::item g_direct_keys("2022-08-17 LIB-1269 allow direct keys in qt input proxy", false);
const flag::item g_improve_ref("2022-12-12 LIB-1308 improve input proxy ref", false);

const vexa::errlog g_log("input_proxy");
const vexa::errlog g_log_impl("input_proxy_impl");
const vexa::errlog g_log_raw("key_raw_");

constexpr uint32_t k_alt_l = 0xFFE9;
constexpr uint32_t k_alt_r = 0xFFEA;

// A non-zero "0x" number, else none.
bool parse_key(const std::string& token, uint64_t& key) {
  if (!g_direct_keys.enabled() || token.size() < 3 || token.compare(0, 2, "0x") != 0) return false;
  const char* end = token.data() + token.size();
  const auto [stop, error] = std::from_chars(token.data() + 2, end, key, 16);
  return error == std::errc() && stop == end && key != 0;
}

std::vector<input_proxy_impl::direct_key> parse_direct_keys(const std::string& text) {
  std::vector<input_proxy_impl::direct_key> table;
  if (text.empty()) return table;
  g_log.log_fmt_s("checking direct keys: %1%", text);
  std::vector<std::string> sequences;
  vexa::get_tokens(&sequences, text, ",;\r\n");
  for (const std::string& sequence : sequences) {
    std::vector<std::string> tokens;
    vexa::tokenize(&tokens, sequence, '+');
    std::vector<uint64_t> keys;
    bool valid = true;
    for (std::string& token : tokens) {
      vexa::trim(&token);
      if (token.empty()) continue;
      uint64_t key = 0;
      if (parse_key(token, key)) {
        keys.push_back(key);
      } else {
        g_log.log_fmt_s("invalid seq: %1%", token);
        valid = false;
      }
    }
    if (valid && !keys.empty()) table.push_back({keys.front(), std::vector<uint64_t>(keys.begin() + 1, keys.end())});
  }
  return table;
}

}  // namespace

std::atomic<int32_t> g_input_proxy_obj_count{0};

input_proxy_impl::input_proxy_impl(const vexa::refc_obj<input_proxy>& sink, const std::string& direct_keys)
    : sink_(sink), direct_keys_(parse_direct_keys(direct_keys)) {
  g_input_proxy_obj_count.fetch_add(1, std::memory_order_relaxed);
}

input_proxy_impl::~input_proxy_impl() { g_input_proxy_obj_count.fetch_sub(1, std::memory_order_relaxed); }

vexa::refc_obj<input_proxy> input_proxy_impl::sink() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sink_;
}

void input_proxy_impl::pointer_event(const vexa_abi::Point* position, int32_t mask) {
  sink().get()->pointer(position->x, position->y, static_cast<uint32_t>(mask));
}

void input_proxy_impl::key_event(int32_t key, int32_t kind) {
  if (g_direct_keys.enabled() && kind < 2) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto raw = static_cast<uint64_t>(static_cast<uint32_t>(key));
    if (kind & 1) {
      pressed_raw_.insert(raw);
    } else {
      pressed_raw_.erase(raw);
    }
  }
  sink().get()->key(kind >> 1, (kind & 1) != 0, static_cast<uint32_t>(key));
}

void input_proxy_impl::raw_key(uint32_t method, bool down, uint32_t key) {
  if (debug_on(debug::decoder_in_kbd)) {
    vexa::fmt line("meth=%1% down=%2% key=0x%3%");
    vexa::fmt_add_int(line, static_cast<int>(method));
    vexa::fmt_add_bool(line, down);
    line.add(vexa::itoa(static_cast<int>(key), 16));
    g_log_raw.log(line.str());
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_.empty()) recording_.insert(recording_.end(), {method, down ? 1u : 0u, key});
  }
  key_event(static_cast<int32_t>(key), static_cast<int32_t>(method * 2 + (down ? 1 : 0)));
}

bool input_proxy_impl::unicode_enabled() {
  const vexa::refc_obj<input_proxy> held = sink();
  if (!held && g_catch_released.enabled()) return false;
  return held.get()->unicode_enabled();
}

void input_proxy_impl::set_visible(bool visible) {
  if (g_improve_ref.enabled() && visible) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (released_) visible = false;
  }
  if (!visible) set_focused(false);
  sink().get()->visible(visible);
}

void input_proxy_impl::set_focused(bool focused) {
  if (g_improve_ref.enabled() && focused) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (released_) focused = false;
  }
  if (!focused) release_all_keys();
  sink().get()->focus(focused);
}

void input_proxy_impl::detach() {
  if (g_improve_ref.enabled()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  set_visible(false);
  vexa::refc_obj<input_proxy> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::move(sink_);
  }
}

bool input_proxy_impl::is_direct(uint64_t key) {
  if (!g_direct_keys.enabled()) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const direct_key& entry : direct_keys_) {
    if (entry.key != key) continue;
    bool held = true;
    for (const uint64_t needed : entry.held) held = held && pressed_raw_.count(needed) != 0;
    if (held) return true;
  }
  return false;
}

void input_proxy_impl::key_command(int32_t command) {
  struct sequence {
    int32_t command;
    const char* log;
    std::vector<std::pair<bool, uint32_t>> keys;
  };
  static const sequence sequences[] = {
      {1300, "sending CAD seq", {{true, 0xFFE3}, {true, 0xFFE9}, {true, 0xFFFF}, {false, 0xFFFF}, {false, 0xFFE9},
                                 {false, 0xFFE3}}},
      {1301, "sending WIN lock seq", {{true, 0xFFEB}, {true, 0x6C}, {false, 0x6C}, {false, 0xFFEB}}},
      {1302, "sending WIN R seq", {{true, 0xFFEB}, {true, 0x72}, {false, 0x72}, {false, 0xFFEB}}},
      {1305, "seq recording start", {}},
      {1306, "seq recording stop", {}},
      {1307, "unpress", {}},
  };
  const sequence* found = nullptr;
  for (const sequence& s : sequences) {
    if (s.command == command) found = &s;
  }
  if (!found) {
    g_log_impl.log_fmt("unknown combo");
    return;
  }
  g_log_impl.log_fmt(found->log);
  release_all_keys();
  for (const auto& [down, key] : found->keys) raw_key(0, down, key);
  if (command == 1305) {
    const std::lock_guard<std::mutex> lock(mutex_);
    recording_.assign(1, static_cast<uint32_t>(vexa::absolute_time_t()));
  } else if (command == 1306) {
    std::vector<uint32_t> taken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(recording_);
    }
    log_recording(taken);
  }
}

void input_proxy_impl::log_recording(const std::vector<uint32_t>& recording) {
  if (recording.size() < 4) return;
  std::string all;
  for (size_t i = 1; i + 3 <= recording.size(); i += 3) {
    const uint32_t method = recording[i], down = recording[i + 1], key = recording[i + 2];
    vexa::fmt line("method:%3% down:%2% key:0x%1%");
    line.add(vexa::itoa(static_cast<int>(key), 16)).add(std::to_string(down)).add(std::to_string(method));
    g_log_impl.log(line.str());
    if (!all.empty()) all += ",";
    all += "{\"method\":" + std::to_string(method) + ",\"down\":" + std::to_string(down) +
           ",\"key\":" + std::to_string(key) + "}";
  }
  g_log_impl.log_fmt_s("recorded: [%1%]", all);
}

void input_proxy_impl::release_all_keys() {
  const std::map<int32_t, uint32_t> held = std::move(pressed_);
  pressed_.clear();
  unicode_sent_.clear();
  for (const auto& [qt_key, keysym] : held) raw_key(0, false, keysym);
  for (auto& [keysym, pressed] : modifiers_) {
    if (!pressed) continue;
    pressed = false;
    raw_key(0, false, keysym);
    if (keysym == k_alt_l && alt_gr_) {
      raw_key(0, false, k_alt_r);
      alt_gr_ = false;
    }
  }
}

void input_proxy_impl::modifier_key(int32_t qt_key, bool down) {
  if (down && qt_key == qt::Key_Alt && (keyboard_flags_ & 1) == 0 && right_alt_held()) alt_gr_ = true;
  sync_modifier(qt_key, down, down ? qt_modifier_bit(qt_key) : 0);
}

void input_proxy_impl::sync_modifier(int32_t qt_key, bool down, uint32_t modifiers) {
  const uint32_t bit = qt_modifier_bit(qt_key);
  const uint32_t keysym = qt_key_to_keysym(qt_key);
  bool& pressed = modifiers_[keysym];
  if (down) {
    if ((modifiers & bit) != bit || pressed) return;
    pressed = true;
    raw_key(0, true, keysym);
    if (keysym == k_alt_l && alt_gr_) raw_key(0, true, k_alt_r);
  } else {
    if ((modifiers & bit) != 0 || !pressed) return;
    pressed = false;
    raw_key(0, false, keysym);
    if (keysym == k_alt_l && alt_gr_) {
      raw_key(0, false, k_alt_r);
      alt_gr_ = false;
    }
  }
}

void input_proxy_impl::sync_all_modifiers(uint32_t modifiers) {
  for (const int32_t qt_key : {qt::Key_Shift, qt::Key_Control, qt::Key_Alt, qt::Key_Meta}) {
    sync_modifier(qt_key, (modifiers & qt_modifier_bit(qt_key)) != 0, modifiers);
  }
}

bool input_proxy_impl::modifier_held(uint32_t keysym) const {
  const auto found = modifiers_.find(keysym);
  return found != modifiers_.end() && found->second;
}

vexa_abi::refc_obj<vexa_abi::input_event_ifc> create_input_proxy(const vexa::refc_obj<input_proxy>& sink,
                                                                 const std::string& direct_keys) {
  return vexa_abi::refc_obj<vexa_abi::input_event_ifc>(
      new input_proxy_qt(sink, direct_keys, [] { return keys::right_alt_held(); }));
}

}  // namespace vskr
