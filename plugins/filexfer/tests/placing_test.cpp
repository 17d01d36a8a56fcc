#include "filexfer/placing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

class placing_test : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return folder_.file(name); }
  vexa_testing::temp_folder folder_;
};

TEST_F(placing_test, a_free_name_gets_its_number_before_the_last_dot) {
  for (const char* taken : {"report.txt", "report(1).txt", "README", "x(1)"}) vexa_testing::write_file(path(taken), "");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("x").c_str()), 0);
  struct Case {
    std::string source;
    unsigned start;
    std::string name;
  };
  const Case cases[] = {
      {"/else/report.txt", 0, "report(2).txt"},
      {"/else/report.txt", 1, "report(2).txt"},
      {"/else/free.txt", 0, "free.txt"},
      {"/else/free.txt", 1, "free(1).txt"},
      {"/else/archive.tar.gz", 1, "archive.tar(1).gz"},
      {"/else/README", 0, "README(1)"},
      {"/else/.profile", 1, "(1).profile"},
      {"/else/x", 0, "x(2)"},  // a link that leads nowhere takes its name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " from " + std::to_string(c.start));
    std::string name;
    EXPECT_TRUE(ft_misc::unique_file_name(c.source, folder_.path(), c.start, name));
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(placing_test, a_file_moves_under_a_free_name_or_stays) {
  vexa_testing::write_file(path("a.txt"), "first");
  ASSERT_EQ(::mkdir(path("into").c_str(), 0700), 0);
  vexa_testing::write_file(path("into/a.txt"), "kept");
  std::string name;
  ASSERT_TRUE(ft::MoveFileChanged(path("a.txt"), path("into"), 0, name));
  EXPECT_EQ(name, "a(1).txt");
  EXPECT_EQ(vexa_testing::read_file(path("into/a(1).txt")), "first");
  EXPECT_EQ(vexa_testing::read_file(path("into/a.txt")), "kept");

  vexa_testing::log_catcher caught;
  EXPECT_FALSE(ft::MoveFileChanged(path("missing"), path("into"), 1, name));
  ASSERT_EQ(caught.lines.size(), 1u);
  EXPECT_NE(caught.lines[0].find("Error MoveFileChanged: " + path("missing") + " - " + path("into/missing(1)")),
            std::string::npos)
      << caught.lines[0];
}

TEST(random_name, uses_digits_and_small_letters_only) {
  const std::string name = ft_misc::random_name(64);
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << name;
  EXPECT_NE(ft_misc::random_name(64), name);
}

}  // namespace
