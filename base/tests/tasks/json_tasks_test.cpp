#include "base/tasks/json_tasks.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/exception.h"
#include "testing/test_executors.h"

namespace {

quorjson::element text_value(const std::string& text) {
  quorjson::element e;
  e.make_string() = text;
  return e;
}

TEST(pcatchtask_element_start, CarriesTheValueOrTheException) {
  enum class ending { value, failure };
  struct Case {
    const char* name;
    ending outcome;
    bool complete_before_start;
  };
  const Case cases[] = {
      {"value set later", ending::value, false},
      {"value set before", ending::value, true},
      {"failure later", ending::failure, false},
      {"failure before", ending::failure, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::fut<quorjson::element> f;
    auto complete = [&] {
      if (c.outcome == ending::value) {
        f.set(text_value("answer"));
      } else {
        f.set_exception(vexa::exception("no handler"));
      }
    };
    if (c.complete_before_start) complete();
    const auto caught = vexa::pcatchtask_element_start(vexa::executor::immediate(), f);
    if (!c.complete_before_start) {
      EXPECT_EQ(caught.status(), vexa::fut_pending);
      complete();
    }
    ASSERT_EQ(caught.status(), vexa::fut_set);
    if (c.outcome == ending::value) {
      ASSERT_EQ(caught.get().tag(), 1);
      EXPECT_EQ(caught.get().value().to_stdstring(), "answer");
    } else {
      ASSERT_EQ(caught.get().tag(), 2);
      EXPECT_EQ(caught.get().error().description(), "no handler");
    }
  }
}

TEST(pcatchtask_element_start, CompletesOnItsExecutor) {
  vexa_testing::manual_executor ex;
  vexa::fut<quorjson::element> f;
  const auto caught = vexa::pcatchtask_element_start(ex.as_executor(), f);
  f.set(text_value("late"));
  EXPECT_EQ(caught.status(), vexa::fut_pending) << "posted, not run yet";
  ex.execute_tasks();
  ASSERT_EQ(caught.status(), vexa::fut_set);
  EXPECT_EQ(caught.get().value().to_stdstring(), "late");
}

// When the executor drops the task unrun, the future still completes, as a
// failure, so that nobody waits for it forever.
TEST(pcatchtask_element_start, ARefusingExecutorFailsTheFuture) {
  vexa_testing::refusing_target target;
  vexa::fut<quorjson::element> f;
  f.set(text_value("never delivered"));
  const auto caught = vexa::pcatchtask_element_start(vexa::executor::of(&target), f);
  ASSERT_EQ(caught.status(), vexa::fut_failed);
  EXPECT_EQ(caught.exception()->description(), ":Error in 'ptask'");
}

}  // namespace
