#pragma once

#include <sys/types.h>

#include <string>

namespace vexa {

using crash_function = void (*)();

// Hooks bound in a plug-in's build to the host's services; null in a program.
extern void (*x_enable_debug_dump)();
extern void (*x_drop_dead)();
// When set, the slot that holds the final crash function (the host's).
extern crash_function* x_final_crash_function;
// The process's own slot of the final crash function.
extern crash_function x_final_crash_function_call;

extern bool g_limit_debug_dumps;

// Arms the crash handlers: a fatal signal (bad access, bad instruction,
// arithmetic error, breakpoint) or an abort writes the crash files (each
// 0600) into the user's private run-time folder (private_runtime_folder;
// none when there is no such folder), runs the final crash function once
// and kills the process.
void enable_debug_dump();
// Points the crash files at folder (the user's own, made by the caller)
// instead of the private run-time folder; an empty folder goes back to
// that. Called while the program runs normally, never during a crash.
void set_crash_folder(const std::string& folder);
// At most ten files of each kind: the names carry the process id modulo 10.
void limit_debug_dumps();
// The identity of the reporting agent that starts the short report.
void set_debug_dump_agent(const std::string& agent);
// Registers (or, with null, removes) the function run once before the
// process is killed after a crash.
void set_crash_call(crash_function function);
// The library's fatal stop: ends in the crash path above.
[[noreturn]] void drop_dead();

// The crash routine: writes the three files and, when final, runs the final
// crash function and kills the process. Async-signal-safe once armed.
void write_crash_files(int type, long long code, long long subcode, const void* context, pid_t thread,
                       bool final);

// The name of a crash file in its folder: "<exe base name>.<number>.<suffix>".
std::string crash_file_name(const std::string& exe_base_name, long number, const char* suffix);
// The agent text, or an empty text when it cannot be stored (4096 bytes or
// more). Parts whose value is empty are left out.
std::string build_debug_dump_agent(const std::string& agent, const std::string& os_name,
                                   const std::string& os_version, const std::string& exe_path);
// The agent text stored now (empty when none).
std::string debug_dump_agent();

}  // namespace vexa

extern "C" {
// Writes the full and the short report (either path may be null). context is
// a ucontext_t of a signal handler, or null; thread is the crashed thread's
// id (ignored with a context: the calling thread crashed). 0 or an errno.
int VexaCrashDump(const char* full_path, const char* agent, const char* short_path, pid_t thread,
                  const void* context, int type, long long code, long long subcode);
// Writes an ELF core file of the process. 0 or an errno.
int VexaCoreDump(const char* path, const void* context);
}
