#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "common/plugin-host/input_event_abi.h"
#include "vskr/viewer/input_proxy.h"

namespace vskr {

// The protocol half of the viewer's input proxy: the sink, the keys it
// pressed on the peer and their release, the special key sequences, the
// recording of sent keys and the direct keys. The GUI calls it from its one
// thread; the mutex guards what the sink's side may touch.
class input_proxy_impl : public vexa_abi::input_event_ifc, public vexa::refc_obj_class {
public:
  // direct_keys is the viewer's "direct_keys" option text.
  input_proxy_impl(const vexa::refc_obj<input_proxy>& sink, const std::string& direct_keys);
  input_proxy_impl(const input_proxy_impl&) = delete;
  input_proxy_impl& operator=(const input_proxy_impl&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return k_version; }
  void pointer_event(const vexa_abi::Point* position, int32_t mask) override;
  void key_event(int32_t key, int32_t kind) override;
  void set_visible(bool visible) override;
  void set_focused(bool focused) override;
  void detach() override;
  void qt_key_event_v1(int32_t type, int32_t qt_key, int32_t qt_modifiers, uint32_t character,
                       int32_t native_key, int32_t native_modifiers) override {
    qt_key_event(type, qt_key, qt_modifiers, character, native_key, native_modifiers);
  }
  void key_command(int32_t command) override;
  void reserved_11() override {}
  bool supports_method(int32_t method) override { return method == 0 || method == 1; }
  bool reserved_14() override { return false; }
  void set_keyboard_flags(uint32_t flags) override { keyboard_flags_ = flags; }
  void reserved_16() override {}
  void release_all_keys() override;

  // Whether key (a keysym) is one of the direct keys whose held keys are
  // all pressed now.
  bool is_direct(uint64_t key);

  struct direct_key {
    uint64_t key = 0;
    std::vector<uint64_t> held;
    bool operator==(const direct_key&) const = default;
  };
  const std::vector<direct_key>& direct_keys() const { return direct_keys_; }

protected:
  ~input_proxy_impl() override;

  // Every key leaves through here: logged, recorded while a recording
  // runs, then key_event. Fails with "get" once detached.
  void raw_key(uint32_t method, bool down, uint32_t key);
  // The sink's answer; after detach false (or "get" without the fix).
  bool unicode_enabled();

  // A Qt modifier key: the right-Alt check of a press, then
  // sync_modifier.
  void modifier_key(int32_t qt_key, bool down);
  // Presses or releases the modifier of qt_key on the peer so that it
  // matches modifiers (Qt modifier bits), once.
  void sync_modifier(int32_t qt_key, bool down, uint32_t modifiers);
  // sync_modifier for Shift, Control, Alt and Meta, each going by its bit.
  void sync_all_modifiers(uint32_t modifiers);
  // Whether we hold the modifier of keysym pressed on the peer.
  bool modifier_held(uint32_t keysym) const;

  uint32_t keyboard_flags_ = 0;
  // The keysym of each modifier and whether we pressed it on the peer.
  std::map<uint32_t, bool> modifiers_;
  // Qt key to the keysym sent for its press.
  std::map<int32_t, uint32_t> pressed_;
  // Qt keys sent as Unicode (older key handling).
  std::set<int32_t> unicode_sent_;
  // Alt was pressed as AltGr: Alt_R goes with Alt_L.
  bool alt_gr_ = false;

private:
  vexa::refc_obj<input_proxy> sink();
  virtual bool right_alt_held() = 0;
  void log_recording(const std::vector<uint32_t>& recording);

  std::mutex mutex_;
  vexa::refc_obj<input_proxy> sink_;
  bool released_ = false;
  std::vector<uint32_t> recording_;
  std::set<uint64_t> pressed_raw_;
  std::vector<direct_key> direct_keys_;
};

// The Qt half: the views' Qt key and mouse events.
class input_proxy_qt : public input_proxy_impl {
public:
  // right_alt_held answers whether the right Alt key is down on the
  // viewer's display (the AltGr check).
  input_proxy_qt(const vexa::refc_obj<input_proxy>& sink, const std::string& direct_keys,
                 std::function<bool()> right_alt_held);

  void qt_mouse_event(int32_t type, const vexa_abi::Point* position, int32_t buttons) override;
  void qt_key_event(int32_t type, int32_t qt_key, int32_t qt_modifiers, uint32_t character, int32_t native_key,
                    int32_t native_modifiers) override;

private:
  bool right_alt_held() override { return right_alt_held_(); }
  void key_current(bool down, int32_t qt_key, int32_t qt_modifiers, uint32_t character, int32_t native_key,
                   int32_t native_modifiers);
  void key_older(bool down, int32_t qt_key, int32_t qt_modifiers, uint32_t character, int32_t native_key,
                 int32_t native_modifiers);
  void pointer(uint32_t mask);

  std::function<bool()> right_alt_held_;
  // Mouse state.
  uint32_t buttons_ = 0;
  bool held_buttons_mode_ = false;
  uint64_t extra_ = 0;
  vexa_abi::Point last_{};
  // Dead keys: the pending sequence of the dead-key service, and the older
  // path's pending flag.
  uint32_t dead_state_ = 0;
  bool dead_pending_ = false;
};

// The keysym of a Qt key (keys outside the table map to themselves), of a
// character (0 for all but a few control characters), and the modifier
// bit of a Qt modifier key (0 for other keys).
uint32_t qt_key_to_keysym(int32_t qt_key);
uint32_t char_to_keysym(uint32_t character);
uint32_t qt_modifier_bit(int32_t qt_key);
// "|Shift|Ctrl..." for the set bits, "No modifier" for none.
std::string qt_modifier_names(uint32_t modifiers);

}  // namespace vskr
