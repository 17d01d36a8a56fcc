#include "page_pack.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/files/lz_extract.h"
#include "base/net-buffers/netbuf.h"
#include "base/files/xfile.h"
#include "base/files/fs.h"
#include "testing/support.h"

namespace {

void put(const std::string& path, const std::string& content) {
  vexa::create_directory_tree(vexa::dirname(path), 0, nullptr);
  vexa::put_file(path, content);
}

std::string read(const std::string& path) {
  std::string text;
  vexa::get_file(text, path);
  return text;
}

// A page tree with nested folders, binary and empty files, and a
// sub-folder that another archive carries.
void make_tree(const std::string& root) {
  put(root + "/root.qml", "import QtQuick 2.15\nItem {}\n");
  put(root + "/config.ini", "[boot]\npage_installed=qml/first.qml\n");
  put(root + "/sub/deeper/page.qml", std::string("bin\0ary\xff", 8));
  put(root + "/sub/empty.js", "");
  put(root + "/branding/logo.svg", "<svg/>");
}

TEST(page_pack, archives_unpack_with_the_programs_reader_into_their_folder) {
  struct Case {
    std::string folder;
    std::set<std::string> skip;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"qml", {"branding"}, {"config.ini", "root.qml", "sub/deeper/page.qml", "sub/empty.js"}},
      {"qml/branding", {}, {"branding/logo.svg", "config.ini", "root.qml", "sub/deeper/page.qml", "sub/empty.js"}},
      {"qml_lib", {"sub", "branding"}, {"config.ini", "root.qml"}},
  };
  vexa_testing::temp_folder source;
  make_tree(source.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const page_pack::file_list files = page_pack::read_tree(source.path(), c.skip);
    vexa_testing::temp_folder target;
    // The branding unpacks into the pages' folder, which the start unpacks first.
    vexa::create_directory_tree(target.file(c.folder), 0, nullptr);
    std::set<std::string> extracted;
    vexa::extract_tar_files(target.path(), netbuf::from_string(page_pack::minitar(c.folder, files)), &extracted,
                            nullptr, "");
    std::set<std::string> expected;
    for (const std::string& name : c.files) {
      const std::string path = target.path() + "/" + c.folder + "/" + name;
      expected.insert(path);
      EXPECT_EQ(read(path), read(source.file(name))) << name;
    }
    EXPECT_EQ(extracted, expected);
  }
}

TEST(page_pack, names_the_reader_would_refuse_fail_the_writer) {
  const std::string names[] = {"", ".", "../up.qml", "a/../b.qml", std::string("nul\0.qml", 8)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(vexa_testing::thrown_text([&] { page_pack::minitar("qml", {{name, "x"}}); }), "");
    EXPECT_NE(vexa_testing::thrown_text([&] { page_pack::minitar(name, {{"a.qml", "x"}}); }), "");
  }
  page_pack::file_list many(8193, {"a.qml", ""});
  EXPECT_EQ(vexa_testing::thrown_text([&] { page_pack::minitar("qml", many); }), "page_pack: more than 8192 files");
  many.pop_back();
  EXPECT_NO_THROW(page_pack::minitar("qml", many));
}

TEST(page_pack, a_tree_with_a_link_or_no_tree_at_all_is_refused) {
  vexa_testing::temp_folder source;
  make_tree(source.path());
  std::filesystem::create_directory_symlink("/etc", source.file("sub/etc"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { page_pack::read_tree(source.path(), {}); }),
            "page_pack: not a plain file: " + source.file("sub/etc"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { page_pack::read_tree(source.file("missing"), {}); }),
            "page_pack: no folder " + source.file("missing"));
}

int run(const std::string& arguments) {
  const int status = std::system((std::string(PAGE_PACK_PATH) + " " + arguments + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(page_pack, the_program_writes_the_archive_or_nothing) {
  vexa_testing::temp_folder source;
  make_tree(source.path());
  vexa_testing::temp_folder out;
  const std::string archive = out.file("qml_gui.minitar");
  ASSERT_EQ(run(archive + " qml " + source.path() + " branding"), 0);
  EXPECT_EQ(read(archive), page_pack::minitar("qml", page_pack::read_tree(source.path(), {"branding"})));

  const std::string failed = out.file("failed.minitar");
  EXPECT_EQ(run(failed + " qml " + source.file("missing")), 1);
  EXPECT_EQ(run(failed + " qml"), 1);
  std::filesystem::create_directory_symlink("/etc", source.file("sub/etc"));
  EXPECT_EQ(run(failed + " qml " + source.path()), 1);
  EXPECT_FALSE(vexa::file_exists(failed));
  EXPECT_FALSE(vexa::file_exists(failed + ".part"));
}

}  // namespace
