#include "desktop/daemon_services.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "daemon/helper_service.h"
#include "daemon/osx_session.h"

namespace osx {

vexa::refc_obj<vexa::refc_obj_class> current_app_create() { return {}; }

}  // namespace osx

namespace {

// The console user's session, locked through the daemon's session helpers.
class console_locker final : public vskr::screen_locker {
public:
  void lock(bool throw_errors) override { locker_.lock(throw_errors); }

private:
  osx::screen_locker locker_;
};

std::atomic<daemon_service::ifc*> g_service{nullptr};

}  // namespace

namespace daemon_service {

vexa::fut<std::string> install_with_consent(const std::shared_ptr<install_consent>& consent,
                                            std::function<std::string()> install) {
  vexa::fut<std::string> answer;
  if (!consent) {
    answer.set({});
    return answer;
  }
  vexa::fut<bool> agreed;
  try {
    agreed = consent->ask();
  } catch (...) {
    answer.set({});
    return answer;
  }
  // The answer may come on the user interface's thread; the installation
  // waits for the system's own prompt, so it runs on the pool.
  agreed.then(vexa::scheduler_pool(),
              vexa::runnable_of([consent, agreed, answer, install = std::move(install)]() mutable {
                if (agreed.status() != vexa::fut_set || !agreed.get()) {
                  answer.set({});
                  return;
                }
                std::string runtime;
                try {
                  runtime = install();
                } catch (...) {
                  runtime.clear();
                }
                try {
                  consent->installed(!runtime.empty());
                } catch (...) {
                }
                answer.set(runtime);
              }));
  return answer;
}

ifc& default_ifc() {
  static const std::unique_ptr<ifc> service = make_checks(daemon_service::install_service);
  ifc* replaced = g_service.load();
  return replaced ? *replaced : *service;
}

ifc* replace_default(ifc* service) { return g_service.exchange(service); }

}  // namespace daemon_service

namespace vskr {
screen_locker& screen_locker::get() {
  static console_locker locker;
  return locker;
}
}  // namespace vskr
