#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"

namespace vexa_testing {

// The description of the vexa::exception that f throws; fails the test
// when f throws nothing or something else.
template <class F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const vexa::exception& e) {
    return e.description();
  } catch (...) {
    ADD_FAILURE() << "threw something other than vexa::exception";
    return {};
  }
  ADD_FAILURE() << "did not throw";
  return {};
}

// The description of the vexa::exception that f throws, or "no exception"
// when it returns: for tables where only some cases throw. Any other
// exception goes on to the test.
template <class F>
std::string thrown_text_or_none(F&& f) {
  try {
    f();
  } catch (const vexa::exception& e) {
    return e.description();
  }
  return "no exception";
}

// Polls condition, pausing between looks, until it holds or bound has
// passed; true when it held. For what nothing signals: the bound is
// generous, so that a loaded machine still passes and a fault still ends.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::microseconds pause = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// The bytes of buffer read piece by piece, without the merging that
// to_string does.
std::string bytes_of(const netbuf& buffer);

// The bytes with the given values: raw({0x05, 0x61}).
std::string raw(std::initializer_list<int> bytes);

// The bytes as hex pairs, "05 01 61", for readable failures.
std::string hex(const std::string& bytes);

// The environment variable naming the test program's run folder.
inline constexpr const char k_run_folder_variable[] = "QUOR_TEST_RUN_FOLDER";

// The folder every temp_folder of one test program, and of the processes it
// starts, goes into; made by the program's main and removed when it ends.
// A death test's child ends without running destructors, so its folders
// would stay behind without this. A program started inside another one's
// run keeps using that run's folder.
class test_run_folder {
public:
  test_run_folder();
  ~test_run_folder();
  test_run_folder(const test_run_folder&) = delete;
  test_run_folder& operator=(const test_run_folder&) = delete;

private:
  std::string made_;
};

// A fresh folder of the test's own under the run folder (or TMPDIR, or
// /tmp), removed with everything in it when the object goes. Its path is
// canonical.
class temp_folder {
public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Writes content beside path and moves it in, so a folder watcher sees the
// file appear whole: a watch on a folder reports its entries, not writes
// into them, and would otherwise see the file while it is still empty.
void place_file(const std::string& path, const std::string& content);

// Runs a shell command with input on its standard input and returns what
// it writes to its standard output; the command must exit with 0.
std::string run_tool(const std::string& command, const std::string& input);

// The Python 3 interpreter that Debian's python3-* packages serve: the
// system's when it exists (a python3 earlier on the PATH may lack them).
std::string python_command();

// The lines that a Python 3 script prints for the input lines it reads
// from its standard input.
std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& input);

}  // namespace vexa_testing
