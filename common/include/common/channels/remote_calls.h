#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"

// Calls of state-tree paths between the two peers of a session: a path the
// peer announced is forwarded to it with the session command "remote_call"
// (record kind "q") and answered by its "r"; a "q" of the peer runs the
// local path mapped to the called one; "c" carries the peer's callable
// paths.

namespace quor_lumvar {

class session;
class session_program_ifc_imp;

// The forwarding handler of one connection of the session, registered on
// the session node for the program's local callables (and, with the flag
// for it, for the paths the peer announces).
class remote_call_handler final : public plugin::state_callback_proxy {
public:
  explicit remote_call_handler(session_program_ifc_imp& program);

  // A call of a registered path: forwarded when the peer announced the
  // path, else run locally. Throws vexa::exception ("handle_callback_ex")
  // when the local entry is not available, and what the reliable channel
  // throws when it refuses the "q".
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& path, const quorjson::element& argument) override;

  // Registers the handler for each path it has not registered yet.
  void add(const std::set<std::string>& paths);
  // Whether the handler holds the path on the session node itself.
  bool holds(const std::string& path);
  // Removes every registration.
  void clear();

private:
  ~remote_call_handler() override = default;

  // The local path's call on the session node; refused when the handler
  // holds that path itself, since the call would come back here.
  vexa::fut<quorjson::element> call_local(const std::string& local_path, const quorjson::element& argument);

  const vexa_abi::refc_obj<session_program_ifc_imp> program_;
  std::mutex mutex_;
  std::set<std::string> registered_;  // mutex_
};

// The connect step: the previous handler cleared, the pending calls failed
// with "clearing", a new handler registered for every local callable.
void reset_remote_call_handler(session_program_ifc_imp& program);

// A "remote_call" command from the peer, the 11 bytes of its name in
// front. Throws vexa::exception or the packet codec's exception on a
// command that does not decode; a "q" that fails before its call is
// answered with an "r" that holds only the call id.
void remote_call_received(session_program_ifc_imp& program, const std::string& command);

}  // namespace quor_lumvar
