#pragma once

#include <string>
#include <vector>

#include "base/tasks/fut.h"

// What the GUI asks of the update client: update checks, applying an
// update, installer steps and starting outside programs, each over the
// program's own places. Tests replace the calls with recorders. Set before
// the GUI actions run; any thread reads them.

namespace lumvar {

struct update_calls {
  // An update check of grid (empty: the stored default grid); periodical
  // marks a scheduled check, whose setting is 0 daily, 1 weekly, 2 every
  // 31 days, 3 turned off.
  void (*check_for_upgrades)(const std::string& grid, bool periodical, int setting);
  // Applies the downloaded update: full, or the partial one.
  void (*upgrade)(bool full);
  // The installer step that args[1] names.
  void (*check_setup)(std::vector<std::string> args);
  // Runs the unattended-access program with the argument list that the
  // link's query parameter "cmdline" holds; the future of its run status.
  vexa::fut<bool> (*run_link)(const std::string& grid, const std::string& link);
  // Downloads, checks and starts program with args through the update
  // client; the future of its run status.
  vexa::fut<bool> (*run_program)(const std::string& grid, const std::string& program,
                                 const std::vector<std::string>& args, bool flag);
};

update_calls& updates();

}  // namespace lumvar
