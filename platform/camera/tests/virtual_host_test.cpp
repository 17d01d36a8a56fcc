#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "camera/camera_host.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor::camera::camera_error;
using quor::camera::position;

// Cameras are plugged in whole, as a watcher of their folder must see them.
void write(const std::string& path, const std::string& text) { vexa_testing::place_file(path, text); }

TEST(VirtualHost, CamerasComeFromTheFilesThatParse) {
  vexa_testing::temp_folder folder;
  write(folder.file("a.camera"), "id=cam-a\nname=Desk camera\nposition=front\npattern=bars\n");
  write(folder.file("b.camera"), "# a comment\nid=cam-b\nname=Second\n");
  write(folder.file("bad.camera"), "id=cam-c\nthis line has no equals sign\n");
  write(folder.file("noid.camera"), "name=Nameless\n");
  write(folder.file("where.camera"), "id=cam-d\nposition=sideways\n");
  write(folder.file("other.txt"), "id=cam-e\n");
  vexa_testing::log_catcher lines;
  quor::camera::virtual_host host(folder.path(), true);
  const auto cameras = host.cameras();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].id, "cam-a");
  EXPECT_EQ(cameras[0].name, "Desk camera");
  EXPECT_EQ(cameras[0].position, position::front);
  EXPECT_EQ(cameras[1].id, "cam-b");
  EXPECT_EQ(cameras[1].position, position::unspecified);
  size_t skipped = 0;
  for (const std::string& line : lines.snapshot()) skipped += line.find("skipped") != std::string::npos;
  EXPECT_EQ(skipped, 3u);
}

TEST(VirtualHost, OpenStartTickStopClose) {
  vexa_testing::temp_folder folder;
  write(folder.file("a.camera"), "id=cam-a\nname=A\n");
  write(folder.file("b.camera"), "id=cam-b\nname=B\n");
  quor::camera::virtual_host host(folder.path(), true);
  EXPECT_THROW(host.start([](const quor::camera::frame&) {}), camera_error);
  try {
    host.open("cam-x");
    ADD_FAILURE() << "opened a camera that is not there";
  } catch (const camera_error& e) {
    EXPECT_EQ(e.which, camera_error::kind::not_found);
  }
  host.open("cam-a");
  EXPECT_TRUE(host.is_open("cam-a"));
  EXPECT_FALSE(host.is_open("cam-b"));
  try {
    host.open("cam-b");
    ADD_FAILURE() << "a second camera opened";
  } catch (const camera_error& e) {
    EXPECT_EQ(e.which, camera_error::kind::busy);
  }

  std::vector<int64_t> numbers;
  std::vector<uint32_t> read_back;
  bool tick_inside = true;
  host.start([&](const quor::camera::frame& f) {
    numbers.push_back(f.number);
    ASSERT_EQ(f.length, 320u * 240 * 4);
    EXPECT_EQ(f.width, 320);
    // The number in the top row, block by block.
    uint32_t n = 0;
    for (int block = 0; block < 16; ++block) n = n << 1 | (f.data[(8 * 320 + block * 20 + 10) * 4] > 128);
    read_back.push_back(n);
    // A frame due while the callback runs is dropped.
    tick_inside = host.tick();
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host.tick());
  host.stop();
  EXPECT_FALSE(host.tick()) << "nothing captures";
  EXPECT_FALSE(tick_inside);
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(read_back, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  host.close();
  EXPECT_FALSE(host.is_open("cam-a"));
  host.open("cam-b");
}

TEST(VirtualHost, RawFramesCycle) {
  vexa_testing::temp_folder folder;
  std::string frames(2 * 4 * 2 * 4, '\0');
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = char(i / 32);
  vexa_testing::write_file(folder.file("frames.bgra"), frames);
  write(folder.file("raw.camera"),
        "id=raw\nname=Raw\npattern=raw\nwidth=4\nheight=2\nfile=" + folder.file("frames.bgra") + "\n");
  quor::camera::virtual_host host(folder.path(), true);
  host.open("raw");
  std::vector<int> firsts;
  host.start([&](const quor::camera::frame& f) {
    EXPECT_EQ(f.length, 32u);
    firsts.push_back(f.data[0]);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.tick());
  host.close();
  EXPECT_EQ(firsts, (std::vector<int>{0, 1, 0}));
}

TEST(VirtualHost, FilesComingAndGoingCallTheListener) {
  vexa_testing::temp_folder folder;
  quor::camera::virtual_host host(folder.path(), true);
  std::atomic<int> calls{0};
  host.set_change_listener([&] { ++calls; });
  write(folder.file("a.camera"), "id=cam-a\nname=A\n");
  ASSERT_TRUE(vexa_testing::eventually([&] { return calls > 0 && host.cameras().size() == 1; }));
  const int after_add = calls;
  std::remove(folder.file("a.camera").c_str());
  ASSERT_TRUE(vexa_testing::eventually([&] { return calls > after_add && host.cameras().empty(); }));
}

}  // namespace
