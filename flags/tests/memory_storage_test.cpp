#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flags/storage.h"
#include "testing/support.h"

namespace {

using value = flag::text_form_value;

// Takes what load() hands on, in order.
class store_recorder final : public flag::init_item_api {
public:
  struct stored {
    std::string description;
    bool is_default;
    bool enabled;
    bool operator==(const stored&) const = default;
  };
  std::vector<stored> calls;

  void store(const char* description, flag::item_api* v) override {
    calls.push_back({description, v->is_default(), v->enabled()});
  }
  flag::item_api* find(const char*) override { return nullptr; }
  flag::item_api* declare(bool, const char*, const char*, bool) override { return nullptr; }
  flag::item_api* declare_in_binary(const char*, bool) override { return nullptr; }
  flag::item_api* declare_in_script(bool, const char*, bool) override { return nullptr; }
  void for_each_item(void*, flag::item_callback) override {}
  flag::item_api* declare_removed(const char*) override { return nullptr; }
  void for_each_removed(void*, flag::item_callback) override {}
  void for_each_problem(void*, flag::problem_callback) override {}
};

std::unique_ptr<flag::item_storage_ex_api> new_storage() { return std::unique_ptr<flag::item_storage_ex_api>(flag::create_cgi()); }

TEST(MemoryStorage, GetAnswersWhatSetRecorded) {
  struct Case {
    const char* name;
    bool at_default;
    bool on;
    int get;
    const char* text;
  };
  const Case cases[] = {
      {"stored on", false, true, 1, "k=CT"},
      {"stored off", false, false, -1, "k=CF"},
      // Back at the default: nothing stored, whatever the second letter.
      {"default on", true, true, 0, "k=DT"},
      {"default off", true, false, 0, "k=DF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = new_storage();
    value v(c.at_default, c.on);
    storage->set("k", &v);
    EXPECT_EQ(storage->get("k"), c.get);
    EXPECT_EQ(storage->get("other"), 0);
    EXPECT_EQ(storage->save(nullptr), c.text);
  }
}

TEST(MemoryStorage, ALaterSetReplacesTheEntry) {
  auto storage = new_storage();
  value on(false, true), at_default(true, false);
  storage->set("k", &on);
  EXPECT_EQ(storage->get("k"), 1);
  storage->set("k", &at_default);
  EXPECT_EQ(storage->get("k"), 0);
  EXPECT_EQ(storage->save(nullptr), "k=DF");
}

TEST(MemoryStorage, SaveGivesTheTextFormInKeyOrderAndEmptiesTheEntries) {
  auto storage = new_storage();
  value on(false, true), at_default(true, false);
  storage->set("2018_09_17_lib_935_store_fd_close_event", &at_default);
  storage->set("2017_12_28_lib_852_expand_custom_filter_syntax", &on);
  EXPECT_EQ(storage->save(nullptr),
            "2017_12_28_lib_852_expand_custom_filter_syntax=CT&2018_09_17_lib_935_store_fd_close_event=DF");
  EXPECT_EQ(storage->get("2017_12_28_lib_852_expand_custom_filter_syntax"), 0);
  EXPECT_EQ(storage->save(nullptr), "");
}

TEST(MemoryStorage, SaveStoresAnEntryKeyedByADescriptionUnderItsKey) {
  auto storage = new_storage();
  value off(false, false);
  storage->set("2018-09-17 LIB-935 store FD_CLOSE event", &off);
  EXPECT_EQ(storage->save(nullptr), "2018_09_17_lib_935_store_fd_close_event=CF");
}

TEST(MemoryStorage, LoadHandsEveryEntryToTheResolverInKeyOrder) {
  using stored = store_recorder::stored;
  struct Case {
    const char* name;
    const char* text;
    std::vector<stored> calls;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"only separators", "&&", {}},
      {"one of each letter pair",
       "b=DF&a=CT&d=CF&c=DT",
       {{"a", false, true}, {"b", true, false}, {"c", true, true}, {"d", false, false}}},
      {"the last of a repeated key wins", "k=CT&k=DF", {{"k", true, false}}},
      {"a pair with an empty key is skipped", "=XX&k=CT", {{"k", false, true}}},
      {"percent-encoded key", "%61_1=CF", {{"a_1", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_recorder resolver;
    new_storage()->load(&resolver, c.text);
    EXPECT_EQ(resolver.calls, c.calls);
  }
}

TEST(MemoryStorage, LoadRejectsAMalformedTextAndStoresNothing) {
  const char* const texts[] = {
      "a=CT&b=XX",                               // second value unknown
      "a=ct",                                    // lower-case letters
      "a=C",                                     // one letter
      "a=CTT",                                   // three letters
      "a=",                                      // empty value
      "a",                                       // no value at all
      "a=TC",                                    // letters swapped
      "A=CT",                                    // capital in the key
      "a-b=CT",                                  // "-" in the key
      "2018-09-17 LIB-935 store FD_CLOSE event=CF",  // a description, not a key
      "z=CT&a%00=CT",                             // NUL in the key
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    store_recorder resolver;
    EXPECT_EQ(vexa_testing::thrown_text([&] { new_storage()->load(&resolver, text); }), ":Error in 'load'");
    EXPECT_TRUE(resolver.calls.empty());
  }
}

TEST(MemoryStorage, LoadLeavesTheEntriesOfTheStorageAlone) {
  auto storage = new_storage();
  value on(false, true);
  storage->set("k", &on);
  store_recorder resolver;
  storage->load(&resolver, "j=CF");
  EXPECT_EQ(storage->save(nullptr), "k=CT");
}

TEST(MemoryStorage, SavedTextLoadsIntoAnotherStorage) {
  auto from = new_storage();
  value on(false, true), at_default(true, true);
  from->set("a", &on);
  from->set("b", &at_default);
  const std::string text = from->save(nullptr);

  // The resolver hands what it is given on to a second storage, as the flag
  // store tool does with the system-wide one.
  struct forwarder final : flag::init_item_api {
    flag::item_storage_api* to;
    void store(const char* description, flag::item_api* v) override { to->set(description, v); }
    flag::item_api* find(const char*) override { return nullptr; }
    flag::item_api* declare(bool, const char*, const char*, bool) override { return nullptr; }
    flag::item_api* declare_in_binary(const char*, bool) override { return nullptr; }
    flag::item_api* declare_in_script(bool, const char*, bool) override { return nullptr; }
    void for_each_item(void*, flag::item_callback) override {}
    flag::item_api* declare_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, flag::item_callback) override {}
    void for_each_problem(void*, flag::problem_callback) override {}
  };
  auto to = new_storage();
  forwarder resolver;
  resolver.to = to.get();
  from->load(&resolver, text);
  EXPECT_EQ(to->get("a"), 1);
  EXPECT_EQ(to->get("b"), 0);
  EXPECT_EQ(to->save(nullptr), text);
}

}  // namespace
