#include "qml_lumvar/services/update_calls.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "common/config/locations.h"
#include "qml_lumvar/startup/locations.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/start_calls.h"
#include "update/self/external_run.h"
#include "update/self/self_update.h"

namespace {

// The program's own places, looked up at each call: the start-up may move
// the instance folder before the first one.
lumvar::self_places own_places() {
  return {quor_lumvar::get_loc_instance(), quor_lumvar::get_loc_installed(), quor_lumvar::get_loc_executable(),
          lumvar_qml::get_resource_path("translations", "translations")};
}

const vexa::errlog& log() {
  static const vexa::errlog log("upgrade");
  return log;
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
      [](const std::string& grid, bool periodic, int interval) {
        try {
          lumvar::check_for_upgrades(own_places(), grid, periodic, interval);
        } catch (const vexa::exception& e) {
          log().log_fmt_s("exception: %1%", e.description());
        }
      },
      [](bool full) {
        try {
          lumvar::upgrade(own_places(), full);
        } catch (const vexa::exception& e) {
          log().log_fmt_s("exception: %1%", e.description());
        }
      },
      &lumvar::check_setup,
      [](const std::string& grid, const std::string& link) {
        try {
          return lumvar::run_external(quor_lumvar::get_loc_instance(), grid, link);
        } catch (const vexa::exception& e) {
          log().log_fmt_s("exception: %1%", e.description());
          return not_run();
        }
      },
      [](const std::string& grid, const std::string& program, const std::vector<std::string>& args, bool detached) {
        try {
          return lumvar::run_external(quor_lumvar::get_loc_instance(), grid, program, args, detached);
        } catch (const vexa::exception& e) {
          log().log_fmt_s("exception: %1%", e.description());
          return not_run();
        }
      },
  };
  return calls;
}

}  // namespace lumvar
