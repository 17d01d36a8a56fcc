/*
 * Checks that the plug-in flag interface gives each named module a view to declare through, and
 * that the items reach the underlying resolver listed under that module's name. One test uses a
 * resolver of its own and can compare the whole list; the other goes through the process-wide
 * interface and looks only for its own item.
 */
#include "flags/vexa_flag_api.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "flags/storage.h"

namespace {

using module_item = std::tuple<std::string, std::string, bool>;

std::vector<module_item> module_items(flag::init_item_api_v1* resolver) {
  std::vector<module_item> out;
  resolver->for_each_module_item(&out, [](void* context, const char* description, const char* module,
                                          flag::item_api* record) {
    // The callback passes the description first, but the tuple starts with the module.
    static_cast<std::vector<module_item>*>(context)->emplace_back(module, description, record->enabled());
  });
  return out;
}

// Resolvers, storages and interfaces are never freed; the process keeps them
// reachable so that the leak checker sees them as held.
std::vector<void*>& kept() {
  // Allocated and never deleted, so no destructor at exit drops the pointers it holds.
  static auto* const objects = new std::vector<void*>;
  return *objects;
}

TEST(VexaFlagApi, ModuleViewsDeclareIntoTheirPlugIn) {
  flag::item_storage_ex_api* storage = flag::create_cgi();
  flag::init_item_api_v1* resolver = flag::create_api(storage);
  plugin::vexa_flag_api* api = plugin::create_vexa_flag_api(resolver);
  // Stored before the first assertion, so a failing ASSERT that leaves the test early still leaves
  // them reachable.
  kept().insert(kept().end(), {storage, resolver, api});
  EXPECT_EQ(api->version(), 1);
  EXPECT_EQ(api->module_api(nullptr), nullptr);

  flag::init_item_api* desktop = api->module_api("desktop");
  flag::init_item_api* talk = api->module_api("talk");
  ASSERT_NE(desktop, nullptr);
  ASSERT_NE(talk, nullptr);
  desktop->declare(true, nullptr, "2020-01-02 LIB-1 desktop fix", true);
  talk->declare(true, nullptr, "2020-01-03 LIB-2 talk fix", false);

  // Vector equality also checks order, desktop before talk. The last argument of each declare
  // comes back as the enabled state.
  EXPECT_EQ(module_items(resolver), (std::vector<module_item>{{"desktop", "2020-01-02 LIB-1 desktop fix", true},
                                                              {"talk", "2020-01-03 LIB-2 talk fix", false}}));
  // Asking for the same name again must reach the items declared through the earlier view.
  ASSERT_NE(api->module_api("desktop")->find("2020-01-02 LIB-1 desktop fix"), nullptr);
  // The main program's own module does not hold the plug-ins' items.
  EXPECT_EQ(resolver->find("2020-01-03 LIB-2 talk fix"), nullptr);
}

TEST(VexaFlagApi, TheProcessInterfaceIsOverTheProcessResolver) {
  plugin::vexa_flag_api* api = plugin::process_vexa_flag_api();
  EXPECT_EQ(api, plugin::process_vexa_flag_api());
  EXPECT_EQ(api->version(), 1);
  ASSERT_NE(vexa_flag_init_api, nullptr);
  api->module_api("recording")->declare(true, nullptr, "2020-02-03 LIB-3 recording fix", true);
  bool listed = false;
  vexa_flag_init_api->for_each_module_item(&listed, [](void* context, const char* description, const char* module,
                                                       flag::item_api*) {
    // Matches one item rather than the full list, as the process resolver may hold others.
    if (std::string(module) == "recording" && std::string(description) == "2020-02-03 LIB-3 recording fix")
      *static_cast<bool*>(context) = true;
  });
  EXPECT_TRUE(listed);
  EXPECT_EQ(plugin::k_vexa_flag_api_name, std::string("vexa_flag_api"));
}

}  // namespace
