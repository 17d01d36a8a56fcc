/*
 * Checks the directory lister against a real tree that the fixture builds on disk for each test.
 * The listing tests fill a dir_entry through list_children and compare its paths, kinds, sizes and
 * children. The depth argument decides how far folders are opened: those past it are named but
 * stay k_folder_unlisted. Links are entries of their own and are not followed. The remaining tests
 * cover the list of roots and disks and the lookup of a glob's first match.
 */
#include "filexfer/lister.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/core/exception.h"
#include "testing/support.h"

namespace {

using ft::dir_entry;

// tree/: a.txt (3 bytes), sub/ with deep/ and b.bin (5 bytes), a link to
// sub, a link to nothing.
class lister_tree : public ::testing::Test {
protected:
  // create_directories makes tree, sub and deep in one call and has to come first, because an
  // ofstream does not create folders. Each stream is a temporary, closed at the end of its
  // statement, so the sizes are final before a test lists them.
  lister_tree() {
    std::filesystem::create_directories(root_ + "/sub/deep");
    std::ofstream(root_ + "/a.txt") << "abc";
    std::ofstream(root_ + "/sub/b.bin") << "12345";
    std::ofstream(root_ + "/sub/deep/c") << "";
    std::filesystem::create_directory_symlink(root_ + "/sub", root_ + "/to_sub");
    std::filesystem::create_symlink(root_ + "/missing", root_ + "/dangling");
  }

  // Has to stay above root_: members are initialised in declaration order, and root_ takes its
  // path from this folder.
  vexa_testing::temp_folder folder_;
  const std::string root_ = folder_.path() + "/tree";
};

TEST_F(lister_tree, lists_files_folders_and_links_as_entries_of_their_own) {
  dir_entry entry;
  ft::list_children(entry, root_, 1);
  EXPECT_EQ(entry.path, root_);
  EXPECT_EQ(entry.name, "tree");
  EXPECT_EQ(entry.kind, dir_entry::k_folder);

  struct Case {
    std::string name;
    int32_t kind;
    int64_t size;  // -1: not looked at
    size_t children;
  };
  // A link counts as a file whose size is the length of the path it holds, so to_sub is root_ plus
  // the 4 characters of "/sub". A folder's own size depends on the file system, hence -1.
  const Case cases[] = {
      {"a.txt", dir_entry::k_file, 3, 0},
      {"sub", dir_entry::k_folder, -1, 2},
      {"to_sub", dir_entry::k_file, static_cast<int64_t>((root_ + "/sub").size()), 0},
      {"dangling", dir_entry::k_file, static_cast<int64_t>((root_ + "/missing").size()), 0},
  };
  // The equal count together with the lookup of each name below shows that nothing else was
  // listed.
  ASSERT_EQ(entry.children.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(entry.children.count(c.name), 1u);
    const dir_entry& child = entry.children.at(c.name);
    EXPECT_EQ(child.name, c.name);
    EXPECT_EQ(child.path, root_ + "/" + c.name);
    EXPECT_EQ(child.kind, c.kind);
    if (c.size >= 0) {
      EXPECT_EQ(child.size, c.size);
    }
    EXPECT_EQ(child.children.size(), c.children);
    EXPECT_GT(child.modified, 0);
  }
  // One level below, folders are named but not read.
  const dir_entry& sub = entry.children.at("sub");
  EXPECT_EQ(sub.children.at("b.bin").size, 5);
  EXPECT_EQ(sub.children.at("deep").kind, dir_entry::k_folder_unlisted);
  // deep holds the file c, so its empty child map comes from the depth limit and not from an empty
  // folder.
  EXPECT_TRUE(sub.children.at("deep").children.empty());
}

TEST_F(lister_tree, depth_0_names_the_folders_only) {
  dir_entry entry;
  ft::list_children(entry, root_, 0);
  EXPECT_EQ(entry.children.at("sub").kind, dir_entry::k_folder_unlisted);
  EXPECT_TRUE(entry.children.at("sub").children.empty());
}

TEST_F(lister_tree, separators_are_fixed_and_one_trailing_slash_dropped) {
  // Mixes both faults: the backslash becomes a slash and the last slash goes, which leaves root_ +
  // "/sub" with its two children, b.bin and deep.
  std::string windowsish = root_ + "\\sub/";
  dir_entry entry;
  ft::list_children(entry, windowsish, 0);
  EXPECT_EQ(entry.path, root_ + "/sub");
  EXPECT_EQ(entry.children.size(), 2u);
}

TEST_F(lister_tree, an_entry_is_listed_once_and_only_folders_that_can_be_read) {
  dir_entry listed;
  ft::list_children(listed, root_, 0);
  // The same entry is passed a second time; an entry that is already filled is refused.
  EXPECT_THROW(ft::list_children(listed, root_, 0), vexa::exception);

  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a file", root_ + "/a.txt"},
      {"missing", root_ + "/nothing"},
      {"a link to a folder", root_ + "/to_sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each case, since a used one would throw for that reason alone. After the
    // failure it must still be k_unlisted.
    dir_entry entry;
    EXPECT_THROW(ft::list_children(entry, c.path, 0), vexa::exception);
    EXPECT_EQ(entry.kind, dir_entry::k_unlisted);
  }
}

TEST_F(lister_tree, the_root_is_the_only_disk) {
  EXPECT_EQ(ft::list_roots(), std::vector<std::string>{"/"});
  EXPECT_THROW(ft::list_disks("C:"), vexa::exception);
}

TEST_F(lister_tree, a_glob_gives_its_first_match_with_its_link_status) {
  struct stat status {};
  const std::optional<std::string> match = ft::first_glob_match(root_ + "/a.*", &status);
  ASSERT_TRUE(match);
  EXPECT_EQ(*match, root_ + "/a.txt");
  EXPECT_EQ(status.st_size, 3);
  // A dangling link matches: its own status can be read.
  EXPECT_EQ(ft::first_glob_match(root_ + "/dang*"), root_ + "/dangling");
  // No match gives an empty optional, not an exception.
  EXPECT_FALSE(ft::first_glob_match(root_ + "/none*"));
}

}  // namespace
