/*
 * Runs the system report code against whatever program a replaced PATH leads to: a shell script
 * that echoes its arguments, nothing at all, and the real tool. The PATH change is process-wide,
 * so each test holds it in a scoped object that puts the old value back on exit.
 */
#include "sysinfo/system_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "testing/support.h"

namespace {

// PATH for the life of the object, then the one before.
class path_override {
public:
  // getenv gives null for an unset variable, which std::string cannot take, so that case is held
  // as empty text.
  explicit path_override(const std::string& path) : before_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~path_override() { setenv("PATH", before_.c_str(), 1); }
  path_override(const path_override&) = delete;
  path_override& operator=(const path_override&) = delete;

private:
  std::string before_;
};

// A report program first on PATH that writes its arguments, one a line.
TEST(SystemReport, AsksTheProgramForTheAskersKind) {
  vexa_testing::temp_folder fakes;
  const std::string program = fakes.file("quor_system_report");
  vexa_testing::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n");
  chmod(program.c_str(), 0755);
  // Declared after the folder, so PATH is restored before the folder is destroyed.
  const path_override path(fakes.path() + ":/usr/bin:/bin");
  ASSERT_EQ(quor_system_report::report_program(), program);
  struct Case {
    const char* platform;
    const char* expected;
  };
  const Case cases[] = {
      {"mac", "-detailLevel\nmini\n-xml\n"},
      {"macos", "-detailLevel\r\nmini\r\n"},
      {"win10", "-detailLevel\r\nmini\r\n"},
      {"linux", "-detailLevel\r\nmini\r\n"},
      {"", "-detailLevel\r\nmini\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(quor_system_report::get_system_report(c.platform)->report().to_string(), c.expected);
  }
}

TEST(SystemReport, NoProgramGivesAnEmptyReport) {
  vexa_testing::temp_folder empty;
  const path_override path(empty.path());
  EXPECT_EQ(quor_system_report::report_program(), "");
  EXPECT_EQ(quor_system_report::get_system_report("linux")->report().size(), 0u);
}

// The real program: text with CR LF line ends naming this computer.
TEST(SystemReport, TheRealProgramDescribesThisComputer) {
  const std::string tool = QUOR_SYSTEM_REPORT_PATH;
  const path_override path(tool.substr(0, tool.rfind('/')) + ":/usr/sbin:/usr/bin:/sbin:/bin");
  const std::string report = quor_system_report::get_system_report("linux")->report().to_string();
  char host[256] = {};
  // The size passed leaves the last zero byte untouched, so a cut-off name still ends.
  gethostname(host, sizeof host - 1);
  EXPECT_NE(report.find(std::string("    Computer Name: ") + host + "\r\n"), std::string::npos);
  // The first LF must belong to the first CR LF: "ab\r\n" gives 3 and 2 + 1. With no line end,
  // npos + 1 wraps to 0 and the check fails.
  EXPECT_EQ(report.find("\n"), report.find("\r\n") + 1);
  const std::string xml = quor_system_report::get_system_report("mac")->report().to_string();
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_EQ(xml.find('\r'), std::string::npos);
}

}  // namespace
