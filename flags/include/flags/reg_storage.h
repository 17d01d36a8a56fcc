#pragma once

#include <string>

#include "flags/resolver.h"
#include "flags/storage.h"

namespace flag {

// A storage over the configuration store: each flag is a value named by its
// key under name, "true" or "false", absent at its default. The values are
// read once, here; later changes by other processes are not seen. At the
// machine location an unwritable value lives on in memory for this process.
item_storage_api* create_reg(const std::string& name, bool system_wide);

// A resolver over the machine-wide store under name, with the product flag
// table declared first and then the items of compiled code; never freed.
init_item_api_v1* create_system_reg(const char* name);

}  // namespace flag
