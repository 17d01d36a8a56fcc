// The peer's administrator credentials as the install step reads them, once
// the local user agreed: any bytes end in an installation with the texts
// read or in the step's logged failure, never anywhere else.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "daemon/commands.h"
#include "desktop/daemon_services.h"

namespace {

// No daemon answers, so every call takes the install branch.
class silent_daemon final : public daemon_client::ifc {
public:
  bool check(const std::string&) override { return false; }
  std::string install(const std::string&, bool&) override { return {}; }
  std::string start(const std::string&, const std::string&, const std::string&,
                    const std::map<std::string, std::string>&, int32_t&, const daemon_client::ifc_caller_info&) override {
    return {};
  }
  void delete_instance(const std::string&) override {}
  std::string version(int64_t&, std::string&, std::string*) override { throw vexa::exception("no daemon"); }
};

class agreeing final : public daemon_service::install_consent {
public:
  vexa::fut<bool> ask() override {
    vexa::fut<bool> yes;
    yes.set(true);
    return yes;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static silent_daemon daemon;
  static daemon_client::ifc* const previous = daemon_client::replace_default(&daemon);
  (void)previous;
  static const std::unique_ptr<daemon_service::ifc> checks =
      // A refused installation: the step ends once it has read the packet.
      daemon_service::make_checks([](const std::string&, const std::string&, const std::string&) { return 5; });
  const vexa::fut<std::string> runtime = checks->ensure_service_async(
      netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size)), std::make_shared<agreeing>());
  runtime.wait(60000, true);
  return 0;
}
