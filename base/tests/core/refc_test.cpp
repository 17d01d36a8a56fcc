#include "base/core/refc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using vexa::refc_voidp;
using vexa::refc_voidp_raw;

// An object that records its own end under its name.
class named_object : public vexa::refc_obj_class {
public:
  named_object(std::vector<std::string>& ended, std::string name) : ended_(ended), name_(std::move(name)) {}
  ~named_object() override { ended_.push_back(name_); }

private:
  std::vector<std::string>& ended_;
  std::string name_;
};

// A reference carried in the raw triple, as it comes from another module.
refc_voidp_raw raw_reference(named_object* object) {
  refc_voidp_raw raw;
  refc_voidp::of(object).move_into(raw);
  return raw;
}

TEST(RefcVoidp, AdoptTakesTheRawReferenceOverAndDropsTheOldOne) {
  struct Case {
    const char* name;
    bool holder_has_object;
    bool raw_has_object;
    std::vector<std::string> ended;  // by adopt itself
  };
  const Case cases[] = {
      {"into an empty holder", false, true, {}},
      {"over another object", true, true, {"old"}},
      {"an empty raw empties the holder", true, false, {"old"}},
      {"empty into empty", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ended;
    auto* adopted = new named_object(ended, "adopted");
    refc_voidp_raw raw = c.raw_has_object ? raw_reference(adopted) : refc_voidp_raw{};
    refc_voidp holder = c.holder_has_object ? refc_voidp::of(new named_object(ended, "old")) : refc_voidp();
    if (c.raw_has_object) {
      EXPECT_EQ(adopted->refc_count(), 1);
    }

    holder.adopt(raw);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(raw.object, nullptr);
    EXPECT_EQ(raw.add_ref, nullptr);
    EXPECT_EQ(raw.release, nullptr);
    if (!c.raw_has_object) {
      EXPECT_EQ(holder.object(), nullptr);
      delete adopted;
      continue;
    }
    // The one reference moved in; none was added.
    EXPECT_EQ(holder.object(), static_cast<vexa::refc_obj_class*>(adopted));
    EXPECT_EQ(adopted->refc_count(), 1);
    {
      const refc_voidp copy(holder);
      EXPECT_EQ(adopted->refc_count(), 2);
    }
    holder.reset();
    EXPECT_EQ(ended.back(), "adopted");
  }
}

TEST(RefcVoidp, AdoptingAnotherReferenceToTheHeldObjectKeepsItAlive) {
  std::vector<std::string> ended;
  refc_voidp holder = refc_voidp::of(new named_object(ended, "shared"));
  refc_voidp_raw raw;
  refc_voidp(holder).move_into(raw);
  holder.adopt(raw);
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(static_cast<vexa::refc_obj_class*>(holder.object())->refc_count(), 1);
  holder.reset();
  EXPECT_EQ(ended, std::vector<std::string>{"shared"});
}

// A value that counts its own ends, to see when a refc block goes.
struct counted_value {
  explicit counted_value(int& ends, int number = 0) : ends(&ends), number(number) {}
  counted_value(const counted_value&) = delete;
  ~counted_value() { ++*ends; }
  int* ends;
  int number;
};

TEST(Refc, HoldersShareOneValueAndTheLastOneDeletesIt) {
  int ends = 0;
  {
    auto first = vexa::refc<counted_value>::make(ends, 7);
    EXPECT_EQ(first.use_count(), 1);
    vexa::refc<counted_value> second = first;
    EXPECT_EQ(first.use_count(), 2);
    // A write through one holder is the value of every holder.
    second->number = 8;
    EXPECT_EQ(first->number, 8);
    EXPECT_EQ(first.get(), second.get());

    vexa::refc<counted_value> moved = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(first.use_count(), 2);

    first = first;  // self-assignment keeps the value
    EXPECT_EQ(first.use_count(), 2);
    first.reset();
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(moved->number, 8);
  }
  EXPECT_EQ(ends, 1);
}

TEST(Refc, AnEmptyHolderThrowsGet) {
  vexa::refc<int> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.use_count(), 0);
  try {
    (void)*empty;
    FAIL() << "no exception";
  } catch (const vexa::exception& e) {
    EXPECT_STREQ(e.what(), ":Error in 'get'");
  }
  // Assigning over an empty holder and emptying it again leaves no block.
  empty = vexa::refc<int>::make(3);
  EXPECT_EQ(*empty, 3);
  empty = vexa::refc<int>();
  EXPECT_FALSE(empty);
}

TEST(Refc, CopiesOnManyThreadsEndTheValueOnce) {
  int ends = 0;
  auto shared = vexa::refc<counted_value>::make(ends);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = shared] {
      for (int i = 0; i < 10000; ++i) {
        vexa::refc<counted_value> another = copy;
        another.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.use_count(), 1);
  shared.reset();
  EXPECT_EQ(ends, 1);
}

}  // namespace
