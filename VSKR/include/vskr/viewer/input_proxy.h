#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/input_event_abi.h"

namespace vskr {

// What the viewer's input proxy hands on: protocol input for the sharing
// side. The decoder implements it; the proxy holds it counted and calls it
// from the GUI's thread, so an implementation posts the work to its own
// executor.
class input_proxy : public virtual vexa::refc_obj_class {
public:
  // Whether the viewer's frame is shown.
  virtual void visible(bool on) = 0;
  // Whether the viewer has the keyboard focus.
  virtual void focus(bool on) = 0;
  // A pointer event: position in frame pixels, RFB button mask.
  virtual void pointer(int32_t x, int32_t y, uint32_t mask) = 0;
  // A key event: method 0 sends key as an X11 keysym, method 1 as a Unicode
  // code point; down is true for a press.
  virtual void key(int32_t method, bool down, uint32_t key) = 0;
  // The viewer's keyboard layout changed.
  virtual void layout_changed(uint32_t) {}
  // Whether keys may travel as Unicode code points (method 1).
  virtual bool unicode_enabled() { return true; }
  // A view control event of the viewer.
  virtual void view_event(int32_t& kind) = 0;
};

// The live input proxies, registered by the desktop plug-in as
// "vskr_input_proxy_obj_count".
extern std::atomic<int32_t> g_input_proxy_obj_count;

// The input proxy of a decoder's frame: it turns the GUI's Qt events into
// protocol input for sink, applying the viewer's "direct_keys" option text
// (sequences of "0x" keysyms joined by "+", separated by "," or ";").
// The result holds one reference for the caller, which hands the frame its
// own.
vexa_abi::refc_obj<vexa_abi::input_event_ifc> create_input_proxy(const vexa::refc_obj<input_proxy>& sink,
                                                                 const std::string& direct_keys);

}  // namespace vskr
