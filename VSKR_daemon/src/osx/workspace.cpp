#include <unistd.h>

#include <mutex>

#include "base/files/fs.h"
#include "base/files/fs_notifier.h"
#include "base/tasks/runnable.h"
#include "daemon/installation.h"
#include "daemon/osx_session.h"
#include "login_records.h"

namespace osx {
namespace {

constexpr int k_became_active = 1;
constexpr int k_resigned_active = 0;
constexpr int k_power_off = 2;

bool console_is_mine() {
  const auto user = login_records::console_user();
  return user && user->uid == ::getuid();
}

// One watch: the folders' changes come one at a time on the watcher's
// thread, which alone reads and writes the last states seen.
class workspace_changes final : public vexa::fs_notifier_cb {
public:
  workspace_changes(workspace_callback callback, const vexa::executor& executor)
      : callback_(callback),
        executor_(executor),
        seats_(login_records::root() + "/seats"),
        power_folder_(daemon_service::platform_root() + "/run/quoronline"),
        power_file_(power_folder_ + "/power-off"),
        console_(console_is_mine()),
        power_off_(vexa::file_exists(power_file_)) {}

  const std::string& seats() const { return seats_; }
  const std::string& power_folder() const { return power_folder_; }

  void on_change(const std::string& path) override { look(path); }
  // A folder that was missing may have come with its news.
  void on_watch(const std::string& path) override { look(path); }

private:
  void look(const std::string& path) {
    if (path == seats_) {
      const bool console = console_is_mine();
      if (console != console_) deliver(console ? k_became_active : k_resigned_active);
      console_ = console;
    } else if (path == power_folder_) {
      const bool power_off = vexa::file_exists(power_file_);
      if (power_off && !power_off_) deliver(k_power_off);
      power_off_ = power_off;
    }
  }

  void deliver(int kind) {
    const workspace_callback callback = callback_;
    executor_.execute(vexa::runnable_of([callback, kind] { callback(kind); }));
  }

  const workspace_callback callback_;
  const vexa::executor executor_;
  const std::string seats_;
  const std::string power_folder_;
  const std::string power_file_;
  bool console_;
  bool power_off_;
};

std::mutex g_lock;
workspace_callback g_callback = nullptr;
vexa::refc_obj<vexa::fs_notifier_ex> g_watch;

}  // namespace

void watch_workspace(workspace_callback callback, const vexa::executor& executor) {
  std::unique_lock<std::mutex> guard(g_lock);
  if (callback == g_callback) return;
  // The old watcher's end waits for its thread: not under the lock.
  vexa::refc_obj<vexa::fs_notifier_ex> old = std::move(g_watch);
  g_callback = nullptr;
  guard.unlock();
  old.reset();
  guard.lock();

  vexa::refc_obj<workspace_changes> changes(new workspace_changes(callback, executor));
  vexa::refc_obj<vexa::fs_notifier_ex> watch(new vexa::fs_notifier_ex(changes, 0));
  watch->add_dir(changes->seats(), 0);
  watch->add_dir(changes->power_folder(), 0);
  g_watch = std::move(watch);
  g_callback = callback;
}

void unwatch_workspace() {
  std::unique_lock<std::mutex> guard(g_lock);
  vexa::refc_obj<vexa::fs_notifier_ex> old = std::move(g_watch);
  g_callback = nullptr;
  guard.unlock();
}

}  // namespace osx
