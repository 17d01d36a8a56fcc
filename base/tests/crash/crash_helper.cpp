// Arms the crash handling and then dies the way its arguments say, in the
// current folder: crash_helper <segv|abort|drop_dead|fpe|deep> [limit] [agent=TEXT]
// [thread] [final] [final_crash] [regions]. "final" registers a final crash
// function that appends a line to final.txt; "final_crash" makes it crash
// itself. "regions" maps a plain page, a do-not-dump page and an unreadable
// page, and writes their addresses to regions.txt.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crash/crash.h"

namespace {

// Set while main parses its arguments, before the crash, and read by final_function on the crash
// path.
bool g_final_crashes = false;

void final_function() {
  const int fd = ::open("final.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    const char line[] = "final\n";
    // The size leaves out the closing null, so six bytes go out. A failed write exits with code 3,
    // which a parent can tell from a death by signal.
    if (::write(fd, line, sizeof line - 1) < 0) _exit(3);
    ::close(fd);
  }
  if (g_final_crashes) abort();
}

// The byte sent through the pipe tells main that this thread is running, so the crash finds two
// threads.
void* idle_thread(void* ready) {
  ::write(*static_cast<int*>(ready), "x", 1);
  for (;;) ::pause();
  return nullptr;
}

bool map_regions() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* pages[3];
  for (auto& p : pages) {
    p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Filling must come before mprotect, because the third page can no longer be written after it.
    // The pattern lets a reader of the core recognise the page.
    memset(p, 0x5a, page);
  }
  if (madvise(pages[1], page, MADV_DONTDUMP) != 0 || mprotect(pages[2], page, PROT_NONE) != 0) return false;
  FILE* out = fopen("regions.txt", "w");
  if (out == nullptr) return false;
  fprintf(out, "%p %p %p\n", pages[0], pages[1], pages[2]);
  return fclose(out) == 0;
}

// Kept out of line so that the stack has a frame of this name for a debugger to show.
__attribute__((noinline)) void crash_helper_fault(const std::string& how) {
  if (how == "segv") {
    // The volatile pointer makes the store happen at run time, and address 16 comes back as the
    // fault address in the reports.
    static int* volatile bad = reinterpret_cast<int*>(16);
    *bad = 1;
  } else if (how == "abort") {
    abort();
  } else if (how == "drop_dead") {
    vexa::drop_dead();
  } else if (how == "fpe") {
    volatile int zero = 0;
    volatile int result = 7 / zero;
    (void)result;
  }
}

__attribute__((noinline)) void crash_helper_caller(const std::string& how) {
  crash_helper_fault(how);
  // Something must follow the call, or it could become a tail call and this frame would vanish
  // from the stack.
  asm volatile("");
}

// Faults 150 calls deep.
__attribute__((noinline)) void crash_helper_deep(int depth) {
  // Started with 150, it stands 151 frames deep at depth 0, before the caller and fault frames are
  // added.
  if (depth == 0) crash_helper_caller("segv");
  else crash_helper_deep(depth - 1);
  asm volatile("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool limit = false;
  bool second_thread = false;
  const char* agent = nullptr;
  const char* folder = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "limit") == 0) limit = true;
    else if (strncmp(argv[i], "folder=", 7) == 0) folder = argv[i] + 7;
    else if (strncmp(argv[i], "agent=", 6) == 0) agent = argv[i] + 6;
    else if (strcmp(argv[i], "thread") == 0) second_thread = true;
    else if (strcmp(argv[i], "final") == 0) vexa::set_crash_call(final_function);
    else if (strcmp(argv[i], "final_crash") == 0) {
      g_final_crashes = true;
      vexa::set_crash_call(final_function);
    } else if (strcmp(argv[i], "regions") == 0) {
      if (!map_regions()) return 5;
    } else return 2;
  }
  if (limit) vexa::limit_debug_dumps();
  vexa::enable_debug_dump();
  if (folder != nullptr) vexa::set_crash_folder(folder);
  if (agent != nullptr) vexa::set_debug_dump_agent(agent);
  if (second_thread) {
    int ready[2];
    if (::pipe(ready) != 0) return 4;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle_thread, &ready[1]) != 0) return 4;
    char byte;
    // Blocks until idle_thread has written its byte.
    if (::read(ready[0], &byte, 1) != 1) return 4;
  }
  if (strcmp(argv[1], "deep") == 0) crash_helper_deep(150);
  // An unknown way of dying matches no branch, returns here and ends in exit code 1.
  crash_helper_caller(argv[1]);
  return 1;
}
