#include "base/files/mapped_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "testing/access_recorder.h"
#include "testing/support.h"

namespace {

class mapped_file_test : public testing::Test {
protected:
  std::string path(const char* name) const { return folder_.path() + "/" + name; }
  static off_t size_of(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_size : -1;
  }
  static mode_t mode_of(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
  }

  vexa_testing::temp_folder folder_;
};

TEST_F(mapped_file_test, new_file_for_writing_gets_its_length) {
  struct Case {
    int flags;
    int32_t length;
    off_t expected;
  };
  const Case cases[] = {
      {O_RDWR | O_CREAT, -1, 0x400000},
      {O_WRONLY | O_CREAT, -1, 0x400000},  // widened to read-write
      {O_RDWR | O_CREAT, 10, 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string file = path(("new" + std::to_string(n++)).c_str());
    ::umask(022);
    vexa::_mmap* mapped = vexa::mmap_open(file, c.flags, c.length);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->length, c.expected);
    EXPECT_EQ(size_of(file), c.expected);
    EXPECT_EQ(mode_of(file), 0644u);
    memcpy(mapped->address, "hello", 5);
    vexa::mmap_close(mapped);
    std::ifstream in(file, std::ios::binary);
    std::string start(5, '\0');
    in.read(start.data(), 5);
    EXPECT_EQ(start, "hello") << "the mapping is shared with the file";
  }
}

TEST_F(mapped_file_test, close_truncates_a_longer_file_to_the_mapped_length) {
  const std::string file = path("long");
  std::ofstream(file) << std::string(100, 'a');
  vexa::_mmap* mapped = vexa::mmap_open(file, O_RDWR, 10);
  EXPECT_EQ(size_of(file), 100);
  vexa::mmap_close(mapped);
  EXPECT_EQ(size_of(file), 10);
}

TEST_F(mapped_file_test, read_only_maps_the_files_size) {
  const std::string file = path("ro");
  std::ofstream(file) << "contents";
  vexa::_mmap* mapped = vexa::mmap_open(file, O_RDONLY, 4);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->length, 8);
  EXPECT_EQ(std::string(static_cast<const char*>(mapped->address), 8), "contents");
  vexa::mmap_close(mapped);
  EXPECT_EQ(size_of(file), 8);
}

TEST_F(mapped_file_test, failures_throw_the_operation_name) {
  std::ofstream(path("empty"));
  struct Case {
    const char* name;
    int flags;
    int32_t length;
  };
  const Case cases[] = {
      {"missing", O_RDONLY, -1},
      {"missing_no_create", O_RDWR, -1},
      {"empty", O_RDONLY, -1},
      {"negative", O_RDWR | O_CREAT, -5},
      {"zero", O_RDWR | O_CREAT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::mmap_open(path(c.name), c.flags, c.length); }),
              ":Error in '_mmap_open'");
  }
  EXPECT_EQ(size_of(path("negative")), -1) << "nothing is created for a refused length";
}

TEST_F(mapped_file_test, reports_the_access_before_opening) {
  std::ofstream(path("seen")) << "x";
  struct Case {
    int flags;
    int kind;
  };
  const Case cases[] = {{O_RDONLY, vexa::file_access_read}, {O_RDWR, vexa::file_access_write}, {O_WRONLY, vexa::file_access_write}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    vexa_testing::access_recorder recorder;
    vexa::mmap_close(vexa::mmap_open(path("seen"), c.flags, 1));
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0], (vexa_testing::access_record{path("seen"), c.kind}));
  }
}

TEST_F(mapped_file_test, a_file_of_two_gib_or_more_is_refused) {
  const std::string file = path("huge");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);  // sparse
  ::close(fd);
  EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::mmap_open(file, O_RDONLY, -1); }), ":Error in '_mmap_open'");
}

}  // namespace
