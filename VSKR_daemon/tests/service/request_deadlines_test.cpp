#include "../../src/service/request_deadlines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using daemon_impl::request_deadlines;

// Replies at their limits on the manual clock: each one still pending at
// its own limit fails, whatever came before it; an answered one is left.
TEST(RequestDeadlines, EachPendingReplyFailsAtItsOwnLimit) {
  vexa_testing::manual_clock clock;
  const auto deadlines = std::make_shared<request_deadlines>();
  vexa::fut<std::string> first;
  vexa::fut<std::string> answered;
  vexa::fut<std::string> later;
  const auto first_entry = deadlines->watch(first, 20000);
  const auto answered_entry = deadlines->watch(answered, 20000);
  clock.advance(5000);
  const auto later_entry = deadlines->watch(later, 20000);
  answered.set("reply");
  deadlines->forget(answered_entry);

  clock.advance(15000);
  EXPECT_TRUE(vexa_testing::eventually([&] { return first.status() != vexa::fut_pending; }));
  ASSERT_NE(first.exception(), nullptr);
  EXPECT_EQ(first.exception()->description(), "/timeout");
  EXPECT_EQ(answered.get(), "reply");
  deadlines->forget(first_entry);
  // Still inside its own limit.
  EXPECT_EQ(later.status(), vexa::fut_pending);
  clock.advance(5000);
  EXPECT_TRUE(vexa_testing::eventually([&] { return later.status() != vexa::fut_pending; }));
  deadlines->forget(later_entry);

  // After all limits have passed, a new reply gets a limit of its own.
  vexa::fut<std::string> next;
  const auto next_entry = deadlines->watch(next, 1000);
  clock.advance(999);
  clock.advance(1);
  EXPECT_TRUE(vexa_testing::eventually([&] { return next.status() != vexa::fut_pending; }));
  deadlines->forget(next_entry);
  deadlines->close();
}

}  // namespace
