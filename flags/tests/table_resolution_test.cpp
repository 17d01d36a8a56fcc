/*
 * Checks that a resolver filled from the product table answers as the table's rows say: counts,
 * tags, defaults, removed rows and module uses. The first three tests read one shared resolver
 * holding the table alone, and compare what its for_each walks and find report with values
 * computed straight from rows(). The last test builds a resolver of its own, because it adds this
 * program's compiled declarations, which would upset the zero in_binary counts and empty problem
 * list expected of the shared one.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "flags/key.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"

namespace {

// The product table declared into a resolver over an empty in-memory storage.
flag::init_item_api_v1* resolved_table() {
  // Built on the first call and then reused, so the table is declared into it once. Tests must
  // only read from it.
  static flag::init_item_api_v1* const api = [] {
    flag::init_item_api_v1* a = flag::create_api(flag::create_cgi());
    product_flags::init_flags(a);
    return a;
  }();
  return api;
}

// Compiled code of this program declaring two rows of the table: one that
// the table keeps with default on and tag, one that it removed.
flag::item flag_2018_04_03_LIB_895_fix_import_tarvello_log("2018-04-03 LIB-895 fix import tarvello log", false);
flag::item flag_2018_09_17_LIB_935_store_fd_close_event("2018-09-17 LIB-935 store FD_CLOSE event", false);

TEST(ProductTableResolution, DeclaresWithoutProblems) {
  int problems = 0;
  resolved_table()->for_each_problem(&problems, [](void* c, const char*, const char*, flag::item_api*) {
    ++*static_cast<int*>(c);
  });
  EXPECT_EQ(problems, 0);
}

TEST(ProductTableResolution, EveryRowBecomesOneRecordWithItsTagAndDefault) {
  std::map<std::string, const product_flags::table_row*> by_key;
  // Descriptions that reduce to the same key overwrite each other here, leaving the map smaller
  // than rows(), which the size check below catches.
  for (const auto& row : product_flags::rows()) by_key[flag::impl::desc_to_key(row.description)] = &row;
  ASSERT_EQ(by_key.size(), product_flags::rows().size()) << "keys are unique";

  struct counts {
    size_t items = 0, removed = 0;
    std::map<std::string, size_t> per_tag;
  } resolved, expected;
  for (const auto& row : product_flags::rows()) {
    if (row.removed) {
      ++expected.removed;
      continue;
    }
    ++expected.items;
    // A null tag is counted under the empty string, since a std::string cannot be built from null.
    // The walk below does the same, so both maps use equal keys.
    ++expected.per_tag[row.tag ? row.tag : ""];
  }

  resolved_table()->for_each_item(&resolved, [](void* c, const char* description, flag::item_api* record) {
    auto* r = static_cast<counts*>(c);
    ++r->items;
    ++r->per_tag[record->tag() ? record->tag() : ""];
    EXPECT_TRUE(record->is_default()) << description;
    EXPECT_EQ(record->in_binary(), 0) << description;
  });
  resolved_table()->for_each_removed(&resolved, [](void* c, const char* description, flag::item_api* record) {
    ++static_cast<counts*>(c)->removed;
    // A removed row answers enabled whatever its default was.
    EXPECT_TRUE(record->enabled()) << description;
  });
  EXPECT_EQ(resolved.items, expected.items);
  EXPECT_EQ(resolved.removed, expected.removed);
  EXPECT_EQ(resolved.per_tag, expected.per_tag);

  for (const auto& [key, row] : by_key) {
    SCOPED_TRACE(row->description);
    flag::item_api* record = resolved_table()->find(row->description);
    ASSERT_NE(record, nullptr);
    // A removed row with default false must give true here, while a kept row with default false
    // must give false.
    EXPECT_EQ(record->enabled(), row->removed || row->default_value);
    if (!row->removed) {
      EXPECT_EQ(record->default_value(), row->default_value);
      // Stricter than the counts above: two null tags match, but null and an empty tag do not.
      EXPECT_STREQ(record->tag(), row->tag);
    }
  }
}

TEST(ProductTableResolution, ModuleUsesStayWithTheirRows) {
  using use = std::tuple<std::string, std::string, std::string>;
  std::set<use> expected;
  for (const auto& row : product_flags::rows())
    for (const auto& u : product_flags::uses_of(row)) expected.emplace(u.path, u.kind, row.description);

  std::set<use> resolved;
  size_t reported = 0;
  struct sink {
    std::set<use>* resolved;
    size_t* reported;
  } s{&resolved, &reported};
  resolved_table()->for_each_module_use(&s, [](void* c, const char* d, const char* path, const char* kind,
                                              flag::item_api*) {
    auto* s = static_cast<sink*>(c);
    s->resolved->emplace(path, kind, d);
    // The set hides repeats, so calls are counted too: one use reported twice leaves the set equal
    // but makes this count one too high.
    ++*s->reported;
  });
  EXPECT_EQ(resolved, expected);
  EXPECT_EQ(reported, expected.size()) << "a record is listed once per use";
}

TEST(ProductTableResolution, CompiledCodeAfterTheTableKeepsTheTablesAnswers) {
  flag::init_item_api_v1* api = flag::create_api(flag::create_cgi());
  static flag::init_item_api_v1* const kept = api;
  (void)kept;
  product_flags::init_flags(api);
  flag::item::init_each_once(api);

  // Declared above with default false, yet enabled: the table's default of true wins because its
  // row was there first.
  EXPECT_TRUE(flag_2018_04_03_LIB_895_fix_import_tarvello_log.enabled());
  flag::item_api* tagged = api->find("2018-04-03 LIB-895 fix import tarvello log");
  ASSERT_NE(tagged, nullptr);
  EXPECT_STREQ(tagged->tag(), "4.4.1823");
  EXPECT_TRUE(tagged->default_value());
  EXPECT_GE(tagged->in_binary(), 1) << "this file and the log declare it";
  EXPECT_TRUE(flag_2018_09_17_LIB_935_store_fd_close_event.enabled());

  // Only the removed row that compiled code still declares is a problem.
  std::map<std::string, std::string> problems;
  // Keyed by description, so a problem with any other item adds an entry and fails the comparison.
  api->for_each_problem(&problems, [](void* c, const char* problem, const char* d, flag::item_api*) {
    (*static_cast<std::map<std::string, std::string>*>(c))[d] = problem;
  });
  const std::map<std::string, std::string> expected = {
      {"2018-09-17 LIB-935 store FD_CLOSE event", "already removed"}};
  EXPECT_EQ(problems, expected);
}

}  // namespace
