/*
 * Checks crash reporting from two sides: inside the test process, for file names, agent texts,
 * hooks and direct dump calls, and from outside, by letting the crash helper die and reading what
 * it leaves. The second kind rests on helper_run, whose constructor prepares the folders and
 * environment, forks, executes the helper and waits, so the status and files are ready once the
 * object exists. Reports are then found by the helper's process id, or by its last digit when
 * dumps are limited. The in-process tests change process-wide hooks and put them back to null
 * before they end.
 */
#include "base/crash/crash.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

extern char** environ;

namespace {

// While this flag is off, set_debug_dump_agent leaves the stored text as it was.
const char* const unify_flag = "2020-05-15 LIB-1105 unify minicrash syntax";

// A file that cannot be opened reads as an empty string, just like an empty file, so tests that
// care check exists or the size as well.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The newlines are dropped, and a final newline adds no extra entry: "a\n\n" gives "a" and one
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where a helper run finds its private run-time folder.
enum class runtime_place {
  runtime_dir,  // $XDG_RUNTIME_DIR is a folder of the run's own
  home,         // $XDG_RUNTIME_DIR is unset; HOME is a folder of the run's own
  open_folder,  // as runtime_dir, but its "quoronline" is open to other users
};

// One run of the crash helper in a folder of its own, which is its current
// folder and holds the folders it takes for its run-time folder and HOME.
struct helper_run {
  // Must stay the first member: runtime, home and dumps are built from it in declaration order.
  vexa_testing::temp_folder folder;
  const std::string runtime = folder.file("runtime");
  const std::string home = folder.file("home");
  // Where the crash files belong.
  std::string dumps;
  // Still names the report files after the process has ended and been waited for.
  pid_t pid = 0;
  // The raw status from waitpid, to be read with the W macros.
  int status = 0;

  // Runs the helper to its end. Names in existing_files are created in the dump folder beforehand,
  // which works only with the default place: under home the parent of dumps does not exist yet,
  // and with open_folder the folder is already made, so mkdir would fail.
  explicit helper_run(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& existing_files = {},
                      runtime_place place = runtime_place::runtime_dir)
      : dumps(place == runtime_place::home ? home + "/.quoronline/run" : runtime + "/quoronline") {
    EXPECT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(home.c_str(), 0700), 0);
    if (place == runtime_place::open_folder) {
      EXPECT_EQ(::mkdir(dumps.c_str(), 0700), 0);
      // The umask can take bits away from mkdir's mode but not from chmod's, so this makes the
      // folder open to others for certain.
      EXPECT_EQ(::chmod(dumps.c_str(), 0755), 0);
    }
    if (!existing_files.empty()) {
      EXPECT_EQ(::mkdir(dumps.c_str(), 0700), 0);
    }
    for (const auto& name : existing_files) {
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the helper starts.
      std::ofstream(dumps + "/" + name) << "old";
    }
    // The environment is made here: after fork only system calls are safe.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      // Inherited entries are dropped rather than followed by a second one, since a lookup could
      // find either of two. It also leaves XDG_RUNTIME_DIR truly unset for the home case.
      if (text.rfind("XDG_RUNTIME_DIR=", 0) != 0 && text.rfind("HOME=", 0) != 0) environment.push_back(text);
    }
    environment.push_back("HOME=" + home);
    if (place != runtime_place::home) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    std::vector<char*> envp;
    // Pointers are taken only after the last push_back, because a growing vector moves its strings
    // and would leave them dangling.
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(CRASH_HELPER_PATH));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // Done in the child, so the test process keeps its own current folder.
      if (::chdir(folder.path().c_str()) != 0) _exit(100);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The redirected descriptor survives execve, so the helper's messages land in stderr.txt.
      // Exit codes 100 to 102 mark a failed start; they are normal exits, so killed() is false for
      // them.
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) _exit(101);
      ::execve(CRASH_HELPER_PATH, argv.data(), envp.data());
      // Reached only when execve fails.
      _exit(102);
    }
    ::waitpid(pid, &status, 0);
  }

  // Number 1234 with suffix "core" gives crash_helper.1234.core in the dump folder.
  std::string file(long number, const char* suffix) const {
    return dumps + "/crash_helper." + std::to_string(number) + "." + suffix;
  }
  // Reads from the helper's current folder, where stderr.txt, final.txt and regions.txt are, not
  // from the dump folder.
  std::string text(const std::string& name) const { return read_text(folder.file(name)); }
  // True only for SIGKILL, with which the crash handling ends the process. A helper that died of a
  // plain SIGSEGV, or exited, does not count.
  bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

// The remainder is taken by the caller: 1234 % 10 is passed as 4, and the function prints the
// number it is given.
TEST(crash_file_name, carries_the_number_between_dots) {
  struct Case {
    long number;
    const char* suffix;
    const char* expected;
  };
  const Case cases[] = {
      {1234, "crash", "prog.1234.crash"},
      {1234 % 10, "crash", "prog.4.crash"},
      {1234 % 10, "minicrash", "prog.4.minicrash"},
      {1234 % 10, "core", "prog.4.core"},
      {0, "core", "prog.0.core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vexa::crash_file_name("prog", c.number, c.suffix), c.expected);
  }
}

// An empty part loses its whole line, label included, instead of leaving a label without a value.
TEST(build_debug_dump_agent, lines_in_order_and_missing_parts_left_out) {
  struct Case {
    const char* os_name;
    const char* os_version;
    const char* exe;
    const char* expected;
  };
  const Case cases[] = {
      {"Linux", "6.1", "/bin/x", "agent:A1\ngw:Linux\ngwi:6.1\nfn:/bin/x\n"},
      {"", "6.1", "/bin/x", "agent:A1\ngwi:6.1\nfn:/bin/x\n"},
      {"Linux", "", "", "agent:A1\ngw:Linux\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vexa::build_debug_dump_agent("A1", c.os_name, c.os_version, c.exe), c.expected);
  }
}

TEST(build_debug_dump_agent, refuses_a_text_of_4096_bytes_or_more) {
  // "agent:" and "\n" take 7 bytes.
  EXPECT_EQ(vexa::build_debug_dump_agent(std::string(4088, 'a'), "", "", "").size(), 4095u);
  // 4089 + 7 = 4096 is the first size refused. The result is then empty, not a shortened text.
  EXPECT_EQ(vexa::build_debug_dump_agent(std::string(4089, 'a'), "", "", ""), "");
  EXPECT_EQ(vexa::build_debug_dump_agent(std::string(5000, 'a'), "", "", ""), "");
}

TEST(set_debug_dump_agent, keeps_the_text_for_empty_too_long_or_flag_off) {
  vexa_testing::flag_switch on(unify_flag, true);
  vexa::set_debug_dump_agent("first");
  const std::string first = vexa::debug_dump_agent();
  // The lines for the system may stand between the agent line and the fn line, so the two are
  // checked separately.
  EXPECT_EQ(first.rfind("agent:first\n", 0), 0u) << first;
  EXPECT_NE(first.find("\nfn:" + vexa::get_exe_path() + "\n"), std::string::npos) << first;

  vexa::set_debug_dump_agent("");
  EXPECT_EQ(vexa::debug_dump_agent(), first);
  // Too long even before the label and the other lines are added.
  vexa::set_debug_dump_agent(std::string(4096, 'x'));
  EXPECT_EQ(vexa::debug_dump_agent(), first);
  {
    // Overrides the outer switch for this block only; after it the same text is accepted.
    vexa_testing::flag_switch off(unify_flag, false);
    vexa::set_debug_dump_agent("second");
    EXPECT_EQ(vexa::debug_dump_agent(), first);
  }
  vexa::set_debug_dump_agent("second");
  EXPECT_EQ(vexa::debug_dump_agent().rfind("agent:second\n", 0), 0u);
}

TEST(set_crash_call, writes_the_designated_slot) {
  // Static, so that the lambda needs no capture and can convert to a plain function pointer.
  static int calls = 0;
  const vexa::crash_function counter = [] { ++calls; };
  vexa::crash_function host_slot = nullptr;

  vexa::set_crash_call(counter);
  EXPECT_EQ(vexa::x_final_crash_function_call, counter);
  // From here on the slot is the host's, and the module's own one is left alone: it still holds
  // counter after null has been set.
  vexa::x_final_crash_function = &host_slot;
  vexa::set_crash_call(counter);
  EXPECT_EQ(host_slot, counter);
  vexa::set_crash_call(nullptr);
  EXPECT_EQ(host_slot, nullptr);
  EXPECT_EQ(vexa::x_final_crash_function_call, counter);
  // Taken back before host_slot goes out of scope, as the global would otherwise point into a dead
  // stack frame. The next call then clears the module's own slot.
  vexa::x_final_crash_function = nullptr;
  vexa::set_crash_call(nullptr);
  EXPECT_EQ(vexa::x_final_crash_function_call, nullptr);
  // Setting a function must not run it.
  EXPECT_EQ(calls, 0);
}

// Without a signal context the reports name the given thread and list no frames.
TEST(crash_dump, without_context_names_the_given_thread) {
  vexa_testing::temp_folder folder;
  struct Case {
    const char* agent;
    const char* short_start;
  };
  // A null and an empty agent text both choose the thread form. With a text, the short report
  // starts with it, and the last three arguments follow in the ex line.
  const Case cases[] = {{nullptr, "Thread "}, {"", "Thread "}, {"agent:T\n", "agent:T\nex:7,8,-9\npid:"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string full = folder.path() + "/full" + std::to_string(n);
    // The number goes up only after both names of this round are built, so full0 belongs with
    // mini0.
    const std::string mini = folder.path() + "/mini" + std::to_string(n++);
    // The null pointer is the signal context; the thread id has to be given because there is no
    // context to go by.
    ASSERT_EQ(VexaCrashDump(full.c_str(), c.agent, mini.c_str(), static_cast<pid_t>(::gettid()), nullptr, 7, 8, -9), 0);
    const std::string short_text = read_text(mini);
    EXPECT_EQ(short_text.rfind(c.short_start, 0), 0u) << short_text;
    EXPECT_EQ(short_text.substr(short_text.size() - 2), "\n\n");
    // In the thread form " - " stands between a frame's number and its address.
    EXPECT_EQ(short_text.find(" - "), std::string::npos) << "no frames are known";
    const std::string full_text = read_text(full);
    EXPECT_NE(full_text.find(" Crashed:\n"), std::string::npos);
    EXPECT_NE(full_text.find(" " + vexa::get_exe_path() + "\n"), std::string::npos) << "the test program is an image";
  }
}

TEST(crash_dump, writes_nothing_over_an_existing_file) {
  vexa_testing::temp_folder folder;
  const std::string taken = folder.path() + "/taken";
  const std::string fresh = folder.path() + "/fresh";
  std::ofstream(taken) << "old";
  // The full report's name is taken, so the call fails and the short report is not left on disk.
  EXPECT_EQ(VexaCrashDump(taken.c_str(), nullptr, fresh.c_str(), 0, nullptr, 1, 0, 0), EEXIST);
  EXPECT_FALSE(exists(fresh));
  // Now the short report's name is the taken one. The full report's name was free, yet it must not
  // remain either.
  EXPECT_EQ(VexaCrashDump(fresh.c_str(), nullptr, taken.c_str(), 0, nullptr, 1, 0, 0), EEXIST);
  EXPECT_FALSE(exists(fresh)) << "the full report is not left behind either";
  // With no file names there is nothing to write, and that counts as success.
  EXPECT_EQ(VexaCrashDump(nullptr, nullptr, nullptr, 0, nullptr, 1, 0, 0), 0);
  EXPECT_EQ(VexaCoreDump(taken.c_str(), nullptr), EEXIST);
  EXPECT_EQ(read_text(taken), "old");
}

// In a plug-in the hooks lead to the host's services and nothing is installed here.
TEST(crash_hooks, enable_and_drop_dead_go_to_the_host) {
  static int host_enables = 0;
  // The handler in place beforehand is the yardstick: if enabling had installed one here, the
  // second query would differ.
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
  vexa::x_enable_debug_dump = [] { ++host_enables; };
  vexa::enable_debug_dump();
  // Cleared at once, so that later calls in this process do not reach the test's lambda.
  vexa::x_enable_debug_dump = nullptr;
  EXPECT_EQ(host_enables, 1);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);

  // Runs in a child process, so the changed x_drop_dead does not reach the other tests. Code 42
  // can only come from the hook.
  EXPECT_EXIT(
      {
        vexa::x_drop_dead = [] { _exit(42); };
        vexa::drop_dead();
      },
      testing::ExitedWithCode(42), "");
}

// Each way of dying leaves both reports, says so on stderr, runs the final
// function and ends by SIGKILL.
TEST(crash_files, every_death_writes_the_reports_and_runs_the_final_function) {
  struct Case {
    const char* how;
    const char* stderr_line;
    const char* exception_line;  // with the fault address where there is one
    bool helper_frame;           // the first frame is the helper's code (libc keeps no frame chain)
  };
  const Case cases[] = {
      {"segv", "Application crash handler caught exception: 1\n", "ex:1,1,16", true},
      {"drop_dead", "Application crash handler caught exception: 1\n", "ex:1,1,0", true},
      {"abort", "Application crash handler caught abort\n", "ex:5,65538,0", false},
      {"fpe", "Application crash handler caught exception: 3\n", "ex:3,1,0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    helper_run run({c.how, "agent=Q-77", "final"});
    EXPECT_TRUE(run.killed()) << run.status;
    // The whole text is compared, so a second caught crash or any other output fails the test.
    EXPECT_EQ(run.text("stderr.txt"), c.stderr_line);
    EXPECT_EQ(run.text("final.txt"), "final\n");

    const auto mini = lines_of(read_text(run.file(run.pid, "minicrash")));
    // Seven fixed lines, indexes 0 to 6, and at least one frame.
    ASSERT_GE(mini.size(), 8u);
    EXPECT_EQ(mini[0], "agent:Q-77");
    EXPECT_EQ(mini[1].rfind("gw:", 0), 0u);
    EXPECT_EQ(mini[2].rfind("gwi:", 0), 0u);
    EXPECT_EQ(mini[3], "fn:" + std::string(CRASH_HELPER_PATH));
    EXPECT_EQ(mini[4], c.exception_line);
    EXPECT_THAT(mini[5], testing::MatchesRegex("pid:" + std::to_string(run.pid) + ";tid:[0-9]+"));
    EXPECT_THAT(mini[6], testing::MatchesRegex("ea:0x[0-9a-f]+"));
    // The groups are the address, the image base, the image name and the offset, the last in
    // decimal. A line could read bt:0x401136(0x400000) crash_helper +4406, where 0x1136 is 4406.
    const std::regex bt("bt:0x([0-9a-f]+)\\(0x([0-9a-f]+)\\) (\\S+) \\+([0-9]+)");
    size_t frames = 0;
    bool helper_seen = false;
    // The first empty line ends the frames.
    for (size_t i = 7; i < mini.size() && !mini[i].empty(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(mini[i], m, bt)) << mini[i];
      if (i == 7) {
        std::ostringstream ea;
        // The ea line repeats the first frame's offset in hexadecimal: +4406 there must be
        // ea:0x1136 here.
        ea << "ea:0x" << std::hex << std::stoull(m[4]);
        EXPECT_EQ(mini[6], ea.str());
      }
      if (m[3] == "crash_helper") helper_seen = true;
      if (i == 7 && c.helper_frame) {
        EXPECT_EQ(m[3], "crash_helper");
      }
      // The offset is counted from the image base.
      if (m[3] != "??") {
        EXPECT_EQ(std::stoull(m[1], nullptr, 16) - std::stoull(m[2], nullptr, 16), std::stoull(m[4]));
      }
      ++frames;
    }
    // Equality checks both ways: where helper_frame is false, no frame at all may belong to the
    // helper.
    EXPECT_EQ(helper_seen, c.helper_frame);
    // In the helper the fault function, its caller and main already make three frames.
    EXPECT_GE(frames, c.helper_frame ? 3u : 1u);
    EXPECT_LE(frames, 99u);

    const std::string full = read_text(run.file(run.pid, "crash"));
    // The helper has one thread in these runs, so the crashed one is number 0.
    EXPECT_NE(full.find("Thread 0 Crashed:\n"), std::string::npos) << full;
    EXPECT_NE(full.find("Binary Images:\n"), std::string::npos);

    const std::string core = read_text(run.file(run.pid, "core"));
    // An absent core reads as empty, and the test stops here before the header is copied out of
    // it.
    ASSERT_GE(core.size(), sizeof(Elf64_Ehdr));
    // Copied instead of cast, as a string's bytes need not be aligned for the struct.
    Elf64_Ehdr header;
    memcpy(&header, core.data(), sizeof header);
    EXPECT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_type, ET_CORE);
  }
}

// The program headers of an ELF core.
std::vector<Elf64_Phdr> segments_of(const std::string& core) {
  std::vector<Elf64_Phdr> segments;
  Elf64_Ehdr header;
  // Data too short for a header gives no segments, which the caller has to check for.
  if (core.size() < sizeof header) return segments;
  memcpy(&header, core.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    // With the table at offset 64 and entries of 56 bytes, entry 2 starts at 64 + 2 * 56 = 176.
    const size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    // A table cut off by the end of the data gives just the whole entries before the cut.
    if (at + sizeof(Elf64_Phdr) > core.size()) break;
    Elf64_Phdr segment;
    memcpy(&segment, core.data() + at, sizeof segment);
    segments.push_back(segment);
  }
  return segments;
}

TEST(core_file, keeps_readable_mappings_and_leaves_out_unreadable_and_do_not_dump) {
  helper_run run({"segv", "regions"});
  ASSERT_TRUE(run.killed()) << run.status;
  unsigned long long plain = 0, do_not_dump = 0, unreadable = 0;
  // The helper prints the addresses with %p, and %llx accepts their 0x prefix.
  ASSERT_EQ(std::sscanf(run.text("regions.txt").c_str(), "%llx %llx %llx", &plain, &do_not_dump, &unreadable), 3);
  const std::string core = read_text(run.file(run.pid, "core"));
  const auto segments = segments_of(core);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments[0].p_type, PT_NOTE);
  struct Case {
    const char* name;
    unsigned long long address;
    bool kept;
  };
  const Case cases[] = {{"plain", plain, true}, {"do not dump", do_not_dump, false}, {"unreadable", unreadable, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Elf64_Phdr* found = nullptr;
    for (const auto& s : segments) {
      // Looks for the segment that contains the address rather than one starting at it, since a
      // page may be part of a larger mapping. The end is exclusive.
      if (s.p_type == PT_LOAD && c.address >= s.p_vaddr && c.address < s.p_vaddr + s.p_memsz) found = &s;
    }
    // A page left out must be in no load segment at all; a segment without its bytes would fail
    // too.
    EXPECT_EQ(found != nullptr, c.kept);
    if (found != nullptr) {
      // Must hold before the string is indexed below.
      ASSERT_LE(found->p_offset + found->p_filesz, core.size());
      // The distance into the segment is the same in memory and in the file. For a segment at
      // address 0x7000 and offset 0x3000, address 0x8000 is at 0x4000 in the core.
      EXPECT_EQ(core[found->p_offset + (c.address - found->p_vaddr)], 0x5a) << "the memory is copied";
    }
  }
}

TEST(core_file, gdb_shows_the_stack_of_every_thread) {
  helper_run run({"segv", "thread"});
  ASSERT_TRUE(run.killed());
  // With -nx no start-up files change the output, and -batch ends gdb after the command. Its
  // errors are joined to the output, so they show up in a failed check.
  const std::string command = "gdb -nx -batch -ex 'thread apply all bt' " + std::string(CRASH_HELPER_PATH) + " " +
                              run.file(run.pid, "core") + " 2>&1";
  FILE* gdb = ::popen(command.c_str(), "r");
  ASSERT_NE(gdb, nullptr);
  std::string output;
  char buffer[4096];
  // Reads to the end before pclose, which would otherwise close the pipe while gdb is still
  // writing.
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, gdb)) > 0;) output.append(buffer, got);
  EXPECT_EQ(::pclose(gdb), 0) << output;
  const size_t fault = output.find("crash_helper_fault");
  const size_t caller = output.find("crash_helper_caller");
  const size_t main = output.find(" main ");
  ASSERT_NE(fault, std::string::npos) << output;
  ASSERT_NE(caller, std::string::npos) << output;
  ASSERT_NE(main, std::string::npos) << output;
  // A backtrace lists the innermost frame first, so the positions in the text must rise from the
  // fault to main.
  EXPECT_LT(fault, caller);
  EXPECT_LT(caller, main);
  EXPECT_NE(output.find("idle_thread"), std::string::npos) << output;
  EXPECT_NE(output.find("Thread 2"), std::string::npos) << output;
}

TEST(crash_files, the_short_report_stops_at_99_frames) {
  helper_run run({"deep", "agent=Q-77"});
  ASSERT_TRUE(run.killed());
  size_t frames = 0;
  for (const auto& line : lines_of(read_text(run.file(run.pid, "minicrash")))) {
    if (line.rfind("bt:", 0) == 0) ++frames;
  }
  // The stack holds more than 150 frames, so exactly 99 shows the cut and not a short stack.
  EXPECT_EQ(frames, 99u);
  size_t full_frames = 0;
  for (const auto& line : lines_of(read_text(run.file(run.pid, "crash")))) {
    if (std::regex_match(line, std::regex(" *[0-9]+ - .*"))) ++full_frames;
  }
  // This run has a single thread, so all frame lines of the full report are the crashed thread's.
  EXPECT_EQ(full_frames, 99u);
}

TEST(crash_files, limited_dumps_use_the_process_id_modulo_ten) {
  struct Case {
    bool limit;
  };
  const Case cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    helper_run run(c.limit ? std::vector<std::string>{"segv", "limit"} : std::vector<std::string>{"segv"});
    ASSERT_TRUE(run.killed());
    // For process id 4321 the limited run must use 1 and leave 4321 unused; the plain run is the
    // reverse.
    const long number = c.limit ? run.pid % 10 : run.pid;
    const long other = c.limit ? run.pid : run.pid % 10;
    for (const char* suffix : {"crash", "minicrash"}) {
      SCOPED_TRACE(suffix);
      EXPECT_TRUE(exists(run.file(number, suffix)));
      // A process id below ten is its own remainder, and then there is no second name to look for.
      if (other != number) {
        EXPECT_FALSE(exists(run.file(other, suffix)));
      }
    }
  }
}

// Gives the permission bits without the file type, so a regular file of mode 0100600 gives 0600.
// It does not follow a link, and a path that cannot be examined gives 0, which matches none of the
// expected modes.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names of the files are foreseeable, so they go only into a folder
// of the user's own, readable by the user alone; never into the current
// folder, which others may be able to write or read.
TEST(crash_files, go_into_the_private_runtime_folder_readable_by_the_user_alone) {
  struct Case {
    const char* name;
    runtime_place place;
    bool written;
  };
  const Case cases[] = {
      {"run-time folder", runtime_place::runtime_dir, true},
      {"without one, the user's configuration root", runtime_place::home, true},
      {"a folder open to others is not used", runtime_place::open_folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper_run run({"segv", "final"}, {}, c.place);
    EXPECT_TRUE(run.killed()) << run.status;
    // Shown for the refused folder too: the final function still runs when no report could be
    // written.
    EXPECT_EQ(run.text("final.txt"), "final\n") << "the crash path goes on without files";
    for (const char* suffix : {"crash", "minicrash", "core"}) {
      SCOPED_TRACE(suffix);
      // Checked in all three cases, so a refused folder must not lead to the current one as a
      // substitute.
      EXPECT_FALSE(exists(run.folder.file("crash_helper." + std::to_string(run.pid) + "." + suffix)));
      EXPECT_EQ(exists(run.file(run.pid, suffix)), c.written);
      if (c.written) {
        EXPECT_EQ(mode_of(run.file(run.pid, suffix)), 0600u);
      }
    }
    // Where files were written, the crash code made the folder itself, with mode 0700. The open
    // one must keep the 0755 the run gave it, not be tightened and then used.
    EXPECT_EQ(mode_of(run.dumps), c.written ? 0700u : 0755u);
  }
}

TEST(crash_files, go_into_the_folder_set_for_them) {
  vexa_testing::temp_folder chosen;
  helper_run run({"segv", "folder=" + chosen.path()});
  EXPECT_TRUE(run.killed()) << run.status;
  for (const char* suffix : {"crash", "minicrash", "core"}) {
    SCOPED_TRACE(suffix);
    const std::string name = chosen.file("crash_helper." + std::to_string(run.pid) + "." + suffix);
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(mode_of(name), 0600u);
    // The chosen folder replaces the usual one; the files do not go to both.
    EXPECT_FALSE(exists(run.file(run.pid, suffix)));
  }
}

TEST(crash_files, without_agent_the_short_report_is_the_crashed_thread_in_full_form) {
  helper_run run({"segv", "thread"});
  ASSERT_TRUE(run.killed());
  const auto mini = lines_of(read_text(run.file(run.pid, "minicrash")));
  ASSERT_GE(mini.size(), 3u);
  EXPECT_THAT(mini[0], testing::MatchesRegex("Thread [0-9]+ Crashed:"));
  // A frame such as "  1 - 0x401136 [/bin/x] +4406", with the address padded on the left. The
  // groups are the frame number and the image path.
  const std::regex frame(" {0,2}([0-9]+) - +0x[0-9a-f]+ \\[([^\\]]+)\\] \\+[0-9]+");
  size_t number = 0;
  size_t i = 1;
  for (; i < mini.size() && !mini[i].empty(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(mini[i], m, frame)) << mini[i];
    // Frames count from 1 without gaps.
    EXPECT_EQ(std::stoul(m[1]), ++number);
    EXPECT_EQ(mini[i].find(" - "), 3u) << "frame numbers take three places";
    // Three places for the number, three for " - " and eighteen for the address put the space
    // before the bracket at index 24.
    EXPECT_EQ(mini[i].find(" ["), 24u) << "addresses take eighteen places";
  }
  // The index i stands on the empty line, so it has to be the last entry.
  EXPECT_EQ(i + 1, mini.size()) << "one empty line ends the crashed thread";
  EXPECT_NE(mini[1].find("[" + std::string(CRASH_HELPER_PATH) + "]"), std::string::npos) << mini[1];

  const std::string full = read_text(run.file(run.pid, "crash"));
  const auto lines = lines_of(full);
  size_t threads = 0;
  size_t crashed = 0;
  for (const auto& line : lines) {
    // The whole line must match, so the heading with "Crashed" is not counted here as well.
    if (std::regex_match(line, std::regex("Thread [0-9]+:"))) ++threads;
    if (std::regex_match(line, std::regex("Thread [0-9]+ Crashed:"))) ++crashed;
  }
  EXPECT_EQ(threads, 1u) << full;
  EXPECT_EQ(crashed, 1u);
  // The other thread was stopped and its frames are listed too.
  const std::regex other_thread("\nThread [0-9]+:\n(  .*\n)+\n  1 - +0x[0-9a-f]+ \\[[^\\]]+\\] \\+[0-9]+\n");
  // The pattern wants indented lines and an empty line after the heading, and then a frame
  // numbered 1, so numbering starts anew for each thread.
  EXPECT_TRUE(std::regex_search(full, other_thread)) << full;
  EXPECT_NE(full.find(mini[0] + "\n"), std::string::npos);
  EXPECT_NE(full.find(mini[1] + "\n"), std::string::npos) << "the full report has the same frames";
  const size_t images = full.find("\nBinary Images:\n");
  ASSERT_NE(images, std::string::npos);
  // The search starts at the image list, because the path also appears in the frames above it.
  EXPECT_NE(full.find(" " + std::string(CRASH_HELPER_PATH) + "\n", images), std::string::npos);
  EXPECT_EQ(full.substr(full.size() - 2), "\n\n") << "the image list ends with an empty line";
  EXPECT_THAT(lines.back(), testing::IsEmpty());
  // The last image line, before the closing empty one: two addresses and an absolute path.
  EXPECT_THAT(lines[lines.size() - 2], testing::MatchesRegex(" *0x[0-9a-f]+ -  *0x[0-9a-f]+ /.*"));
}

TEST(crash_files, the_final_function_runs_once_even_when_it_crashes) {
  helper_run run({"segv", "final_crash"});
  EXPECT_TRUE(run.killed()) << run.status;
  // The helper appends to this file, so a second run of the function would leave the line twice.
  EXPECT_EQ(run.text("final.txt"), "final\n");
  // The abort of the final function is caught, and ends the process at once.
  EXPECT_EQ(run.text("stderr.txt"),
            "Application crash handler caught exception: 1\nApplication crash handler caught abort\n");
}

TEST(crash_files, an_existing_name_is_not_overwritten) {
  std::vector<std::string> taken;
  // The process id is unknown before the fork, so every name a limited run could pick is taken:
  // digits 0 to 9.
  for (int n = 0; n < 10; ++n) taken.push_back("crash_helper." + std::to_string(n) + ".crash");
  helper_run run({"abort", "limit", "final"}, taken);
  EXPECT_TRUE(run.killed());
  EXPECT_EQ(read_text(run.file(run.pid % 10, "crash")), "old");
  EXPECT_FALSE(exists(run.file(run.pid % 10, "minicrash"))) << "nothing more is written";
  // Failing to write the reports does not keep the final function from running.
  EXPECT_EQ(run.text("final.txt"), "final\n");
}
}  // namespace
