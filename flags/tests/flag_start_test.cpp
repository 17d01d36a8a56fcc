#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flags/resolver.h"
#include "flags/storage.h"

namespace {

flag::item flag_2026_12_21_QUORLUMVAR_7010_asked_during_the_start("2026-12-21 QUORLUMVAR-7010 asked during the start",
                                                                  true);

// A storage that, like one over the configuration store, runs code that asks
// a fix flag while the flag system reads it during the start.
class asking_storage final : public flag::item_storage_api {
public:
  void set(const std::string&, flag::item_api*) override {}
  int get(const std::string&) override {
    if (armed) answers.push_back(flag_2026_12_21_QUORLUMVAR_7010_asked_during_the_start.enabled());
    return -1;
  }
  bool armed = false;
  std::vector<bool> answers;
};

TEST(FlagStart, AFlagAskedDuringTheStartAnswersItsDefault) {
  static asking_storage storage;
  ASSERT_EQ(vexa_flag_init_api, nullptr) << "this program starts its flag system here";
  vexa_flag_init_api = flag::create_api(&storage);
  storage.armed = true;
  EXPECT_EQ(vexa_flag_init_system_full(), vexa_flag_init_api);
  storage.armed = false;
  ASSERT_FALSE(storage.answers.empty());
  for (bool answer : storage.answers) EXPECT_TRUE(answer);
  // Started, the item answers its stored value.
  EXPECT_FALSE(flag_2026_12_21_QUORLUMVAR_7010_asked_during_the_start.enabled());
}

}  // namespace
