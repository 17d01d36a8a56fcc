/*
 * Gives tests temporary folders, file helpers and a way to run shell commands and Python scripts,
 * reporting trouble as test failures. test_run_folder publishes its path in an environment
 * variable; temp_base reads it, so the folders that temp_folder makes land inside and go when the
 * run ends. run_tool hands its input over through a file in such a folder, and python_lines builds
 * on run_tool.
 */
#include "testing/support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/text/text.h"

namespace vexa_testing {

namespace {

// The folder new temporary folders go into: the test program's run folder
// when its main made one (see test_main.cpp), else TMPDIR, else /tmp.
std::string temp_base() {
  // A variable that is set but empty counts as unset.
  for (const char* name : {k_run_folder_variable, "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

}  // namespace

// A child process that inherits the variable shares its parent's folder. Its made_ stays empty, so
// the destructor there removes nothing and the folder lives until its maker ends.
test_run_folder::test_run_folder() {
  if (const char* inherited = std::getenv(k_run_folder_variable); inherited && *inherited) return;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quor_test_run.XXXXXX";
  if (!::mkdtemp(pattern.data())) return;  // folders then go to TMPDIR, as before
  // Others may pass through to a folder a test hands to them (a server
  // that drops its privileges), but not list what is in it.
  ::chmod(pattern.c_str(), 0711);
  made_ = std::filesystem::canonical(pattern).string();
  ::setenv(k_run_folder_variable, made_.c_str(), 1);
}

test_run_folder::~test_run_folder() {
  if (made_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(made_, ignored);
}

temp_folder::temp_folder() {
  std::string pattern = temp_base() + "/quor_test.XXXXXX";
  // mkdtemp writes the chosen name over the six X, so it needs the string's own buffer.
  if (::mkdtemp(pattern.data())) {
    // Links are resolved here, so tests can compare this path with other canonical paths.
    path_ = std::filesystem::canonical(pattern).string();
  } else {
    ADD_FAILURE() << "mkdtemp failed";
  }
}

temp_folder::~temp_folder() {
  // The error code overload reports instead of throwing, which a destructor must not do.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string bytes_of(const netbuf& buffer) {
  std::string bytes;
  for (netbuf::iterator it(buffer); it.valid(); it.next()) {
    const char* data;
    int length;
    it.get(data, length);
    bytes.append(data, static_cast<size_t>(length));
  }
  return bytes;
}

std::string raw(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text += static_cast<char>(b);
  return text;
}

// The bytes 0x0a 0xff give "0a ff". The loop variable is unsigned, since a negative char would
// index before the digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// A file that cannot be opened reads as an empty string, without a test failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// The rename swaps the finished file in at once, so a reader of path meets the old content or the
// new, not a half-written file. The part file lies in the same folder because a rename cannot
// cross file systems.
void place_file(const std::string& path, const std::string& content) {
  const std::string beside = path + ".part";
  write_file(beside, content);
  EXPECT_EQ(std::rename(beside.c_str(), path.c_str()), 0) << "cannot move " << beside << " to " << path;
}

std::string run_tool(const std::string& command, const std::string& input) {
  temp_folder folder;
  const std::string path = folder.file("input");
  write_file(path, input);
  std::string output;
  // The redirection binds to the last command of the line, so a pipeline that must not lose its
  // own input needs parentheses.
  if (FILE* pipe = ::popen((command + " < '" + path + "'").c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    // Zero means that the shell exited with 0; another exit code or a signal fails the test.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  } else {
    ADD_FAILURE() << "popen failed: " << command;
  }
  return output;
}

std::string python_command() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& input) {
  temp_folder folder;
  const std::string script_file = folder.file("check.py");
  write_file(script_file, script);
  std::string text;
  for (const std::string& line : input) text += line + '\n';
  std::vector<std::string> lines;
  vexa::tokenize(&lines, run_tool(python_command() + " '" + script_file + "'", text), '\n');
  lines.pop_back();  // the piece after the last line break
  return lines;
}

}  // namespace vexa_testing
