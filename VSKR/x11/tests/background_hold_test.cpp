#include "vskr_x11/background_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "testing/log_catcher.h"
#include "vskr/sharing/platform_hooks.h"

namespace {

std::mutex g_calls_lock;
std::vector<bool> g_calls;  // the restore argument of every hook call
bool g_throw = false;

void recording_hook(bool restore) {
  {
    const std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls.push_back(restore);
  }
  if (g_throw) throw vexa::exception("count file not written");
}

// The engine's hook pointed at a recorder for the test's life.
class OptimisationHold : public testing::Test {
protected:
  OptimisationHold() : saved_(vskr::x11::optimize_backgrounds) {
    vskr::x11::optimize_backgrounds = &recording_hook;
    g_calls.clear();
    g_throw = false;
  }
  ~OptimisationHold() override { vskr::x11::optimize_backgrounds = saved_; }

  vskr::x11::optimize_backgrounds_fn saved_;
};

// Two drivers, each with a background and an effects hold.
struct driver_holds {
  vskr::x11::optimisation_hold background;
  vskr::x11::optimisation_hold effects;
};

TEST_F(OptimisationHold, TheFirstHoldOfAnyDriverRemovesAndTheLastRestores) {
  auto first = std::make_unique<driver_holds>();
  driver_holds second;
  first->background.take();
  EXPECT_EQ(g_calls, (std::vector<bool>{false}));
  first->background.take();  // already held
  first->effects.take();
  second.effects.take();
  EXPECT_EQ(vskr::x11::optimisation_hold::count(), 3);
  EXPECT_EQ(g_calls.size(), 1u);
  // Switching effects off and on again in the first driver takes a hold again.
  first->effects.release();
  first->effects.release();  // no longer held
  first->effects.take();
  EXPECT_EQ(g_calls.size(), 1u);
  first.reset();
  EXPECT_EQ(vskr::x11::optimisation_hold::count(), 1);
  EXPECT_EQ(g_calls.size(), 1u);
  second.effects.release();
  EXPECT_EQ(g_calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(vskr::x11::optimisation_hold::count(), 0);
  second.background.release();
  EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(OptimisationHold, WhatTheHookThrowsReachesTheCallerAndTheHoldStillCounts) {
  g_throw = true;
  vexa_testing::log_catcher caught({"mac_optimize"});
  {
    vskr::x11::optimisation_hold hold;
    EXPECT_THROW(hold.take(), vexa::exception);
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(vskr::x11::optimisation_hold::count(), 1);
    // The destructor releases and logs the failed restore instead of
    // throwing.
  }
  EXPECT_EQ(g_calls, (std::vector<bool>{false, true}));
  const std::vector<std::string> lines = caught.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mac_optimize: restoring on release failed: count file not written"), std::string::npos)
      << lines[0];
  EXPECT_EQ(vskr::x11::optimisation_hold::count(), 0);
  g_throw = false;
  vskr::x11::optimisation_hold again;
  again.take();
  EXPECT_EQ(g_calls.back(), false);
  g_throw = true;
  EXPECT_THROW(again.release(), vexa::exception);
  EXPECT_FALSE(again.held());
  EXPECT_EQ(vskr::x11::optimisation_hold::count(), 0);
}

// Drivers of different encoders take and release on their own threads;
// removes and restores must still alternate, starting with a remove.
TEST_F(OptimisationHold, HoldsOnManyThreadsSwitchStrictlyInTurn) {
  constexpr int k_threads = 8;
  constexpr int k_rounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      vskr::x11::optimisation_hold hold;
      for (int i = 0; i < k_rounds; ++i) {
        hold.take();
        hold.release();
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(g_calls.empty());
  ASSERT_EQ(g_calls.size() % 2, 0u);
  for (size_t i = 0; i < g_calls.size(); ++i) ASSERT_EQ(g_calls[i], i % 2 == 1) << i;
  EXPECT_EQ(vskr::x11::optimisation_hold::count(), 0);
}

}  // namespace
