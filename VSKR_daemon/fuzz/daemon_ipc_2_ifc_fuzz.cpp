// A request body as the daemon's command server reads it from a local
// client, handled against a service that answers every command.

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/commands.h"

namespace {

class answering_service : public daemon_client::ifc {
public:
  bool check(const std::string&) override { return true; }
  std::string install(const std::string&, bool& flag) override {
    flag = true;
    return "x";
  }
  std::string start(const std::string&, const std::string&, const std::string&,
                    const std::map<std::string, std::string>&, int32_t& result,
                    const daemon_client::ifc_caller_info&) override {
    result = 0;
    return "x";
  }
  void delete_instance(const std::string&) override {}
  std::string version(int64_t& protocol, std::string& info, std::string* runtime_path) override {
    protocol = 1;
    info = "x";
    if (runtime_path) *runtime_path = "/";
    return "1,2";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static answering_service service;
  ipc_2_ifc(0, std::string(reinterpret_cast<const char*>(data), size), service);
  return 0;
}
