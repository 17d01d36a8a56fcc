#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files/fs.h"
#include "testing/file_sets.h"
#include "testing/support.h"
#include "update_package.h"

namespace {

using vexa_testing::read_file;
using vexa_testing::temp_folder;
using vexa_testing::write_file;

std::string q(const std::string& text) { return vexa::quote_cmdline_unix(text); }

// The exit code of a shell command line.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

unsigned mode_of(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// An install tree whose program records where it runs and its arguments.
class update_package_test : public ::testing::Test {
protected:
  update_package_test() {
    const std::string macos = tree.file("Quor Lumvar.app/Contents/MacOS");
    run("mkdir -p " + q(macos + "/plugins"));
    write_file(macos + "/quorlumvar",
               "#!/bin/sh\n{ dirname \"$0\"; printf '%s\\n' \"$@\"; } > " + q(record) + "\n");
    write_file(macos + "/plugins/a.so", std::string(300000, 'a') + std::string("\0\1\2", 3));
    write_file(tree.file("Quor Lumvar.app/Contents/PkgInfo"), "APPL????");
  }

  // A package of the launcher with packed appended, as update_pack writes.
  std::string package_with(const std::string& archive_bytes) {
    const std::string path = work.file("custom.bin");
    std::string bytes = read_file(UPDATE_STUB_PATH) + archive_bytes;
    const uint64_t size = archive_bytes.size();
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((size >> (8 * i)) & 0xFF);
    write_file(path, bytes + "QLUPDATE");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  temp_folder tree;
  temp_folder work;
  const std::string record = work.file("record");
  const std::string unpacked = work.file("unpacked");
};

TEST_F(update_package_test, PackageUnpacksPrivatelyAndStartsTheProgram) {
  const std::string package = work.file("upgrade_binary.bin");
  ASSERT_EQ(run(q(UPDATE_PACK_PATH) + " " + q(UPDATE_STUB_PATH) + " " + q(tree.path()) + " " + q(package)), 0);
  EXPECT_EQ(mode_of(package), 0700u);
  run("mkdir -p " + q(unpacked));
  ASSERT_EQ(run("TMPDIR=" + q(unpacked) + " " + q(package) + " --setup-silent-and-open 'two words'"), 0);
  const std::vector<std::string> lines = lines_of(read_file(record));
  ASSERT_EQ(lines.size(), 3u);
  const std::string macos = "/Quor Lumvar.app/Contents/MacOS";
  ASSERT_GT(lines[0].size(), macos.size());
  const std::string folder = lines[0].substr(0, lines[0].size() - macos.size());
  EXPECT_EQ(folder + macos, lines[0]);
  EXPECT_EQ(vexa::dirname(folder), unpacked);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(lines[1], "--setup-silent-and-open");
  EXPECT_EQ(lines[2], "two words");
  EXPECT_TRUE(read_file(folder + macos + "/plugins/a.so") == read_file(tree.file(macos + "/plugins/a.so")));
  EXPECT_EQ(read_file(folder + "/Quor Lumvar.app/Contents/PkgInfo"), "APPL????");
}

TEST_F(update_package_test, PackagesThatDoNotReadStartNothing) {
  const std::string program = "#!/bin/sh\ntouch " + q(record) + "\n";
  // Packed by xz, the reader's peer.
  const auto packed = [](const std::vector<std::pair<std::string, std::string>>& files) {
    return vexa_testing::lzma_alone(vexa_testing::minitar("", files));
  };
  struct Case {
    const char* name;
    std::string appended;
    bool trailer;
    int exit_code;
  };
  const Case cases[] = {
      {"no trailer", packed({{update_package::k_program, program}}), false, 2},
      {"a packed part that is no LZMA", "not packed at all", true, 2},
      {"a name that leaves the folder", packed({{"../escaped", "x"}, {update_package::k_program, program}}), true, 2},
      {"an absolute name", packed({{"/tmp/escaped", "x"}, {update_package::k_program, program}}), true, 2},
      {"a tree without the program", packed({{"other", "x"}}), true, 127},
      {"xz's package of the program runs", packed({{update_package::k_program, program}}), true, 0},
  };
  run("mkdir -p " + q(unpacked));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    run("rm -f " + q(record));
    std::string path;
    if (test.trailer) {
      path = package_with(test.appended);
    } else {
      path = work.file("plain.bin");
      write_file(path, read_file(UPDATE_STUB_PATH) + test.appended);
      ::chmod(path.c_str(), 0700);
    }
    EXPECT_EQ(run("TMPDIR=" + q(unpacked) + " " + q(path) + " 2>/dev/null"), test.exit_code);
    EXPECT_EQ(vexa::file_exists(record), test.exit_code == 0);
    EXPECT_FALSE(vexa::file_exists(work.file("escaped")));
    // Only a started program keeps its folder.
    std::vector<std::string> left;
    vexa::find_files(left, unpacked + "/*");
    EXPECT_EQ(left.size(), test.exit_code == 0 ? 1u : 0u);
    run("rm -rf " + q(unpacked) + "/*");
  }
}

TEST_F(update_package_test, WriterRefusesNamesThatLeaveTheFolder) {
  for (const std::string& name : std::vector<std::string>{"", "/abs", "a/../b", "..", "a//b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(update_package::write("stub", {{name, "x"}}), vexa::exception);
  }
  const update_package::file_list files = {{"a/b", "B"}, {"c", std::string(70000, 'c')}};
  EXPECT_EQ(update_package::read(update_package::write("stub", files)), files);
}

}  // namespace
