#include "base/core/object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

using namespace std::chrono_literals;
using vexa_testing::thrown_text;

struct part {
  int value = 0;
};

// The part lies at offset 0 of `at_front` and inside `at_back`.
struct at_front {
  static inline int destroyed = 0;
  part p;
  char tail[16] = {};
  ~at_front() { ++destroyed; }
};

struct at_back {
  static inline int destroyed = 0;
  char head[16] = {};
  part p;
  ~at_back() { ++destroyed; }
};

template <class Whole>
void check_whole_and_part_share_one_count(bool part_first, bool release_part_first) {
  Whole::destroyed = 0;
  auto* whole = new Whole;
  std::optional<vexa::object<Whole>> whole_handle;
  std::optional<vexa::object<part>> part_handle;
  if (part_first) {
    part_handle.emplace(&whole->p);
    whole_handle.emplace(whole);
  } else {
    whole_handle.emplace(whole);
    part_handle.emplace(&whole->p);
  }
  (*part_handle)->value = 5;
  EXPECT_EQ((*whole_handle)->p.value, 5);
  if (release_part_first) {
    part_handle.reset();
    EXPECT_EQ(Whole::destroyed, 0);
    whole_handle.reset();
  } else {
    whole_handle.reset();
    EXPECT_EQ(Whole::destroyed, 0);
    part_handle.reset();
  }
  EXPECT_EQ(Whole::destroyed, 1) << "deleted once, as the whole object";
}

TEST(Object, AnObjectAndAMemberShareOneCount) {
  struct Case {
    const char* name;
    std::function<void(bool, bool)> check;
  };
  const Case layouts[] = {
      {"member inside", &check_whole_and_part_share_one_count<at_back>},
      {"member at the start", &check_whole_and_part_share_one_count<at_front>},
  };
  for (const Case& layout : layouts) {
    SCOPED_TRACE(layout.name);
    for (const bool part_first : {false, true}) {
      for (const bool release_part_first : {false, true}) {
        SCOPED_TRACE(std::string(part_first ? "member" : "object") + " registered first, " +
                     (release_part_first ? "member" : "object") + " released first");
        layout.check(part_first, release_part_first);
      }
    }
  }
}

struct tracked {
  static inline int destroyed = 0;
  int value = 0;
  ~tracked() { ++destroyed; }
};

TEST(Object, HandlesMadeFromOnePointerShareOneCount) {
  tracked::destroyed = 0;
  auto* raw = new tracked;
  {
    vexa::object<tracked> a(raw);
    {
      vexa::object<tracked> b(raw);
      vexa::object<tracked> c = b;
      vexa::object<tracked> d;
      d = c;
    }
    EXPECT_EQ(tracked::destroyed, 0);
    EXPECT_EQ(a.get(), raw);
  }
  EXPECT_EQ(tracked::destroyed, 1);
}

TEST(Object, AssignmentReleasesTheOldObject) {
  tracked::destroyed = 0;
  vexa::object<tracked> a(new tracked);
  vexa::object<tracked> b(new tracked);
  a = b;
  EXPECT_EQ(tracked::destroyed, 1);
  a = a;
  EXPECT_EQ(tracked::destroyed, 1);
  b = vexa::object<tracked>();
  EXPECT_EQ(tracked::destroyed, 1);
  a = vexa::object<tracked>();
  EXPECT_EQ(tracked::destroyed, 2);
}

class recording_deleter : public vexa::object<tracked>::t_deleter {
public:
  recording_deleter(tracked* p, std::function<void()> on_destroy) : p_(p), on_destroy_(std::move(on_destroy)) {}
  void destroy() override {
    on_destroy_();
    delete p_;
  }

private:
  tracked* p_;
  std::function<void()> on_destroy_;
};

TEST(Object, AGivenDeleterEndsTheObject) {
  tracked::destroyed = 0;
  int deleter_calls = 0;
  {
    vexa::object<tracked> h(new tracked, nullptr);
    auto* p = new tracked;
    vexa::object<tracked> with_deleter(p, new recording_deleter(p, [&] { ++deleter_calls; }));
  }
  EXPECT_EQ(deleter_calls, 1);
  EXPECT_EQ(tracked::destroyed, 2);
}

TEST(Object, TheDeleterRunsOutsideTheRegistryLock) {
  tracked::destroyed = 0;
  bool other_thread_got_in = false;
  auto* p = new tracked;
  {
    vexa::object<tracked> h(p, new recording_deleter(p, [&] {
      // Another thread needs the registry while the object ends.
      auto other = std::async(std::launch::async, [] { vexa::object<tracked> meanwhile(new tracked); });
      other_thread_got_in = other.wait_for(10s) == std::future_status::ready;
    }));
  }
  EXPECT_TRUE(other_thread_got_in);
  EXPECT_EQ(tracked::destroyed, 2);
}

// Every message copies and drops handles; only the step that ends an object
// may wait for the registry.
TEST(Object, CopiesAndReleasesThatAreNotTheLastDoNotWaitForTheRegistry) {
  tracked::destroyed = 0;
  const vexa::object<tracked> h(new tracked);
  vexa::object_registry::m_hsem->lock();
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      vexa::object<tracked> copy = h;
      vexa::object<tracked> second;
      second = copy;
    }
  });
  const bool done_while_locked = other.wait_for(20s) == std::future_status::ready;
  vexa::object_registry::m_hsem->unlock();
  other.wait();
  EXPECT_TRUE(done_while_locked);
  EXPECT_EQ(tracked::destroyed, 0);
}

TEST(Object, ThreadsThatCopyAndDropOneObjectEndItOnce) {
  tracked::destroyed = 0;
  constexpr int k_threads = 8;
  for (int round = 0; round < 20; ++round) {
    vexa::object<tracked> h(new tracked);
    std::vector<std::future<void>> copiers;
    for (int t = 0; t < k_threads; ++t)
      copiers.push_back(std::async(std::launch::async, [copy = h]() mutable {
        for (int i = 0; i < 1000; ++i) {
          vexa::object<tracked> again = copy;
          copy = again;
        }
      }));
    h = vexa::object<tracked>();
    for (auto& copier : copiers) copier.wait();
    // The tasks' own copies go with their futures.
    EXPECT_EQ(tracked::destroyed, round);
    copiers.clear();
    EXPECT_EQ(tracked::destroyed, round + 1);
  }
}

TEST(Object, EmptyHandles) {
  vexa::object<tracked> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(thrown_text([&] { empty.get(); }), ":Error in 'get'");
  EXPECT_EQ(thrown_text([&] { empty.AddRef(); }), ":Error in 'AddRef'");
  EXPECT_EQ(thrown_text([&] { empty.Release(); }), ":Error in 'Release'");
  const vexa::object<tracked> from_null(nullptr);
  EXPECT_FALSE(from_null);
  const vexa::object<tracked> copy = empty;
  EXPECT_FALSE(copy);
}

TEST(Object, AddRefAndReleasePairUp) {
  tracked::destroyed = 0;
  vexa::object<tracked> h(new tracked);
  h.AddRef();
  h.Release();
  EXPECT_TRUE(h);
  EXPECT_EQ(tracked::destroyed, 0);
  h.Release();
  EXPECT_FALSE(h) << "the last release empties the handle";
  EXPECT_EQ(tracked::destroyed, 1);
}

TEST(Object, InitIsIdempotent) {
  vexa::init_object();
  vexa::rec_mutex* lock = vexa::object_registry::m_hsem;
  auto* objects = vexa::object_registry::m_objects;
  vexa::init_object();
  EXPECT_EQ(vexa::object_registry::m_hsem, lock);
  EXPECT_EQ(vexa::object_registry::m_objects, objects);
  ASSERT_NE(objects, nullptr);
  const size_t before = objects->size();
  {
    vexa::object<tracked> h(new tracked);
    EXPECT_EQ(objects->size(), before + 1);
  }
  EXPECT_EQ(objects->size(), before) << "the entry goes with the object";
}

}  // namespace
