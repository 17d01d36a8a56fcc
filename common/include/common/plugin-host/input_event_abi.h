#pragma once

#include <cstdint>

#include "base/core/geometry.h"
#include "base/core/refc.h"

// The input owner of a frame: the GUI's views hand it the user's keyboard
// and mouse on the frame they show, the registry tells it when the frame is
// shown or focused. The plug-in that drew the frame implements it. The
// interface crosses module boundaries, so the order of the virtual
// operations is the binary contract; add_ref and release come first, from
// vexa_abi::refc_obj_class.

namespace vexa_abi {

class input_event_ifc : public refc_obj_class {
public:
  // What version() answers. The views need at least 2 for the shown and
  // focus notices, 3 for mouse and key forwarding and 4 for key commands.
  static constexpr int32_t k_version = 8;

  virtual int32_t version() = 0;
  // A protocol pointer event: position in frame pixels and an RFB button
  // mask.
  virtual void pointer_event(const Point* position, int32_t mask) = 0;
  // A protocol key: kind is method x 2 + down, method 0 for an X11 keysym,
  // 1 for a Unicode code point.
  virtual void key_event(int32_t key, int32_t kind) = 0;
  // The frame became shown in a first view, or the last view stopped
  // showing it.
  virtual void set_visible(bool visible) = 0;
  // A first view gained, or the last view lost, the keyboard focus.
  virtual void set_focused(bool focused) = 0;
  // Cuts the link to the plug-in's side; later events that would reach it
  // fail.
  virtual void detach() = 0;
  // The older entry of qt_key_event, kept for older views.
  virtual void qt_key_event_v1(int32_t type, int32_t qt_key, int32_t qt_modifiers, uint32_t character,
                               int32_t native_key, int32_t native_modifiers) = 0;
  // A Qt mouse event type (press 2, release 3, double click 4, move 5,
  // wheel 31) or a mouse command (1200 to 1204); buttons holds Qt's button
  // bits, or the wheel's angle delta in eighths of a degree.
  virtual void qt_mouse_event(int32_t type, const Point* position, int32_t buttons) = 0;
  // A key command: the special sequences (1300 Ctrl-Alt-Del, 1301, 1302),
  // the recording of sent keys (1305 start, 1306 stop) and 1307, release of
  // every key held.
  virtual void key_command(int32_t command) = 0;
  virtual void reserved_11() = 0;
  // A Qt key event: type 6 press, 7 release (1300 to 1302 run key
  // commands), Qt's key and modifiers, the first character of the event's
  // text, and the native key code and modifier state (-1 and -1 when the
  // event comes from QML).
  virtual void qt_key_event(int32_t type, int32_t qt_key, int32_t qt_modifiers, uint32_t character,
                            int32_t native_key, int32_t native_modifiers) = 0;
  // True for the key methods the owner sends (0 keysym, 1 Unicode).
  virtual bool supports_method(int32_t method) = 0;
  virtual bool reserved_14() = 0;
  // The sharing side's keyboard flags; bit 0 says that side handles AltGr
  // itself.
  virtual void set_keyboard_flags(uint32_t flags) = 0;
  virtual void reserved_16() = 0;

protected:
  // Nobody deletes through the interface; release does at zero.
  virtual ~input_event_ifc() = default;

public:
  // Releases every key and modifier the owner holds down on the peer.
  virtual void release_all_keys() = 0;
};

}  // namespace vexa_abi
