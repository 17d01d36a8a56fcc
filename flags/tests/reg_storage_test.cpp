/*
 * Runs the storage made by flag::create_reg() against a configuration store whose user and machine
 * roots lie in a temporary folder. Each test fills the store, creates the storage and then
 * compares its answers with what the store or the files hold. The order matters, since the storage
 * reads the store only on creation. The last test goes one level up and drives a whole resolver
 * from create_system_reg().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "flags/reg_storage.h"
#include "testing/config_roots.h"
#include "flags/storage.h"
#include "testing/support.h"

namespace {

using value = flag::text_form_value;

using files = std::map<std::string, std::string>;

// Both roots of the store in a folder of the test's own.
class RegStorage : public testing::Test {
protected:
  RegStorage() : roots_(folder_.file("user"), folder_.file("machine")) {}

  // Adds or overwrites the given keys and leaves others in place, so a test that needs an empty
  // store has to delete it first.
  static void put(xstd::StorageLocation location, const files& stored) {
    for (const auto& [key, text] : stored)
      xstd::set_config_string_ex(location, "test flags/" + key, text, xstd::storage_file);
  }
  static files stored(xstd::StorageLocation location) {
    files out;
    xstd::list_config_values_ex(location, "test flags", out);
    return out;
  }
  std::string machine_file(const std::string& relative) const { return folder_.file("machine/" + relative); }

  // folder_ has to be declared before roots_: the roots are built from its paths, and members are
  // destroyed in reverse, so the roots go before the folder does.
  vexa_testing::temp_folder folder_;
  vexa_testing::config_roots roots_;
};

// get() answers 1 for on, -1 for a stored text that is anything but the exact word, and 0 for a
// key that is not stored.
TEST_F(RegStorage, GetReadsOnlyExactlyTrueAsOn) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"true", 1}, {"false", -1}, {"TRUE", -1}, {"True", -1}, {"1", -1}, {"true\n", -1}, {" true", -1}, {"yes", -1},
  };
  for (const bool system_wide : {true, false}) {
    const xstd::StorageLocation location = system_wide ? xstd::storage_machine : xstd::storage_user;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (system_wide ? " machine" : " user"));
      // Written before the storage is created, because a later change would not be seen.
      put(location, {{"some_key", c.text}});
      const std::unique_ptr<flag::item_storage_api> storage(flag::create_reg("test flags", system_wide));
      EXPECT_EQ(storage->get("some_key"), c.expected);
      EXPECT_EQ(storage->get("other_key"), 0);
    }
  }
}

TEST_F(RegStorage, SetWritesTheStoreAndTheCache) {
  struct Case {
    const char* name;
    files before;
    bool at_default;
    bool on;
    int get_after;
    files after;
  };
  // With at_default set, the entry is removed and the on value plays no part; other keys such as j
  // stay.
  const Case cases[] = {
      {"on", {}, false, true, 1, {{"k", "true"}}},
      {"off over on", {{"k", "true"}}, false, false, -1, {{"k", "false"}}},
      {"default removes", {{"k", "true"}, {"j", "false"}}, true, true, 0, {{"j", "false"}}},
      {"default of nothing", {}, true, false, 0, {}},
  };
  for (const bool system_wide : {true, false}) {
    const xstd::StorageLocation location = system_wide ? xstd::storage_machine : xstd::storage_user;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (system_wide ? " machine" : " user"));
      // The cases share one folder, so entries of the previous case have to go first.
      xstd::delete_config_storage(location, "test flags");
      put(location, c.before);
      const std::unique_ptr<flag::item_storage_api> storage(flag::create_reg("test flags", system_wide));
      value v(c.at_default, c.on);
      storage->set("k", &v);
      // get() shows what the storage remembers, and stored() below reads the store itself.
      EXPECT_EQ(storage->get("k"), c.get_after);
      EXPECT_EQ(stored(location), c.after);
    }
  }
}

TEST_F(RegStorage, ReadsTheStoreOnceWhenCreated) {
  put(xstd::storage_machine, {{"k", "true"}});
  const std::unique_ptr<flag::item_storage_api> storage(flag::create_reg("test flags", true));
  put(xstd::storage_machine, {{"k", "false"}, {"j", "true"}});
  EXPECT_EQ(storage->get("k"), 1);
  EXPECT_EQ(storage->get("j"), 0);
}

TEST_F(RegStorage, KeysNeverLeaveTheStorageFolder) {
  const std::unique_ptr<flag::item_storage_api> storage(flag::create_reg("test flags", true));
  value on(false, true);
  // The explicit length keeps the zero character inside the last key; without it the string would
  // end after the first letter.
  const std::string keys[] = {"../escaped", "a/../../../b", "..", "a\\", std::string("a\0b", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    storage->set(key, &on);
    EXPECT_EQ(storage->get(key), 1);
  }
  // The blank of the folder name is written as a plus sign on disk.
  const std::string inside = folder_.file("machine/test+flags/");
  int written = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    // rfind() from position 0 tests for a prefix. The walk covers both roots, so a file beside the
    // flag folder fails as well.
    EXPECT_EQ(entry.path().string().rfind(inside, 0), 0u);
    ++written;
  }
  // Without this the test would pass if nothing had been written.
  EXPECT_GT(written, 0);
}

TEST_F(RegStorage, TheSystemResolverUsesTheMachineFlagFolder) {
  const std::string key = "2017_11_15_quorlumvar_4798_create_computer_shortcut_on_desktop";
  const char* const description = "2017-11-15 QUORLUMVAR-4798 create computer shortcut on desktop";
  xstd::set_config_string_ex(xstd::storage_machine, "Quor Lumvar\\flags/" + key, "true", xstd::storage_file);
  flag::init_item_api_v1* resolver = flag::create_system_reg("Quor Lumvar\\flags");
  flag::item_api* record = resolver->find(description);
  // The test declares nothing itself, so the record must exist by the time create_system_reg()
  // returns.
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->enabled());
  EXPECT_FALSE(record->is_default());
  EXPECT_FALSE(record->default_value());

  // The first argument resets to the default, which deletes the file. The second call stores an
  // explicit off, although the default is off as well.
  record->set(true, false);
  EXPECT_FALSE(vexa::file_exists(machine_file("Quor+Lumvar/flags/" + key)));
  record->set(false, false);
  EXPECT_EQ(vexa_testing::read_file(machine_file("Quor+Lumvar/flags/" + key)), "false");
}

}  // namespace
