// The crashing side of the crash road: arms error reporting as the
// program's start does, in an instance folder below the private runtime
// folder, and then faults as the program's "crash" action does in its
// "random" mode, so that the crash handler writes the crash files into
// FOLDER and starts PROGRAM in the upload mode.
// Usage: crash_road_child PROGRAM CONNECT CONNECT_OPTIONS FOLDER
// Exits 2 when reporting could not be armed.
#include <cstdint>
#include <cstdio>

#include "base/crash/crash.h"
#include "update/crash/error_report_watch.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: crash_road_child PROGRAM CONNECT CONNECT_OPTIONS FOLDER\n");
    return 2;
  }
  vexa::enable_debug_dump();
  vexa::set_debug_dump_agent(vexa::build_debug_dump_agent("Quor Lumvar 4.4.2234.2", "Linux", "", argv[0]));
  vexa::error_reporting_watch(argv[1], "", argv[2], argv[3], "", "Quor_Lumvar_4.4.2234.2", argv[4],
                              "dmp#out#txt#minicrash#crash");
  if (!vexa::error_reporting_armed()) return 2;
  // A write to the first page, which is never mapped, read back through a
  // volatile so that the compiler sees no constant address.
  volatile std::uintptr_t address = 0x2a0;
  *reinterpret_cast<volatile int*>(address) = 1;
  vexa::drop_dead();
}
