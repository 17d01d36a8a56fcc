/*
 * Drives the flag resolver through its public interface over an in-memory storage: declarations,
 * removals, modules, stored values, walks and the dump to the log. A record is found by module and
 * by the key made from its description, and its state comes from the first declaration, later ones
 * and the stored value. Stored values are put in before the resolver is created and the flags
 * declared. The walks take a plain function and a context pointer, so the helpers pass a local
 * object through that pointer and cast it back.
 */
#include "flags/resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/log/errlog.h"
#include "flags/storage.h"

namespace {

const char* const k_fd_close = "2018-09-17 LIB-935 store FD_CLOSE event";
const char* const k_key_upgrade = "2017-03-16 LIB-746 automatic key upgrade";
const char* const k_filter_syntax = "2017-12-28 LIB-852 expand custom filter syntax";

// A flag state to preset in a storage.
using value = flag::text_form_value;

// Resolvers and their storages are never freed; the process keeps them
// reachable so that the leak checker sees them as held.
std::vector<void*>& kept() {
  // Allocated once and not destroyed at exit, so the pointers in it stay reachable to the end of
  // the process.
  static auto* const objects = new std::vector<void*>;
  return *objects;
}

// A fresh resolver over an in-memory storage that holds the given stored
// values (by key: 1 on, -1 off).
struct resolver_over_memory {
  // Any state that is not above zero is stored as an explicit off. A caller that means nothing
  // stored has to leave the key out, as the tests do for their zeros.
  explicit resolver_over_memory(const std::vector<std::pair<std::string, int>>& stored = {}) {
    storage = flag::create_cgi();
    for (const auto& [key, state] : stored) {
      value v(false, state > 0);
      storage->set(key, &v);
    }
    // Comes after the values are in place, so the resolver finds them from the start.
    api = flag::create_api(storage);
    // The struct holds bare pointers and may be copied or overwritten freely, because kept() holds
    // on to both objects.
    kept().push_back(storage);
    kept().push_back(api);
  }
  flag::item_storage_ex_api* storage;
  flag::init_item_api_v1* api;
};

// Compares the description text, not the key, so the caller has to pass the wording that the walk
// reports, which is that of the first declaration. The result is "none" if no problem matches.
std::string problem_of(flag::init_item_api* api, const char* description) {
  struct found {
    const char* description;
    std::string problem = "none";
  } f{description};
  api->for_each_problem(&f, [](void* context, const char* problem, const char* d, flag::item_api*) {
    auto* f = static_cast<found*>(context);
    if (std::string(d) == f->description) f->problem = problem;
  });
  return f.problem;
}

// Copies each description during the walk, in the order of the walk.
std::vector<std::string> items_of(flag::init_item_api* api) {
  std::vector<std::string> out;
  api->for_each_item(&out, [](void* context, const char* description, flag::item_api*) {
    static_cast<std::vector<std::string>*>(context)->push_back(description);
  });
  return out;
}

std::vector<std::string> removed_of(flag::init_item_api* api) {
  std::vector<std::string> out;
  api->for_each_removed(&out, [](void* context, const char* description, flag::item_api*) {
    static_cast<std::vector<std::string>*>(context)->push_back(description);
  });
  return out;
}

// One declaration made by a test case, in the module "exe" unless it names
// another one.
struct step {
  // The four ways to declare a flag. A removal takes no default, so default_value has no effect
  // for it.
  enum kind { declare, binary, script, removed } how;
  bool default_value;
  const char* tag = nullptr;
  const char* module = nullptr;
};

// Sends one step to the matching declare call, on a view of the named module or on the resolver
// itself. The record is returned so that the caller can check that repeated steps meet in the same
// one.
flag::item_api* run(flag::init_item_api_v1* api, const step& s, const char* description) {
  flag::init_item_api* target = s.module ? api->create_api_module(s.module) : api;
  switch (s.how) {
    case step::declare:
      return target->declare(true, s.tag, description, s.default_value);
    case step::binary:
      return target->declare_in_binary(description, s.default_value);
    case step::script:
      return target->declare_in_script(true, description, s.default_value);
    case step::removed:
      return target->declare_removed(description);
  }
  // Reached only by a value outside the enumeration.
  return nullptr;
}

TEST(Resolver, DeclarationsResolveAndRecordTheirConflicts) {
  // Each case replays its steps on one description and lists the state that the record must end
  // in. For example, compiled code declares off and a declare then says on: the default stays off
  // and "default changed" is noted. The other way round, on and then off, the default stays on and
  // nothing is noted.
  struct Case {
    const char* name;
    int stored;  // 1 on, -1 off, 0 none
    std::vector<step> steps;
    const char* problem;
    bool enabled;
    bool is_default;
    bool default_value;
    const char* tag;
    // Counts the declarations by compiled code, so two binary steps give 2.
    int32_t in_binary;
    bool in_script;
  };
  const Case cases[] = {
      {"the table's default off stays against compiled code's on", 0,
       {{step::declare, false, "4.4.2147"}, {step::binary, true}}, "none", false, true, false, "4.4.2147", 1, false},
      {"a declaration that turns the default on", 0,
       {{step::binary, false}, {step::declare, true}}, "default changed", false, true, false, nullptr, 1, false},
      {"declare after declare, default turned on", 0,
       {{step::declare, false}, {step::declare, true}}, "default changed", false, true, false, nullptr, 0, false},
      {"a declaration that turns the default off is no conflict", 0,
       {{step::declare, true}, {step::declare, false}}, "none", true, true, true, nullptr, 0, false},
      {"scripts and compiled code declare quietly", 0,
       {{step::declare, false}, {step::script, true}, {step::binary, true}, {step::binary, true}}, "none", false,
       true, false, nullptr, 2, true},
      {"removed by the table, still declared by a source file", -1,
       {{step::removed, false}, {step::binary, false}}, "already removed", true, false, true, nullptr, 1, false},
      {"removed, then declared with a default off", 0,
       {{step::removed, false}, {step::declare, false}}, "already removed", true, true, true, nullptr, 0, false},
      {"removed after a declaration that a stored off decided", -1,
       {{step::binary, true}, {step::removed, false}}, "none", true, false, true, nullptr, 1, false},
      {"removed twice", 0, {{step::removed, false}, {step::removed, false}}, "already removed", true, true, true,
       nullptr, 0, false},
      {"stored false against a default on", -1, {{step::binary, true}}, "none", false, false, true, nullptr, 1,
       false},
      {"stored true against a default off", 1, {{step::binary, false}}, "none", true, false, false, nullptr, 1,
       false},
      {"a tag given to an untagged record", 0,
       {{step::binary, true}, {step::declare, true, "4.4.2147"}}, "tag changed", true, true, true, nullptr, 1,
       false},
      {"a second tag is no conflict and the first stays", 0,
       {{step::declare, true, "4.4.2147"}, {step::declare, true, "4.5.0"}}, "none", true, true, true, "4.4.2147", 0,
       false},
      {"a later problem replaces an earlier one", 0,
       {{step::removed, false}, {step::declare, true, "4.4.2147"}}, "tag changed", true, true, true, nullptr, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_over_memory r;
    // Replaces the resolver made above; the first one is left to kept().
    if (c.stored != 0) r = resolver_over_memory({{"2018_09_17_lib_935_store_fd_close_event", c.stored}});
    flag::item_api* first = nullptr;
    for (const step& s : c.steps) {
      flag::item_api* record = run(r.api, s, k_fd_close);
      if (!first) first = record;
      EXPECT_EQ(record, first) << "one record per module and key";
    }
    ASSERT_EQ(r.api->find(k_fd_close), first);
    EXPECT_EQ(problem_of(r.api, k_fd_close), c.problem);
    EXPECT_EQ(first->enabled(), c.enabled);
    EXPECT_EQ(first->is_default(), c.is_default);
    EXPECT_EQ(first->default_value(), c.default_value);
    // EXPECT_STREQ takes two null pointers as equal, which the cases without a tag need.
    EXPECT_STREQ(first->tag(), c.tag);
    EXPECT_EQ(first->in_binary(), c.in_binary);
    EXPECT_EQ(first->in_script(), c.in_script);
    EXPECT_EQ(first->version(), 2);
  }
}

TEST(Resolver, DescriptionsMeetByTheirKey) {
  resolver_over_memory r;
  flag::item_api* record = r.api->declare_in_binary(k_fd_close, true);
  struct Case {
    const char* description;
    bool same;
  };
  // Case, the kind of separator and separators at either end make no difference to the key. A
  // missing separator does: FDCLOSE gives fdclose where the record has fd_close.
  const Case cases[] = {
      {"2018_09_17_lib_935_store_fd_close_event", true},
      {"2018-09-17 LIB-935 STORE FD CLOSE EVENT", true},
      {"--2018.09.17/lib 935 store fd-close event--", true},
      {"2018-09-17 LIB-935 store FDCLOSE event", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(r.api->find(c.description) == record, c.same);
  }
  // The record keeps the description of its first declaration.
  r.api->declare_in_binary("2018_09_17_lib_935_store_fd_close_event", false);
  EXPECT_EQ(items_of(r.api), std::vector<std::string>{k_fd_close});
}

// A stored on under development_mode replaces the declared default with on, while a stored off
// there acts as if nothing were stored. The flag's own stored value still comes first, so a stored
// off keeps it disabled.
TEST(Resolver, DevelopmentModeTurnsEveryDefaultOn) {
  struct Case {
    const char* name;
    int development_mode;
    int stored;
    bool default_value;
    bool enabled;
  };
  const Case cases[] = {
      {"development mode, nothing stored", 1, 0, true, true},
      {"development mode, stored off", 1, -1, true, false},
      {"development mode stored off", -1, 0, false, false},
      {"no development mode", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> stored;
    if (c.development_mode != 0) stored.emplace_back("development_mode", c.development_mode);
    if (c.stored != 0) stored.emplace_back("2017_03_16_lib_746_automatic_key_upgrade", c.stored);
    resolver_over_memory r(stored);
    // Declared off on purpose, so a default of on can only come from development mode.
    flag::item_api* record = r.api->declare_in_binary(k_key_upgrade, false);
    EXPECT_EQ(record->default_value(), c.default_value);
    EXPECT_EQ(record->enabled(), c.enabled);
    // Turning the default on this way is not noted as a conflict.
    EXPECT_EQ(problem_of(r.api, k_key_upgrade), "none");
  }
  // Removal still wins over a stored value.
  resolver_over_memory r({{"development_mode", 1}, {"2017_03_16_lib_746_automatic_key_upgrade", -1}});
  EXPECT_TRUE(r.api->declare_removed(k_key_upgrade)->enabled());
}

// Only compiled code in the plug-in takes over the other module's default, and only when that
// default is on. With the table off and the plug-in on, the plug-in keeps its own on.
TEST(Resolver, APlugInTakesTheDefaultOnOfAKeyAnotherModuleDeclared) {
  struct Case {
    const char* name;
    step table;
    step plugin;
    bool plugin_default;
  };
  const Case cases[] = {
      {"compiled code of the plug-in, table on", {step::declare, true, "4.4.2147"}, {step::binary, false}, true},
      {"a declare of the plug-in, table on", {step::declare, true}, {step::declare, false}, false},
      {"a script of the plug-in, table on", {step::declare, true}, {step::script, false}, false},
      {"compiled code of the plug-in, table off", {step::declare, false}, {step::binary, false}, false},
      {"compiled code of the plug-in on, table off", {step::declare, false}, {step::binary, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_over_memory r;
    flag::item_api* first = run(r.api, c.table, k_fd_close);
    step in_plugin = c.plugin;
    in_plugin.module = "plugin";
    // Written in another case than the first declaration, so the two modules can meet only through
    // the key.
    flag::item_api* record = run(r.api, in_plugin, "2018-09-17 lib-935 store fd close event");
    EXPECT_NE(record, first);
    EXPECT_EQ(record->default_value(), c.plugin_default);
    // Nothing is stored, so the flag's state equals its default.
    EXPECT_EQ(record->enabled(), c.plugin_default);
    // The tag is not taken over, even where the table's declaration has one.
    EXPECT_STREQ(record->tag(), nullptr);
    EXPECT_EQ(first->default_value(), c.table.default_value);
    EXPECT_EQ(problem_of(r.api, k_fd_close), "none");
  }
}

TEST(Resolver, AModuleRecordStartsFromTheFirstRecordsStoredValueAndDescription) {
  resolver_over_memory r({{"2018_09_17_lib_935_store_fd_close_event", -1}});
  flag::item_api* first = r.api->declare_in_binary(k_fd_close, true);
  flag::init_item_api* plugin = r.api->create_api_module("plugin");
  // Passes the key form as the description; the walk below reports the first record's wording for
  // it all the same.
  flag::item_api* record = plugin->declare(false, "4.5.0", "2018_09_17_lib_935_store_fd_close_event", true);
  EXPECT_FALSE(record->enabled());
  EXPECT_FALSE(record->is_default());
  EXPECT_STREQ(record->tag(), "4.5.0");
  // Copied once: a later change of the first record does not reach it.
  first->set(false, true);
  EXPECT_TRUE(first->enabled());
  EXPECT_FALSE(record->enabled());

  struct module_item {
    std::string description, module;
    // EXPECT_EQ on the vectors needs this comparison.
    bool operator==(const module_item&) const = default;
  };
  std::vector<module_item> items;
  r.api->for_each_module_item(&items, [](void* context, const char* d, const char* m, flag::item_api*) {
    static_cast<std::vector<module_item>*>(context)->push_back({d, m});
  });
  // The resolver's own declarations belong to the module "exe". The items come ordered by module
  // name.
  const std::vector<module_item> expected = {{k_fd_close, "exe"}, {k_fd_close, "plugin"}};
  EXPECT_EQ(items, expected);
}

TEST(Resolver, AModuleViewFindsAndDeclaresInItsModuleOnly) {
  resolver_over_memory r;
  flag::init_item_api* plugin = r.api->create_api_module("plugin");
  flag::item_api* in_exe = r.api->declare_in_binary(k_key_upgrade, true);
  EXPECT_EQ(plugin->find(k_key_upgrade), nullptr);
  flag::item_api* own = plugin->declare_in_binary(k_fd_close, false);
  EXPECT_EQ(plugin->find(k_fd_close), own);
  // The resolver's find() looks only among its own module's records, although its walks cover
  // every module.
  EXPECT_EQ(r.api->find(k_fd_close), nullptr);
  EXPECT_EQ(r.api->create_api_module("plugin")->find(k_fd_close), own) << "a new view of the same module";
  // The same key in two modules gives two records.
  EXPECT_NE(plugin->declare_in_binary(k_key_upgrade, true), in_exe);

  // Only records in use by compiled code or a script are listed.
  plugin->declare(true, nullptr, k_filter_syntax, true);
  plugin->declare_in_script(false, "2019-01-01 LIB-1 scripted", true);
  // The filter syntax flag was only declared, neither by compiled code nor by a script, so it is
  // absent here and yet appears in the resolver's walk below.
  EXPECT_EQ(items_of(plugin),
            (std::vector<std::string>{k_key_upgrade, k_fd_close, "2019-01-01 LIB-1 scripted"}));

  // The resolver's walks go over the first records of every module.
  EXPECT_EQ(items_of(r.api), (std::vector<std::string>{k_key_upgrade, k_filter_syntax, k_fd_close,
                                                        "2019-01-01 LIB-1 scripted"}));

  // Removal, storing and the problems are the resolver's alone.
  EXPECT_EQ(plugin->declare_removed(k_fd_close), nullptr);
  // The record was declared off, and a removal would have turned it on.
  EXPECT_FALSE(own->enabled());
  value on(false, true);
  plugin->store(k_fd_close, &on);
  // 0 means that nothing was stored: store() on a view does not reach the storage.
  EXPECT_EQ(r.storage->get("2018_09_17_lib_935_store_fd_close_event"), 0);
  plugin->declare_in_binary(k_fd_close, true);
  // The same change of default from off to on by compiled code goes unnoted when made on the
  // resolver itself.
  EXPECT_EQ(problem_of(r.api, k_fd_close), "default changed") << "a view never declares quietly";
  // One variable serves both walks, since neither may call back.
  bool called = false;
  plugin->for_each_problem(&called, [](void* c, const char*, const char*, flag::item_api*) { *static_cast<bool*>(c) = true; });
  plugin->for_each_removed(&called, [](void* c, const char*, flag::item_api*) { *static_cast<bool*>(c) = true; });
  EXPECT_FALSE(called);
}

TEST(Resolver, WalksGoInKeyOrderAndSeparateRemovedRecords) {
  resolver_over_memory r;
  r.api->declare_in_binary("2020-05-05 LIB-9 c", true);
  r.api->declare_removed("2020-05-05 LIB-9 b");
  r.api->declare(true, "4.4.2147", "2020-05-05 LIB-10 a", false);
  r.api->declare_removed("2019-05-05 LIB-9 z");
  r.api->create_api_module("aaa")->declare_in_binary("2021-05-05 LIB-9 only in a plug-in", true);
  // The order is that of the key's characters, not of the numbers: 10 comes before 9 because the
  // character 1 sorts before 9. The record declared only in the plug-in is part of the walk.
  EXPECT_EQ(items_of(r.api), (std::vector<std::string>{"2020-05-05 LIB-10 a",
                                                        "2020-05-05 LIB-9 c", "2021-05-05 LIB-9 only in a plug-in"}));
  EXPECT_EQ(removed_of(r.api), (std::vector<std::string>{"2019-05-05 LIB-9 z", "2020-05-05 LIB-9 b"}));

  std::vector<std::pair<std::string, std::string>> items;
  r.api->for_each_module_item(&items, [](void* context, const char* d, const char* m, flag::item_api*) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(context)->emplace_back(m, d);
  });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"aaa", "2021-05-05 LIB-9 only in a plug-in"}, {"exe", "2020-05-05 LIB-10 a"}, {"exe", "2020-05-05 LIB-9 c"}};
  EXPECT_EQ(items, expected);
}

TEST(Resolver, ProblemsAreWalkedInKeyOrder) {
  resolver_over_memory r;
  r.api->declare_in_binary("2020-01-02 LIB-2 second", true);
  r.api->declare(true, "4.4.2147", "2020-01-02 LIB-2 second", true);
  // Noted second but walked first, because its key is the smaller one.
  r.api->declare_removed("2020-01-01 LIB-1 first");
  r.api->declare_in_binary("2020-01-01 LIB-1 first", false);
  std::vector<std::pair<std::string, std::string>> problems;
  r.api->for_each_problem(&problems, [](void* context, const char* p, const char* d, flag::item_api* record) {
    EXPECT_NE(record, nullptr);
    static_cast<std::vector<std::pair<std::string, std::string>>*>(context)->emplace_back(p, d);
  });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"already removed", "2020-01-01 LIB-1 first"}, {"tag changed", "2020-01-02 LIB-2 second"}};
  EXPECT_EQ(problems, expected);
}

TEST(Resolver, ACallbackMayCallTheResolver) {
  resolver_over_memory r;
  r.api->declare_in_binary(k_fd_close, true);
  r.api->declare_in_binary(k_key_upgrade, true);
  // The context is passed as an init_item_api_v1 pointer and has to be cast back to exactly that
  // type.
  r.api->for_each_item(r.api, [](void* context, const char* description, flag::item_api*) {
    auto* api = static_cast<flag::init_item_api_v1*>(context);
    // Not static: the resolver keeps its own copy of the passing text.
    api->declare_in_script(false, (std::string(description) + " again").c_str(), true);
  });
  // Two records plus one new record for each. A walk that also visited the records added on the
  // way would have gone on to declare more, as each new key sorts after the one it came from.
  EXPECT_EQ(items_of(r.api).size(), 4u);
}

// Uses wait in a queue that the resolver's next declare() empties. The first declare takes three
// uses, the filter syntax flag takes the one queued after it, and the declarations between them
// leave that one waiting.
TEST(Resolver, ModuleUsesAttachToTheNextDeclare) {
  resolver_over_memory r;
  r.api->add_module_use("src/b.cpp", "binary");
  r.api->add_module_use("src/a.cpp", "script");
  r.api->add_module_use("src/a.cpp", "binary");
  r.api->declare(true, nullptr, k_fd_close, true);
  r.api->add_module_use("src/a.cpp", "binary");
  r.api->declare_in_binary(k_key_upgrade, true);  // takes no pending use
  r.api->create_api_module("plugin")->declare(true, nullptr, k_key_upgrade, true);  // nor does a view
  r.api->declare(true, nullptr, k_filter_syntax, true);
  r.api->declare(true, nullptr, k_key_upgrade, true);  // nothing pending any more

  using use = std::tuple<std::string, std::string, std::string>;
  std::vector<use> uses;
  r.api->for_each_module_use(&uses, [](void* context, const char* d, const char* path, const char* kind,
                                       flag::item_api* record) {
    EXPECT_NE(record, nullptr);
    static_cast<std::vector<use>*>(context)->emplace_back(path, kind, d);
  });
  // Ordered by path and then by kind, not by the order of adding. Within one pair the order here
  // is that of the declares, not of the keys.
  const std::vector<use> expected = {
      {"src/a.cpp", "binary", k_fd_close},
      {"src/a.cpp", "binary", k_filter_syntax},
      {"src/a.cpp", "script", k_fd_close},
      {"src/b.cpp", "binary", k_fd_close},
  };
  EXPECT_EQ(uses, expected);
  EXPECT_EQ(r.api->version(), 1);
}

TEST(Resolver, SetChangesTheRecordAndWritesTheStorage) {
  // Every case starts from a stored off and a default of on, so each result differs from that
  // start or confirms it explicitly.
  struct Case {
    const char* name;
    bool reset;
    bool value;
    bool enabled;
    bool is_default;
    int stored;
    const char* text;
  };
  const Case cases[] = {
      {"switched off", false, false, false, false, -1, "2018_09_17_lib_935_store_fd_close_event=CF"},
      {"switched on", false, true, true, false, 1, "2018_09_17_lib_935_store_fd_close_event=CT"},
      {"back to the default", true, false, true, true, 0, "2018_09_17_lib_935_store_fd_close_event=DT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_over_memory r({{"2018_09_17_lib_935_store_fd_close_event", -1}});
    flag::item_api* record = r.api->declare_in_binary(k_fd_close, true);
    record->set(c.reset, c.value);
    EXPECT_EQ(record->enabled(), c.enabled);
    EXPECT_EQ(record->is_default(), c.is_default);
    EXPECT_EQ(r.storage->get("2018_09_17_lib_935_store_fd_close_event"), c.stored);
    EXPECT_EQ(r.storage->save(nullptr), c.text);
  }
}

// store() goes straight to the storage, so the record that already exists keeps its state and
// still reports the default.
TEST(Resolver, StoreWritesTheStorageByKeyAndLeavesTheRecords) {
  resolver_over_memory r;
  flag::item_api* record = r.api->declare_in_binary(k_fd_close, true);
  value off(false, false);
  r.api->store(k_fd_close, &off);
  EXPECT_EQ(r.storage->get("2018_09_17_lib_935_store_fd_close_event"), -1);
  EXPECT_TRUE(record->enabled());
  EXPECT_TRUE(record->is_default());
}

TEST(Resolver, LoadedTextReachesTheStorageThroughTheResolver) {
  resolver_over_memory r;
  // Entries are joined with an ampersand, each a key and a two-letter state as written by save().
  r.storage->load(r.api, "2017_03_16_lib_746_automatic_key_upgrade=CF&development_mode=CT");
  EXPECT_EQ(r.storage->get("2017_03_16_lib_746_automatic_key_upgrade"), -1);
  // A resolver created over the storage now sees both.
  flag::init_item_api_v1* next = flag::create_api(r.storage);
  kept().push_back(next);
  EXPECT_FALSE(next->declare_in_binary(k_key_upgrade, true)->enabled());
  EXPECT_TRUE(next->declare_in_binary(k_fd_close, false)->enabled()) << "development mode";
}

// Collects the lines of the log channel "flag" instead of writing them.
std::vector<std::string>* g_lines = nullptr;

// The filter is a plain function without a context argument, so the lines go through the global
// pointer, which has to be set while the filter is installed. The text is taken by its length, and
// the six characters of the channel's prefix are cut off.
int keep_flag_lines(const char* text, int length) {
  const std::string line(text, static_cast<size_t>(length));
  if (line.rfind("flag: ", 0) == 0) g_lines->push_back(line.substr(6));
  return 0;
}

class FlagLog : public testing::Test {
protected:
  FlagLog() {
    // The pointer is set before the filter is installed and cleared after it is taken out, so a
    // line logged in between does not meet a null pointer.
    g_lines = &lines;
    vexa::errlog::set_log_filter(&keep_flag_lines);
  }
  ~FlagLog() override {
    vexa::errlog::set_log_filter(nullptr);
    g_lines = nullptr;
  }
  std::vector<std::string> lines;
};

TEST_F(FlagLog, TheDumpListsRemovedFlagsThenGroupsThenProblems) {
  resolver_over_memory r({{"2020_01_03_lib_3_stored_off", -1}});
  r.api->declare_removed("2020-01-09 LIB-9 gone");
  r.api->declare_in_binary("2020-01-09 LIB-9 gone", false);
  r.api->declare(true, "4.4.2147", "2020-01-05 LIB-5 tagged b", true);
  r.api->declare(true, "4.4.2147", "2020-01-04 LIB-4 tagged a", false);
  r.api->declare(true, "3.9", "2020-01-06 LIB-6 older tag", true);
  r.api->declare_in_binary("2020-01-03 LIB-3 stored off", true);
  r.api->declare_in_script(false, "2020-01-02 LIB-2 scripted", false);
  r.api->declare_in_binary("2020-01-01 LIB-1 twice", true);
  r.api->declare_in_binary("2020-01-01 LIB-1 twice", true);
  // The record already exists without a tag, so this tag is refused and noted. That is why the
  // flag is listed under "resolved" and again among the problems.
  r.api->declare(true, "4.4.2147", "2020-01-01 LIB-1 twice", true);
  r.api->create_api_module("plugin")->declare_in_binary("2020-01-07 LIB-7 plug-in only", true);

  flag::dump_to_log_v1(r.api, nullptr);
  // Groups follow in the order of their tags, 3.9 before 4.4.2147, with untagged records last
  // under "resolved". Inside a group and among the problems the order is that of the keys, not of
  // the calls above.
  const std::vector<std::string> expected = {
      "[removed] 2020-01-09 LIB-9 gone",
      "[3.9 is_default: 1 enabled: 1 in_binary: 0 in_script: 0] 2020-01-06 LIB-6 older tag",
      "[4.4.2147 is_default: 1 enabled: 0 in_binary: 0 in_script: 0] 2020-01-04 LIB-4 tagged a",
      "[4.4.2147 is_default: 1 enabled: 1 in_binary: 0 in_script: 0] 2020-01-05 LIB-5 tagged b",
      "[resolved is_default: 1 enabled: 1 in_binary: 2 in_script: 0] 2020-01-01 LIB-1 twice",
      "[resolved is_default: 1 enabled: 0 in_binary: 0 in_script: 1] 2020-01-02 LIB-2 scripted",
      "[resolved is_default: 0 enabled: 0 in_binary: 1 in_script: 0] 2020-01-03 LIB-3 stored off",
      "[resolved is_default: 1 enabled: 1 in_binary: 1 in_script: 0] 2020-01-07 LIB-7 plug-in only",
      "[problematic] tag changed: 2020-01-01 LIB-1 twice",
      "[problematic] already removed: 2020-01-09 LIB-9 gone",
  };
  EXPECT_EQ(lines, expected);

  // A module's dump: its records in use, nothing removed, no problems.
  lines.clear();
  // Without a module name the dump covers "exe". The tagged flags are missing because they were
  // only declared, and the removed one is missing although compiled code declares it.
  flag::dump_to_log(r.api);
  const std::vector<std::string> exe = {
      "[resolved is_default: 1 enabled: 1 in_binary: 2 in_script: 0] 2020-01-01 LIB-1 twice",
      "[resolved is_default: 1 enabled: 0 in_binary: 0 in_script: 1] 2020-01-02 LIB-2 scripted",
      "[resolved is_default: 0 enabled: 0 in_binary: 1 in_script: 0] 2020-01-03 LIB-3 stored off",
  };
  EXPECT_EQ(lines, exe);

  lines.clear();
  flag::dump_to_log_v1(r.api, "plugin");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[resolved is_default: 1 enabled: 1 in_binary: 1 in_script: 0] 2020-01-07 LIB-7 plug-in only"});

  lines.clear();
  // A null resolver writes no lines, with or without a module name.
  flag::dump_to_log_v1(nullptr, "exe");
  flag::dump_to_log(nullptr);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
