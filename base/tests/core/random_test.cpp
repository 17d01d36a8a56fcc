#include "base/core/random.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

TEST(Random, MatchesTheStandardTwisterShiftedByOne) {
  for (uint32_t seed : {5489u, 0u, 1u, 0xDEADBEEFu}) {
    SCOPED_TRACE(seed);
    vexa::init_rand(seed);
    std::mt19937 reference(seed);
    // More than one state's worth, so the wrap of the state is covered.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(vexa::rand(), reference() >> 1) << "draw " << i;
  }
}

TEST(Random, FirstDrawOfTheDefaultSeed) {
  vexa::init_rand(5489u);
  EXPECT_EQ(vexa::rand(), 3499211612u >> 1);
}

TEST(Random, ConcurrentDrawsStayInRange) {
  vexa::init_rand();
  std::vector<std::thread> threads;
  std::atomic<bool> out_of_range{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i)
        if (vexa::rand() > 2147483647u) out_of_range = true;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(out_of_range);
}

uint32_t host_rand() { return 42; }

TEST(Random, HookForwards) {
  vexa::x_rand = host_rand;
  EXPECT_EQ(vexa::rand(), 42u);
  vexa::x_rand = nullptr;
}

}  // namespace
