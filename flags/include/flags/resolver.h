#pragma once

#include "flags/item.h"

namespace flag {

class item_storage_api;

using module_use_callback = void (*)(void* context, const char* description, const char* path, const char* kind,
                                     item_api* record);
using module_item_callback = void (*)(void* context, const char* description, const char* module,
                                      item_api* record);

// The process resolver: the nine operations of init_item_api act on the main
// program's module "exe" (the walks cover every module), and these add the
// module views and the table's module uses.
class init_item_api_v1 : public init_item_api {
public:
  virtual int version() const = 0;
  // A new view that declares into and finds in the named module; never freed.
  virtual init_item_api* create_api_module(const char* module) = 0;
  // Remembers a use of the flag that the next declare() introduces.
  virtual void add_module_use(const char* path, const char* kind) = 0;
  // Pairs in ascending order of path, then kind.
  virtual void for_each_module_use(void* context, module_use_callback callback) = 0;
  // Modules in ascending name order, keys ascending within a module; removed
  // records are left out.
  virtual void for_each_module_item(void* context, module_item_callback callback) = 0;

protected:
  ~init_item_api_v1() = default;
};

// A new resolver over storage (not owned); never freed. Development mode is on
// when the storage holds "development_mode" switched on.
init_item_api_v1* create_api(item_storage_api* storage);

// Writes the resolver's flags to the log channel "flag": dump_to_log for the
// main program's module, dump_to_log_v1 for the named module (or, with a null
// module, for the resolver as a whole). A null resolver writes nothing.
void dump_to_log(init_item_api* api);
void dump_to_log_v1(init_item_api_v1* api, const char* module);

}  // namespace flag

// The process resolver, null until the flag system starts.
extern "C" flag::init_item_api_v1* vexa_flag_init_api;

// Start the flag system once per process and give its resolver; later calls
// return it at once.
flag::init_item_api* vexa_flag_init_system();
flag::init_item_api* vexa_flag_init_system_full();
