#include "filexfer/sync_records.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "filexfer/file.h"
#include "support/received_headers.h"
#include "testing/support.h"

namespace {

using received_headers::sync_header;

void set_mtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A record file's bytes for the entries in the order given.
std::string record_file(const std::vector<std::pair<std::string, netbuf>>& entries) {
  netbuf out;
  for (const auto& [name, record] : entries) {
    vexa_packet<std::string>::push(out, name);
    vexa_packet<netbuf>::push(out, record);
  }
  vexa_packet<unsigned long long>::push(out, entries.size());
  return out.to_string();
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class sync_records_test : public ::testing::Test {
protected:
  ft_impl::received_file at(const std::string& name, netbuf header) {
    return ft_impl::received_file{folder_.file(name), std::move(header), {}};
  }
  std::string sync_file() const { return folder_.file(".file.sync.dat"); }
  vexa_testing::temp_folder folder_;
};

TEST_F(sync_records_test, an_existing_target_is_the_same_unchanged_since_or_changed_here) {
  struct Case {
    const char* name;
    bool target_is_folder;
    int64_t header_size;  // -1: the target's own size
    int64_t header_time;
    bool header_folder;
    bool with_record;
    int64_t record_size;
    int64_t record_time;
    int64_t record_third;
    int32_t status;
    bool same_size_and_kind;
    uint64_t progress;  // after 100
  };
  // The target holds 5 bytes and was modified at 1000.
  const Case cases[] = {
      {"same size, kind and time", false, 5, 1000, false, false, 0, 0, 0, 0, true, 105},
      {"same size, other time, no record", false, 5, 2000, false, false, 0, 0, 0, 2, true, 100},
      {"other size, the record matches the target", false, 9, 2000, false, true, 5, 1000, 0, 1, false, 100},
      {"other size, the record does not", false, 9, 2000, false, true, 5, 999, 0, 2, false, 100},
      {"the record's third value is set", false, 9, 2000, false, true, 5, 1000, 7, 2, false, 100},
      {"a folder of the size where a file comes", true, -1, 1000, false, false, 0, 0, 0, 2, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    const std::string target = folder.file("t.txt");
    if (c.target_is_folder) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    } else {
      vexa_testing::write_file(target, "12345");
    }
    set_mtime(target, 1000);
    if (c.with_record) {
      vexa_testing::write_file(folder.file(".file.sync.dat"),
                               record_file({{"t.txt", sync_header(c.record_size, c.record_time, c.record_third)}}));
    }
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    const int64_t size = c.header_size < 0 ? info.st_size : c.header_size;
    const ft_impl::received_file file{target, sync_header(size, c.header_time, 0, c.header_folder), {}};
    bool same = !c.same_size_and_kind;
    uint64_t progress = 100;
    EXPECT_EQ(ft_impl::CheckSyncFileStatus(file, same, progress), c.status);
    EXPECT_EQ(same, c.same_size_and_kind);
    EXPECT_EQ(progress, c.progress);
  }
  bool same = true;
  uint64_t progress = 0;
  EXPECT_EQ(ft_impl::CheckSyncFileStatus(at("missing", sync_header(1, 1)), same, progress), 1);
  EXPECT_FALSE(same);
  EXPECT_EQ(ft_impl::target_exists_code(at("missing", {})), 1);
  vexa_testing::write_file(folder_.file("there"), "");
  EXPECT_EQ(ft_impl::target_exists_code(at("there", {})), 2);
}

TEST_F(sync_records_test, records_of_one_folder_share_its_file_in_name_order) {
  ft_impl::write_sync_record(at("b.txt", sync_header(2, 20)));
  ft_impl::write_sync_record(at("a.txt", sync_header(1, 10)));
  ft_impl::write_sync_record(at("b.txt", sync_header(3, 30)));
  EXPECT_EQ(vexa_testing::read_file(sync_file()),
            record_file({{"a.txt", sync_header(1, 10)}, {"b.txt", sync_header(3, 30)}}));
  EXPECT_EQ(ft_impl::sync_record_for(at("b.txt", {})).to_string(), sync_header(3, 30).to_string());
  EXPECT_TRUE(ft_impl::sync_record_for(at("c.txt", {})).empty());
  // Written under another name and renamed: nothing else is left.
  EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{".file.sync.dat"});
}

TEST_F(sync_records_test, a_name_written_twice_reads_as_its_last_record) {
  vexa_testing::write_file(sync_file(), record_file({{"x", sync_header(1, 1)}, {"x", sync_header(2, 2)}}));
  const auto records = ft_impl::read_sync_file(sync_file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at("x").to_string(), sync_header(2, 2).to_string());
}

TEST_F(sync_records_test, a_damaged_or_oversized_file_reads_as_no_records) {
  vexa_testing::write_file(sync_file(), "\x05garbage");
  EXPECT_THROW(ft_impl::read_sync_file(sync_file()), vexa::exception);
  EXPECT_TRUE(ft_impl::sync_record_for(at("x", {})).empty());
  ft_impl::write_sync_record(at("y", sync_header(4, 4)));
  EXPECT_EQ(vexa_testing::read_file(sync_file()), record_file({{"y", sync_header(4, 4)}}));

  std::string huge = record_file({{"y", sync_header(4, 4)}});
  huge.insert(0, 16 * 1024 * 1024, 'p');
  vexa_testing::write_file(sync_file(), huge);
  EXPECT_TRUE(ft_impl::read_sync_file(sync_file()).empty());
  EXPECT_TRUE(ft_impl::read_sync_file(folder_.file("none")).empty());
}

TEST_F(sync_records_test, a_reader_keeps_the_whole_old_file_while_a_record_is_added) {
  ft_impl::write_sync_record(at("a", sync_header(1, 1)));
  const std::string before = vexa_testing::read_file(sync_file());
  std::unique_ptr<ft::file> reader;
  ASSERT_TRUE(ft::file::open(reader, sync_file(), ft::file::k_read));
  ft_impl::write_sync_record(at("b", sync_header(2, 2)));
  netbuf seen;
  while (ft::file::read_chunk(reader, seen, 8192)) {
  }
  EXPECT_EQ(seen.to_string(), before);
  EXPECT_EQ(ft_impl::read_sync_file(sync_file()).size(), 2u);
}

TEST_F(sync_records_test, a_planted_link_is_neither_read_nor_written_through) {
  const std::string elsewhere = folder_.file("elsewhere");
  vexa_testing::write_file(elsewhere, record_file({{"a", sync_header(1, 1)}}));
  ASSERT_EQ(::symlink(elsewhere.c_str(), sync_file().c_str()), 0);
  EXPECT_TRUE(ft_impl::read_sync_file(sync_file()).empty());
  ft_impl::write_sync_record(at("b", sync_header(2, 2)));
  EXPECT_EQ(vexa_testing::read_file(elsewhere), record_file({{"a", sync_header(1, 1)}}));
  struct stat info {};
  ASSERT_EQ(::lstat(sync_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(sync_file_path, is_beside_the_target_also_under_the_root) {
  EXPECT_EQ(ft_impl::sync_file_path("/home/u/a.txt"), "/home/u/.file.sync.dat");
  EXPECT_EQ(ft_impl::sync_file_path("/a.txt"), "//.file.sync.dat");
}

}  // namespace
