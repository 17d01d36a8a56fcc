#include "qml_lumvar/services/update_calls.h"

#include "base/log/errlog.h"
#include "qml_lumvar/startup/start_calls.h"

namespace {

void reached(const char* what) {
  static const vexa::errlog log("seams");
  log.log_fmt_s("not built yet: %1%", what);
}

vexa::fut<bool> not_run() {
  vexa::fut<bool> result;
  result.set(false);
  return result;
}

}  // namespace

namespace lumvar {

update_calls& updates() {
  static update_calls calls{
      [](const std::string&, bool, int) { reached("check_for_upgrades"); },
      [](bool) { reached("upgrade"); },
      &lumvar::check_setup,
      [](const std::string&, const std::string&) {
        reached("run_external");
        return not_run();
      },
      [](const std::string&, const std::string&, const std::vector<std::string>&, bool) {
        reached("run_external");
        return not_run();
      },
  };
  return calls;
}

}  // namespace lumvar
