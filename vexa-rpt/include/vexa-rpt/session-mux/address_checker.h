#pragma once

#include <map>
#include <string>

#include "base/core/refc.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"

namespace vexa {

// The caller's side of one background address check: it names what to
// check and learns the outcome.
class i_address_checker : public refc_obj_class {
public:
  ~i_address_checker() override = default;
  // Fills options: "connect" (the address; empty: nothing is tried),
  // "httpt_port" (empty: "7615,443,80"), "http", "https" (present: those
  // kinds on), "service", "service_disable_rproxy", "product" and the
  // relay's embedded keys "key_cs", "key_cs_latest".
  virtual void get_options(std::map<std::string, std::string>& options) = 0;
  // Exactly once per check: the connected handle (valid during the call
  // only; it is disconnected afterwards), or null when the check failed.
  virtual void check_result(autotransport* handle) = 0;
};

// Starts a check on an executor of its own and returns at once.
void start_address_checker(const refc_obj<i_address_checker>& checker);

}  // namespace vexa
