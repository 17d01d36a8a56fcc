/*
 * Checks that a cached read of a small file gives what is on disk, however the file or the folders
 * above it were changed, and that a repeated read is still served from memory. A table of changes
 * drives the first test: prepare, read twice, change, read again. The others cover links, grouped
 * reads, unusual paths, large numbers of files, a fork and concurrent readers. Cached content
 * outlives a single call, so each test works in a temporary folder of its own.
 */
#include "base/files/file_read_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using vexa::read_small_file_cached;
using vexa_testing::temp_folder;

// A change made after the cache has seen the old state must show in the
// very next read, whoever made it.
struct change_case {
  const char* name;
  // Runs when the empty folders a/b already exist below root.
  std::function<void(const std::string& root)> before;  // the state first read
  std::function<void(const std::string& root)> change;
  const char* read;  // below root
  // An empty string stands for a file that is not there, because the read gives the same for both.
  const char* old_content;
  const char* new_content;
};

// Writes the file, making its folders first.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  vexa_testing::write_file(path, content);
}

// A failed assertion returns from this function only; the test itself goes on and is marked as
// failed.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(file_read_cache, a_read_after_a_change_sees_the_change) {
  const std::vector<change_case> cases = {
      {"file created where none was", [](const std::string&) {},
       [](const std::string& r) { put(r + "/a/b/value", "new"); }, "a/b/value", "", "new"},
      {"file rewritten in place", [](const std::string& r) { put(r + "/a/b/value", "old"); },
       [](const std::string& r) { put(r + "/a/b/value", "newer"); }, "a/b/value", "old", "newer"},
      {"file replaced by a rename", [](const std::string& r) { put(r + "/a/b/value", "old"); },
       [](const std::string& r) {
         // The name gets a different file by the rename; the old file's content is not written to.
         put(r + "/a/b/.tmp", "renamed");
         fs::rename(r + "/a/b/.tmp", r + "/a/b/value");
       },
       "a/b/value", "old", "renamed"},
      {"file deleted", [](const std::string& r) { put(r + "/a/b/value", "old"); },
       [](const std::string& r) { fs::remove(r + "/a/b/value"); }, "a/b/value", "old", ""},
      {"missing folders made with the file", [](const std::string&) {},
       [](const std::string& r) {
         // The folders appear one below the other before the file does, so noticing only the first
         // new one is not enough.
         fs::create_directories(r + "/x/y/z");
         put(r + "/x/y/z/value", "deep");
       },
       "x/y/z/value", "", "deep"},
      {"parent folder swapped by renames",
       [](const std::string& r) {
         put(r + "/a/b/value", "old");
         put(r + "/other/value", "swapped");
       },
       [](const std::string& r) {
         // Neither value file is touched. Only folder names change, so watching the file alone
         // would miss it.
         fs::rename(r + "/a/b", r + "/gone");
         fs::rename(r + "/other", r + "/a/b");
       },
       "a/b/value", "old", "swapped"},
      {"grandparent deleted and made again",
       [](const std::string& r) { put(r + "/a/b/value", "old"); },
       [](const std::string& r) {
         // The new folders have the old names but are other folders, so a watch held on the old
         // ones says nothing about them.
         fs::remove_all(r + "/a");
         fs::create_directories(r + "/a/b");
         put(r + "/a/b/value", "again");
       },
       "a/b/value", "old", "again"},
      {"link in the path pointed elsewhere",
       [](const std::string& r) {
         put(r + "/one/value", "one");
         put(r + "/two/value", "two");
         fs::create_directory_symlink(r + "/one", r + "/link");
       },
       [](const std::string& r) {
         // Both value files and their folders stay as they are; only the link's target differs.
         fs::remove(r + "/link");
         fs::create_directory_symlink(r + "/two", r + "/link");
       },
       "link/value", "one", "two"},
      {"another process writes", [](const std::string& r) { put(r + "/a/value", "old"); },
       [](const std::string& r) { shell("printf outside > '" + r + "/a/value'"); }, "a/value", "old", "outside"},
      {"file turned into a folder",
       [](const std::string& r) {
         // With a plain file at a/b the path a/b/value cannot exist, so the first read is empty.
         fs::remove(r + "/a/b");
         put(r + "/a/b", "file");
       },
       [](const std::string& r) {
         fs::remove(r + "/a/b");
         put(r + "/a/b/value", "below");
       },
       "a/b/value", "", "below"},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder folder;
    // Made for every case, including those that do not use them.
    fs::create_directories(folder.path() + "/a/b");
    c.before(folder.path());
    const std::string path = folder.path() + "/" + c.read;
    EXPECT_EQ(read_small_file_cached(path), c.old_content);
    // Repeated so that the change meets content already kept from the first read.
    EXPECT_EQ(read_small_file_cached(path), c.old_content);
    c.change(folder.path());
    // Read directly after the change, with no wait for a report to arrive.
    EXPECT_EQ(read_small_file_cached(path), c.new_content);
  }
}

TEST(file_read_cache, one_folder_by_two_paths_sees_changes_through_either) {
  temp_folder folder;
  put(folder.file("real/value"), "old");
  fs::create_directory_symlink(folder.file("real"), folder.file("link"));
  EXPECT_EQ(read_small_file_cached(folder.file("real/value")), "old");
  EXPECT_EQ(read_small_file_cached(folder.file("link/value")), "old");
  // Written through the real path only, yet the content kept for the link path must go as well.
  put(folder.file("real/value"), "new");
  EXPECT_EQ(read_small_file_cached(folder.file("link/value")), "new");
  EXPECT_EQ(read_small_file_cached(folder.file("real/value")), "new");
}

// Reads of one moment take the change reports once, at the first read,
// and that covers the changes of every file made before it.
TEST(file_read_cache, reads_of_one_moment_answer_as_of_its_first_read) {
  temp_folder folder;
  put(folder.file("a/value"), "a");
  put(folder.file("b/value"), "old");
  EXPECT_EQ(read_small_file_cached(folder.file("a/value")), "a");
  EXPECT_EQ(read_small_file_cached(folder.file("b/value")), "old");
  put(folder.file("b/value"), "new");
  vexa::small_file_reads moment;
  // The first read of the moment takes in the reports, including the one for b, though it asks for
  // a.
  EXPECT_EQ(moment.read(folder.file("a/value")), "a");
  EXPECT_EQ(moment.read(folder.file("b/value")), "new");
  // A later moment sees what was changed after the first one's reads.
  put(folder.file("a/value"), "a again");
  EXPECT_EQ(vexa::small_file_reads().read(folder.file("a/value")), "a again");
}

// The one change it cannot see, a write through a hard link in a folder it
// does not watch, shows that a second read comes from memory.
TEST(file_read_cache, a_second_read_comes_from_memory) {
  temp_folder folder;
  put(folder.file("watched/value"), "old");
  fs::create_directories(folder.file("elsewhere"));
  // Two names for one file, in different folders, of which only the first is read through the
  // cache.
  fs::create_hard_link(folder.file("watched/value"), folder.file("elsewhere/value"));
  EXPECT_EQ(read_small_file_cached(folder.file("watched/value")), "old");
  put(folder.file("elsewhere/value"), "new");
  // A direct read proves that the content did change, so the old value in the next check can only
  // come from memory.
  EXPECT_EQ(vexa::read_small_file(folder.file("watched/value")), "new");
  EXPECT_EQ(read_small_file_cached(folder.file("watched/value")), "old");
}

TEST(file_read_cache, paths_it_cannot_watch_read_the_disk) {
  temp_folder folder;
  put(folder.file("a/value"), "old");
  // Both name the same file as a/value, but with ".." and "." parts in the path.
  const std::vector<std::string> paths = {folder.file("a/../a/value"), folder.file("a/./value")};
  for (const std::string& path : paths) EXPECT_EQ(read_small_file_cached(path), "old") << path;
  put(folder.file("a/value"), "new");
  for (const std::string& path : paths) EXPECT_EQ(read_small_file_cached(path), "new") << path;
  // Neither names a file, and both give an empty string instead of an error.
  EXPECT_EQ(read_small_file_cached(""), "");
  EXPECT_EQ(read_small_file_cached("/"), "");
}

TEST(file_read_cache, stays_true_past_its_bounds) {
  temp_folder folder;
  // More files than it keeps, in more folders than it watches.
  for (int i = 0; i < 600; ++i) fs::create_directories(folder.file("f" + std::to_string(i)));
  // Every i names another file and none of them exists; i % 600 picks the folder, so i = 600 reads
  // f0/v600.
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(read_small_file_cached(folder.file("f" + std::to_string(i % 600) + "/v" + std::to_string(i))), "");
  put(folder.file("f0/v0"), "first");
  put(folder.file("f599/v4999"), "last");
  // This was the very first path read, with 4999 others after it, so a kept "no such file" must
  // not be given now.
  EXPECT_EQ(read_small_file_cached(folder.file("f0/v0")), "first");
  EXPECT_EQ(read_small_file_cached(folder.file("f599/v4999")), "last");
}

TEST(file_read_cache, a_forked_child_and_its_parent_each_see_changes) {
  temp_folder folder;
  put(folder.file("value"), "old");
  // Fills the cache before the fork, so the child starts with a copy of it.
  ASSERT_EQ(read_small_file_cached(folder.file("value")), "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's reads must not take the parent's change reports.
    bool sound = read_small_file_cached(folder.file("value")) == "old";
    put(folder.file("value"), "child");
    // The child makes no test assertions; its result goes back through the exit code.
    sound = sound && read_small_file_cached(folder.file("value")) == "child";
    ::_exit(sound ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent last read before the fork and has to notice a write made by another process.
  EXPECT_EQ(read_small_file_cached(folder.file("value")), "child");
}

TEST(file_read_cache, readers_on_threads_never_see_an_older_value_than_was_written_before_their_read) {
  temp_folder folder;
  const std::string path = folder.file("value");
  put(path, "0");
  constexpr int k_versions = 300;
  std::atomic<int> written{0};
  // Readers only set this flag; it is checked after they have been joined.
  std::atomic<bool> stale{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (written.load() < k_versions) {
        // Taken before the read, so it is a lower bound: with 41 here, seeing 42 is fine and
        // seeing 40 is stale.
        const int before = written.load();
        const std::string seen = read_small_file_cached(path);
        // A replace by rename never shows a partial file.
        if (seen.empty() || std::stoi(seen) < before) stale = true;
      }
    });
  }
  for (int v = 1; v <= k_versions; ++v) {
    // Written under another name in the same folder, so that the rename swaps in a finished file
    // in one step.
    put(path + ".tmp", std::to_string(v));
    fs::rename(path + ".tmp", path);
    // Raised only after the rename, so a number seen here is already on disk. Reaching 300 also
    // ends the readers' loops.
    written = v;
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(stale.load());
  EXPECT_EQ(read_small_file_cached(path), std::to_string(k_versions));
}

}  // namespace
