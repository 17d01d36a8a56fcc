#include "keys/keymap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "own_display.h"

namespace keys {
namespace {

const vexa::errlog g_log("keys");

struct context_deleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

// xkbcommon's complaints (a layout or compose file it cannot find) go to
// the log instead of standard error.
void log_xkb(xkb_context*, xkb_log_level, const char* format, va_list args) {
  char line[512];
  const int length = std::vsnprintf(line, sizeof line, format, args);
  if (length <= 0) return;
  size_t end = std::min(static_cast<size_t>(length), sizeof line - 1);
  while (end > 0 && line[end - 1] == '\n') --end;
  g_log.log(std::string(line, end));
}

// One context for the process: it only carries the search path of the
// layout data.
xkb_context* shared_context() {
  static const std::unique_ptr<xkb_context, context_deleter> context = [] {
    std::unique_ptr<xkb_context, context_deleter> made(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (made) xkb_context_set_log_fn(made.get(), &log_xkb);
    return made;
  }();
  if (!context) throw vexa::exception("xkb_context_new");
  return context.get();
}

const char* or_null(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

// The rule names of the X server's layout, kept on its root window in the
// property _XKB_RULES_NAMES as five NUL-terminated texts (set at its start,
// and anew by every switch of the layout).
bool server_layout(Display* display, layout_names& names) {
  bool found = false;
  const Atom property = XInternAtom(display, "_XKB_RULES_NAMES", True);
  if (property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING, &type, &format,
                           &count, &remaining, &data) == Success &&
        data && format == 8) {
      std::vector<std::string> parts(1);
      for (unsigned long i = 0; i < count; ++i) {
        if (data[i] == 0) {
          parts.emplace_back();
        } else {
          parts.back() += static_cast<char>(data[i]);
        }
      }
      parts.resize(5);
      names = {parts[0], parts[1], parts[2], parts[3], parts[4]};
      found = !names.layout.empty();
    }
    if (data) XFree(data);
  }
  return found;
}

std::string environment_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "C";
}

// The viewer's choice. A selected layout stays until the next select call;
// else the layout follows the display's rule names, compiled anew when they
// change (also when nothing could be compiled, that stays until they do).
struct selection {
  std::mutex mutex;
  bool layout_selected = false;
  bool layout_chosen = false;
  bool from_server = false;
  layout_names server_names;
  std::shared_ptr<const keymap> layout;
  bool compose_chosen = false;
  std::shared_ptr<const compose_table> compose;
};

// The first of choices that compiles, else null.
template <class T, class Choice>
std::shared_ptr<const T> first_made(const std::vector<Choice>& choices) {
  for (const Choice& choice : choices) {
    try {
      return std::make_shared<const T>(choice);
    } catch (const vexa::exception& e) {
      g_log.log(e.description());
    }
  }
  return nullptr;
}

// The code point of a UTF-8 text of exactly one character, else 0: a
// sequence whose result is several characters types none of them.
uint32_t single_char(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.size() != length) return 0;
  uint32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return value;
}

selection& current() {
  static selection instance;
  return instance;
}

}  // namespace

struct keymap::impl {
  xkb_keymap* map = nullptr;
  // A state answers the lookups; it is set anew for each one.
  std::mutex mutex;
  xkb_state* state = nullptr;
};

namespace {

xkb_keymap* compiled(const layout_names& names) {
  const xkb_rule_names rules{or_null(names.rules), or_null(names.model), or_null(names.layout),
                             or_null(names.variant), or_null(names.options)};
  xkb_keymap* map = xkb_keymap_new_from_names(shared_context(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!map) throw vexa::exception("keyboard layout not found: " + names.layout);
  return map;
}

}  // namespace

keymap::keymap(const layout_names& names) : keymap(compiled(names)) {}

keymap::keymap(xkb_keymap* adopted) : impl_(std::make_unique<impl>()) {
  impl_->map = adopted;
  impl_->state = xkb_state_new(impl_->map);
  if (!impl_->state) {
    xkb_keymap_unref(impl_->map);
    throw vexa::exception("xkb_state_new");
  }
}

keymap::~keymap() {
  xkb_state_unref(impl_->state);
  xkb_keymap_unref(impl_->map);
}

uint32_t keymap::min_key_code() const { return xkb_keymap_min_keycode(impl_->map); }
uint32_t keymap::max_key_code() const { return xkb_keymap_max_keycode(impl_->map); }

uint32_t keymap::keysym(uint32_t key_code, uint32_t state) const {
  // xkbcommon numbers the eight real modifiers as the X core state does.
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  xkb_state_update_mask(impl_->state, state & 0xFF, 0, 0, 0, 0, (state >> 13) & 3);
  return xkb_state_key_get_one_sym(impl_->state, key_code);
}

compose_table::compose_table(const std::string& locale) {
  table_ = xkb_compose_table_new_from_locale(shared_context(), locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!table_) throw vexa::exception("no compose table for locale: " + locale);
}

compose_table::~compose_table() { xkb_compose_table_unref(table_); }

compose_step compose_table::feed(const uint32_t* pending, size_t count, uint32_t keysym, uint32_t& result) const {
  result = 0;
  xkb_compose_state* state = xkb_compose_state_new(table_, XKB_COMPOSE_STATE_NO_FLAGS);
  if (!state) throw vexa::exception("xkb_compose_state_new");
  bool running = false;
  for (size_t i = 0; i < count && pending[i] != 0; ++i) {
    xkb_compose_state_feed(state, pending[i]);
    running = true;
  }
  compose_step step = compose_step::none;
  if (xkb_compose_state_feed(state, keysym) == XKB_COMPOSE_FEED_IGNORED) {
    step = compose_step::ignored;
  } else {
    switch (xkb_compose_state_get_status(state)) {
      case XKB_COMPOSE_NOTHING:
        step = running ? compose_step::cancelled : compose_step::none;
        break;
      case XKB_COMPOSE_COMPOSING:
        step = compose_step::composing;
        break;
      case XKB_COMPOSE_COMPOSED: {
        step = compose_step::composed;
        char text[64];
        const int length = xkb_compose_state_get_utf8(state, text, sizeof text);
        if (length > 0 && static_cast<size_t>(length) < sizeof text) {
          result = single_char(std::string_view(text, static_cast<size_t>(length)));
        } else {
          result = xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(state));
        }
        break;
      }
      case XKB_COMPOSE_CANCELLED:
        step = compose_step::cancelled;
        break;
    }
  }
  xkb_compose_state_unref(state);
  return step;
}

std::shared_ptr<const keymap> current_keymap() {
  selection& s = current();
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.layout_selected) return s.layout;
  }
  // One property read per lookup: the user may switch the layout while a
  // session runs, and keys are looked up at the pace of typing.
  layout_names names;
  bool on_server = false;
  detail::with_own_display([&](Display* display) { on_server = server_layout(display, names); });
  if (!on_server) names = {};
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (s.layout_selected || (s.layout_chosen && s.from_server == on_server && s.server_names == names)) {
    return s.layout;
  }
  std::vector<layout_names> choices;
  if (on_server) {
    g_log.log_fmt_s("layout of the display: %1%", names.layout);
    choices.push_back(names);
  }
  choices.emplace_back();
  s.layout = first_made<keymap>(choices);
  s.layout_chosen = true;
  s.from_server = on_server;
  s.server_names = names;
  return s.layout;
}

void select_layout(const layout_names& names) {
  auto made = std::make_shared<const keymap>(names);
  selection& s = current();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.layout = std::move(made);
  s.layout_selected = true;
}

std::shared_ptr<const compose_table> current_compose_table() {
  selection& s = current();
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.compose_chosen) return s.compose;
  }
  auto made = first_made<compose_table>(std::vector<std::string>{environment_locale(), "en_US.UTF-8"});
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.compose_chosen) {
    s.compose = std::move(made);
    s.compose_chosen = true;
  }
  return s.compose;
}

void select_compose_locale(const std::string& locale) {
  auto made = std::make_shared<const compose_table>(locale);
  selection& s = current();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.compose = std::move(made);
  s.compose_chosen = true;
}

uint32_t keysym_to_char(uint32_t keysym) { return xkb_keysym_to_utf32(keysym); }

}  // namespace keys
