#pragma once

#include <string>

#include "base/json.h"
#include "base/json_xapi.h"
#include "base/refc.h"

// Interfaces between the host and its plug-ins. They cross module
// boundaries, so texts and values pass as views (see base/json_xapi.h) and
// the implementing side owns its reference count.

namespace plugin_abi {

// A watcher of the state tree. It is told of each changed value on the
// thread that made the change, while the document is still locked: it may
// read or write the tree again from that thread but must not wait for
// another thread that uses it.
class state_notify_ifc : public vexa_abi::refc_obj_class {
public:
  // path: the changed path below the watched one, as the document reports
  // it (empty for the watched value itself); value: the new value, null
  // when it was removed.
  virtual void changed(const xapi_in<std::string>* path_table, const void* path,
                       const xapi_in<quorjson::element>* value_table, const void* value) = 0;

protected:
  state_notify_ifc() = default;
  ~state_notify_ifc() = default;
};

}  // namespace plugin_abi
