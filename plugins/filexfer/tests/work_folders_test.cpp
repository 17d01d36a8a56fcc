#include "filexfer/work_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

// A work folder with received content: a file, a folder with a file, and a
// link that leads out of it.
std::unique_ptr<ft_impl::work_mark> make_work_folder(const std::string& path, const std::string& outside) {
  fs::create_directories(path + "/tree/inner");
  auto mark = ft_impl::work_mark::make(path);
  vexa_testing::write_file(path + "/tree/inner/part.file_part", "half a file");
  vexa_testing::write_file(path + "/done.txt", "done");
  fs::create_directory_symlink(outside, path + "/tree/out");
  return mark;
}

TEST(work_folders, a_start_removes_only_the_work_folders_whose_mark_nobody_holds) {
  const vexa_testing::temp_folder folder;
  const std::string outside = folder.file("outside");
  fs::create_directories(outside);
  vexa_testing::write_file(outside + "/kept", "not the run's");
  const std::string desktop = folder.file("Desktop");
  fs::create_directories(desktop);

  // As a killed program leaves it: marked, and nobody holds the mark.
  ASSERT_TRUE(make_work_folder(desktop + "/killed00.file_part", outside));
  // A run that lives.
  const auto live = make_work_folder(desktop + "/running0.file_part", outside);
  ASSERT_TRUE(live);
  // A folder of the person's that only looks like one.
  fs::create_directories(desktop + "/mine0000.file_part");
  vexa_testing::write_file(desktop + "/mine0000.file_part/notes", "mine");
  // A link to an abandoned work folder elsewhere is no work folder here.
  ASSERT_TRUE(make_work_folder(folder.file("elsewhere.file_part"), outside));
  fs::create_directory_symlink(folder.file("elsewhere.file_part"), desktop + "/linked00.file_part");
  // A marked folder of another name.
  ASSERT_TRUE(make_work_folder(desktop + "/other", outside));
  // A mark let go as a run lets it go before it empties its folder.
  auto released = make_work_folder(desktop + "/released.file_part", outside);
  ASSERT_TRUE(released);
  released->release();

  ft_impl::remove_stale_work_folders(desktop);

  struct Case {
    const char* name;
    bool stays;
  };
  const Case cases[] = {
      {"killed00.file_part", false}, {"running0.file_part", true}, {"mine0000.file_part", true},
      {"linked00.file_part", true},  {"other", true},              {"released.file_part", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(desktop + "/" + c.name)), c.stays);
  }
  EXPECT_TRUE(fs::exists(folder.file("elsewhere.file_part/done.txt")));
  EXPECT_EQ(vexa_testing::read_file(outside + "/kept"), "not the run's");
  EXPECT_TRUE(fs::exists(desktop + "/running0.file_part/done.txt"));
}

}  // namespace
