#include "sessions_watch.h"

#include <atomic>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/fs_notifier.h"
#include "base/log/errlog.h"
#include "daemon/os_sys.h"
#include "daemon/service.h"
#include "flags/item.h"

namespace daemon_impl {
namespace {

const flag::item g_recreate_folder("2022-11-30 LIB-1304 recreate notification folder on startup", true);

const vexa::errlog g_log("sessions_change");

// Changes that come this close together make one rescan.
constexpr int64_t k_debounce_ms = 500;

// Root's own folder, so that nobody but root adds an agent file.
void make_sessions_folder(const std::string& path) {
  try {
    vexa::create_directory(path);
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("error: %1%", e.description());
  } catch (...) {
    g_log.log_fmt("error: NA");
  }
}

class sessions_change_cb final : public vexa::fs_notifier_cb {
public:
  explicit sessions_change_cb(service& owner) : owner_(owner) {}

  void on_change(const std::string& path) override {
    if (!vexa::file_exists(path)) {
      make_sessions_folder(path);
      throw vexa::exception::function("changed");
    }
    if (pending_.fetch_add(1) != 0) return;
    const vexa::refc_obj<sessions_change_cb> self(this);
    owner_.execute(vexa::runnable_of([self] {
      self->owner_.after(k_debounce_ms, [self] {
        if (self->pending_.exchange(0) != 0) self->owner_.rescan_agents();
      });
    }));
  }

  void on_watch_failed(const std::string& path) override {
    if (g_recreate_folder.enabled() && path == sessions_folder() && !vexa::file_exists(path))
      make_sessions_folder(path);
  }

private:
  service& owner_;
  std::atomic<int> pending_{0};
};

}  // namespace

vexa::refc_obj<vexa::fs_notifier_ex> watch_sessions(service& owner) {
  const std::string folder = sessions_folder();
  make_sessions_folder(folder);
  vexa::refc_obj<vexa::fs_notifier_ex> watch(
      new vexa::fs_notifier_ex(vexa::refc_obj<vexa::fs_notifier_cb>(new sessions_change_cb(owner)), 0));
  watch->add_dir(folder, 0);
  return watch;
}

}  // namespace daemon_impl
