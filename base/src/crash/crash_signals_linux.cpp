#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "base/crash/crash.h"
#include "crash_io.h"
#include "crash_signals.h"

namespace vexa {

namespace {

// The exception types the reports carry, as the crash collectors know them.
constexpr int exception_bad_access = 1;
constexpr int exception_bad_instruction = 2;
constexpr int exception_arithmetic = 3;
constexpr int exception_software = 5;
constexpr int exception_breakpoint = 6;
constexpr long long abort_code = 65538;

constexpr size_t alternate_stack_size = 256 * 1024;

struct fatal_signal {
  int number;
  int type;
};
constexpr fatal_signal fatal_signals[] = {
    {SIGSEGV, exception_bad_access},       {SIGBUS, exception_bad_access},
    {SIGILL, exception_bad_instruction},   {SIGFPE, exception_arithmetic},
    {SIGTRAP, exception_breakpoint},
};

struct sigaction g_previous_abort;

void say(const char* text) { crash_io::write_all(STDERR_FILENO, text, strlen(text)); }

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  int type = exception_bad_access;
  for (const auto& s : fatal_signals) {
    if (s.number == number) type = s.type;
  }
  crash_io::stop_other_threads();
  crash_io::piece line;
  line.str("Application crash handler caught exception: ").dec(type).str("\n").flush(STDERR_FILENO);
  const long long subcode =
      type == exception_bad_access ? static_cast<long long>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
  write_crash_files(type, info->si_code, subcode, context, crash_io::current_thread(), true);
}

void on_abort(int, siginfo_t*, void* context) {
  say("Application crash handler caught abort\n");
  write_crash_files(exception_software, abort_code, 0, context, crash_io::current_thread(), true);
}

void on_capture(int, siginfo_t*, void* context) { crash_io::on_capture_signal(context); }

bool install(int number, void (*handler)(int, siginfo_t*, void*), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, number);
  return sigaction(number, &action, previous) == 0;
}

}  // namespace

bool install_crash_signals() {
  // A stack overflow leaves no room for the handler on the thread's own stack.
  void* stack = mmap(nullptr, alternate_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = alternate_stack_size;
    if (sigaltstack(&alternate, nullptr) != 0) munmap(stack, alternate_stack_size);
  }
  if (!install(crash_io::capture_signal(), on_capture, nullptr)) return false;
  if (!install(SIGABRT, on_abort, &g_previous_abort)) return false;
  for (const auto& s : fatal_signals) {
    if (!install(s.number, on_fatal_signal, nullptr)) return false;
  }
  return true;
}

}  // namespace vexa
