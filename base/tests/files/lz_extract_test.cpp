#include "base/files/lz_extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "testing/file_sets.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

namespace stdfs = std::filesystem;
using files = std::vector<std::pair<std::string, std::string>>;
using vexa_testing::log_catcher;
using vexa_testing::lzma_alone;
using vexa_testing::minitar;
using vexa_testing::read_file;
using vexa_testing::temp_folder;
using vexa_testing::thrown_text;
using vexa_testing::u32_bytes;
using vexa_testing::write_file;
using ::testing::ElementsAre;

// "Error in vexa-lz-pack:<line>:<function>" without its line number.
std::string failure_name(const std::string& text) {
  const std::string head = ":Error in vexa-lz-pack:";
  if (!vexa::starts_with(text, head)) return "not ours: " + text;
  return text.substr(text.rfind(':') + 1);
}

std::string unpacked(const std::string& packed) {
  netbuf out = netbuf::from_string("stale");
  vexa::extract_lz_buffer(netbuf::from_string(packed), out);
  return out.to_string();
}

// A header of LZMA-alone with the given properties byte and sizes and a
// stream of xz's output after it.
std::string with_header(const std::string& packed, int properties, uint32_t low, uint32_t high) {
  std::string result = packed;
  result[0] = static_cast<char>(properties);
  result.replace(5, 8, u32_bytes(low) + u32_bytes(high));
  return result;
}

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(ExtractLzBuffer, XzOutputWithTheRealSizeUnpacksToTheOriginal) {
  std::string original;
  for (int i = 0; i < 20000; ++i) original += std::to_string(i * 7919 % 1000) + (i % 13 ? "," : "\n");
  const std::string packed = lzma_alone(original);
  ASSERT_EQ(packed.substr(9, 4), u32_bytes(0)) << "high half 0";

  log_catcher log{{"lz: "}};
  EXPECT_EQ(unpacked(packed), original) << "the end marker after the announced size is no error";
  EXPECT_THAT(log.lines, ElementsAre("lz: extract: " + std::to_string(packed.size()),
                                     "lz: got: " + std::to_string(original.size())));

  EXPECT_EQ(unpacked(lzma_alone("")), "");
  EXPECT_EQ(unpacked(with_header(packed, packed[0], 10, 0)), original.substr(0, 10))
      << "decoding stops at the announced size";
  EXPECT_EQ(unpacked(with_header(packed, packed[0], static_cast<uint32_t>(original.size()), 7)), original)
      << "the high half is not used";
}

TEST(ExtractLzBuffer, BadHeadersAndStreams) {
  const std::string original(5000, 'q');
  const std::string packed = lzma_alone(original);
  struct Case {
    const char* name;
    std::string packed;
    std::string function;
    std::string log;
  };
  const Case cases[] = {
      {"12 bytes", packed.substr(0, 12), "check", "buffer_ref: not enough data"},
      {"properties 225", with_header(packed, 225, 5000, 0), "extract_lz_buffer", "lz: properties error"},
      {"size 134,217,728", with_header(packed, packed[0], 134217728, 0), "extract_lz_buffer",
       "lz: we cannot handle this size"},
      {"size past the stream's end marker", with_header(packed, packed[0], 5001, 0), "extract_lz_buffer",
       "lz: extract failed, res:0 size:5000"},
      {"truncated stream", packed.substr(0, packed.size() - 8), "extract_lz_buffer", ""},
      {"garbage stream", packed.substr(0, 13) + std::string(40, '\xff'), "extract_lz_buffer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_catcher log{{"lz: ", "buffer_ref: "}};
    netbuf out = netbuf::from_string("stale");
    EXPECT_EQ(failure_name(thrown_text([&] { vexa::extract_lz_buffer(netbuf::from_string(c.packed), out); })),
              c.function);
    if (!c.log.empty()) {
      EXPECT_EQ(log.lines.back(), c.log);
    } else {
      EXPECT_TRUE(vexa::starts_with(log.lines.back(), "lz: extract failed, res:")) << log.lines.back();
    }
  }
}

TEST(ExtractLzBuffer, LargestSizeIsAccepted) {
  // 134,217,727 passes the size check: the short stream fails only later.
  log_catcher log{{"lz: "}};
  const std::string packed = with_header(lzma_alone("abc"), 0x5D, 134217727, 0);
  netbuf out;
  EXPECT_EQ(failure_name(thrown_text([&] { vexa::extract_lz_buffer(netbuf::from_string(packed), out); })),
            "extract_lz_buffer");
  EXPECT_EQ(log.lines.back(), "lz: extract failed, res:0 size:3");
}

class ExtractTarFiles : public testing::Test {
protected:
  std::string extract(const std::string& archive, std::set<std::string>* extracted = nullptr,
                      const std::string& suffix = "") {
    return vexa_testing::thrown_text_or_none([&] {
      vexa::extract_tar_files(target_.path(), netbuf::from_string(archive), extracted, nullptr, suffix);
    });
  }
  std::string in_target(const std::string& name) const { return target_.file(name); }

  temp_folder target_;
};

TEST_F(ExtractTarFiles, NamesStayBelowTheTarget) {
  struct Case {
    std::string name;
    std::string written;  // empty: refused
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a//b/./c", "a/b/c"},
      {"/etc/x", "etc/x"},
      {"./lead", "lead"},
      {"x..y", ""},
      {"../evil", ""},
      {"a/../b", ""},
      {"..", ""},
      {".", ""},
      {std::string("nul\0cut", 7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    temp_folder folder;
    log_catcher log{{"lz: "}};
    std::set<std::string> extracted;
    const std::string result = vexa_testing::thrown_text_or_none([&] {
      vexa::extract_tar_files(folder.path(), netbuf::from_string(minitar("", {{c.name, "data"}})), &extracted,
                              nullptr, "");
    });
    if (c.written.empty()) {
      EXPECT_EQ(failure_name(result), "check_path");
      EXPECT_THAT(log.lines, ElementsAre("lz: invalid filename: " + c.name));
      EXPECT_TRUE(stdfs::is_empty(folder.path()));
    } else {
      EXPECT_EQ(result, "no exception");
      EXPECT_EQ(read_file(folder.file(c.written)), "data");
      EXPECT_THAT(extracted, ElementsAre(folder.path() + "/" + c.written));
    }
  }
  EXPECT_FALSE(stdfs::exists("/tmp/evil"));
}

TEST_F(ExtractTarFiles, FilesAreMadeExecutableAndEmptyOnesCreated) {
  log_catcher log{{"minitar: "}};
  const std::string archive = minitar("pkg", {{"bin/tool", "#!/bin/sh\n"}, {"empty", ""}});
  std::set<std::string> extracted;
  EXPECT_EQ(extract(archive + "trailing bytes are ignored", &extracted, "_s"), "no exception");
  const std::string folder = in_target("pkg_s");
  EXPECT_THAT(extracted, ElementsAre(folder + "/bin/tool", folder + "/empty"));
  EXPECT_EQ(read_file(folder + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(folder + "/empty"), "");
  EXPECT_EQ(mode_of(folder + "/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(folder + "/empty"), 0755u);
  EXPECT_THAT(log.lines, ElementsAre("minitar: extract size: " + std::to_string(archive.size() + 26) +
                                         " to: " + target_.path(),
                                     "minitar: dest: pkg", "minitar: files: 2"));
}

TEST_F(ExtractTarFiles, TargetFolderChoice) {
  EXPECT_EQ(extract(minitar("", {{"f", "1"}})), "no exception");
  EXPECT_EQ(read_file(in_target("f")), "1") << "an empty folder name writes into the destination itself";

  EXPECT_EQ(failure_name(vexa_testing::thrown_text([&] {
              vexa::extract_tar_files("", netbuf::from_string(minitar("/abs", {{"f", "1"}})), nullptr, nullptr, "");
            })),
            "extract_tar_files")
      << "an empty destination and an absolute folder name";
  EXPECT_FALSE(stdfs::exists("/abs"));
  EXPECT_EQ(failure_name(extract(minitar("..", {{"f", "1"}}))), "check_path");
  EXPECT_THAT(extract(minitar("missing/deeper", {{"f", "1"}})),
              ::testing::HasSubstr("(called in 'extract_tar_files'): [" + in_target("missing") + "] 2,"))
      << "the folder name makes one folder level";
}

TEST_F(ExtractTarFiles, BadEntries) {
  struct Case {
    const char* name;
    std::string archive;
    std::string function;
  };
  const std::string no_folder = u32_bytes(0);
  const Case cases[] = {
      {"empty name", minitar("", {{"", "x"}}), "save_single_file"},
      {"slashes only", minitar("", {{"//", "x"}}), "save_single_file"},
      {"name length over the limit", no_folder + u32_bytes(1) + u32_bytes(134217728), "check"},
      {"name length at the limit, data short", no_folder + u32_bytes(1) + u32_bytes(134217727) + "abc", "check"},
      {"size past the end", no_folder + u32_bytes(1) + u32_bytes(1) + "f" + u32_bytes(10) + "short", "check"},
      {"count missing", no_folder, "check"},
      {"folder length over the limit", u32_bytes(0x80000000), "check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_name(extract(c.archive)), c.function);
  }
}

TEST_F(ExtractTarFiles, FileCountLimit) {
  files many;
  for (int i = 0; i < 8193; ++i) many.emplace_back("f" + std::to_string(i), "");
  EXPECT_EQ(failure_name(extract(minitar("over", many))), "extract_tar_files");
  EXPECT_TRUE(stdfs::is_empty(in_target("over"))) << "nothing is written before the count is checked";

  many.pop_back();
  std::set<std::string> extracted;
  EXPECT_EQ(extract(minitar("at", many), &extracted), "no exception");
  EXPECT_EQ(extracted.size(), 8192u);
}

TEST_F(ExtractTarFiles, SymbolicLinksAreNeverFollowed) {
  temp_folder outside;
  write_file(outside.file("victim"), "untouched");
  ASSERT_EQ(::symlink(outside.path().c_str(), in_target("dir_link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), in_target("file_link").c_str()), 0);

  struct Case {
    const char* name;
    const char* refusal;
  };
  const Case cases[] = {
      {"dir_link/victim", "dir_link] 20, Not a directory"},
      {"dir_link/new", "dir_link] 20, Not a directory"},
      {"./dir_link//x/y", "dir_link] 20, Not a directory"},
      {"file_link", "file_link] 40, Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = extract(minitar("", {{c.name, "overwritten"}}));
    EXPECT_THAT(text, ::testing::StartsWith(":Error from 'openat' (called in 'save_single_file'): ["));
    EXPECT_THAT(text, ::testing::EndsWith(c.refusal));
  }
  EXPECT_EQ(read_file(outside.file("victim")), "untouched");
  EXPECT_FALSE(stdfs::exists(outside.file("new")));
  EXPECT_FALSE(stdfs::exists(outside.file("x")));
}

TEST(ExtractLinks, ALinkInPlaceOfTheTargetOrAFolderOnTheWayIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* link;  // below the test's folder, where a link to outside stands
    const char* folder_name;
    const char* suffix;
    bool locked;
    const char* written;  // the folder the file lands in, or empty: refused
  };
  const Case cases[] = {
      {"the target folder", "dest/pkg", "pkg", "", false, ""},
      {"a folder on the way", "dest/a", "a/pkg", "", false, ""},
      {"the target next to the destination", "dest_s", "", "_s", false, ""},
      {"the folder to lock", "dest/pkg", "pkg", "", true, "dest/pkg_1"},
      {"a folder on the way to the lock", "dest/a", "a/pkg", "", true, ""},
      {"the destination as the folder to lock", "dest_s", "", "_s", true, "dest_s_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder root;
    temp_folder outside;
    ASSERT_EQ(::mkdir(root.file("dest").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), root.file(c.link).c_str()), 0);
    vexa::object<vexa::lock_directory> lock;
    const std::string result = vexa_testing::thrown_text_or_none([&] {
      vexa::extract_tar_files(root.file("dest"), netbuf::from_string(minitar(c.folder_name, {{"f", "data"}})),
                              nullptr, c.locked ? &lock : nullptr, c.suffix);
    });
    if (*c.written) {
      EXPECT_EQ(result, "no exception");
      EXPECT_EQ(read_file(root.file(c.written) + "/f"), "data");
      ASSERT_TRUE(lock);
      EXPECT_EQ(lock->dir, root.file(c.written));
    } else {
      EXPECT_THAT(result, ::testing::StartsWith(":Error from 'openat' (called in 'extract_tar_files'): ["));
    }
    EXPECT_TRUE(stdfs::is_empty(outside.path())) << "nothing is written through the link";
    EXPECT_TRUE(stdfs::is_symlink(root.file(c.link)));
  }
}

TEST(ExtractLzFiles, PackedFileSetWithLock) {
  temp_folder destination;
  const std::string packed = lzma_alone(minitar("plugin", {{"lib/p.so", "elf"}}));
  std::set<std::string> extracted;
  vexa::object<vexa::lock_directory> lock;
  EXPECT_FALSE(vexa::extract_lz_files(destination.path(), packed, &extracted, &lock, ""));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->dir, destination.file("plugin"));
  EXPECT_TRUE(lock->lock->locked());
  EXPECT_THAT(extracted, ElementsAre(destination.file("plugin/lib/p.so")));

  // The same folder while it is held: the lock settles on a numbered one.
  vexa::object<vexa::lock_directory> second;
  EXPECT_FALSE(vexa::extract_lz_files(destination.path(), packed, nullptr, &second, ""));
  EXPECT_EQ(second->dir, destination.file("plugin_1"));
  EXPECT_EQ(read_file(destination.file("plugin_1/lib/p.so")), "elf");

  vexa::object<vexa::lock_directory> failed;
  EXPECT_TRUE(vexa::extract_lz_files(destination.path(), lzma_alone(minitar("bad", {{"..", ""}})), nullptr, &failed,
                                     ""));
  EXPECT_TRUE(failed) << "the lock is the caller's from the moment it is taken";
  EXPECT_TRUE(vexa::extract_lz_files(destination.path(), std::string("short"), nullptr, nullptr, ""));
}

TEST(ExtractLzFilesEx, SecondAttemptGoesIntoARandomFolder) {
  temp_folder destination;
  temp_folder outside;
  ASSERT_EQ(::mkdir(destination.file("plugin").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), destination.file("plugin/lib").c_str()), 0);
  std::set<std::string> extracted;
  // The first attempt writes first.so before the planted link stops it.
  const vexa::object<vexa::lock_directory> lock = vexa::extract_lz_files_ex(
      destination.path(), lzma_alone(minitar("plugin", {{"first.so", "elf"}, {"lib/p.so", "elf"}})), &extracted);
  ASSERT_TRUE(lock);
  const std::string folder = lock->dir;
  ASSERT_EQ(folder.size(), destination.file("plugin_").size() + 8) << folder;
  EXPECT_TRUE(vexa::starts_with(folder, destination.file("plugin_")));
  EXPECT_EQ(folder.find_first_not_of("0123456789abcdef", destination.file("plugin_").size()), std::string::npos);
  EXPECT_EQ(read_file(folder + "/lib/p.so"), "elf");
  EXPECT_THAT(extracted, ElementsAre(folder + "/first.so", folder + "/lib/p.so"))
      << "only the files of the attempt that holds the lock";
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(destination.file("plugin"))) {
    left.push_back(entry.path().filename());
  }
  EXPECT_THAT(left, ElementsAre("lib")) << "the failed attempt took its files back";
  EXPECT_TRUE(stdfs::is_empty(outside.path()));

  EXPECT_FALSE(vexa::extract_lz_files_ex(destination.path(), std::string("not packed"), nullptr))
      << "two failed attempts give no lock";
}

TEST(ExtractLzFilesEx, ARefusedPackageLeavesNothingBehind) {
  const std::string set = minitar("plugin", {{"a.so", "elf"}, {"sub/deeper/b", "data"}, {"c", "more data"}});
  struct Case {
    const char* name;
    std::string packed;
  };
  const Case cases[] = {
      {"a refused name after written files",
       lzma_alone(minitar("plugin", {{"a.so", "elf"}, {"sub/deeper/b", "data"}, {"../evil", "x"}}))},
      {"a file set cut inside its last file", lzma_alone(set.substr(0, set.size() - 3))},
      {"a payload cut short", lzma_alone(set).substr(0, lzma_alone(set).size() - 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder destination;
    std::set<std::string> extracted;
    EXPECT_FALSE(vexa::extract_lz_files_ex(destination.path(), c.packed, &extracted));
    EXPECT_THAT(extracted, ::testing::IsEmpty());
    EXPECT_TRUE(stdfs::is_empty(destination.path())) << "neither attempt's folder stays";
  }
}

}  // namespace
