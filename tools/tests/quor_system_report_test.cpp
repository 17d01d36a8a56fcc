/*
 * Runs the system report tool and checks its text form, its XML form and its refusal of other
 * command lines. The values expected in the text come from the machine the test runs on, through
 * gethostname and uname, so nothing about the host is fixed here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/support.h"

namespace {

const std::string tool = QUOR_SYSTEM_REPORT_PATH;

TEST(SystemReport, TextHasTheHostAndEverySection) {
  // A line break in front, so that every title follows one.
  const std::string report = "\n" + vexa_testing::run_tool(tool + " -detailLevel mini", "");
  // The zeroed last byte is kept out of the call, so the name ends in a null even when it is cut
  // short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(report.find(std::string("    Computer Name: ") + host + "\n"), std::string::npos) << report;
  for (const char* title : {"Computer:", "Software:", "Processors:", "Memory:", "Storage:", "Network:",
                            "PCI Devices:", "USB Devices:"}) {
    SCOPED_TRACE(title);
    EXPECT_NE(report.find(std::string("\n") + title + "\n"), std::string::npos);
  }
  std::string kernel = vexa_testing::run_tool("uname -a", "");
  EXPECT_NE(report.find("    Kernel: " + kernel), std::string::npos);
  EXPECT_NE(report.find("    MemTotal:"), std::string::npos);
}

TEST(SystemReport, XmlIsWellFormed) {
  vexa_testing::temp_folder folder;
  const std::string file = folder.file("report.xml");
  vexa_testing::write_file(file, vexa_testing::run_tool(tool + " -detailLevel mini -xml", ""));
  vexa_testing::run_tool("xmllint --noout '" + file + "'", "");
  EXPECT_NE(vexa_testing::read_file(file).find("<string>Software</string>"), std::string::npos);
}

TEST(SystemReport, RefusesOtherArguments) {
  // The empty string runs the tool with no arguments, and "-xml" alone lacks the detail level;
  // both must exit with 2.
  for (const char* arguments : {"", "-detailLevel full", "-xml", "-detailLevel mini -bogus"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(WEXITSTATUS(system((tool + " " + arguments + " >/dev/null 2>&1").c_str())), 2);
  }
}

}  // namespace
