// A byte stream as the agent's end reads its service: frames cut from it,
// each packet handed to the run table's request handling, whose starter
// runs nothing. Whatever the packets say, the table stays within its bound
// and every failure is the codec's or "stopping agent".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/control/proxy_agent.h"
#include "base/core/exception.h"
#include "frame_input.h"

namespace {

class no_program final : public daemon_impl::os_proc_ctrl {
public:
  void stop() override {}
};

// Starts nothing and reports the run's end at once, as a program that
// could not start: the table must then hold no entry for it.
class quiet_agent final : public daemon_impl::proxy_agent {
public:
  vexa::refc_obj<daemon_impl::os_proc_ctrl> run_control(const vexa::refc_obj<daemon_impl::os_proc_cb>& receiver,
                                                        const std::map<std::string, std::string>&,
                                                        const std::string& binary,
                                                        const std::vector<std::string>&) override {
    if (!binary.empty() && binary[0] == 'x') {
      receiver->error("executable not found");
      return {};
    }
    return vexa::refc_obj<daemon_impl::os_proc_ctrl>(new no_program);
  }
  void send(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::refc_obj<quiet_agent> agent(new quiet_agent);
  daemon_fuzz::for_each_frame(data, size, [&](const std::string& body) {
    try {
      agent->received(body);
    } catch (const vexa::exception&) {
      // The connection would end here.
      return false;
    }
    if (agent->running() > daemon_impl::proxy_agent::k_max_runs) std::abort();
    return true;
  });
  agent->forget_all();
  return 0;
}
