// The notification files of a program that is ended from outside.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "base/text/url.h"
#include "install_tree.h"
#include "testing/support.h"

namespace {

TEST(NotificationAtExit, TerminatedProgramWritesTheLastReportLineAndSlotStatus) {
  qml_lumvar_testing::install_tree tree;
  const vexa_testing::temp_folder files;
  const std::string report = files.file("report");
  const std::string slot = files.file("slot");
  auto program = tree.start({"--notification-file", report, "--notification-slot", "name=" + slot + "&id=7"});
  // Its window has the focus: the event loop that takes the termination runs.
  ASSERT_TRUE(program->wait_for_log("main: validating app args") && program->wait_for_log("qml_view: focus:"))
      << tree.trace();
  EXPECT_EQ(vexa_testing::read_file(slot).find("status=quit"), std::string::npos);
  program->signal(SIGTERM);
  const qml_lumvar_testing::run_result result = program->wait();
  EXPECT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.code, 0) << result.err;

  std::vector<std::string> lines;
  vexa::get_lines(vexa_testing::read_file(report), lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "0 0");
  const std::string slot_text = vexa_testing::read_file(slot);
  ASSERT_FALSE(slot_text.empty());
  std::map<std::string, std::string> line = vexa::cgi_parse_param(slot_text.substr(0, slot_text.size() - 1));
  EXPECT_EQ(line["status"], "quit");
  EXPECT_EQ(line["id"], "7");
  EXPECT_EQ(line["pid"], std::to_string(program->pid()));
}

}  // namespace
