#include "base/core/refc.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
