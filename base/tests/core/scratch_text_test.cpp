#include "base/core/scratch_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vexa::scratch_text;

TEST(scratch_text, nested_uses_never_share_a_text) {
  // Deeper than the thread keeps buffers, so that the texts of their own
  // are reached as well.
  constexpr int k_depth = 10;
  std::vector<std::unique_ptr<scratch_text>> nested;
  for (int i = 0; i < k_depth; ++i) {
    nested.push_back(std::make_unique<scratch_text>());
    EXPECT_TRUE(nested.back()->text().empty());
    nested.back()->text() = "level " + std::to_string(i) + " with a name longer than fits in place";
  }
  for (int i = 0; i < k_depth; ++i) {
    EXPECT_EQ(nested[i]->text(), "level " + std::to_string(i) + " with a name longer than fits in place");
  }
  while (!nested.empty()) nested.pop_back();
}

TEST(scratch_text, a_later_use_starts_empty_in_the_same_room) {
  const char* room = nullptr;
  {
    scratch_text first;
    first.text() = "a name longer than fits in place, on the heap";
    room = first.text().data();
  }
  scratch_text second;
  EXPECT_TRUE(second.text().empty());
  EXPECT_EQ(second.text().data(), room);
  second.text() = "another name longer than fits in place";
  EXPECT_EQ(second.text().data(), room);
}

// A thread-local object made before the thread's buffers is destroyed
// after them; a name it builds then must not land in a freed buffer.
TEST(scratch_text, a_use_after_the_threads_buffers_are_gone_gets_a_text_of_its_own) {
  struct late_user {
    std::string* out = nullptr;
    ~late_user() {
      scratch_text late;
      late.text() = "built at thread exit, longer than fits in place";
      if (out) *out = late.text();
    }
  };
  std::string result;
  std::thread([&result] {
    thread_local late_user user;
    user.out = &result;
    // The buffers come after the user, so they go before it.
    scratch_text first;
    first.text() = "a name longer than fits in place, on the heap";
  }).join();
  EXPECT_EQ(result, "built at thread exit, longer than fits in place");
}

}  // namespace
