#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <string>

#include "QtUtils/json_tree_widget.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/texts/tr_callback.h"

class QCloseEvent;
class QEvent;

// The diagnostics of the GUI and the session layer's way into the program's
// translator.

namespace lumvar_qml {

// A live view of the whole state tree. Changes are announced on any thread;
// each only counts and posts a refresh, and the refresh skips all but the
// last of the posted calls, so a burst of changes draws once. Closing only
// hides it. Counted: the last release deletes it.
class debug_json_state final : public qt_utils::TestJsonTreeWidget, public plugin_abi::state_notify_ifc {
public:
  // Watches the whole tree below root (the root state node).
  explicit debug_json_state(plugin_abi::state_ref root);

  void add_ref() override;
  void release() override;
  // Any thread.
  void changed(const xapi_in<std::string>* path_table, const void* path,
               const xapi_in<quorjson::element>* value_table, const void* value) override;
  // How often the tree was drawn.
  int redraws() const { return redraws_; }

protected:
  // GUI thread: draws the tree unless a later posted call will.
  void refreshJson() override;
  void closeEvent(QCloseEvent* event) override;

private:
  ~debug_json_state() override = default;

  std::atomic<int32_t> references_{0};
  std::atomic<int32_t> pending_{0};
  plugin_abi::state_ref root_;
  int redraws_ = 0;
};

// The application's event filter for the debug keys: Shift+Control+J shows
// the state-tree viewer (made on the first use, then the same one),
// Shift+Control+D the debug panel. Other events pass. GUI thread.
class open_debug_console final : public QObject {
public:
  open_debug_console() = default;

  bool eventFilter(QObject* watched, QEvent* event) override;

  // The viewer, null before the first Shift+Control+J.
  debug_json_state* viewer() const { return viewer_; }

private:
  debug_json_state* viewer_ = nullptr;  // one reference, never released
};

// How the session core, which has no Qt of its own, translates its texts:
// through Qt once the application object exists (which reaches the
// program's translator), directly through the translator before that.
// Holds no state; any thread.
class app_translator final : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override;
  std::string language() override;
};

}  // namespace lumvar_qml
