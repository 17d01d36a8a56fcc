#include "desktop/daemon_services.h"

#include <atomic>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "daemon/osx_session.h"
#include "desktop/seam_calls.h"

namespace osx {

vexa::refc_obj<vexa::refc_obj_class> current_app_create() { return {}; }

}  // namespace osx

namespace {

vexa::fut<std::string> ready_text(const std::string& text) {
  vexa::fut<std::string> answer;
  answer.set(text);
  return answer;
}

// No daemon on this computer: the service never answers its check, so every
// request takes the install branch, and there is nothing to install. The
// credentials are never noted.
class absent_service final : public daemon_service::ifc {
public:
  std::string package_file() override { return vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json"; }
  vexa::fut<std::string> ensure_service_async(const netbuf& credentials,
                                              const std::shared_ptr<daemon_service::install_consent>& consent) override {
    desktop::seam_calls::note(std::string("daemon_service ensure_service_async") +
                              (credentials.empty() ? "" : " with credentials"));
    return daemon_service::install_with_consent(consent, [] {
      desktop::seam_calls::note("daemon_service install");
      return std::string();
    });
  }
  vexa::fut<std::string> check_package_async(const std::string& package_file) override {
    desktop::seam_calls::note("daemon_service check_package_async " + package_file);
    return ready_text({});
  }
};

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
  static absent_service service;
  ifc* replaced = g_service.load();
  return replaced ? *replaced : service;
}

ifc* replace_default(ifc* service) { return g_service.exchange(service); }

}  // namespace daemon_service

namespace vskr {
screen_locker& screen_locker::get() {
  static console_locker locker;
  return locker;
}
}  // namespace vskr
