#include "desktop/daemon_services.h"

#include "base/exception.h"
#include "base/fs.h"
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

// No daemon on this computer: every check finds nothing and nothing can be
// installed. The credentials are never noted.
class absent_service final : public daemon_service::ifc {
public:
  std::string package_file() override { return vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json"; }
  vexa::fut<std::string> ensure_service_async(const netbuf& credentials) override {
    desktop::seam_calls::note(std::string("daemon_service ensure_service_async") +
                              (credentials.empty() ? "" : " with credentials"));
    return ready_text({});
  }
  vexa::fut<std::string> check_package_async(const std::string& package_file) override {
    desktop::seam_calls::note("daemon_service check_package_async " + package_file);
    return ready_text({});
  }
};

class absent_client final : public daemon_client::ifc {
public:
  void start(const std::string& instance_id, const std::string& package_id, const std::string& command,
             const std::map<std::string, std::string>&, std::string&, uint32_t&) override {
    desktop::seam_calls::note("daemon_client start " + instance_id + " " + package_id + " " + command);
    throw vexa::exception::function("daemon_client");
  }
};

class noting_locker final : public vskr::screen_locker {
public:
  void lock(bool throw_errors) override {
    desktop::seam_calls::note(std::string("screen_locker lock") + (throw_errors ? " throw" : ""));
  }
};

}  // namespace

namespace daemon_service {
ifc& default_ifc() {
  static absent_service service;
  return service;
}
}  // namespace daemon_service

namespace daemon_client {
ifc& default_ifc() {
  static absent_client client;
  return client;
}
}  // namespace daemon_client

namespace vskr {
screen_locker& screen_locker::get() {
  static noting_locker locker;
  return locker;
}
}  // namespace vskr
