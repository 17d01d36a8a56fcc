#pragma once

#include <functional>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/item.h"
#include "flags/storage.h"

namespace lumvar {

// The product flags as the settings pages show and change them: a schema
// of settings items, pending values by flag description, and a save of the
// changed ones machine-wide after the user agreed. One process-wide object
// (get_save_flags); no lock: the GUI thread calls it, and the answer to the
// save question arrives on whichever thread gives it.
class save_flags : public vexa::refc_obj_class {
public:
  // Every flag of the resolver as a settings item ("default", "value",
  // "type", "tag", "text", "path", "connect_option", "readonly", "class"),
  // grouped by status (the flag's tag, "Resolved" without one) in byte
  // order, descriptions ascending within a group. The items show the
  // running flag system; flags not seen before get an entry.
  virtual quorjson::element schema() = 0;
  // The pending state of a flag that schema listed: at_default, and the
  // flag's default when at_default, else the pending value. Any other
  // description ends the process (has tells them apart).
  virtual void get(const std::string& description, bool& at_default, bool& value) = 0;
  // Records a pending change of a flag that schema listed; any other
  // description ends the process.
  virtual void set(const std::string& description, bool at_default, bool value) = 0;
  // With changed flags, asks the user (the root state's "message.async")
  // and, on "ok", hands the changed ones to the elevated storage and saves
  // it. The marks go before the save: a failing save loses the changes.
  // Nothing is asked when nothing changed.
  virtual void save_changed() = 0;
  // Whether schema listed the description.
  virtual bool has(const std::string& description) const = 0;
};

// What the object meets outside it: the flag resolver, the root of the
// state tree and a maker of the elevated storage. An empty member takes
// the process's own (the process resolver, the plug-in host's root,
// flag::create_elevate).
struct save_flags_services {
  std::function<flag::init_item_api*()> resolver;
  std::function<plugin_abi::state_ref()> root;
  std::function<flag::item_storage_ex_api*()> create_storage;
};

// The process-wide object, made on the first call.
vexa::refc_obj<save_flags> get_save_flags();
// A new object over services, for tests.
vexa::refc_obj<save_flags> create_save_flags(save_flags_services services);

}  // namespace lumvar
