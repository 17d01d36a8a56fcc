#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/crash/crash.h"
#include "crash_io.h"

using vexa::crash_io::piece;

namespace {

constexpr int max_frames = 99;

struct thread_registers {
  uintptr_t ip;
  uintptr_t fp;
};

bool registers_of(const void* context, thread_registers& out) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  out.ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  out.fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  return true;
#elif defined(__aarch64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  out.ip = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  out.fp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
  return true;
#else
  (void)context;
  (void)out;
  return false;
#endif
}

void write_registers(int fd, const void* context, piece& p) {
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } registers[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
      {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
      {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"rip", REG_RIP}, {"rfl", REG_EFL}, {"trapno", REG_TRAPNO},
      {"err", REG_ERR}, {"cr2", REG_CR2},
  };
  const auto* uc = static_cast<const ucontext_t*>(context);
  int column = 0;
  for (const auto& r : registers) {
    p.str("  ").str(r.name).str(": ");
    p.hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index]), true, 18);
    if (++column == 4) {
      p.str("\n");
      p.flush(fd);
      column = 0;
    }
  }
  if (column != 0) p.str("\n");
  p.str("\n");
  p.flush(fd);
#else
  (void)fd;
  (void)context;
  (void)p;
#endif
}

// The frames of the crashed thread, written to the full report and, in the
// chosen form, to the short report.
void write_frames(int full_fd, int short_fd, bool agent_form, const thread_registers& regs, piece& p) {
  const vexa::crash_io::image* images = nullptr;
  const size_t image_count = vexa::crash_io::list_images(images);
  uintptr_t address = regs.ip;
  uintptr_t fp = regs.fp;
  for (int frame = 1; frame <= max_frames; ++frame) {
    const auto* img = vexa::crash_io::find_image(images, image_count, address);
    const unsigned long long offset = img != nullptr ? address - img->base : address;
    const char* path = img != nullptr ? img->path : "??";
    p.dec(frame, 3).str(" - ").hex(address, true, 18).str(" [").str(path).str("] +").dec(static_cast<long long>(offset)).str("\n");
    p.flush(full_fd);
    if (short_fd >= 0) {
      if (agent_form) {
        if (frame == 1) p.str("ea:").hex(offset, true).str("\n").flush(short_fd);
        p.str("bt:").hex(address, true).str("(").hex(img != nullptr ? img->base : 0, true).str(") ");
        p.str(img != nullptr ? vexa::crash_io::short_name(img->path) : "??").str(" +").dec(static_cast<long long>(offset)).str("\n");
      } else {
        p.dec(frame, 3).str(" - ").hex(address, true, 18).str(" [").str(path).str("] +").dec(static_cast<long long>(offset)).str("\n");
      }
      p.flush(short_fd);
    }
    if (fp == 0) break;
    uintptr_t record[2];
    if (!vexa::crash_io::read_memory(fp, record, sizeof record) || record[0] == 0) break;
    fp = record[0];
    address = record[1];
  }
}

}  // namespace

extern "C" int VexaCrashDump(const char* full_path, const char* agent, const char* short_path, pid_t thread,
                             const void* context, int type, long long code, long long subcode) {
  static piece p;
  const int flags = O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC;
  const int full_fd = full_path != nullptr ? ::open(full_path, flags, 0600) : -1;
  if (full_path != nullptr && full_fd < 0) return errno;
  const int short_fd = short_path != nullptr ? ::open(short_path, flags, 0600) : -1;
  if (short_path != nullptr && short_fd < 0) {
    const int error = errno;
    // An empty full report would only take its name from a later crash.
    if (full_fd >= 0) {
      ::close(full_fd);
      ::unlink(full_path);
    }
    return error;
  }
  const bool agent_form = agent != nullptr && *agent != '\0';
  if (short_fd >= 0 && agent_form) {
    p.str(agent).flush(short_fd);
    p.str("ex:").dec(type).str(",").dec(code).str(",").dec(subcode).str("\n").flush(short_fd);
  }

  const pid_t crashed = context != nullptr ? vexa::crash_io::current_thread() : thread;
  const pid_t* threads = nullptr;
  const size_t thread_count = vexa::crash_io::list_threads(threads);
  for (size_t number = 0; number < thread_count; ++number) {
    const bool is_crashed = threads[number] == crashed;
    const long long n = static_cast<long long>(number);
    p.str("Thread ").dec(n).str(is_crashed ? " Crashed:\n" : ":\n").flush(full_fd);
    if (is_crashed && short_fd >= 0) {
      if (agent_form) p.str("pid:").dec(::getpid()).str(";tid:").dec(n).str("\n");
      else p.str("Thread ").dec(n).str(" Crashed:\n");
      p.flush(short_fd);
    }
    // The registers of other threads are known when they were stopped.
    const void* thread_context = is_crashed ? context : vexa::crash_io::captured_context(threads[number]);
    thread_registers regs{};
    if (thread_context != nullptr && registers_of(thread_context, regs)) {
      write_registers(full_fd, thread_context, p);
      if (regs.fp != 0) write_frames(full_fd, is_crashed ? short_fd : -1, agent_form, regs, p);
    }
    p.str("\n").flush(full_fd);
    if (is_crashed) p.str("\n").flush(short_fd);
  }

  p.str("Binary Images:\n").flush(full_fd);
  const vexa::crash_io::image* images = nullptr;
  const size_t image_count = vexa::crash_io::list_images(images);
  for (size_t i = 0; i < image_count; ++i) {
    p.hex(images[i].start, true, 18).str(" - ").hex(images[i].end, true, 18).str(" ").str(images[i].path).str("\n");
    p.flush(full_fd);
  }
  p.str("\n").flush(full_fd);
  if (full_fd >= 0) ::close(full_fd);
  if (short_fd >= 0) ::close(short_fd);
  return 0;
}
