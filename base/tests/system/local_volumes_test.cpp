/*
 * Tests how the mount table becomes a list of local volumes, first the parsing and the choice by
 * file system type, then the whole path. Most volume tests build a small tree in a temporary
 * folder and pass it as the root, under which the table, the mount points and the device links are
 * looked up. The last test uses the real system and takes df as its reference.
 */
#include "base/system/local_volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/fixture_tree.h"
#include "testing/support.h"

namespace {

TEST(MountTable, ReadsTheFieldsAfterTheSeparatorAndUnescapesPaths) {
  // The first line has an optional field before the lone dash and the second has none, so the type
  // and source can only be found from the dash. An escape is a backslash and exactly three octal
  // digits: \040 is 32, a blank, and \0401 is a blank followed by the digit 1. The lines without a
  // dash are dropped and do not stop the parse.
  const std::string text =
      "32 2 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 32 0:50 / /media/my\\040disk rw - vfat /dev/sdb\\0401 rw\n"
      "41 32 0:51 / /short rw ext4\n"
      "broken\n";
  const auto entries = vexa::parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/vda");
  EXPECT_EQ(entries[1].mount_point, "/media/my disk");
  EXPECT_EQ(entries[1].source, "/dev/sdb 1");
}

TEST(MountTable, KeepsOnlyLocalFileSystems) {
  struct Case {
    const char* type;
    bool local;
  };
  const Case cases[] = {{"ext4", true},   {"xfs", true},        {"vfat", true}, {"btrfs", true},
                        {"nfs", false},   {"nfs4", false},      {"cifs", false}, {"smb3", false},
                        {"9p", false},    {"fuse.sshfs", false}, {"proc", false}, {"sysfs", false},
                        {"tmpfs", false}, {"cgroup2", false},   {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(vexa::is_local_volume_type(c.type), c.local);
  }
}

// A fixture table with a local, two network and a pseudo file system, and
// a file bind-mounted over another: only the local folder is a volume.
TEST(LocalVolumes, ListsTheLocalFoldersOfTheMountTable) {
  vexa_testing::temp_folder root;
  vexa_testing::write_tree_file(root.path(), "proc/self/mountinfo",
             "32 2 254:0 / / rw - ext4 /dev/vda rw\n"
             "50 32 0:60 / /srv/share rw - nfs4 server:/share rw\n"
             "51 32 0:61 / /proc rw - proc proc rw\n"
             "52 32 0:62 / /home/me/remote rw - fuse.sshfs me@host: rw\n"
             "53 32 254:0 /etc/hostname /etc/hostname rw - ext4 /dev/vda rw\n");
  vexa_testing::write_tree_file(root.path(), "etc/hostname", "box\n");
  // The network folder exists, so only its type can rule it out. The hostname entry has a local
  // type and is ruled out by being a file.
  std::filesystem::create_directories(root.path() + "/srv/share");
  const auto volumes = vexa::local_volumes(root.path());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].path, "/");
  // No label link exists in this tree, so the name comes from the device, /dev/vda.
  EXPECT_EQ(volumes[0].name, "vda");
  EXPECT_GT(volumes[0].size_total, 0u);
  EXPECT_LE(volumes[0].size_free, volumes[0].size_total);
}

TEST(LocalVolumes, NamesAVolumeByItsLabel) {
  vexa_testing::temp_folder root;
  vexa_testing::write_tree_file(root.path(), "proc/self/mountinfo", "32 2 8:1 / /data rw - ext4 /dev/sdb1 rw\n");
  vexa_testing::write_tree_file(root.path(), "dev/sdb1", "");
  std::filesystem::create_directories(root.path() + "/data");
  std::filesystem::create_directories(root.path() + "/dev/disk/by-label");
  // The relative target leads from by-label up to dev and so stays inside the fixture root. Labels
  // are escaped in hexadecimal, unlike the table: \x20 is 32, a blank.
  std::filesystem::create_symlink("../../sdb1", root.path() + "/dev/disk/by-label/Backup\\x20Disk");
  const auto volumes = vexa::local_volumes(root.path());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].name, "Backup Disk");
}

TEST(LocalVolumes, AnUnreadableTableGivesNoVolumes) {
  vexa_testing::temp_folder root;
  EXPECT_TRUE(vexa::local_volumes(root.path()).empty());
}

// The real mount table: every volume measures as df measures it. Free
// space moves while other programs write, so only its size is exact.
TEST(LocalVolumes, MatchDfOnThisComputer) {
  const auto volumes = vexa::local_volumes();
  ASSERT_FALSE(volumes.empty());
  bool root_seen = false;
  for (const auto& volume : volumes) {
    SCOPED_TRACE(volume.path);
    root_seen = root_seen || volume.path == "/";
    unsigned long long size = 0, avail = 0;
    const std::string df = vexa_testing::run_tool("df -B1 --output=size,avail '" + volume.path + "'", "");
    const size_t second_line = df.find('\n');
    ASSERT_NE(second_line, std::string::npos) << df;
    // Reading starts at the line feed after the heading; %llu skips it as white space.
    ASSERT_EQ(std::sscanf(df.c_str() + second_line, "%llu %llu", &size, &avail), 2) << df;
    EXPECT_EQ(volume.size_total, size);
    // 256 MiB either way. The drift is added on both sides, never subtracted, because an unsigned
    // difference would wrap on a nearly full volume.
    const unsigned long long drift = 256ull << 20;
    EXPECT_LE(volume.size_free, avail + drift);
    EXPECT_GE(volume.size_free + drift, avail);
  }
  // The test therefore needs this computer's / to be on a file system that counts as local.
  EXPECT_TRUE(root_seen);
}

}  // namespace
