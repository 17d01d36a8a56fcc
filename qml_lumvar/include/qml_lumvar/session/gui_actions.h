#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"

// The program-level commands that the pages fire on the node "new": start
// a support session (as the side that asks for a code, or with a code),
// check for and apply updates, install, start the installed program or an
// outside one, keep the connect options, and end the process on purpose.
class basic_gui_actions final : public plugin::state_callback_proxy {
public:
  // gui: the executor that handle_callback and the continuations run on
  // (the GUI thread, always posted). The caller attaches the object to its
  // node and registers the names.
  explicit basic_gui_actions(const vexa::executor& gui);
  basic_gui_actions(const basic_gui_actions&) = delete;
  basic_gui_actions& operator=(const basic_gui_actions&) = delete;

  // On the caller's thread: answers the actions that are asynchronous by
  // nature itself, shows the start-of-session dialog before a session
  // action, and posts every other name to handle_callback. Throws the
  // action's vexa::exception when it fails before a future exists.
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override;
  // GUI thread: runs the named action; null for a name it does not know.
  // Throws the action's vexa::exception.
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;
  // After the start-of-session dialog: the action's result when accepted,
  // else throws vexa::exception::function("handle_callback_resume").
  quorjson::element handle_callback_resume(const std::string& name, const quorjson::element& argument, bool accepted);
  // The number 1 for true, 0 for false.
  static quorjson::element bool_result(bool value);

  // The names the object serves on its node, in the order they are
  // registered: what the fix flags and an installed program select.
  static std::vector<std::string> registered_names();

private:
  ~basic_gui_actions() override;

  quorjson::element desk_session(const std::string& name, const quorjson::element& argument);
  quorjson::element client_session(const quorjson::element& argument);
  vexa::fut<quorjson::element> run_evrion(const quorjson::element& argument);
  vexa::fut<quorjson::element> run_external(const quorjson::element& argument);

  const vexa::executor gui_;
};

namespace lumvar_qml {

// Makes the one actions object on the GUI thread's executor, attaches it to
// root's child "new" and registers its names, for the life of the process.
void install_basic_gui_actions(const plugin_abi::state_ref& root);

// The actions whose work lives in other parts of the program: each is
// registered always ("create_computer_shortcut" with its flag) and, while
// its entry is null, fails with vexa::exception::function of its name.
// "run_external_u2f" starts out as the outside U2F tool's run,
// "server_address" and "connect_options.check" as the server address
// checks. Set before the actions run.
struct late_gui_actions {
  using action = vexa::fut<quorjson::element> (*)(const quorjson::element& argument);
  action server_address = nullptr;
  action connect_options_check = nullptr;
  action file_select = nullptr;
  action run_external_u2f = nullptr;
  action create_computer_shortcut = nullptr;
};
late_gui_actions& late_actions();

}  // namespace lumvar_qml
