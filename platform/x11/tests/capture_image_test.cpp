// Reading the root window through shared memory or XGetImage: the
// server's pixels for an area on the screen, and a refusal, not an abort,
// for one that is not.

#include "platform_x11/capture_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform_x11/display.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/x_servers.h"

namespace {

TEST(ScreenReader, ReadsTheServersPixelsAndRefusesAreasOffTheScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool use_shm;
    bool shared;
  };
  const Case cases[] = {
      {"shared memory", {}, true, true},
      {"XGetImage by choice", {}, false, false},
      {"no MIT-SHM", {"-extension", "MIT-SHM"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    x11_testing::xvfb server("320x240x24", c.options);
    ASSERT_TRUE(server.ready()) << server.errors();
    x11_testing::x_client client(server.display());
    client.fill({0, 0, 320, 240}, 0x102030);
    client.fill({50, 60, 7, 5}, 0xA0B0C0);
    platform_x11::display connection(server.display().c_str());
    platform_x11::screen_reader reader(connection, c.use_shm);
    EXPECT_EQ(reader.shared(), c.shared);
    EXPECT_EQ(reader.screen(), (vexa_abi::Rect{0, 0, 320, 240}));

    // Into a wider buffer: rows land at the caller's stride.
    const vexa_abi::Rect area{48, 58, 12, 9};
    const int stride = 20 * 4;
    std::vector<uint32_t> buffer(20 * 9, 0xDEADBEEF);
    ASSERT_TRUE(reader.read(area, reinterpret_cast<uint8_t*>(buffer.data()), stride));
    const std::vector<uint32_t> want = client.image(area);
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < 20; ++x) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        const uint32_t got = buffer[size_t(y) * 20 + x];
        EXPECT_EQ(got, x < area.width ? want[size_t(y) * area.width + x] : 0xDEADBEEFu);
      }
    }

    std::vector<uint32_t> off(40 * 40);
    EXPECT_FALSE(reader.read({300, 200, 40, 40}, reinterpret_cast<uint8_t*>(off.data()), 40 * 4));
    EXPECT_FALSE(connection.lost());
    EXPECT_TRUE(reader.read(area, reinterpret_cast<uint8_t*>(buffer.data()), stride)) << "still reads after";
  }
}

}  // namespace
