#include "base/files/fs_notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/threads/semaphore.h"
#include "testing/support.h"

namespace {

namespace stdfs = std::filesystem;
using vexa_testing::write_file;

// Every wait for the watcher thread ends after this long; reaching it means
// the awaited call never came.
constexpr auto generous = std::chrono::seconds(30);

struct call {
  std::string kind;  // "change", "watch" or "failed"
  std::string path;
};

class recording_receiver : public vexa::fs_notifier_cb {
public:
  void on_change(const std::string& path) override {
    if (before_change) before_change(path);
    add("change", path);
  }
  void on_watch(const std::string& path) override { add("watch", path); }
  void on_watch_failed(const std::string& path) override { add("failed", path); }

  int count(const std::string& kind, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(kind, path);
  }

  // True once kind has been called for path at least times times.
  bool wait_for(const std::string& kind, const std::string& path, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, generous, [&] { return count_locked(kind, path) >= times; });
  }

  std::vector<call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Runs on the watcher thread before a change is recorded. Set before the
  // receiver is handed to a notifier, like throw_after_recording.
  std::function<void(const std::string&)> before_change;
  // Every operation throws once it has recorded its call.
  bool throw_after_recording = false;

private:
  void add(const std::string& kind, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({kind, path});
    }
    changed_.notify_all();
    if (throw_after_recording) throw std::runtime_error("receiver failed");
  }

  int count_locked(const std::string& kind, const std::string& path) const {
    int n = 0;
    for (const call& c : calls_) n += c.kind == kind && c.path == path;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<call> calls_;
};

// The inotify instances this process has open: their descriptors.
std::vector<std::string> inotify_descriptors() {
  std::vector<std::string> found;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const stdfs::path target = stdfs::read_symlink(entry.path(), error);
    if (!error && target.string() == "anon_inode:inotify") found.push_back(entry.path().filename().string());
  }
  return found;
}

// How many watches the inotify instance behind descriptor fd holds.
int watches_of(const std::string& fd) {
  std::ifstream info("/proc/self/fdinfo/" + fd);
  int n = 0;
  for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  return n;
}

// Each test watches its folders and a sentinel folder of its own. A change
// made in the sentinel after other changes is reported after theirs, so
// once its report is in, the watcher has handled everything before it.
class FsNotifier : public ::testing::Test {
protected:
  void SetUp() override {
    sentinel_ = path("sentinel");
    stdfs::create_directory(sentinel_);
    receiver = vexa::refc_obj<recording_receiver>(new recording_receiver);
  }
  void TearDown() override { notifier.reset(); }

  std::string path(const std::string& name) const { return folder_.file(name); }

  void start(int64_t interval = 50) {
    notifier = vexa::refc_obj<vexa::fs_notifier_ex>(new vexa::fs_notifier_ex(receiver, interval));
    notifier->add_dir(sentinel_, 0);
    ASSERT_TRUE(receiver->wait_for("watch", sentinel_));
  }

  void watch(const std::string& folder, int depth) {
    notifier->add_dir(folder, depth);
    ASSERT_TRUE(receiver->wait_for("watch", folder));
  }

  // Returns once the watcher has handled every change made before.
  void settle() {
    const int seen = receiver->count("change", sentinel_);
    write_file(sentinel_ + "/mark" + std::to_string(seen), "");
    ASSERT_TRUE(receiver->wait_for("change", sentinel_, seen + 1));
  }

  // How many changes of folder the watcher reports for action.
  int changes_for(const std::string& folder, const std::function<void()>& action) {
    settle();
    const int before = receiver->count("change", folder);
    action();
    settle();
    return receiver->count("change", folder) - before;
  }

  // Whether action is reported as a change of folder. When it is, the
  // rescan that follows the change is done too on return: the sentinel is
  // only touched after the report, so its change comes in a later turn.
  bool reported(const std::string& folder, const std::function<void()>& action) {
    settle();
    const int before = receiver->count("change", folder);
    action();
    if (!receiver->wait_for("change", folder, before + 1)) return false;
    settle();
    return true;
  }

  vexa_testing::temp_folder folder_;
  std::string sentinel_;
  vexa::refc_obj<recording_receiver> receiver;
  vexa::refc_obj<vexa::fs_notifier_ex> notifier;
};

TEST_F(FsNotifier, ReportsChangesOfAWatchedFolderWithItsPath) {
  const std::string top = path("watched");
  stdfs::create_directory(top);
  write_file(top + "/existing", "old");
  stdfs::create_directory(top + "/sub");
  write_file(top + "/sub/inner", "old");
  start();
  watch(top, 0);
  EXPECT_EQ(receiver->count("watch", top), 1);

  struct Case {
    const char* change;
    std::function<void()> action;
    bool reported;
  };
  const Case cases[] = {
      {"file created", [&] { write_file(top + "/new", "x"); }, true},
      {"folder created", [&] { stdfs::create_directory(top + "/newsub"); }, true},
      {"entry renamed", [&] { stdfs::rename(top + "/new", top + "/renamed"); }, true},
      {"entry deleted", [&] { stdfs::remove(top + "/renamed"); }, true},
      {"folder's own attributes", [&] { ::chmod(top.c_str(), 0750); }, true},
      {"content of an existing file", [&] { write_file(top + "/existing", "new content"); }, false},
      {"attributes of an entry", [&] { ::chmod((top + "/existing").c_str(), 0600); }, false},
      {"file created in a subfolder", [&] { write_file(top + "/sub/more", "x"); }, false},
      {"file deleted in a subfolder", [&] { stdfs::remove(top + "/sub/inner"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    if (c.reported) {
      EXPECT_TRUE(reported(top, c.action));
    } else {
      EXPECT_EQ(changes_for(top, c.action), 0);
    }
  }
  EXPECT_EQ(receiver->count("watch", top), 1) << "on_watch comes once";
  EXPECT_EQ(receiver->count("failed", top), 0);
}

TEST_F(FsNotifier, SubfoldersAreWatchedToTheGivenDepth) {
  struct Case {
    int depth;
    const char* written;
    bool reported;
  };
  const Case cases[] = {
      {0, "a/file", false}, {1, "a/file", true},    {1, "a/b/file", false},
      {2, "a/b/file", true}, {2, "a/b/c/file", false}, {-1, "a/file", false},
  };
  start();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " " + c.written);
    const std::string top = path("tree" + std::to_string(round++));
    stdfs::create_directories(top + "/a/b/c");
    watch(top, c.depth);
    const auto write = [&] { write_file(top + "/" + c.written, "x"); };
    if (c.reported) {
      EXPECT_TRUE(reported(top, write));
    } else {
      EXPECT_EQ(changes_for(top, write), 0);
    }
  }
}

TEST_F(FsNotifier, SubfoldersThatComeLaterAreFollowed) {
  const std::string top = path("watched");
  stdfs::create_directory(top);
  start();
  watch(top, 1);

  ASSERT_TRUE(reported(top, [&] { stdfs::create_directory(top + "/later"); }));
  EXPECT_TRUE(reported(top, [&] { write_file(top + "/later/file", "x"); }));

  ASSERT_TRUE(reported(top, [&] { stdfs::remove_all(top + "/later"); }));
  ASSERT_TRUE(reported(top, [&] { stdfs::create_directory(top + "/later"); }));
  EXPECT_TRUE(reported(top, [&] { write_file(top + "/later/again", "x"); }))
      << "a subfolder made again under the same name is watched again";
}

TEST_F(FsNotifier, AMissingFolderIsRetriedUntilItExists) {
  const std::string missing = path("later");
  start();
  notifier->add_dir(missing, 0);
  ASSERT_TRUE(receiver->wait_for("failed", missing, 3)) << "retried every turn while missing";
  EXPECT_EQ(receiver->count("watch", missing), 0);

  stdfs::create_directory(missing);
  ASSERT_TRUE(receiver->wait_for("change", missing)) << "its appearance is a change";
  ASSERT_TRUE(receiver->wait_for("watch", missing));
  EXPECT_TRUE(reported(missing, [&] { write_file(missing + "/file", "x"); }));

  const std::vector<call> calls = receiver->calls();
  size_t watched_at = calls.size();
  size_t first_change_at = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].path != missing) continue;
    if (calls[i].kind == "watch" && watched_at == calls.size()) watched_at = i;
    if (calls[i].kind == "change" && first_change_at == calls.size()) first_change_at = i;
    if (calls[i].kind == "failed") {
      EXPECT_LT(i, watched_at) << "no failure after the watch started";
    }
  }
  EXPECT_LT(watched_at, first_change_at);
  EXPECT_EQ(receiver->count("watch", missing), 1);
}

// With no interval of its own, a turn still ends after 5 seconds while a
// folder fails (not after the usual 300), so this test waits that long once.
TEST_F(FsNotifier, AMissingFolderIsRetriedWithoutAnInterval) {
  const std::string missing = path("later");
  start(0);
  notifier->add_dir(missing, 0);
  EXPECT_TRUE(receiver->wait_for("failed", missing, 2));
}

TEST_F(FsNotifier, AWatchedFolderThatGoesAwayIsRetried) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> remove;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& top) { stdfs::remove_all(top); }},
      {"renamed", [](const std::string& top) { stdfs::rename(top, top + "_moved"); }},
  };
  start();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = path("watched" + std::to_string(round++));
    stdfs::create_directory(top);
    write_file(top + "/content", "x");
    watch(top, 0);

    const int changes = receiver->count("change", top);
    c.remove(top);
    ASSERT_TRUE(receiver->wait_for("change", top, changes + 1));
    ASSERT_TRUE(receiver->wait_for("failed", top));
    if (stdfs::exists(top + "_moved")) {
      EXPECT_EQ(changes_for(top, [&] { write_file(top + "_moved/after", "x"); }), 0)
          << "the folder that moved away is no longer watched";
    }

    const int before_return = receiver->count("change", top);
    stdfs::create_directory(top);
    ASSERT_TRUE(receiver->wait_for("change", top, before_return + 1));
    EXPECT_TRUE(reported(top, [&] { write_file(top + "/back", "x"); }));
    EXPECT_EQ(receiver->count("watch", top), 1);
  }
}

// One folder watched twice, once directly and once as the subfolder a
// link leads to: the system has one watch for both, and ending one of them
// must leave the other working.
TEST_F(FsNotifier, AFolderWatchedTwiceKeepsOneWatchWhenTheOtherEnds) {
  const std::string target = path("target");
  const std::string parent = path("parent");
  stdfs::create_directory(target);
  stdfs::create_directory(parent);
  stdfs::create_directory_symlink(target, parent + "/link");
  start();
  watch(target, 0);
  watch(parent, 1);

  EXPECT_TRUE(reported(parent, [&] { write_file(target + "/one", "x"); })) << "through the parent's subfolder";
  EXPECT_GE(receiver->count("change", target), 1);

  ASSERT_TRUE(reported(parent, [&] { stdfs::remove(parent + "/link"); }));
  const int parent_after = receiver->count("change", parent);
  EXPECT_TRUE(reported(target, [&] { write_file(target + "/two", "x"); }));
  EXPECT_EQ(receiver->count("change", parent), parent_after) << "the subfolder is no longer the parent's";
}

TEST_F(FsNotifier, AWatchedFileReportsItsOwnChanges) {
  const std::string file = path("console");
  write_file(file, "");
  start();
  watch(file, 0);
  EXPECT_TRUE(reported(file, [&] { write_file(file, "written"); }));
  EXPECT_TRUE(reported(file, [&] { ::chmod(file.c_str(), 0600); }));
}

TEST_F(FsNotifier, TheReceiversFailuresDoNotStopTheWatch) {
  const std::string top = path("watched");
  stdfs::create_directory(top);
  receiver->throw_after_recording = true;
  start();
  watch(top, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(reported(top, [&] { write_file(top + "/file" + std::to_string(i), "x"); }));
  }
  const std::string missing = path("missing");
  notifier->add_dir(missing, 0);
  EXPECT_TRUE(receiver->wait_for("failed", missing, 2)) << "a throwing on_watch_failed does not end the retries";
}

// When the system's queue overflows, changes were lost, so every watched
// folder is reported as changed.
TEST_F(FsNotifier, LostEventsReportEveryWatchedFolder) {
  const std::string busy = path("busy");
  const std::string quiet = path("quiet");
  stdfs::create_directory(busy);
  stdfs::create_directory(quiet);
  vexa::semaphore entered(1, 0);
  vexa::semaphore release(1, 0);
  bool held = false;
  receiver->before_change = [&](const std::string& changed) {
    if (changed != busy || held) return;
    held = true;
    entered.post();
    release.wait();
  };
  start();
  watch(busy, 0);
  watch(quiet, 0);

  write_file(busy + "/first", "x");
  ASSERT_TRUE(entered.wait_ms(30000));
  // Far more events than the system queues (16384 by default) while the
  // watcher is held in the receiver.
  int queued_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued_limit;
  for (int i = 0; i < queued_limit; ++i) {
    const std::string entry = busy + "/e";
    write_file(entry, "");
    stdfs::remove(entry);
  }
  EXPECT_EQ(receiver->count("change", quiet), 0);
  release.post();
  EXPECT_TRUE(receiver->wait_for("change", quiet));
}

TEST_F(FsNotifier, EndingTheNotifierEndsItsThreadAndWatches) {
  const std::vector<std::string> before = inotify_descriptors();
  const std::string top = path("watched");
  stdfs::create_directories(top + "/a");
  stdfs::create_directories(top + "/b");
  stdfs::create_directories(top + "/c");
  start();
  watch(top, 1);
  settle();

  std::vector<std::string> during = inotify_descriptors();
  ASSERT_EQ(during.size(), before.size() + 1);
  std::string ours;
  for (const std::string& fd : during) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) ours = fd;
  }
  EXPECT_EQ(watches_of(ours), 5) << "the sentinel, the folder and its three subfolders";
  ASSERT_TRUE(reported(top, [&] { stdfs::remove(top + "/b"); }));
  EXPECT_EQ(watches_of(ours), 4) << "a subfolder that is gone is no longer watched";

  // Ending the notifier waits for its thread; it must come back.
  auto ended = std::async(std::launch::async, [this] { notifier.reset(); });
  ASSERT_EQ(ended.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(inotify_descriptors(), before);
}

}  // namespace
