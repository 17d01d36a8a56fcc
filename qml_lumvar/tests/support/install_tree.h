#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/support.h"

// An installation of the main program in a temporary folder, for tests that
// run it as a child process: the test build of the program (its stores
// redirected into the fixture), conf, conf_static and the page archives in
// an install folder, and a user of its own (HOME, the XDG folders, the
// private runtime folder, the configuration stores), so that no run touches
// the real user's files or another run's.
namespace qml_lumvar_testing {

// How a child ended and what it wrote.
struct run_result {
  bool exited = false;  // false: it ended by a signal
  int code = -1;        // the exit code, or the signal's number
  std::string out;
  std::string err;
};

class install_tree;

// A running copy of the program.
class program {
public:
  ~program();  // a copy still running is killed
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the log of instance folder number instance holds a line
  // that contains text; false when the program ended first or after a
  // generous bound.
  bool wait_for_log(const std::string& text, int instance = 1);
  void signal(int number);
  // Waits for the end, within a generous bound (then it is killed and the
  // result says SIGKILL).
  run_result wait();

private:
  friend class install_tree;
  program(const install_tree& tree, pid_t pid, std::string out, std::string err);

  const install_tree& tree_;
  pid_t pid_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  run_result result_;
};

class install_tree {
public:
  install_tree();
  install_tree(const install_tree&) = delete;
  install_tree& operator=(const install_tree&) = delete;

  // The install folder and the program in it.
  std::string install() const { return folder_.file("install"); }
  std::string exe() const { return install() + "/quorlumvar"; }
  std::string home() const { return folder_.file("home"); }
  // $XDG_RUNTIME_DIR/quoronline, the user's private runtime folder.
  std::string runtime() const { return folder_.file("home/run/quoronline"); }
  std::string instance(int number) const { return runtime() + "/" + std::to_string(number); }
  // The log of an instance folder ("" when there is none).
  std::string trace(int number = 1) const;

  // Writes a file below the install folder, making its folders.
  void write(const std::string& relative, const std::string& content) const;
  // Marks the copy as installed: its path under the scheme's "::Gui" key of
  // the machine-wide store.
  void set_installed() const;
  // Stores a fix flag's value in the machine-wide flag store of the children.
  void set_flag(const std::string& description, bool on) const;
  // Sets (or, with an empty value, removes) a variable of the children.
  void set_env(const std::string& name, const std::string& value);

  std::unique_ptr<program> start(const std::vector<std::string>& args) const;
  // start, then wait.
  run_result run(const std::vector<std::string>& args) const;
  // Runs another program of the test build as this user, from the home folder.
  run_result run_other(const std::string& path, const std::vector<std::string>& args) const;

private:
  std::unique_ptr<program> spawn(const std::string& path, const std::vector<std::string>& args) const;

  vexa_testing::temp_folder folder_;
  std::map<std::string, std::string> env_;
};

}  // namespace qml_lumvar_testing
