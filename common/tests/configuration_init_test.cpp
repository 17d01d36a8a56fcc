#include "common/configuration_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/flag_switch.h"

namespace {

using quor_lumvar::configuration_init;

const char* const k_read_once = "2020-06-29 QUORLUMVAR-5536 read network interfaces only once";

void expect_address_list(const std::vector<std::string>& addresses) {
  const std::regex hardware_address("([0-9A-F]{2}:){5}[0-9A-F]{2}");
  for (const std::string& address : addresses) EXPECT_TRUE(std::regex_match(address, hardware_address)) << address;
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
}

TEST(ConfigurationInitNics, BothFlagSettingsListTheSameInterfaces) {
  std::vector<std::string> read_each_time;
  {
    vexa_testing::flag_switch each_time(k_read_once, false);
    read_each_time = configuration_init::nics();
  }
  expect_address_list(read_each_time);
  vexa_testing::flag_switch once(k_read_once, true);
  EXPECT_EQ(configuration_init::nics(), read_each_time);
}

TEST(ConfigurationInitNics, ConcurrentCallsAgree) {
  vexa_testing::flag_switch once(k_read_once, true);
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& result : seen) threads.emplace_back([&result] { result = configuration_init::nics(); });
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : seen) EXPECT_EQ(result, seen.front());
  expect_address_list(seen.front());
}

}  // namespace
