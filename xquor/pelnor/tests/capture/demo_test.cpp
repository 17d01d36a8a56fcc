/*
 * Runs the demo tool as a separate process and judges it by its output. One test records from a
 * virtual camera and decodes the files with vpxdec and djpeg; the other talks to the tool over two
 * pipes while camera files come and go.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/media.h"
#include "testing/support.h"

namespace {

// Cameras are plugged in whole, as a watcher of their folder must see them.
void write(const std::string& path, const std::string& text) { vexa_testing::place_file(path, text); }

// The variable is set for this one command only. Single quotes keep spaces in the paths whole.
std::string demo(const std::string& cameras, const std::string& arguments) {
  return "QUOR_VIRTUAL_CAMERAS='" + cameras + "' '" PELNOR_DEMO_TOOL "' " + arguments;
}

TEST(PelnorDemo, RecordsAnIvfAndAJpegThatTheToolsDecode) {
  vexa_testing::temp_folder folder;
  write(folder.file("a.camera"), "id=cam-a\nname=Desk\n");
  const pelnor_testing::bytes printed =
      pelnor_testing::command_output(demo(folder.path(), "--seconds 2 --out '" + folder.path() + "'"));
  const std::string text(printed.begin(), printed.end());
  EXPECT_NE(text.find("camera cam-a Unspecified"), std::string::npos) << text;
  EXPECT_NE(text.find("ivf " + folder.file("pelnor_demo.ivf")), std::string::npos) << text;
  EXPECT_NE(text.find("jpeg " + folder.file("pelnor_demo.jpg")), std::string::npos) << text;
  const pelnor_testing::bytes planes =
      pelnor_testing::command_output("vpxdec --i420 -o - '" + folder.file("pelnor_demo.ivf") + "' 2>/dev/null");
  // The count depends on timing, so only a lower bound is set; 115200 is 320 * 240 * 3 / 2, one
  // picture.
  EXPECT_GE(planes.size(), 5u * 115200) << "a few pictures of 320 x 240";
  // A remainder would mean a cut picture or another size.
  EXPECT_EQ(planes.size() % 115200, 0u);
  const pelnor_testing::bytes picture =
      pelnor_testing::command_output("djpeg -pnm '" + folder.file("pelnor_demo.jpg") + "'");
  EXPECT_EQ(std::string(picture.begin(), picture.begin() + 15), "P6\n320 240\n255\n");
}

// Camera files written and deleted while the demo watches: one arrival and
// one removal, in order.
TEST(PelnorDemo, WatchPrintsArrivalsAndRemovals) {
  vexa_testing::temp_folder folder;
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child gives up its copy of to_child[1]; while it held one, its own input could not reach
  // the end. Exit code 127 means the tool could not be started.
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::setenv("QUOR_VIRTUAL_CAMERAS", folder.path().c_str(), 1);
    ::execl(PELNOR_DEMO_TOOL, PELNOR_DEMO_TOOL, "--watch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent's copy of the write end is closed by now, so reading ends when the child exits.
  FILE* out = ::fdopen(from_child[0], "r");
  auto next_line = [&] {
    char line[512];
    if (!std::fgets(line, sizeof line, out)) return std::string("(end)");
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // Waiting for this line first makes the camera below an arrival, not one present from the start.
  EXPECT_EQ(next_line(), "watching");
  write(folder.file("b.camera"), "id=cam-b\nname=Plugged\n");
  EXPECT_EQ(next_line(), "deviceAdded cam-b Unspecified");
  std::remove(folder.file("b.camera").c_str());
  EXPECT_EQ(next_line(), "deviceRemoved cam-b Unspecified");
  ::close(to_child[1]);
  // Closing the tool's input is the signal to stop; nothing more may be printed before the end.
  EXPECT_EQ(next_line(), "(end)");
  std::fclose(out);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
