/*
 * Checks how camera permission is decided from three sources: a fixed status, a permission file in
 * a folder, and device nodes. The first test and the forked child of the last one install a
 * permission and go through checkCameraAccess, comparing its result and log lines. The folder test
 * asks the permission object directly.
 */
#include "pelnor/camera_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "camera/camera_permission.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

const char* k_restricted =
    "you've been restricted from using the camera on this device. Without camera access this feature won't work. "
    "Please contact the device owner so they can give you access.";

// Keeps the message part of the lines that hold "check access", so the tests don't depend on what
// the logger puts before it. The search resumes 12 characters on, the length of that phrase.
std::vector<std::string> access_lines(const vexa_testing::log_catcher& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines.snapshot()) {
    const size_t at = line.find("check access");
    if (at == std::string::npos) continue;
    // The text after the category and its separator.
    const size_t text = line.find_first_not_of(": ]", at + 12);
    out.push_back(line.substr(text));
  }
  return out;
}

TEST(CameraAccess, StatusesAndTheirLines) {
  struct Case {
    int status;
    bool answer;
    bool result;
    std::vector<std::string> lines;
  };
  // The answer counts only for status 0. The other rows pair it with the opposite result, so a
  // check that asked the user there would fail. Status 7 stands for a value outside 0 to 3 and is
  // treated as denied.
  const Case cases[] = {
      {0, true, true, {"camera authorization missing, ask for permission", "camera authorization granted"}},
      {0, false, false, {"camera authorization missing, ask for permission", "camera authorization denied"}},
      {1, true, false, {k_restricted}},
      {2, true, false, {"denied camera access"}},
      {3, false, true, {"camera authorization already granted"}},
      {7, true, false, {"denied camera access"}},
  };
  auto permission = std::make_shared<quor::camera::fixed_permission>(3, true);
  Pelnor::AVFoundation::useCameraPermission(permission);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    permission->set(c.status, c.answer);
    // Holds the answer back, so that the pending state can be seen before release.
    permission->hold();
    vexa_testing::log_catcher lines;
    vexa::fut<bool> access = Pelnor::AVFoundation::checkCameraAccess();
    if (c.status == 0) {
      // Pending until the user answers, from another thread.
      EXPECT_EQ(access.status(), vexa::fut_pending);
      permission->release();
      access.sync();
    }
    permission->release();
    EXPECT_EQ(access.get(), c.result);
    // Waits for the number of lines first, since a line may arrive after the result is set.
    ASSERT_TRUE(vexa_testing::eventually([&] { return access_lines(lines).size() == c.lines.size(); }));
    EXPECT_EQ(access_lines(lines), c.lines);
  }
  Pelnor::AVFoundation::useCameraPermission(nullptr);
}

TEST(CameraAccess, VirtualFolderPermissionFile) {
  vexa_testing::temp_folder folder;
  struct Case {
    const char* content;  // nullptr: no file
    int status;
    bool answer;
  };
  // The first number is the status and the second the answer. "2" alone answers no; a missing file
  // or unreadable text counts as granted.
  const Case cases[] = {{nullptr, 3, true}, {"2", 2, false}, {"0 1", 0, true}, {"0 0", 0, false}, {"x", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    std::remove(folder.file("permission").c_str());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the permission reads it.
    if (c.content) std::ofstream(folder.file("permission")) << c.content;
    auto permission = quor::camera::make_folder_permission(folder.path());
    EXPECT_EQ(permission->status(), c.status);
    vexa::fut<bool> answered;
    permission->ask([answered](bool value) mutable { answered.set(value); });
    answered.sync();
    EXPECT_EQ(answered.get(), c.answer);
  }
}

// Device nodes: none gives 3; a node this process can open gives 3; a node
// a child dropped to uid 65534 cannot open gives 2 and "denied camera
// access" in that child.
TEST(CameraAccess, DeviceNodes) {
  vexa_testing::temp_folder root;
  EXPECT_EQ(quor::camera::make_node_permission(root.path())->status(), 3);
  std::ofstream(root.file("video0")) << "";
  std::ofstream(root.file("media0")) << "";
  ::chmod(root.file("video0").c_str(), 0600);
  EXPECT_EQ(quor::camera::make_node_permission(root.path())->status(), 3);
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot drop to uid 65534 for the unreadable node";
  ::chmod(root.path().c_str(), 0755);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the uid is dropped, the process may no longer change its group.
    // The folder was opened to 0755, so the refusal comes from the 0600 mode of video0.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    Pelnor::AVFoundation::useCameraPermission(quor::camera::make_node_permission(root.path()));
    vexa_testing::log_catcher lines;
    // A failed expectation in the child would not reach the parent, so the outcome travels as an
    // exit code: 10 for a failed drop, 11 for a wrong result or line. _exit skips the destructors
    // of objects inherited from the parent.
    const bool granted = Pelnor::AVFoundation::checkCameraAccess().get();
    const std::vector<std::string> logged = access_lines(lines);
    ::_exit(!granted && logged == std::vector<std::string>{"denied camera access"} ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
