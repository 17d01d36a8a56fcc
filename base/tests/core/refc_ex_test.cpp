#include "base/core/refc_ex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class counted : public vexa::refc_obj_class_ex {
public:
  explicit counted(std::atomic<int>& ended) : ended_(ended) {}
  ~counted() override { ++ended_; }
  int value = 7;

private:
  std::atomic<int>& ended_;
};

TEST(RefcObjEx, WeakReferenceYieldsTheObjectWhileItLivesAndEmptyAfter) {
  std::atomic<int> ended{0};
  vexa::refc_obj<counted> strong(new counted(ended));
  vexa::refc_obj_ex<counted> weak(strong);
  vexa::refc_obj_class_weak_data* record = strong->weak_data();
  EXPECT_EQ(record->weak_count(), 2);  // the object's and the weak holder's

  {
    vexa::refc_obj<counted> locked = weak.lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked.raw(), strong.raw());
    EXPECT_EQ(strong->refc_count(), 2);
  }
  EXPECT_EQ(strong->refc_count(), 1);

  strong.reset();
  EXPECT_EQ(ended, 1) << "a weak reference does not keep the object";
  // The record outlives the object for the weak holder that still has it.
  EXPECT_EQ(record->weak_count(), 1);
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(weak.empty());
}

TEST(RefcObjEx, HolderOperations) {
  std::atomic<int> ended{0};
  vexa::refc_obj<counted> first(new counted(ended));
  vexa::refc_obj<counted> second(new counted(ended));
  vexa::refc_obj_ex<counted> weak;
  EXPECT_TRUE(weak.empty());
  EXPECT_FALSE(weak.lock());

  vexa::refc_ex_assign(weak, first.raw());
  EXPECT_EQ(first->weak_data()->weak_count(), 2);
  vexa::refc_ex_assign(weak, second.raw());
  EXPECT_EQ(first->weak_data()->weak_count(), 1) << "assigning drops the former record";
  EXPECT_EQ(weak.lock().raw(), second.raw());

  vexa::refc_obj_ex<counted> copy = weak;
  EXPECT_EQ(second->weak_data()->weak_count(), 3);
  vexa::refc_ex_release(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(second->weak_data()->weak_count(), 2);

  vexa::refc_ex_assign(weak, static_cast<counted*>(nullptr));
  EXPECT_TRUE(weak.empty());
  EXPECT_EQ(second->weak_data()->weak_count(), 1);
  EXPECT_EQ(ended, 0);
}

// One thread turns weak references into strong ones while another drops
// the last strong reference: every lock yields a whole object or nothing,
// and the object ends exactly once (the sanitizers see a use after its end).
TEST(RefcObjEx, LockRacingTheLastReleaseNeverRevivesTheObject) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ended{0};
    auto strong = std::make_unique<vexa::refc_obj<counted>>(new counted(ended));
    vexa::refc_obj_ex<counted> weak(*strong);
    std::atomic<bool> go{false};
    int seen_gone = 0;
    std::thread locker([&] {
      while (!go) {
      }
      for (int i = 0; i < 50; ++i) {
        vexa::refc_obj<counted> locked = weak.lock();
        if (locked) {
          EXPECT_EQ(locked->value, 7);
        } else {
          ++seen_gone;
        }
      }
    });
    go = true;
    strong.reset();
    locker.join();
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(weak.lock());
  }
}

}  // namespace
