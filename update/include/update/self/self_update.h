#pragma once

#include <map>
#include <string>

#include "base/core/refc.h"
#include "common/config/configuration.h"
#include "update/client/upgrade_client.h"

// The program keeping itself current: an update check downloads a newer
// program, translations and missing plug-ins into the upgrade folder and
// tells the page through the configuration node "upgrade"; applying starts
// the downloaded program as the new installer, or has the program itself
// take over the downloaded plug-ins and translations. Neither does
// anything in an instant program.

namespace lumvar {

// Where the program and its downloads live; the program's start-up gives
// its own, tests a tree of their own.
struct self_places {
  std::string instance;      // the instance folder
  std::string installed;     // the folder of the running executable
  std::string executable;    // the running executable
  std::string translations;  // the translations package the program reads
};

// How often a periodic check runs.
enum periodical_upgrade_status : int {
  upgrade_daily = 0,
  upgrade_weekly = 1,
  upgrade_monthly = 2,
  upgrade_never = 3,
};

// Checks the grid (empty: the stored default grid) once per process:
// a periodic check only when its interval has passed since the last one.
// Never throws.
void check_for_upgrades(const self_places& places, const std::string& grid, bool periodic, int interval);
// Applies the waiting update: full starts the downloaded program and ends
// this process once it runs; else the program itself is run with
// "--setup-upgrade" and the upgrade folder, and waited for.
void upgrade(const self_places& places, bool full);

// The pieces of the check, for the check itself and for tests.
std::string upgrade_folder(const self_places& places);
std::string update_binary(const self_places& places);
// The run's caller: it stores what the run downloads and reports into
// node. Throws vexa::exception when the cache folder cannot be named.
vexa::refc_obj<vexa::i_upgrade_client> make_upgrade_client(const self_places& places,
                                                            std::map<std::string, std::string> connect,
                                                            vexa::refc_obj<quor_lumvar::configuration_i> node);

}  // namespace lumvar
