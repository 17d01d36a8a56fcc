#include "platform_x11/keyboard_server.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include "base/log/errlog.h"

namespace platform_x11 {
namespace {

const vexa::errlog g_log("x11_keyboard");

struct context_deleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

// A keymap read from a server needs no layout files, so the context
// carries no search path.
xkb_context* reading_context() {
  static const std::unique_ptr<xkb_context, context_deleter> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                     XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  return context.get();
}

std::string rule_names(Display* display) {
  const Atom property = XInternAtom(display, "_XKB_RULES_NAMES", True);
  if (property == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::string names;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING, &type, &format,
                         &count, &remaining, &data) == Success &&
      data && format == 8) {
    // Five NUL-terminated texts: rules, model, layout, variant, options.
    for (unsigned long i = 0; i < count; ++i) names += data[i] == 0 ? ',' : static_cast<char>(data[i]);
  }
  if (data) XFree(data);
  return names;
}

uint32_t active_group(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
  return state.group;
}

}  // namespace

std::string keyboard_identifier(Display* display) {
  return rule_names(display) + "|" + std::to_string(active_group(display));
}

server_keyboard read_server_keyboard(Display* display) {
  server_keyboard keyboard;
  xcb_connection_t* connection = XGetXCBConnection(display);
  if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    g_log.log("the display has no XKB");
    return keyboard;
  }
  const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  xkb_context* context = reading_context();
  xkb_keymap* map =
      device < 0 || !context ? nullptr
                             : xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!map) {
    g_log.log("cannot read the keymap of the display");
    return keyboard;
  }
  keyboard.keymap = std::make_shared<const keys::keymap>(map);
  keyboard.group = active_group(display);
  if (XModifierKeymap* modifiers = XGetModifierMapping(display)) {
    for (int bit = 0; bit < 8; ++bit) {
      for (int i = 0; i < modifiers->max_keypermod; ++i) {
        const KeyCode code = modifiers->modifiermap[bit * modifiers->max_keypermod + i];
        if (code != 0) keyboard.modifiers[code] |= static_cast<uint8_t>(1u << bit);
      }
    }
    XFreeModifiermap(modifiers);
  }
  return keyboard;
}

uint32_t keyboard_modifier_state(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
  return state.mods;
}

bool can_fake_keys(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor);
}

void fake_key(Display* display, uint32_t key_code, bool down) {
  XTestFakeKeyEvent(display, key_code, down ? True : False, CurrentTime);
  XFlush(display);
}

}  // namespace platform_x11
