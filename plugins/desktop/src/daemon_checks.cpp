#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/version_interval.h"
#include "daemon/commands.h"
#include "daemon/installation.h"
#include "daemon/package.h"
#include "desktop/daemon_services.h"

// The plug-in's checks before it relies on the daemon: that a daemon of
// the right generation answers (installing its service when not) and that
// the daemon package beside the plug-in is installed. Each answers a text,
// empty on any failure, and never throws at its caller.

namespace {

const vexa::errlog g_log("daemon");

std::string hex_of(int value) {
  char text[8];
  const char* end = std::to_chars(std::begin(text), std::end(text), static_cast<uint32_t>(value), 16).ptr;
  return std::string(text, static_cast<size_t>(end - text));
}

struct credentials {
  std::string domain;
  std::string user;
  std::string password;
};

// The packet is read from its end; the clear flag, written first, is
// present only when bytes remain after the three texts.
credentials read_credentials(std::string packet) {
  credentials read;
  vexa_packet<std::string>::pop(packet, read.user);
  vexa_packet<std::string>::pop(packet, read.domain);
  if (read.domain.empty()) read.domain = ".";
  vexa_packet<std::string>::pop(packet, read.password);
  bool clear = false;
  if (!packet.empty()) vexa_packet<bool>::pop(packet, clear);
  if (clear) read = credentials();
  return read;
}

class checks final : public daemon_service::ifc {
public:
  explicit checks(daemon_service::service_installer installer) : installer_(std::move(installer)) {}

  std::string package_file() override { return vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json"; }

  vexa::fut<std::string> ensure_service_async(
      const netbuf& credentials, const std::shared_ptr<daemon_service::install_consent>& consent) override {
    std::string runtime;
    if (daemon_service::check_agent(runtime)) {
      vexa::fut<std::string> answer;
      answer.set(runtime);
      return answer;
    }
    return daemon_service::install_with_consent(consent, [installer = installer_, packet = credentials.to_string()] {
      return install_step(installer, packet);
    });
  }

  vexa::fut<std::string> check_package_async(const std::string& package_file) override {
    vexa::fut<std::string> answer;
    vexa::scheduler_pool().execute(vexa::runnable_of([answer, package_file]() mutable {
      answer.set(package_step(package_file));
    }));
    return answer;
  }

private:
  static std::string install_step(const daemon_service::service_installer& installer, const std::string& packet) {
    std::string failure;
    try {
      g_log.log_fmt("installing service ...");
      credentials given;
      if (!packet.empty()) {
        g_log.log_fmt("with provided credentials");
        given = read_credentials(packet);
      }
      const int result = installer(given.domain, given.user, given.password);
      g_log.log_fmt_s("install returned: 0x%1%", hex_of(result));
      std::string runtime;
      if (result == 0 && daemon_service::check_agent(runtime)) return runtime;
    } catch (const vexa::exception& e) {
      failure = e.description();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    g_log.log_fmt_s("service check error: %1%", failure);
    return std::string();
  }

  static std::string package_step(const std::string& package_file) {
    try {
      const std::string id = daemon_impl::package_id(daemon_impl::read_package(package_file));
      g_log.log_fmt_s("checking id: %1% ...", id);
      daemon_client::ifc& daemon = daemon_client::default_ifc();
      if (daemon.check(id)) return id;
      g_log.log_fmt("installing...");
      bool newly = false;
      if (daemon.install(package_file, newly) != id) throw vexa::exception("package id changed");
      return id;
    } catch (const vexa::exception& e) {
      g_log.log_fmt_s("package check error: %1%", e.description());
    } catch (...) {
      g_log.log_fmt_s("package check error: %1%", "NA");
    }
    return std::string();
  }

  const daemon_service::service_installer installer_;
};

}  // namespace

namespace daemon_service {

bool check_agent(std::string& runtime) {
  std::string failure;
  try {
    int64_t protocol = 0;
    std::string info;
    const std::string versions = daemon_client::default_ifc().version(protocol, info, &runtime);
    // The generation this program runs is the installation's, by its fix
    // flag; only the second needs a daemon that speaks version 2.
    const bool generation = !installation::get().new_version() || vexa::supports_protocol(versions, "2");
    if (protocol == 1 && generation) return true;
    failure = "wrong version: " + std::to_string(protocol) + " info: " + info + " proto: " + versions;
  } catch (const vexa::exception& e) {
    failure = e.description();
  } catch (...) {
    failure = "NA";
  }
  g_log.log_fmt_s("agent check error: %1%", failure);
  return false;
}

std::unique_ptr<ifc> make_checks(service_installer installer) { return std::make_unique<checks>(std::move(installer)); }

}  // namespace daemon_service
