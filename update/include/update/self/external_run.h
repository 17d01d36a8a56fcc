#pragma once

#include <string>
#include <vector>

#include "base/tasks/fut.h"

// Another program of the product family, fetched through the update
// server, verified like the program's own update and started with a
// command line.

namespace lumvar {

// The program's files below the instance folder: the fetched program is
// "client/program.bin" there.
std::string external_program_file(const std::string& instance);

// Fetches program from grid (empty: the stored default grid) and runs it
// with arguments: detached it is spawned, else waited for (at most 300 s).
// True once it was started; false when the run ended without it, also when
// the run could not be prepared.
vexa::fut<bool> run_external(const std::string& instance, const std::string& grid, const std::string& program,
                             const std::vector<std::string>& arguments, bool detached);
// The unattended-access program with the arguments of the descriptor's
// query parameter "cmdline", detached; false at once without it.
vexa::fut<bool> run_external(const std::string& instance, const std::string& grid, const std::string& descriptor);

}  // namespace lumvar
