/*
 * Checks the life of a part file, the "<target>.file_part" in which received bytes collect.
 * create_part_file makes and locks it, and finish_part_file or finish_part_file_in_place compares
 * its length with the header, moves it onto the target and sets the sender's time if the header
 * has one. Two more helpers deal with a name already taken, by moving the old file aside or by
 * choosing a name for a conflict copy. The tests work on real files in temporary folders and look
 * at contents, modes and times, and at what is left after a refusal.
 */
#include "filexfer/part_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/net-buffers/packet.h"
#include "filexfer/file.h"
#include "support/received_headers.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using received_headers::sync_header;

// lstat reports on a link itself and not on what it leads to. If it fails, the test is marked as
// failed and the zeroed struct is returned.
struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A link that leads nowhere counts as existing, which stat would deny.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class part_files_test : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return folder_.file(name); }
  vexa_testing::temp_folder folder_;
};

TEST_F(part_files_test, a_part_file_is_new_and_this_users_alone) {
  const std::string target = path("a.txt");
  std::unique_ptr<ft::file> held;
  std::string error;
  ASSERT_TRUE(ft_impl::create_part_file(held, target, &error)) << error;
  // Mode 0600: nobody else can read the bytes while they arrive.
  EXPECT_EQ(status_of(target + ".file_part").st_mode & 0777, 0600u);
  ASSERT_EQ(::write(held->descriptor(), "old", 3), 3);
  // Gives up the file and its lock but leaves it on disk with 3 bytes. Without this the next call
  // would meet a locked file, the case tested further down.
  held.reset();
  // An old one of this user goes; the new one starts empty.
  ASSERT_TRUE(ft_impl::create_part_file(held, target, &error)) << error;
  EXPECT_EQ(ft::file::size(held), 0);

  // Held by another run: refused in words that say it is locked.
  std::unique_ptr<ft::file> second;
  // held is still open, so the lock is taken. The error must say so, and second must stay null.
  EXPECT_FALSE(ft_impl::create_part_file(second, target, &error));
  EXPECT_NE(error.find("lock"), std::string::npos) << error;
  EXPECT_FALSE(second);
}

TEST_F(part_files_test, what_is_not_an_own_part_file_at_its_name_is_left) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas fit because they capture nothing. An ASSERT
    // inside one leaves only the lambda, not the test.
    void (*plant)(const std::string& part, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"a folder", [](const std::string& part, const std::string&) { ASSERT_EQ(::mkdir(part.c_str(), 0700), 0); }},
      {"a link to a file",
       [](const std::string& part, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), part.c_str()), 0);
       }},
      {"a FIFO", [](const std::string& part, const std::string&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, since the cases plant different things under the same name.
    vexa_testing::temp_folder folder;
    const std::string target = folder.file("t");
    const std::string elsewhere = folder.file("elsewhere");
    vexa_testing::write_file(elsewhere, "keep");
    c.plant(target + ".file_part", elsewhere);
    std::unique_ptr<ft::file> held;
    std::string error;
    EXPECT_FALSE(ft_impl::create_part_file(held, target, &error));
    EXPECT_FALSE(error.empty());
    // The planted thing must survive the refusal. For the link, the check after this one shows
    // that the file behind it was not emptied or written.
    EXPECT_TRUE(exists(target + ".file_part"));
    EXPECT_EQ(vexa_testing::read_file(elsewhere), "keep");
  }
}

TEST_F(part_files_test, a_complete_part_file_replaces_the_target_with_the_senders_time) {
  const std::string target = path("t.txt");
  vexa_testing::write_file(target, "old target");
  vexa_testing::write_file(target + ".file_part", "new");
  struct timespec times[2] = {{1234, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod((target + ".file_part").c_str(), 0600), 0);
  // The umask belongs to the whole process. It is put back before the first ASSERT after the call,
  // because a failing ASSERT would return and leave 027 in force for later tests.
  const mode_t mask = ::umask(027);
  const ft_impl::received_file file{target, sync_header(3, 1500000000), {}};
  const bool placed = ft_impl::finish_part_file_in_place(file);
  ::umask(mask);
  ASSERT_TRUE(placed);
  EXPECT_EQ(vexa_testing::read_file(target), "new");
  EXPECT_FALSE(exists(target + ".file_part"));
  const struct stat info = status_of(target);
  // The part file was 0600. Once placed it has the mode of an ordinary new file: 0666 without the
  // bits of 027 is 0640.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtime, 1500000000);
}

TEST_F(part_files_test, a_short_part_file_or_a_failed_move_leaves_everything_in_place) {
  struct Case {
    const char* name;
    bool target_is_folder;
    uint64_t announced;
    const char* logged;
  };
  // "new" has 3 bytes, so 4 and 2 fail the length check in either direction. The folder case
  // announces the right 3, so that it gets past that check and fails at the move.
  const Case cases[] = {
      {"shorter than announced", false, 4, "incomplete file not placed"},
      {"longer than announced", false, 2, "incomplete file not placed"},
      {"a folder at the target", true, 3, "failed to move file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    const std::string target = folder.file("t");
    if (c.target_is_folder) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    } else {
      vexa_testing::write_file(target, "old target");
    }
    vexa_testing::write_file(target + ".file_part", "new");
    vexa_testing::log_catcher caught;
    EXPECT_FALSE(ft_impl::finish_part_file_in_place({target, sync_header(c.announced, 1), {}}));
    // The received bytes stay in the part file after a failure.
    EXPECT_EQ(vexa_testing::read_file(target + ".file_part"), "new");
    if (!c.target_is_folder) {
      EXPECT_EQ(vexa_testing::read_file(target), "old target");
    }
    bool logged = false;
    // Other lines may be logged too; one that contains the expected words is enough.
    for (const std::string& line : caught.lines) logged = logged || line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

TEST_F(part_files_test, a_part_file_of_another_name_takes_the_targets_place) {
  // The file-manager road: the part file was named after the planned
  // target, the run's target got a new name.
  const std::string planned = path("a.txt");
  vexa_testing::write_file(planned + ".file_part", "abc");
  const ft_impl::received_file file{path("a(1).txt"), sync_header(3, 99), {}};
  // The bytes are taken from planned + ".file_part" and end up at file's own target, a(1).txt.
  ASSERT_TRUE(ft_impl::finish_part_file(file, planned));
  EXPECT_EQ(vexa_testing::read_file(path("a(1).txt")), "abc");
  EXPECT_FALSE(exists(planned + ".file_part"));
  // The file is there, so the empty header, which holds no time, is what makes this false.
  EXPECT_FALSE(ft_impl::apply_file_times({path("a(1).txt"), netbuf(), {}}));
}

// A plain transfer's header carries only the size: the file is placed and
// keeps the time it was written, which is no failure.
TEST_F(part_files_test, a_part_file_of_a_plain_header_is_placed_without_times) {
  const std::string target = path("p.txt");
  vexa_testing::write_file(target + ".file_part", "abcd");
  netbuf header;
  // Must equal the 4 bytes of "abcd", or the file would be refused as incomplete.
  vexa_packet<unsigned long long>::push(header, 4ULL);
  EXPECT_TRUE(ft_impl::finish_part_file_in_place({target, header, {}}));
  EXPECT_EQ(vexa_testing::read_file(target), "abcd");
  EXPECT_FALSE(exists(target + ".file_part"));
}

TEST_F(part_files_test, an_existing_target_moves_aside_to_its_first_numbered_name) {
  for (const bool status_updates : {true, false}) {
    SCOPED_TRACE(status_updates);
    const vexa_testing::flag_switch flag(
        "2019-12-09 QUORLUMVAR-5411 file transfer target destination and status updates", status_updates);
    vexa_testing::temp_folder folder;
    vexa_testing::write_file(folder.file("r.txt"), "mine");
    vexa_testing::write_file(folder.file("r(1).txt"), "older");
    // "unset" is a marker: if it is still there afterwards, the function did not write the field.
    ft_impl::received_file file{folder.file("r.txt"), sync_header(1, 1), "unset"};
    EXPECT_TRUE(ft_impl::keep_both_rename(file));
    // r(1).txt is taken, so 2 is the first free number. The old file is moved whole and its name
    // becomes free for the new one.
    EXPECT_EQ(vexa_testing::read_file(folder.file("r(2).txt")), "mine");
    EXPECT_FALSE(exists(folder.file("r.txt")));
    // The rename happens with the flag on or off, but the new path is reported only when it is on.
    EXPECT_EQ(file.kept_old_path, status_updates ? folder.file("r(2).txt") : "unset");
  }
}

TEST_F(part_files_test, a_conflict_copy_is_named_beside_the_target) {
  vexa_testing::write_file(path("a.txt"), "");
  vexa_testing::write_file(path("a(1).txt"), "");
  struct Case {
    bool location_fix;
    std::string relative;
    std::string expected;
  };
  // a.txt and a(1).txt exist beside the target, so the number is 2 in each case. The flag decides
  // whether the folder part of the relative path is kept; without it "sub/a.txt" comes back as the
  // bare "a(2).txt".
  const Case cases[] = {
      {true, "sub/a.txt", "sub/a(2).txt"},
      {false, "sub/a.txt", "a(2).txt"},
      {true, "a.txt", "a(2).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative + (c.location_fix ? " fixed" : " bare"));
    const vexa_testing::flag_switch flag("2021-04-19 QUORLUMVAR-5743 save conflict files to the correct location",
                                         c.location_fix);
    // A copy, because the function replaces the relative path it is given.
    std::string relative = c.relative;
    EXPECT_TRUE(ft_impl::conflict_copy_path({path("a.txt"), {}, {}}, relative));
    EXPECT_EQ(relative, c.expected);
  }
}

}  // namespace
