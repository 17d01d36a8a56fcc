#pragma once

#include "flags/resolver.h"

namespace plugin {

// The name under which the host offers this interface to plug-ins.
inline constexpr const char* k_vexa_flag_api_name = "vexa_flag_api";

// The host's flag interface for plug-ins: each plug-in resolves its own flag
// items through the module view of its name.
class vexa_flag_api {
public:
  virtual int version() const = 0;  // 1
  // The resolver's view of the named module; null for a null name.
  virtual flag::init_item_api* module_api(const char* name) = 0;

protected:
  ~vexa_flag_api() = default;
};

// An interface over resolver (not owned); never freed.
vexa_flag_api* create_vexa_flag_api(flag::init_item_api_v1* resolver);

// The interface over the process's flag system, which it starts; created on
// first use, the same object afterwards.
vexa_flag_api* process_vexa_flag_api();

}  // namespace plugin
