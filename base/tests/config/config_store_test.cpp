/*
 * Tests the configuration store: how keys become file paths, how values are written, read, listed
 * and deleted, which file modes they get, and what happens when a write fails. It also covers
 * secrets in the keyring and lists of strings kept in one value. The fixtures for files point the
 * user and machine roots into a fresh temporary folder, and many tests run the same steps for both
 * locations. The keyring tests collect the log lines of their channel and compare results with the
 * secret-tool command.
 */
#include "base/config/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "testing/config_roots.h"
#include "testing/keyring.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using xstd::storage_file;
using xstd::storage_machine;
using xstd::storage_memory;
using xstd::storage_user;
using xstd::StorageLocation;
using xstd::StorageType;

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. Links are followed.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every path below folder, relative to it, sorted.
std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> paths;
  // With an error code, a folder that does not exist gives the end iterator, so the result is an
  // empty list instead of an exception.
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
    paths.push_back(fs::relative(entry.path(), folder).string());
  // Directory order is not defined, so the paths are sorted before tests compare them.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// umask returns the mask it replaces, which is the only way to learn it here. The mask belongs to
// the whole process, so it must be put back; copying is off because a second object would restore
// it at the wrong time.
class scoped_umask {
public:
  explicit scoped_umask(mode_t mask) : previous_(::umask(mask)) {}
  ~scoped_umask() { ::umask(previous_); }
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

private:
  mode_t previous_;
};

// Both roots point into a fresh folder of the test: <base>/home/.quoronline
// and <base>/etc/quoronline, neither created yet.
class config_store_test : public ::testing::Test {
protected:
  config_store_test()
      : user_root_(base_.file("home/.quoronline/")),
        machine_root_(base_.file("etc/quoronline/")),
        roots_(user_root_, machine_root_) {
    ::mkdir(base_.file("home").c_str(), 0700);
    ::mkdir(base_.file("etc").c_str(), 0755);
  }

  const std::string& root(StorageLocation location) const {
    return location == storage_user ? user_root_ : machine_root_;
  }

  // The order of these members matters. The root paths are built from base_, and roots_ takes both
  // paths. Destruction runs backwards, so the redirection ends before the folder is removed.
  vexa_testing::temp_folder base_;
  const std::string user_root_;
  const std::string machine_root_;
  vexa_testing::config_roots roots_;
};

const StorageLocation both_locations[] = {storage_user, storage_machine};

// Slash and backslash both separate parts, and empty parts vanish; a key with no part left becomes
// "_". Within a part a space turns into "+", and bytes such as dots, signs and non-ASCII ones
// become "%" with two lower-case hex digits. A part can thus never be a real "." or "..".
TEST_F(config_store_test, keys_map_to_paths_below_the_root) {
  struct Case {
    std::string key;
    const char* path;  // below the root
  };
  const Case cases[] = {
      {"", "_"},
      {"\\", "_"},
      {"/\\//\\", "_"},
      {"a", "a"},
      {"a\\b", "a/b"},
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"\\a\\b\\", "a/b"},
      {"a\\\\b", "a/b"},
      {"a\\", "a"},
      {"a.b", "a%2eb"},
      {".", "%2e"},
      {"..", "%2e%2e"},
      {"..\\..\\etc\\passwd", "%2e%2e/%2e%2e/etc/passwd"},
      {"/../x", "%2e%2e/x"},
      {std::string("a\0b", 3), "a%00b"},
      {std::string("\0", 1), "%00"},
      {"-~ +", "%2d%7e+%2b"},
      {"\xc3\xa9", "%c3%a9"},
      {"Quor Lumvar\\upgrade\\periodical_upgrade_time", "Quor+Lumvar/upgrade/periodical_upgrade_time"},
      {"Quor Lumvar\\flags", "Quor+Lumvar/flags"},
      {"AutoTransport/Last public IP/10.0.0.1", "AutoTransport/Last+public+IP/10%2e0%2e0%2e1"},
  };
  for (StorageLocation location : both_locations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + " in location " + std::to_string(location));
      EXPECT_EQ(xstd::get_config_dir_ex(location, c.key), root(location) + c.path);
    }
  }
}

TEST_F(config_store_test, hostile_keys_stay_inside_the_root) {
  const std::string keys[] = {
      "..", "..\\..", "../../../outside", "..\\outside\\", "a\\..\\..\\b", std::string("x\0/../y", 7), "\\", "z\\",
      "./.", "...",
  };
  for (StorageLocation location : both_locations) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      xstd::set_config_string_ex(location, key, "v", storage_file);
      // The variable starts with the opposite answer, so the check below proves that the read set
      // it. Other tests do the same.
      StorageType type = storage_memory;
      EXPECT_EQ(xstd::get_config_string_ex(location, key, &type), "v");
      EXPECT_EQ(type, storage_file);
      const std::string path = fs::weakly_canonical(xstd::get_config_dir_ex(location, key)).string();
      // rfind at position 0 tests for a prefix. The root ends with a slash, so a neighbour whose
      // name merely begins like the root would not pass.
      EXPECT_EQ(path.rfind(root(location), 0), 0u) << path;
      EXPECT_TRUE(vexa::is_file(path));
    }
  }
  // Nothing appeared beside the two roots.
  const std::vector<std::string> tops = {"etc", "etc/quoronline", "home", "home/.quoronline"};
  std::vector<std::string> found;
  for (const std::string& path : tree(base_.path())) {
    // Fewer than two slashes keeps the top two levels: "etc/quoronline" has one and stays, while a
    // value file below it has two and is left out.
    if (std::count(path.begin(), path.end(), '/') < 2) found.push_back(path);
  }
  EXPECT_EQ(found, tops);
}

TEST_F(config_store_test, values_round_trip_byte_for_byte) {
  // The values cover a zero byte, a line break and a non-ASCII byte, then a long value. The short
  // one after it shows that nothing of the 200000 bytes stays behind.
  const std::string values[] = {"1", std::string("a\0b\n\xff", 5), std::string(200000, 'z'), "x"};
  for (StorageLocation location : both_locations) {
    for (const std::string& value : values) {
      SCOPED_TRACE(value.substr(0, 8));
      xstd::set_config_string_ex(location, "Quor Lumvar\\default_grid", value, storage_file);
      StorageType type = storage_memory;
      EXPECT_EQ(xstd::get_config_string_ex(location, "Quor Lumvar\\default_grid", &type), value);
      EXPECT_EQ(type, storage_file);
      // The file holds the bare value, without a header or a closing line break, so other programs
      // can read and write it directly.
      EXPECT_EQ(vexa_testing::read_file(root(location) + "Quor+Lumvar/default_grid"), value);
      EXPECT_EQ(xstd::get_config_string_ex(location, "Quor Lumvar\\default_grid", nullptr), value);
    }
    // Writes leave no temporary file behind.
    EXPECT_EQ(tree(root(location)), (std::vector<std::string>{"Quor+Lumvar", "Quor+Lumvar/default_grid"}));
  }
}

TEST_F(config_store_test, missing_and_unreadable_values_read_empty) {
  StorageType type = storage_memory;
  EXPECT_EQ(xstd::get_config_string_ex(storage_user, "never\\written", &type), "");
  EXPECT_EQ(type, storage_file);
  // Storing "dir\\inner" makes "dir" a folder, and a folder read as a value gives the empty
  // string.
  xstd::set_config_string_ex(storage_user, "dir\\inner", "v", storage_file);
  type = storage_memory;
  EXPECT_EQ(xstd::get_config_string_ex(storage_user, "dir", &type), "");
  EXPECT_EQ(type, storage_file);
}

// Reads of a key are answered from its file each time: a value that
// another program writes after a read found nothing is seen by the next
// read, and so is its removal.
TEST_F(config_store_test, files_written_behind_the_store_are_read_at_once) {
  for (StorageLocation location : both_locations) {
    SCOPED_TRACE(location == storage_user ? "user" : "machine");
    const std::string key = "Quor Lumvar\\later\\value";
    // Reading before the file exists matters: a store that remembered the empty answer would fail
    // the next check.
    EXPECT_EQ(xstd::get_config_string_ex(location, key, nullptr), "");
    fs::create_directories(root(location) + "Quor+Lumvar/later");
    vexa_testing::write_file(root(location) + "Quor+Lumvar/later/value", "from outside");
    EXPECT_EQ(xstd::get_config_string_ex(location, key, nullptr), "from outside");
    fs::remove(root(location) + "Quor+Lumvar/later/value");
    EXPECT_EQ(xstd::get_config_string_ex(location, key, nullptr), "");
  }
}

TEST_F(config_store_test, a_file_in_the_way_becomes_a_folder) {
  for (StorageLocation location : both_locations) {
    xstd::set_config_string_ex(location, "a", "x", storage_file);
    // "a\\b" needs a folder where the file "a" stands. The newer write wins, so the value of "a"
    // is lost.
    xstd::set_config_string_ex(location, "a\\b", "y", storage_file);
    EXPECT_TRUE(vexa::is_directory(root(location) + "a"));
    EXPECT_EQ(xstd::get_config_string_ex(location, "a", nullptr), "");
    EXPECT_EQ(xstd::get_config_string_ex(location, "a\\b", nullptr), "y");
  }
}

TEST_F(config_store_test, a_file_standing_as_the_root_is_replaced) {
  // The same rule holds one level up, where a plain file occupies the place of the root folder.
  vexa_testing::write_file(base_.file("etc/quoronline"), "in the way");
  xstd::set_config_string_ex(storage_machine, "k", "v", storage_file);
  EXPECT_TRUE(vexa::is_directory(machine_root_));
  StorageType type = storage_memory;
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "k", &type), "v");
  EXPECT_EQ(type, storage_file);
}

TEST_F(config_store_test, an_empty_value_deletes_the_file_and_keeps_folders) {
  for (StorageLocation location : both_locations) {
    xstd::set_config_string_ex(location, "a\\b\\c", "v", storage_file);
    xstd::set_config_string_ex(location, "a\\b\\c", "", storage_file);
    EXPECT_FALSE(vexa::file_exists(root(location) + "a/b/c"));
    EXPECT_TRUE(vexa::is_directory(root(location) + "a/b"));
    // The folder a/b is still there, yet the key itself no longer exists.
    EXPECT_FALSE(xstd::exists_config_storage(location, "a\\b\\c"));
    // Emptying a missing key is no failure.
    xstd::set_config_string_ex(location, "a\\b\\c", "", storage_file);
    EXPECT_EQ(xstd::get_config_string_ex(location, "a\\b\\c", nullptr), "");
  }
}

TEST_F(config_store_test, memory_values_shadow_files_until_the_next_file_write) {
  for (StorageLocation location : both_locations) {
    SCOPED_TRACE(location);
    // A key of its own per location, so the other location has no file.
    const std::string k = "k" + std::to_string(location);
    const std::string file = root(location) + k;
    xstd::set_config_string_ex(location, k, "on disk", storage_file);
    xstd::set_config_string_ex(location, k, "in memory", storage_memory);
    EXPECT_EQ(vexa_testing::read_file(file), "on disk");
    StorageType type = storage_file;
    EXPECT_EQ(xstd::get_config_string_ex(location, k, &type), "in memory");
    EXPECT_EQ(type, storage_memory);
    // The same key of the other location has no memory value.
    const StorageLocation other = location == storage_user ? storage_machine : storage_user;
    // This read would give "in memory" if the two locations shared their memory values.
    EXPECT_EQ(xstd::get_config_string_ex(other, k, &type), "");
    EXPECT_EQ(type, storage_file);

    // An empty memory value only drops the memory value.
    xstd::set_config_string_ex(location, k, "", storage_memory);
    EXPECT_EQ(xstd::get_config_string_ex(location, k, &type), "on disk");
    EXPECT_EQ(type, storage_file);

    xstd::set_config_string_ex(location, k, "in memory", storage_memory);
    // A successful file write must also drop the memory value, or reads would go on returning the
    // older text.
    xstd::set_config_string_ex(location, k, "new on disk", storage_file);
    EXPECT_EQ(xstd::get_config_string_ex(location, k, &type), "new on disk");
    EXPECT_EQ(type, storage_file);

    // Memory values are not files: neither exists nor listings see them,
    // and deleting the key leaves them.
    xstd::set_config_string_ex(location, "mem_only", "m", storage_memory);
    EXPECT_FALSE(xstd::exists_config_storage(location, "mem_only"));
    xstd::delete_config_storage(location, "mem_only");
    EXPECT_EQ(xstd::get_config_string_ex(location, "mem_only", &type), "m");
    // The value is dropped by hand, since deleting the key has just been shown to leave it in
    // memory.
    xstd::set_config_string_ex(location, "mem_only", "", storage_memory);
  }
}

TEST_F(config_store_test, user_files_are_private_and_machine_files_world_readable) {
  struct Case {
    mode_t umask;
  };
  // A plain create with mode 0666 would give 0644, 0600 and 0666 under these three masks. The
  // expected modes are the same in every round, so they cannot depend on the mask.
  const Case cases[] = {{022}, {077}, {0}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    scoped_umask mask(c.umask);
    // The round number gives each mask a key and a folder of its own.
    const std::string key = "Quor Lumvar\\upgrade" + std::to_string(round++) + "\\update_available";
    // The first pass creates the file and the second replaces it; the modes must hold after both.
    for (int write = 0; write < 2; ++write) {
      xstd::set_config_string_ex(storage_user, key, "value " + std::to_string(write), storage_file);
      xstd::set_config_string_ex(storage_machine, key, "value " + std::to_string(write), storage_file);
      const std::string user_file = xstd::get_config_dir_ex(storage_user, key);
      const std::string machine_file = xstd::get_config_dir_ex(storage_machine, key);
      EXPECT_EQ(mode_of(user_file), 0600u);
      EXPECT_EQ(mode_of(vexa::dirname(user_file)), 0700u);
      EXPECT_EQ(mode_of(machine_file), 0644u);
      EXPECT_EQ(mode_of(vexa::dirname(machine_file)), 0755u);
    }
    EXPECT_EQ(mode_of(user_root_), 0700u);
    EXPECT_EQ(mode_of(user_root_ + "Quor+Lumvar"), 0700u);
    EXPECT_EQ(mode_of(machine_root_ + "Quor+Lumvar"), 0755u);
    xstd::delete_config_storage(storage_user, "");
    // Both roots go away, so that the next round has to create its folders under its own mask.
    vexa::delete_recursive(user_root_);
    vexa::delete_recursive(machine_root_);
  }
  // A file that was readable by others before is replaced, not reused.
  ::mkdir(user_root_.c_str(), 0700);
  vexa_testing::write_file(user_root_ + "open", "old");
  ::chmod((user_root_ + "open").c_str(), 0644);
  xstd::set_config_string_ex(storage_user, "open", "new", storage_file);
  // The old mode 0644 must not survive the write, or a private value would stay readable by
  // others.
  EXPECT_EQ(mode_of(user_root_ + "open"), 0600u);
  EXPECT_EQ(vexa_testing::read_file(user_root_ + "open"), "new");
}

TEST_F(config_store_test, listings_decode_names_and_split_files_from_folders) {
  for (StorageLocation location : both_locations) {
    xstd::set_config_string_ex(location, "top\\Quor Lumvar", "spaced", storage_file);
    xstd::set_config_string_ex(location, "top\\a.b", "dotted", storage_file);
    xstd::set_config_string_ex(location, "top\\folder\\inner", "deeper", storage_file);
    xstd::set_config_string_ex(location, "top\\Grid Folder\\inner", "deeper", storage_file);
    // A write that never finished leaves a "." name; it is no key.
    vexa_testing::write_file(root(location) + "top/.new_abc123", "partial");
    ::mkdir((root(location) + "top/.hidden").c_str(), 0700);

    // The map is filled before the call to show that a listing merges: "a.b" is overwritten with
    // the stored value, while "kept" has no file and stays. The two names with a leading dot must
    // not show up, and no key can produce one, since its dots are encoded.
    std::map<std::string, std::string> values = {{"a.b", "replaced"}, {"kept", "before"}};
    xstd::list_config_values_ex(location, "top", values);
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"Quor Lumvar", "spaced"}, {"a.b", "dotted"}, {"kept", "before"}}));

    // Folder names are appended after what the vector holds. The sort starts at the second element
    // to leave "before" in front, and "Grid Folder" precedes "folder" because capitals sort first.
    std::vector<std::string> keys = {"before"};
    xstd::list_config_keys_ex(location, "top", keys);
    std::sort(keys.begin() + 1, keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"before", "Grid Folder", "folder"}));

    // A missing folder, or a file, lists nothing.
    for (const char* key : {"missing", "top\\a.b"}) {
      SCOPED_TRACE(key);
      std::map<std::string, std::string> none = {{"x", "y"}};
      xstd::list_config_values_ex(location, key, none);
      // The entry passed in is still the only one, so a key without a folder neither adds nor
      // clears anything.
      EXPECT_EQ(none.size(), 1u);
      std::vector<std::string> no_keys;
      xstd::list_config_keys_ex(location, key, no_keys);
      EXPECT_TRUE(no_keys.empty());
    }
  }
}

// One broken entry must not end the listing: the readable value beside it is still returned.
TEST_F(config_store_test, listing_values_skips_unreadable_entries) {
  xstd::set_config_string_ex(storage_user, "l\\readable", "r", storage_file);
  // Not even root can read through a link to nothing.
  ASSERT_EQ(::symlink("missing-target", (user_root_ + "l/dangling").c_str()), 0);
  std::map<std::string, std::string> values;
  xstd::list_config_values_ex(storage_user, "l", values);
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"readable", "r"}}));
  std::vector<std::string> keys;
  xstd::list_config_keys_ex(storage_user, "l", keys);
  // The link leads nowhere, so it does not count as a folder either.
  EXPECT_TRUE(keys.empty());
}

TEST_F(config_store_test, exists_and_delete_work_on_whole_subtrees) {
  for (StorageLocation location : both_locations) {
    xstd::set_config_string_ex(location, "Grid\\relay\\host", "h", storage_file);
    xstd::set_config_string_ex(location, "Grid\\relay\\port", "p", storage_file);
    xstd::set_config_string_ex(location, "Grid\\other", "o", storage_file);
    struct Case {
      const char* key;
      bool exists;
    };
    // A key exists when it has a value or when other keys lie below it, so "Grid" counts although
    // nothing was stored under that name itself.
    const Case before[] = {{"Grid", true}, {"Grid\\relay", true}, {"Grid\\relay\\host", true}, {"Grid\\none", false}};
    for (const Case& c : before) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(xstd::exists_config_storage(location, c.key), c.exists);
    }
    xstd::delete_config_storage(location, "Grid\\relay");
    // Deleting a key that was never written is allowed and changes nothing.
    xstd::delete_config_storage(location, "Grid\\never");
    EXPECT_FALSE(xstd::exists_config_storage(location, "Grid\\relay"));
    EXPECT_EQ(xstd::get_config_string_ex(location, "Grid\\relay\\host", nullptr), "");
    EXPECT_EQ(xstd::get_config_string_ex(location, "Grid\\other", nullptr), "o");
  }
}

// When a file cannot be written, the two locations differ: a machine value is kept in this
// process's memory, so that it can still be read here, while a user value is lost and reads as
// empty.
TEST_F(config_store_test, unwritable_machine_values_fall_back_to_memory_and_user_values_are_dropped) {
  // A file where the roots' parent folder should be: not even root can
  // create folders below it.
  vexa_testing::write_file(base_.file("blocked"), "");
  // These roots replace the fixture's until the end of the test. Both lie below a plain file, so
  // creating their folders must fail.
  vexa_testing::config_roots blocked(base_.file("blocked/home/.quoronline"), base_.file("blocked/etc/quoronline"));
  StorageType type = storage_file;
  xstd::set_config_string_ex(storage_machine, "Quor Evrion\\uid", "id-1", storage_file);
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "Quor Evrion\\uid", &type), "id-1");
  EXPECT_EQ(type, storage_memory);
  // The value is readable but has no file, and existence goes by files.
  EXPECT_FALSE(xstd::exists_config_storage(storage_machine, "Quor Evrion\\uid"));
  // A later file write that fails again replaces the memory value.
  xstd::set_config_string_ex(storage_machine, "Quor Evrion\\uid", "id-2", storage_file);
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "Quor Evrion\\uid", &type), "id-2");
  // An empty value is not kept, neither in memory.
  xstd::set_config_string_ex(storage_machine, "Quor Evrion\\uid", "", storage_file);
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "Quor Evrion\\uid", &type), "");
  // The type is back to file, which shows that the memory value is gone and not merely empty.
  EXPECT_EQ(type, storage_file);

  xstd::set_config_string_ex(storage_user, "Quor Lumvar\\port_forward", "rules", storage_file);
  EXPECT_EQ(xstd::get_config_string_ex(storage_user, "Quor Lumvar\\port_forward", &type), "");
  EXPECT_EQ(type, storage_file);
}

// A folder in the way of a value file is not replaced, since that would delete the keys below it;
// a file in the way of a folder is. The write of "k" therefore fails, and the machine value moves
// to memory while the user value is dropped.
TEST_F(config_store_test, a_folder_standing_as_the_value_file_is_kept) {
  xstd::set_config_string_ex(storage_machine, "k\\below", "v", storage_file);
  StorageType type = storage_file;
  xstd::set_config_string_ex(storage_machine, "k", "value", storage_file);
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "k", &type), "value");
  EXPECT_EQ(type, storage_memory);
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "k\\below", nullptr), "v");
  xstd::set_config_string_ex(storage_user, "k\\below", "v", storage_file);
  xstd::set_config_string_ex(storage_user, "k", "value", storage_file);
  EXPECT_EQ(xstd::get_config_string_ex(storage_user, "k", &type), "");
  EXPECT_EQ(type, storage_file);
}

// Run only by the test below, as the user nobody, on the roots it names.
TEST(config_store_child, DISABLED_machine_write_without_rights) {
  const char* user = std::getenv("QUOR_TEST_USER_ROOT");
  const char* machine = std::getenv("QUOR_TEST_MACHINE_ROOT");
  // Without both variables the roots are unknown, so a run started by hand ends here before it
  // writes anything.
  ASSERT_TRUE(user && machine);
  // Root is not bound by permission bits, so as root the write would succeed and the test would
  // show nothing.
  ASSERT_NE(::geteuid(), 0u);
  vexa_testing::config_roots roots(user, machine);
  xstd::set_config_string_ex(storage_machine, "Quor Lumvar\\flags\\x", "1", storage_file);
  StorageType type = storage_file;
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "Quor Lumvar\\flags\\x", &type), "1");
  EXPECT_EQ(type, storage_memory);
  EXPECT_FALSE(xstd::exists_config_storage(storage_machine, "Quor Lumvar\\flags"));
}

// Starts this same program again as the user nobody, limited to the disabled test above, and hands
// it the roots through the environment. The child checks its own view; this process then checks
// that nothing reached the disk.
TEST_F(config_store_test, unprivileged_machine_write_stays_in_that_process) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  // The child must reach the program and the roots: open the test folder
  // for traversal, keep the machine root owned by root with 0755.
  ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(machine_root_.c_str(), 0755), 0);
  // The paths are quoted for the shell, which system uses to run the line. runuser without a login
  // option passes the two variables on.
  const std::string command = "env QUOR_TEST_USER_ROOT=" + vexa::quote_cmdline_unix(base_.file("nobody_home")) +
                              " QUOR_TEST_MACHINE_ROOT=" + vexa::quote_cmdline_unix(machine_root_) +
                              " runuser -u nobody -- " + vexa::quote_cmdline_unix(vexa::get_exe_path()) +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter=config_store_child.DISABLED_machine_write_without_rights";
  const int status = std::system(command.c_str());
  // system returns a wait status, so a normal end must be established before the exit code is
  // taken from it. The child exits with 0 when its checks passed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree(machine_root_).empty());
  StorageType type = storage_memory;
  // The value lived in the child's memory and ended with it.
  EXPECT_EQ(xstd::get_config_string_ex(storage_machine, "Quor Lumvar\\flags\\x", &type), "");
  EXPECT_EQ(type, storage_file);
}

// Sets HOME for its lifetime; null unsets it.
class scoped_home {
public:
  explicit scoped_home(const char* value) {
    // The old value is copied, since the pointer from getenv may not outlive the next change. had_
    // tells an unset HOME from an empty one, as saved_ is empty in both cases.
    if (const char* old = std::getenv("HOME")) saved_ = old, had_ = true;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~scoped_home() {
    if (had_) ::setenv("HOME", saved_.c_str(), 1);
    else ::unsetenv("HOME");
  }
  scoped_home(const scoped_home&) = delete;
  scoped_home& operator=(const scoped_home&) = delete;

private:
  std::string saved_;
  bool had_ = false;
};

std::string passwd_home() {
  // The parentheses keep run_tool's input redirection off cut, which would otherwise read the
  // empty input file instead of getent's output.
  std::string home = vexa_testing::run_tool("(getent passwd \"$(id -u)\" | cut -d: -f6)", "");
  if (!home.empty() && home.back() == '\n') home.pop_back();
  return home;
}

// No redirection is active here, so the test asks for paths and stores nothing.
TEST(config_store_roots, production_roots) {
  struct Case {
    const char* home;  // null: unset
    std::string user_root;
  };
  const std::string from_passwd = passwd_home() + "/.quoronline/";
  // A HOME with or without a closing slash gives a single slash, and "/" does not give two. An
  // unset or empty HOME falls back to the home folder in the user database.
  const Case cases[] = {
      {"/home/someone", "/home/someone/.quoronline/"},
      {"/home/someone/", "/home/someone/.quoronline/"},
      {"/", "/.quoronline/"},
      {nullptr, from_passwd},
      {"", from_passwd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    scoped_home home(c.home);
    EXPECT_EQ(xstd::get_config_dir_ex(storage_user), c.user_root);
    EXPECT_EQ(xstd::get_config_dir_ex(storage_user, "Quor Lumvar\\default_grid"),
              c.user_root + "Quor+Lumvar/default_grid");
  }
  EXPECT_NE(from_passwd, "/tmp/.quoronline/");
  EXPECT_EQ(xstd::get_config_dir_ex(storage_machine), "/etc/quoronline/");
  EXPECT_EQ(xstd::get_config_dir_ex(storage_machine, "Quor Lumvar\\flags"), "/etc/quoronline/Quor+Lumvar/flags");
}

// Roots may be given with or without a closing slash; "/outer/user" reads back as "/outer/user/".
// When the inner object ends, the outer roots must return and not the real ones.
TEST(config_store_roots, redirection_nests_and_ends_with_its_scope) {
  {
    vexa_testing::config_roots outer("/outer/user", "/outer/machine/");
    EXPECT_EQ(xstd::get_config_dir_ex(storage_user), "/outer/user/");
    {
      vexa_testing::config_roots inner("/inner/user/", "/inner/machine");
      EXPECT_EQ(xstd::get_config_dir_ex(storage_machine, "k"), "/inner/machine/k");
    }
    EXPECT_EQ(xstd::get_config_dir_ex(storage_machine, "k"), "/outer/machine/k");
  }
  EXPECT_EQ(xstd::get_config_dir_ex(storage_machine), "/etc/quoronline/");
}

TEST(config_store_roots, init_storage_can_run_again) {
  xstd::init_storage();
  // The second call must do no harm: values can still be stored and read afterwards.
  xstd::init_storage();
  vexa_testing::temp_folder folder;
  vexa_testing::config_roots roots(folder.file("u"), folder.file("m"));
  xstd::set_config_string_ex(storage_user, "k", "v", storage_memory);
  EXPECT_EQ(xstd::get_config_string_ex(storage_user, "k", nullptr), "v");
  xstd::set_config_string_ex(storage_user, "k", "", storage_memory);
}

// Lines of the "secure_storage" channel since the fixture began.
std::vector<std::string> g_secure_lines;

// The filter is set as a plain function pointer and can carry no state, which is why the lines go
// to a global list. The text is taken by its length, not up to a zero byte.
int keep_secure_lines(const char* text, int length) {
  const std::string line(text, static_cast<size_t>(length));
  if (line.find("secure_storage: ") != std::string::npos) g_secure_lines.push_back(line);
  return 1;
}

// The list is emptied before the filter goes in, so a test starts with no lines of an earlier one.
// The destructor removes the filter, so later tests are not collected.
class secure_value_test : public ::testing::Test {
protected:
  secure_value_test() {
    g_secure_lines.clear();
    vexa::errlog::set_log_filter(&keep_secure_lines);
  }
  ~secure_value_test() override { vexa::errlog::set_log_filter(nullptr); }

  static int lines_with(const std::string& text) {
    return static_cast<int>(std::count_if(g_secure_lines.begin(), g_secure_lines.end(),
                                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
};

// Reads the keyring through another program, so the store is not checked against itself. The tool
// fails when it finds nothing, and "|| true" keeps run_tool from reporting that; the result is
// then empty.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  return vexa_testing::run_tool("secret-tool lookup service " + vexa::quote_cmdline_unix(service) + " account " +
                                    vexa::quote_cmdline_unix(account) + " || true",
                                "");
}

// The error names the function that was called, so the expected text is built from each case's
// name.
TEST_F(secure_value_test, an_empty_key_is_refused_by_name) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"get_secure_value", [] { xstd::get_secure_value(storage_user, "", nullptr); }},
      {"set_secure_value", [] { xstd::set_secure_value(storage_user, "", "v", nullptr); }},
      {"delete_secure_value", [] { xstd::delete_secure_value(storage_user, "", nullptr); }},
      {"exists_secure_value", [] { xstd::exists_secure_value(storage_machine, "", "Other"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text(c.call), std::string(":Error in '") + c.name + "'");
  }
  // The refusal comes before any keyring query, so nothing is logged.
  EXPECT_TRUE(g_secure_lines.empty());
}

TEST_F(secure_value_test, values_go_to_the_keyring_under_the_product_service) {
  // Stands before the first keyring call, so nothing below runs here when it returns true.
  if (vexa_testing::rerun_in_test_keyring()) return;
  const std::string key = "Quor Lumvar\\session\\password";
  EXPECT_TRUE(xstd::set_secure_value(storage_user, key, "s3cret", nullptr));
  // The first store searches in vain once, then adds the item.
  EXPECT_EQ(g_secure_lines.size(), 1u);
  EXPECT_EQ(lines_with("keychain query for " + key + " failed with message: "), 1);
  EXPECT_EQ(secret_tool_lookup("Quor Online", key), "s3cret");

  // Whatever the location, it is the same item.
  EXPECT_EQ(xstd::get_secure_value(storage_machine, key, nullptr), "s3cret");
  EXPECT_TRUE(xstd::exists_secure_value(storage_user, key, nullptr));
  // A null service stands for the product's own service, so the same key under another name finds
  // nothing.
  EXPECT_EQ(xstd::get_secure_value(storage_user, key, "Other Service"), "");

  g_secure_lines.clear();
  EXPECT_TRUE(xstd::set_secure_value(storage_user, key, "changed", nullptr));
  // This time the search finds the item and replaces its secret, so the message of the first store
  // does not come again.
  EXPECT_TRUE(g_secure_lines.empty());
  EXPECT_EQ(secret_tool_lookup("Quor Online", key), "changed");
  EXPECT_EQ(xstd::get_secure_value(storage_user, key, nullptr), "changed");

  // A named service is an item of its own.
  EXPECT_TRUE(xstd::set_secure_value(storage_user, key, "other", "Other Service"));
  EXPECT_EQ(secret_tool_lookup("Other Service", key), "other");
  EXPECT_EQ(xstd::get_secure_value(storage_user, key, nullptr), "changed");

  // Secrets never reach the log, only keys do.
  for (const std::string& line : g_secure_lines) {
    // These are the two values stored since the list was last cleared. The search is
    // case-sensitive, so the service name "Other Service" would not match "other".
    EXPECT_EQ(line.find("changed"), std::string::npos);
    EXPECT_EQ(line.find("other"), std::string::npos);
  }
}

TEST_F(secure_value_test, reads_what_secret_tool_stored) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  // The single quotes keep the backslash in the account name as it is. The secret goes in through
  // standard input, so it is not part of the command line.
  vexa_testing::run_tool("secret-tool store --label=by-hand service 'Quor Online' account 'Grid\\token'", "t0ken");
  EXPECT_EQ(xstd::get_secure_value(storage_user, "Grid\\token", nullptr), "t0ken");
  EXPECT_TRUE(xstd::exists_secure_value(storage_user, "Grid\\token", nullptr));
  EXPECT_TRUE(g_secure_lines.empty());
}

TEST_F(secure_value_test, empty_values_delete_and_count_as_absent) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  ASSERT_TRUE(xstd::set_secure_value(storage_user, "k", "v", nullptr));
  // Storing an empty value deletes the item and returns true because there was one to delete.
  EXPECT_TRUE(xstd::set_secure_value(storage_user, "k", "", nullptr));
  EXPECT_EQ(secret_tool_lookup("Quor Online", "k"), "");
  EXPECT_FALSE(xstd::exists_secure_value(storage_user, "k", nullptr));
  EXPECT_EQ(xstd::get_secure_value(storage_user, "k", nullptr), "");

  g_secure_lines.clear();
  EXPECT_FALSE(xstd::delete_secure_value(storage_user, "k", nullptr));
  EXPECT_FALSE(xstd::set_secure_value(storage_user, "k", "", nullptr));
  // The item is gone, so both calls above return false, and each logs one search in vain.
  EXPECT_EQ(lines_with("keychain query for k failed with message: "), 2);

  // An item whose data is empty is there but counts as absent, and so is
  // not deleted either.
  vexa_testing::run_tool("secret-tool store --label=empty service 'Quor Online' account hollow", "");
  EXPECT_FALSE(xstd::exists_secure_value(storage_user, "hollow", nullptr));
  EXPECT_EQ(xstd::get_secure_value(storage_user, "hollow", nullptr), "");
  EXPECT_FALSE(xstd::delete_secure_value(storage_user, "hollow", nullptr));

  ASSERT_TRUE(xstd::set_secure_value(storage_user, "d", "v", nullptr));
  EXPECT_TRUE(xstd::delete_secure_value(storage_user, "d", nullptr));
  EXPECT_FALSE(xstd::exists_secure_value(storage_user, "d", nullptr));
}

TEST_F(secure_value_test, an_unreachable_keyring_is_logged_and_reported) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A copy is needed, as setting the variable again may invalidate the pointer from getenv.
  const std::string previous = saved ? saved : "";
  vexa_testing::temp_folder folder;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("no-bus")).c_str(), 1);
  // The results are kept and checked later, so the wrong address is in force for these three calls
  // and no longer.
  const std::string got = xstd::get_secure_value(storage_user, "k", nullptr);
  const bool stored = xstd::set_secure_value(storage_user, "k", "v", nullptr);
  const bool exists = xstd::exists_secure_value(storage_user, "k", nullptr);
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(got, "");
  EXPECT_FALSE(stored);
  EXPECT_FALSE(exists);
  // The read, the store and the existence check each search once, which makes three. The store
  // goes on after its failed search and logs the failed write too.
  EXPECT_EQ(lines_with("keychain query for k failed with message: "), 3);
  EXPECT_EQ(lines_with("keychain set for k failed with message: "), 1);
}

}  // namespace

namespace {

// Inherits the redirected roots under a suite name of its own.
class config_strings_test : public config_store_test {};

TEST_F(config_strings_test, lists_round_trip_whatever_their_bytes) {
  // An empty list and a list with one empty string must stay different. Braces, quotes and
  // backslashes appear as content because the stored form uses them itself, and the strings with a
  // zero byte or line breaks must not be cut.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"/usr/share/backgrounds/a.png", "pixmap:0x400001"},
      {"with \"quotes\" and \\ back\\slashes", "}", "{", " leading and trailing ", "a } b"},
      {std::string("nul\0byte", 8), "line\nbreak\r\n", "tab\there", "\x7f\x01", "\xc3\xa9t\xc3\xa9", "\\\n"},
  };
  for (StorageLocation location : both_locations) {
    for (const auto& list : lists) {
      SCOPED_TRACE(::testing::PrintToString(list));
      xstd::set_config_strings(location, "/quorlumvar/desktop/optimize/backgrounds", list);
      // The old element must vanish: reading a list replaces the vector, unlike the key listing,
      // which appends.
      std::vector<std::string> read = {"stale"};
      EXPECT_EQ(xstd::get_config_strings(location, "/quorlumvar/desktop/optimize/backgrounds", read), list.size());
      EXPECT_EQ(read, list);
    }
  }
}

TEST_F(config_strings_test, the_stored_form_is_a_braced_list_of_quoted_tokens_in_the_value_file) {
  xstd::set_config_strings(storage_user, "a\\list", {"one", "t\"w\\o", "x\ny"});
  const std::string file = user_root_ + "a/list";
  // A quote and a backslash each gain a backslash, and the line break becomes \x0a, so the whole
  // list stays on one line.
  EXPECT_EQ(vexa_testing::read_file(file), "{ \"one\" \"t\\\"w\\\\o\" \"x\\x0ay\" }");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(tree(user_root_), (std::vector<std::string>{"a", "a/list"}));
  xstd::set_config_strings(storage_user, "a\\list", {});
  // An empty list is still written as a pair of braces. Its file stays, whereas storing an empty
  // string would delete it.
  EXPECT_EQ(vexa_testing::read_file(file), "{ }");
}

TEST_F(config_strings_test, lists_written_by_hand_are_read_as_tokens) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  // Words without quotes are accepted, tokens may touch, and white space around the braces is
  // skipped. In the third case \t is a tab, \x41 is the letter A, and the unknown escape \q gives
  // a plain q.
  const Case cases[] = {
      {"{ alpha \"be ta\" }", {"alpha", "be ta"}},
      {"\n\t{\"a\"\"b\"}\n", {"a", "b"}},
      {"{ \"\\t\\x41\\q\" }", {"\tAq"}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    xstd::set_config_string_ex(storage_user, "hand", c.stored, storage_file);
    std::vector<std::string> read;
    EXPECT_EQ(xstd::get_config_strings(storage_user, "hand", read), c.expected.size());
    EXPECT_EQ(read, c.expected);
  }
}

TEST_F(config_strings_test, missing_and_malformed_values_give_no_strings) {
  // A list without its opening or closing brace counts as no list at all: "{ a b" gives zero
  // strings, not two. The empty text deletes the file, so it stands for a value that is not there.
  const char* const malformed[] = {"", "plain text", "{ \"unclosed\" ", "{ a b", "\"a\" }", "{ \"open"};
  for (const char* stored : malformed) {
    SCOPED_TRACE(stored);
    xstd::set_config_string_ex(storage_user, "bad", stored, storage_file);
    std::vector<std::string> read = {"stale"};
    EXPECT_EQ(xstd::get_config_strings(storage_user, "bad", read), 0u);
    EXPECT_TRUE(read.empty());
  }
  std::vector<std::string> read = {"stale"};
  // Nothing was stored in the machine root, so this reads a key with neither file nor folder.
  EXPECT_EQ(xstd::get_config_strings(storage_machine, "never\\written", read), 0u);
  EXPECT_TRUE(read.empty());
}

}  // namespace
