#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A stand-in for a system program, for tests: the program
// quor_recording_stub records each call and answers from a script.
//
// Linking: in CMake, quor_use_recording_stub(<target>) links this library
// (quor_platform_testing), builds the stub first and gives <target> the
// definition QUOR_RECORDING_STUB, the stub's path, for tests that run it by
// hand. recording_stub below finds the stub on its own.
//
// Use: point a program at the stub and script its answers,
//
//   vexa_testing::temp_folder folder;
//   platform_testing::recording_stub stub(folder.path());
//   stub.script({stub_answer::exit(0, "501\n"), stub_answer::exit(1)});
//   platform::system_program_override id("id", stub.command());
//   ... code under test runs "id" ...
//   EXPECT_EQ(stub.calls()[0].args(), (std::vector<std::string>{"-u", "anna"}));
//
// Each run of the stub appends one JSON line {"argv": [...], "uid": N,
// "pid": N} to the log (argv[0] included, uid the real one), then takes the
// scripted answer with the number of calls before it; the last answer
// repeats. An answer prints its text on standard output, then exits with
// its code, or stays running until a signal ends it. Calls running side by
// side each take an answer of their own.
//
// The stub reads its script from the file named by the environment
// variable QUOR_STUB_SCRIPT. command() carries that in the command line
// itself (through /usr/bin/env), so several stubs live side by side and
// nothing is set in the test's environment; a program that cannot take a
// command line gets QUOR_STUB_SCRIPT=script_path() in its environment and
// program() as the path. The script is text: "log PATH", then one answer a
// line, "exit CODE TEXT" or "stay TEXT", TEXT (after one blank) with \n,
// \t and \\ escapes.
//
// The log is made writable for every user, so that a stub run under
// another uid records too; the folder must let that user in.

namespace platform_testing {

struct stub_answer {
  bool stay = false;
  int exit_code = 0;
  std::string output;

  static stub_answer exit(int code, std::string output = {});
  // Prints output, then runs until it gets a signal.
  static stub_answer stay_running(std::string output = {});
};

struct stub_call {
  std::vector<std::string> argv;  // argv[0] included
  uid_t uid = 0;
  pid_t pid = 0;

  // The arguments after the program's own name.
  std::vector<std::string> args() const;
};

class recording_stub {
public:
  // Keeps its script and log in folder, under names starting with name, so
  // that several stubs may share a folder. Answers exit 0 until scripted.
  explicit recording_stub(const std::string& folder, const std::string& name = "stub");

  // Replaces the answers; the calls so far stay recorded and keep their
  // place in the answer order.
  void script(const std::vector<stub_answer>& answers);
  // Forgets the calls so far: the next call takes the first answer.
  void clear_calls();

  // The command line that runs this stub: program, then leading arguments.
  std::vector<std::string> command() const;
  const std::string& script_path() const { return script_; }
  static std::string program();

  // The calls recorded so far, in the order they were made. Throws
  // vexa::exception for a log line that is not a stub's record.
  std::vector<stub_call> calls() const;
  // Waits until at least count calls are recorded; false when the bound
  // passed first.
  bool wait_for_calls(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

private:
  std::string script_;
  std::string log_;
};

}  // namespace platform_testing
