#include "base/files/fs_notifier.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/threads/thread.h"
#include "fs_watch.h"

namespace vexa {

namespace {

const errlog& notify_log() {
  static const errlog log("notify");
  return log;
}

constexpr int64_t default_wait_ms = 300000;
constexpr int64_t failing_wait_ms = 5000;

constexpr unsigned gone_changes = fs_watch_deleted | fs_watch_renamed | fs_watch_revoked;

}  // namespace

// One watched folder: a folder given to add_dir, or a subfolder of one.
// Only the watcher thread touches a record once it has been handed over.
class notify_struct : public refc_obj_class {
public:
  notify_struct(fs_watch_queue& queue, std::string path, std::string report_path, int depth, notify_struct* parent)
      : queue(queue), depth(depth), path(std::move(path)), report_path(std::move(report_path)), parent(parent) {}
  ~notify_struct() override { close_watch(false); }

  // Watches the folder unless it is watched already and, with a depth, makes
  // the children match the subfolders that exist now. False when the folder
  // cannot be watched.
  bool register_watch() {
    if (fd == 0) {
      notify_log().log_fmt_s("watching %1%", path);
      record_file_access(path, file_access_inspect);
      fd = queue.watch(path, this);
      if (fd == 0) return false;
    }
    if (depth != 0) rescan();
    return true;
  }

  // Ends the watch and lets the subfolders go: a folder that is no longer
  // watched has nothing to report below it either. With detach, the record
  // also leaves its parent, which may drop the last reference to it.
  void close_watch(bool detach) {
    if (fd != 0) {
      notify_log().log_fmt_sb("close %1%(%2%)", path, parent != nullptr);
      queue.unwatch(fd, this);
      fd = 0;
    }
    children.clear();
    if (detach && parent) parent->children.erase(path);
  }

  fs_watch_queue& queue;
  // The watch's handle; 0 while not watched.
  int fd = 0;
  int depth;
  std::map<std::string, refc_obj<notify_struct>> children;
  std::string path;
  std::string report_path;
  notify_struct* parent;
  bool is_new = false;

private:
  void rescan() {
    std::map<std::string, refc_obj<notify_struct>> found;
    read_dir listing(path);
    for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
      const std::string sub = path + "/" + name;
      bool folder = false;
      try {
        folder = is_directory(sub);
      } catch (const exception&) {
        // Gone since the listing.
      }
      if (!folder) continue;
      if (auto existing = children.find(sub); existing != children.end()) {
        found.emplace(sub, existing->second);
        continue;
      }
      refc_obj<notify_struct> child(new notify_struct(queue, sub, report_path, depth - 1, this));
      if (child->register_watch()) found.emplace(sub, std::move(child));
    }
    children.swap(found);
  }
};

class fs_watcher : public thread {
public:
  fs_watcher(refc_obj<fs_notifier_cb> receiver, int64_t interval)
      : thread(false, "", 0), receiver(std::move(receiver)), interval(interval) {}
  ~fs_watcher() override { synchronize(); }

  // Declared first so that it outlives the records, whose end unwatches.
  fs_watch_queue queue;
  refc_obj<fs_notifier_cb> receiver;
  // Every record handed over by add_dir, kept until the watcher ends.
  std::vector<refc_obj<notify_struct>> records;

protected:
  void run() override;

private:
  using pending_set = std::vector<refc_obj<notify_struct>>;

  template <typename Call>
  void tell(Call call) {
    try {
      call(*receiver);
    } catch (...) {
      // The receiver's failure is its own; watching goes on.
    }
  }

  static void add_pending(pending_set& pending, notify_struct* record) {
    auto same = [record](const refc_obj<notify_struct>& r) { return r.raw() == record; };
    if (std::none_of(pending.begin(), pending.end(), same)) pending.emplace_back(record);
  }

  int64_t register_pending(pending_set& pending, std::set<std::string>& failed_paths, int64_t limit);
  void handle_change(notify_struct* record, unsigned changes, pending_set& pending);

  int64_t interval;
};

void fs_watcher::run() {
  pending_set pending;
  std::set<std::string> failed_paths;
  for (;;) {
    const int64_t limit = register_pending(pending, failed_paths, interval > 0 ? interval : default_wait_ms);
    std::vector<uint64_t> messages;
    if (!queue.wait(limit, messages)) {
      notify_log().log_fmt("read: error reading from pipe2");
      return;
    }
    for (uint64_t message : messages) {
      if (message == 0) {
        notify_log().log_fmt("got quit");
        return;
      }
      add_pending(pending, reinterpret_cast<notify_struct*>(static_cast<uintptr_t>(message)));
    }
    void* token = nullptr;
    unsigned changes = 0;
    while (queue.next_change(token, changes)) handle_change(static_cast<notify_struct*>(token), changes, pending);
  }
}

// Registers what is pending; pending keeps the records that failed. Returns
// the wait limit of this turn: at most 5 seconds while anything fails.
int64_t fs_watcher::register_pending(pending_set& pending, std::set<std::string>& failed_paths, int64_t limit) {
  pending_set failed;
  pending_set reappeared;
  for (refc_obj<notify_struct>& record : pending) {
    if (record->register_watch()) {
      if (failed_paths.erase(record->path) != 0) reappeared.push_back(record);
      if (record->is_new) {
        record->is_new = false;
        tell([&](fs_notifier_cb& r) { r.on_watch(record->report_path); });
      }
    } else {
      notify_log().log_fmt("failed...");
      failed_paths.insert(record->path);
      failed.push_back(record);
      limit = std::min(limit, failing_wait_ms);
      tell([&](fs_notifier_cb& r) { r.on_watch_failed(record->report_path); });
    }
  }
  pending.swap(failed);
  for (refc_obj<notify_struct>& record : reappeared) {
    notify_log().log_fmt_s("ch %1% (create)", record->path);
    tell([&](fs_notifier_cb& r) { r.on_change(record->report_path); });
  }
  return limit;
}

void fs_watcher::handle_change(notify_struct* changed, unsigned changes, pending_set& pending) {
  if (changes == 0) return;
  // Closing the watch may drop the parent's reference to it.
  refc_obj<notify_struct> record(changed);
  tell([&](fs_notifier_cb& r) { r.on_change(record->report_path); });
  if (changes & gone_changes) {
    record->close_watch(true);
    // The parent's own change rescans it.
    if (record->parent) return;
  } else if (record->parent) {
    record->register_watch();
    return;
  }
  add_pending(pending, record.raw());
}

void fs_notifier_cb::on_watch(const std::string&) {}

void fs_notifier_cb::on_watch_failed(const std::string&) {}

fs_notifier_ex::fs_notifier_ex(refc_obj<fs_notifier_cb> receiver, int64_t interval)
    : receiver(receiver), watcher(std::make_unique<fs_watcher>(receiver, interval)) {
  watcher->detach(0);
}

fs_notifier_ex::~fs_notifier_ex() {
  watcher->queue.post(0);
  watcher->synchronize();
  watcher.reset();
  receiver.reset();
}

void fs_notifier_ex::add_dir(const std::string& path, int depth) {
  refc_obj<notify_struct> record(new notify_struct(watcher->queue, path, path, std::max(depth, 0), nullptr));
  record->is_new = true;
  watcher->records.push_back(record);
  if (!watcher->queue.post(reinterpret_cast<uintptr_t>(record.raw()))) {
    throw exception::system_error("add_dir", "write");
  }
}

}  // namespace vexa
