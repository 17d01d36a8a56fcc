#include "qml_lumvar/session/gui_actions_crash.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/tasks/runnable.h"
#include "base/threads/thread.h"

namespace lumvar_qml {

namespace {

// An address in the first page, which is never mapped: a write there is a
// bad access that reports its own address.
constexpr uintptr_t k_unmapped_address = 0x2a0;

[[noreturn]] void throw_std_exception() { throw vexa::exception("std exception"); }
// Read through a volatile pointer, so that the compiler cannot see the
// throw inside the call below.
void (*volatile g_thrower)() = &throw_std_exception;

// The thread catches what its run throws; the exception has to leave a
// function that promises to throw nothing, which terminates the process.
void throw_unhandled() noexcept { g_thrower(); }

class call_crash final : public vexa::thread {
public:
  explicit call_crash(std::string mode) : vexa::thread(true, "", 0), mode_(std::move(mode)) {}

protected:
  void run() override {
    if (mode_ == "null") {
      __builtin_trap();
    } else if (mode_ == "sig") {
      ::raise(SIGILL);
    } else if (mode_ == "exc") {
      throw_unhandled();
    } else if (mode_ == "random") {
      // Read back through a volatile, so that the compiler neither sees nor
      // warns about a constant address in the first page.
      volatile std::uintptr_t address = k_unmapped_address;
      *reinterpret_cast<volatile int*>(address) = 1;
    }
    // Also where a fault or signal above came back.
    vexa::drop_dead();
  }

private:
  const std::string mode_;
};

}  // namespace

void crash(const std::string& mode, const vexa::executor& gui) {
  if (mode == "freeze") {
    gui.execute(vexa::runnable_of([] {
      for (int i = 0; i < 120; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
    }));
    return;
  }
  (new call_crash(mode))->detach(0);
}

}  // namespace lumvar_qml
