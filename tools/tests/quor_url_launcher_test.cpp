/*
 * Runs the URL launcher through the shell with fake programs first on PATH, and checks which
 * program it starts, with which arguments, and what exit status comes back. A fake leaves its
 * arguments in a file beside itself, which the test reads and then removes before the next launch
 * of the same program. The status file decides how the fakes exit, so a test can tell the
 * program's status from the launcher's own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/support.h"

namespace {

const std::string launcher = QUOR_URL_LAUNCHER_PATH;

// Fakes of the terminal and of xdg-open first on PATH: each writes its
// name and arguments, one a line, to a file of its own and exits with the
// status the test put in the folder's "status" file.
class UrlLauncher : public testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"x-terminal-emulator", "xdg-open"}) {
      const std::string path = fakes_.file(name);
      // The fake writes to a ".part" file and renames it when done, so a reader that sees the
      // ".argv" file sees all of it.
      vexa_testing::write_file(path, "#!/bin/sh\n{ echo " + std::string(name) +
                                         "; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.part\"\n"
                                         "mv \"$0.part\" \"$0.argv\"\nexit $(cat \"$(dirname \"$0\")/status\")\n");
      chmod(path.c_str(), 0755);
    }
    vexa_testing::write_file(fakes_.file("status"), "0\n");
  }

  // The rest of PATH stays behind the fakes, which need mv, cat and dirname from it. The arguments
  // pass through the shell, so callers quote their URLs.
  int run(const std::string& arguments) {
    const std::string command = "PATH='" + fakes_.path() + "':\"$PATH\" " + launcher + " " + arguments;
    return WEXITSTATUS(std::system(command.c_str()));
  }
  // What the fake of name was called with, once it has written it.
  std::string called(const std::string& name) {
    const std::string path = fakes_.file(name + ".argv");
    // Without -W the launcher can exit before the fake has written its file, hence the wait, which
    // gives up after 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat info {};
    while (stat(path.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return vexa_testing::read_file(path);
  }

  vexa_testing::temp_folder fakes_;
};

TEST_F(UrlLauncher, OpensSshInATerminalAndOtherUrlsWithXdgOpen) {
  struct Case {
    const char* url;
    const char* program;
    const char* argv;
  };
  // In the third case "%40" is decoded to "@", giving "a@b@localhost"; the launcher splits at the
  // last "@", so the user is "a@b" and the host "localhost".
  const Case cases[] = {
      {"ssh://me@localhost:40123", "x-terminal-emulator",
       "x-terminal-emulator\n-e\nssh\n-p\n40123\nme@localhost\n"},
      {"ssh://localhost:40123", "x-terminal-emulator", "x-terminal-emulator\n-e\nssh\n-p\n40123\nlocalhost\n"},
      {"ssh://a%40b@localhost:22", "x-terminal-emulator", "x-terminal-emulator\n-e\nssh\n-p\n22\na@b@localhost\n"},
      {"rdp://localhost:40124", "xdg-open", "xdg-open\nrdp://localhost:40124\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(run(std::string("-W -n '") + c.url + "'"), 0);
    EXPECT_EQ(called(c.program), c.argv);
    // Several cases start the terminal, and a file left over would satisfy the next one at once.
    std::remove(fakes_.file(std::string(c.program) + ".argv").c_str());
  }
}

TEST_F(UrlLauncher, WaitsForTheProgramOnlyWithW) {
  vexa_testing::write_file(fakes_.file("status"), "3\n");
  EXPECT_EQ(run("-W -n 'ssh://localhost:40123'"), 3);
  // Otherwise the last check could read the file of the first launch.
  std::remove(fakes_.file("x-terminal-emulator.argv").c_str());
  // The fake still exits with 3, but the launcher does not wait for it and reports only that it
  // was started.
  EXPECT_EQ(run("-n 'ssh://localhost:40123'"), 0);
  EXPECT_EQ(called("x-terminal-emulator"), "x-terminal-emulator\n-e\nssh\n-p\n40123\nlocalhost\n");
}

TEST_F(UrlLauncher, RefusesWhatSshWouldReadAsAnOption) {
  // In order: a user and a host that begin with a dash, a blank in the user once "%20" is decoded,
  // a port above 65535, no URL with and without -W, an unknown option, and two URLs.
  for (const char* arguments : {"'ssh://-oProxyCommand=x@localhost:22'", "'ssh://me@-oProxyCommand=x:22'",
                                "'ssh://a%20b@localhost:22'", "'ssh://localhost:70000'", "", "-W", "-x 'ssh://h:1'",
                                "'ssh://h:1' 'ssh://h:2'"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(run(arguments), 2);
  }
  struct stat info {};
  EXPECT_NE(stat(fakes_.file("x-terminal-emulator.argv").c_str(), &info), 0);
}

TEST_F(UrlLauncher, AMissingProgramIsReported) {
  // With no xdg-open to be found the spawn itself fails, which the launcher answers with 127.
  const std::string command = "PATH=/nonexistent " + launcher + " -W 'http://localhost:1/' 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 127);
}

}  // namespace
