// An ELF core file of the running process, written from inside a signal
// handler: static buffers and plain system calls only.

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/crash/crash.h"
#include "crash_io.h"

#if defined(__x86_64__)

namespace {

using vexa::crash_io::piece;

constexpr size_t max_segments = 16384;
constexpr size_t note_buffer_size = 16 * 1024;
constexpr size_t copy_chunk = 64 * 1024;

struct segment {
  uintptr_t start;
  uintptr_t end;
  uint32_t flags;
};

segment g_segments[max_segments];
Elf64_Phdr g_program_headers[max_segments + 1];
unsigned char g_notes[note_buffer_size];
unsigned char g_copy[copy_chunk];

void say(const char* text) { vexa::crash_io::write_all(STDERR_FILENO, text, strlen(text)); }

// The mappings a core keeps, as the kernel's own dumper does: readable ones
// not marked do-not-dump. Protections are never changed to dump more.
size_t list_segments() {
  size_t count = 0;
  bool pending = false;
  bool excluded = false;
  segment current{};
  auto finish = [&] {
    if (pending && !excluded && count < max_segments) g_segments[count++] = current;
    pending = false;
  };
  vexa::crash_io::line_reader smaps("/proc/self/smaps");
  while (const char* line = smaps.next()) {
    const char first = line[0];
    const bool header = (first >= '0' && first <= '9') || (first >= 'a' && first <= 'f');
    if (header) {
      finish();
      const uintptr_t start = vexa::crash_io::parse_hex(line);
      if (*line++ != '-') continue;
      const uintptr_t end = vexa::crash_io::parse_hex(line);
      if (*line++ != ' ' || strlen(line) < 3) continue;
      current = segment{start, end, 0};
      if (line[0] == 'r') current.flags |= PF_R;
      if (line[1] == 'w') current.flags |= PF_W;
      if (line[2] == 'x') current.flags |= PF_X;
      pending = true;
      excluded = (current.flags & PF_R) == 0 || end <= start;
    } else if (strncmp(line, "VmFlags:", 8) == 0) {
      for (const char* flag = line + 8; (flag = strstr(flag, "dd")) != nullptr; flag += 2) {
        if (flag[-1] == ' ' && (flag[2] == ' ' || flag[2] == '\0')) excluded = true;
      }
    }
  }
  finish();
  return count;
}

class note_writer {
public:
  bool add(uint32_t type, const void* desc, size_t size) {
    const size_t needed = sizeof(Elf64_Nhdr) + 8 + ((size + 3) & ~size_t{3});
    if (length_ + needed > note_buffer_size) return false;
    Elf64_Nhdr header{5, static_cast<Elf64_Word>(size), type};
    memcpy(g_notes + length_, &header, sizeof header);
    memcpy(g_notes + length_ + sizeof header, "CORE\0\0\0", 8);
    memcpy(g_notes + length_ + sizeof header + 8, desc, size);
    memset(g_notes + length_ + sizeof header + 8 + size, 0, needed - sizeof header - 8 - size);
    length_ += needed;
    return true;
  }
  size_t size() const { return length_; }

private:
  size_t length_ = 0;
};

// The thread pointer is read for the calling thread only.
void registers_from(const ucontext_t* uc, bool calling_thread, user_regs_struct& r) {
  const greg_t* g = uc->uc_mcontext.gregs;
  r.r15 = g[REG_R15];
  r.r14 = g[REG_R14];
  r.r13 = g[REG_R13];
  r.r12 = g[REG_R12];
  r.rbp = g[REG_RBP];
  r.rbx = g[REG_RBX];
  r.r11 = g[REG_R11];
  r.r10 = g[REG_R10];
  r.r9 = g[REG_R9];
  r.r8 = g[REG_R8];
  r.rax = g[REG_RAX];
  r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX];
  r.rsi = g[REG_RSI];
  r.rdi = g[REG_RDI];
  r.orig_rax = ~0ULL;
  r.rip = g[REG_RIP];
  r.eflags = g[REG_EFL];
  r.rsp = g[REG_RSP];
  r.cs = g[REG_CSGSFS] & 0xffff;
  r.gs = (g[REG_CSGSFS] >> 16) & 0xffff;
  r.fs = (g[REG_CSGSFS] >> 32) & 0xffff;
  r.ss = 0x2b;
  unsigned long base = 0;
  if (!calling_thread) return;
  if (syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0) r.fs_base = base;
  if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0) r.gs_base = base;
}

void add_thread(note_writer& notes, pid_t thread, const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    elf_prstatus status{};
    status.pr_pid = thread;
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = getsid(0);
    user_regs_struct regs{};
    registers_from(uc, thread == vexa::crash_io::current_thread(), regs);
    static_assert(sizeof regs == sizeof status.pr_reg);
    memcpy(&status.pr_reg, &regs, sizeof regs);
    notes.add(NT_PRSTATUS, &status, sizeof status);
    if (uc->uc_mcontext.fpregs != nullptr) notes.add(NT_FPREGSET, uc->uc_mcontext.fpregs, sizeof(user_fpregs_struct));
}

// The calling thread first, so that it is the one a debugger shows; then
// every thread that was stopped.
void build_notes(note_writer& notes, const void* context) {
  const pid_t self = vexa::crash_io::current_thread();
  if (context != nullptr) add_thread(notes, self, context);
  const pid_t* threads = nullptr;
  const size_t count = vexa::crash_io::list_threads(threads);
  for (size_t i = 0; i < count; ++i) {
    const void* stopped = threads[i] != self ? vexa::crash_io::captured_context(threads[i]) : nullptr;
    if (stopped != nullptr) add_thread(notes, threads[i], stopped);
  }
  elf_prpsinfo info{};
  info.pr_pid = getpid();
  info.pr_ppid = getppid();
  info.pr_pgrp = getpgrp();
  info.pr_sid = getsid(0);
  info.pr_uid = getuid();
  info.pr_gid = getgid();
  const int cmdline = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (cmdline >= 0) {
    const ssize_t got = read(cmdline, info.pr_psargs, sizeof info.pr_psargs - 1);
    for (ssize_t i = 0; i + 1 < got; ++i) {
      if (info.pr_psargs[i] == '\0') info.pr_psargs[i] = ' ';
    }
    close(cmdline);
    strncpy(info.pr_fname, vexa::crash_io::short_name(info.pr_psargs), sizeof info.pr_fname - 1);
    char* space = strchr(info.pr_fname, ' ');
    if (space != nullptr) *space = '\0';
  }
  notes.add(NT_PRPSINFO, &info, sizeof info);
  const int auxv = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (auxv >= 0) {
    const ssize_t got = read(auxv, g_copy, 4096);
    if (got > 0) notes.add(NT_AUXV, g_copy, static_cast<size_t>(got));
    close(auxv);
  }
}

bool write_segment(int fd, const segment& s) {
  for (uintptr_t at = s.start; at < s.end; at += copy_chunk) {
    const size_t length = s.end - at < copy_chunk ? s.end - at : copy_chunk;
    // A page that cannot be read (a file mapping past the end of its file)
    // is kept as zeros, so that every segment stays where its header says.
    if (!vexa::crash_io::read_memory(at, g_copy, length)) {
      for (size_t page = 0; page < length; page += 4096) {
        const size_t part = length - page < 4096 ? length - page : 4096;
        if (!vexa::crash_io::read_memory(at + page, g_copy + page, part)) memset(g_copy + page, 0, part);
      }
    }
    if (!vexa::crash_io::write_all(fd, g_copy, length)) return false;
  }
  return true;
}

}  // namespace

extern "C" int VexaCoreDump(const char* path, const void* context) {
  const int fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    piece p;
    // The description without the locale: strerror may allocate.
    const char* text = strerrordesc_np(error);
    p.str("open: ").str(text != nullptr ? text : "unknown error").str("\n").flush(STDERR_FILENO);
    return error;
  }
  if (fchown(fd, getuid(), getgid()) != 0) say("VexaCoreDump: failed to set core file ownership\n");

  const size_t count = list_segments();
  note_writer notes;
  build_notes(notes, context);

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t headers = sizeof(Elf64_Ehdr) + (count + 1) * sizeof(Elf64_Phdr);
  size_t offset = (headers + notes.size() + page - 1) / page * page;
  g_program_headers[0] = Elf64_Phdr{PT_NOTE, 0, headers, 0, 0, notes.size(), 0, 4};
  for (size_t i = 0; i < count; ++i) {
    const size_t size = g_segments[i].end - g_segments[i].start;
    g_program_headers[i + 1] =
        Elf64_Phdr{PT_LOAD, g_segments[i].flags, offset, g_segments[i].start, 0, size, size, page};
    offset += size;
  }
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(count + 1);

  bool written = vexa::crash_io::write_all(fd, &header, sizeof header) &&
                 vexa::crash_io::write_all(fd, g_program_headers, (count + 1) * sizeof(Elf64_Phdr)) &&
                 vexa::crash_io::write_all(fd, g_notes, notes.size());
  if (written) written = lseek(fd, static_cast<off_t>(g_program_headers[1].p_offset), SEEK_SET) >= 0 || count == 0;
  for (size_t i = 0; written && i < count; ++i) written = write_segment(fd, g_segments[i]);
  close(fd);
  if (written) return 0;
  say("VexaCoreDump: failed to write to core file\n");
  piece p;
  p.str("VexaCoreDump: Deleting corrupt core file ").str(path).str("\n").flush(STDERR_FILENO);
  unlink(path);
  return EIO;
}

#else

extern "C" int VexaCoreDump(const char*, const void*) { return ENOSYS; }

#endif
