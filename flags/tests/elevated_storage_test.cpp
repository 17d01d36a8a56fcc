#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "flags/elevated_storage.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "testing/support.h"

namespace {

using value = flag::text_form_value;

// An elevated storage whose tool is a root-owned file that the runner
// pretends to run, answering with the configured result.
class ElevatedStorage : public testing::Test {
protected:
  ElevatedStorage() {
    vexa_testing::write_file(tool_, "");
    storage_.reset(flag::create_elevate(tool_, platform::elevated_run(
                                                   [this](const std::vector<std::string>& command) {
                                                     commands_.push_back(command);
                                                     return answer_;
                                                   },
                                                   true)));
  }

  void set(const std::string& key, bool at_default, bool on) {
    value v(at_default, on);
    storage_->set(key, &v);
  }

  vexa_testing::temp_folder folder_;
  const std::string tool_ = folder_.file("flagwarden");
  platform::elevated_result answer_{true, 0, ""};
  std::vector<std::vector<std::string>> commands_;
  std::unique_ptr<flag::item_storage_ex_api> storage_;
};

TEST_F(ElevatedStorage, SaveRunsTheToolWithTheTextOnce) {
  set("2018-09-17 LIB-935 store FD_CLOSE event", false, true);
  set("b_key", true, false);
  const std::string text = "2018_09_17_lib_935_store_fd_close_event=CT&b_key=DF";
  EXPECT_EQ(storage_->save(nullptr), text);
  EXPECT_EQ(commands_, (std::vector<std::vector<std::string>>{{tool_, text}}));

  EXPECT_EQ(storage_->save(nullptr), "");
  EXPECT_EQ(commands_.size(), 1u);
}

TEST_F(ElevatedStorage, NothingToSaveRunsNothing) {
  EXPECT_EQ(storage_->save(nullptr), "");
  EXPECT_TRUE(commands_.empty());
}

TEST_F(ElevatedStorage, AFailedSaveKeepsTheEntries) {
  struct Case {
    const char* name;
    platform::elevated_result answer;
  };
  const Case cases[] = {
      {"tool exits with 1", {true, 1, ""}},
      {"tool killed", {true, -1, ""}},
      {"refused or not started", {false, -1, "not authorized"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    set("on_key", false, true);
    set("off_key", false, false);
    set("default_key", true, true);
    EXPECT_EQ(vexa_testing::thrown_text([&] { storage_->save(nullptr); }), ":Error in 'save'");
    EXPECT_EQ(storage_->get("on_key"), 1);
    EXPECT_EQ(storage_->get("off_key"), -1);
    EXPECT_EQ(storage_->get("default_key"), 0);

    answer_ = {true, 0, ""};
    commands_.clear();
    EXPECT_EQ(storage_->save(nullptr), "default_key=DT&off_key=CF&on_key=CT");
    EXPECT_EQ(commands_.size(), 1u);
  }
}

TEST_F(ElevatedStorage, LoadHandsTheCheckedTextToTheResolver) {
  flag::item_storage_ex_api* target_storage = flag::create_cgi();
  flag::init_item_api_v1* resolver = flag::create_api(target_storage);
  static auto* const kept = new std::vector<void*>;  // never freed, as in a program
  kept->insert(kept->end(), {target_storage, resolver});

  EXPECT_EQ(vexa_testing::thrown_text([&] { storage_->load(resolver, "a_key=CT&b_key=XX"); }), ":Error in 'load'");
  EXPECT_EQ(target_storage->get("a_key"), 0);

  storage_->load(resolver, "2017_11_15_quorlumvar_4798_create_computer_shortcut_on_desktop=CT");
  EXPECT_EQ(target_storage->get("2017_11_15_quorlumvar_4798_create_computer_shortcut_on_desktop"), 1);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(ElevatedStorage, AToolOthersCanChangeIsNeverRun) {
  ASSERT_EQ(::chmod(tool_.c_str(), 0666), 0);
  set("on_key", false, true);
  EXPECT_EQ(vexa_testing::thrown_text([&] { storage_->save(nullptr); }), ":Error in 'save'");
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(storage_->get("on_key"), 1);
}

}  // namespace
