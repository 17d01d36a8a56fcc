#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace plugin {

// A command handler on the state tree that binds names below one node to
// member functions of a derived class. A call to "<node path>.<name>" runs
// handle_callback (or an override of handle_callback_ex) and its outcome
// becomes the caller's result; errors become failed results, "unhandled"
// for an error without text.
//
// The owner sets m_node after construction, adds its names, and calls
// state_callback_clear before it drops the proxy.
class state_callback_proxy : public plugin_abi::state_callback_ifc, public vexa::refc_obj_class {
public:
  // Commands run on ex; without one, on the calling thread, so the caller's
  // result is set before its call returns.
  explicit state_callback_proxy(const vexa::executor& ex = vexa::executor::immediate());

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // Always answers 0 (taken).
  int32_t state_callback_f(const xapi_in<std::string>* path_table, const void* path,
                           const xapi_in<quorjson::element>* argument_table, const void* argument,
                           const xapi_fut<quorjson::element>* result_table, void* result) override;

  // The result of the named command; the base throws "handle_callback", for
  // classes that answer through handle_callback_ex only.
  virtual quorjson::element handle_callback(const std::string& name, const quorjson::element& argument);
  // Runs handle_callback on the proxy's executor and returns its result;
  // override to answer asynchronously.
  virtual vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument);

  // Registers the proxy as the handler of name below m_node; false, and the
  // name not kept, when the node refuses (the name has a handler already).
  bool state_callback_add(const std::string& name);
  // Makes the handler of name, which this proxy added, a member of the
  // broadcast group. Throws vexa::exception ("state_callback_broadcast")
  // for a name the proxy did not add and when the node refuses.
  void state_callback_broadcast(const std::string& name, const std::string& group);
  // Removes every handler the proxy added.
  void state_callback_clear();

  plugin_abi::state_ref m_node;

protected:
  ~state_callback_proxy() override;

private:
  // handle_callback with an error of another kind turned into "unhandled".
  quorjson::element run_handle_callback(const std::string& name, const quorjson::element& argument);

  vexa::executor executor_;
  std::mutex names_mutex_;
  std::vector<std::string> names_;
};

}  // namespace plugin
