#include "qml_lumvar/services/flag_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/quor_state_pages.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "flags/key.h"
#include "flags/resolver.h"

namespace {

using state_pages::json;

// What the elevated storage was handed: one "description=XY" line a set
// ("D" back to the default or "C" a value, then "T" on or "F" off), and
// one "save" line a save.
struct storage_record {
  std::vector<std::string> calls;
  int made = 0;
  bool fail_save = false;
};

class recording_storage final : public flag::item_storage_ex_api {
public:
  explicit recording_storage(std::shared_ptr<storage_record> record) : record_(std::move(record)) {}
  void set(const std::string& key, flag::item_api* value) override {
    record_->calls.push_back(key + "=" + (value->is_default() ? "D" : "C") + (value->enabled() ? "T" : "F"));
  }
  int get(const std::string&) override { return 0; }
  std::string save(void*) override {
    record_->calls.push_back("save");
    if (record_->fail_save) throw vexa::exception::function("save");
    return "saved";
  }
  void load(flag::init_item_api*, const std::string&) const override {}

private:
  const std::shared_ptr<storage_record> record_;
};

// The user's side of "message.async": keeps each question and answers it
// when the test says so.
class question_handler final : public plugin::state_callback_proxy {
public:
  vexa::fut<quorjson::element> handle_callback_ex(const std::string&, const quorjson::element& argument) override {
    const std::lock_guard<std::mutex> hold(lock_);
    questions_.push_back(argument.to_javascript());
    pending_.emplace_back();
    return pending_.back();
  }
  std::vector<std::string> questions() {
    const std::lock_guard<std::mutex> hold(lock_);
    return questions_;
  }
  // Answers the oldest open question.
  void answer(const quorjson::element& value) { next().set(value); }
  void fail(const std::string& text) { next().set_exception(vexa::exception::function(text.c_str())); }

private:
  vexa::fut<quorjson::element> next() {
    const std::lock_guard<std::mutex> hold(lock_);
    vexa::fut<quorjson::element> f = pending_.at(0);
    pending_.erase(pending_.begin());
    return f;
  }

  std::mutex lock_;
  std::vector<std::string> questions_;
  std::vector<vexa::fut<quorjson::element>> pending_;
};

const char k_question[] =
    R"({"buttons":"ok|cancel","text":"Do you want to save changed flags now?<br/><br/>Note: please restart the )"
    R"(application after changes have been saved."})";

// Resolvers and their storages are never freed; the process keeps them
// reachable so that the leak checker sees them as held.
std::vector<void*>& kept() {
  static auto* const objects = new std::vector<void*>;
  return *objects;
}

// A resolver of the test's own, with flags of every kind of status: a
// version tag, a ticket tag, none and a lower-case status; one flag has a
// stored value.
struct test_flags {
  test_flags() : storage(flag::create_cgi()), resolver(flag::create_api(storage)) {
    kept().push_back(storage);
    kept().push_back(resolver);
    flag::text_form_value stored_on(false, true);
    storage->set(flag::impl::desc_to_key(stored), &stored_on);
    resolver->declare(false, "4.4.2116", versioned, true);
    resolver->declare(false, "REQ-4724", ticket, false);
    resolver->declare(false, nullptr, untagged_b, false);
    resolver->declare(false, nullptr, untagged_a, true);
    resolver->declare(false, "listed", listed, false);
    resolver->declare(false, "listed", stored, false);
  }
  const char* versioned = "2020-01-01 QUORLUMVAR-1 versioned";
  const char* ticket = "2020-01-02 QUORLUMVAR-2 ticket";
  const char* untagged_a = "2020-01-03 QUORLUMVAR-3 untagged a";
  const char* untagged_b = "2020-01-04 QUORLUMVAR-4 untagged b";
  const char* listed = "2020-01-05 QUORLUMVAR-5 listed";
  const char* stored = "2020-01-06 QUORLUMVAR-6 stored on";
  flag::item_storage_ex_api* storage;
  flag::init_item_api_v1* resolver;
};

class flag_settings : public testing::Test {
protected:
  void SetUp() override {
    state_pages::start_host([] {});
    handler_.reset(new question_handler);
    handler_->m_node = state_pages::root();
    ASSERT_TRUE(handler_->state_callback_add("message.async"));
  }
  void TearDown() override { handler_->state_callback_clear(); }

  vexa::refc_obj<lumvar::save_flags> make() {
    lumvar::save_flags_services services;
    services.resolver = [this] { return flags_.resolver; };
    services.create_storage = [record = record_] {
      ++record->made;
      return new recording_storage(record);
    };
    return lumvar::create_save_flags(services);
  }

  std::string pending(lumvar::save_flags& flags, const char* description) {
    bool at_default = false;
    bool value = false;
    flags.get(description, at_default, value);
    return std::string(at_default ? "default " : "set ") + (value ? "on" : "off");
  }

  test_flags flags_;
  std::shared_ptr<storage_record> record_ = std::make_shared<storage_record>();
  vexa::refc_obj<question_handler> handler_;
};

TEST_F(flag_settings, the_schema_lists_every_flag_by_status_then_description) {
  const vexa::refc_obj<lumvar::save_flags> flags = make();
  const quorjson::element schema = flags->schema();
  const quorjson::element::array_type* items = schema.c_array();
  ASSERT_TRUE(items);
  std::vector<std::string> order;
  for (const quorjson::element& item : *items) order.push_back(item.c_get_value_auto("tag", nullptr, "") + " | " +
                                                               item.c_get_value_auto("path", nullptr, ""));
  // Byte order: digits, then "REQ-4724" before "Resolved", lower case last.
  EXPECT_EQ(order, (std::vector<std::string>{
                       std::string("4.4.2116 | ") + flags_.versioned,
                       std::string("REQ-4724 | ") + flags_.ticket,
                       std::string("Resolved | ") + flags_.untagged_a,
                       std::string("Resolved | ") + flags_.untagged_b,
                       std::string("listed | ") + flags_.listed,
                       std::string("listed | ") + flags_.stored,
                   }));
  EXPECT_EQ((*items)[2].to_javascript(),
            R"({"class":"setting","connect_option":0,"default":"true","path":"2020-01-03 QUORLUMVAR-3 untagged a",)"
            R"("readonly":0,"tag":"Resolved","text":"2020-01-03 QUORLUMVAR-3 untagged a","type":"boolean",)"
            R"("value":"true"})");
  EXPECT_EQ((*items)[5].to_javascript(),
            R"({"class":"setting","connect_option":0,"default":"false","path":"2020-01-06 QUORLUMVAR-6 stored on",)"
            R"("readonly":0,"tag":"listed","text":"2020-01-06 QUORLUMVAR-6 stored on","type":"boolean",)"
            R"("value":"true"})");
  EXPECT_TRUE(flags->has(flags_.listed));
  EXPECT_FALSE(flags->has("2020-01-07 QUORLUMVAR-7 never declared"));
}

TEST_F(flag_settings, pending_values_stay_beside_the_running_state) {
  const vexa::refc_obj<lumvar::save_flags> flags = make();
  flags->schema();
  EXPECT_EQ(pending(*flags, flags_.listed), "default off");
  EXPECT_EQ(pending(*flags, flags_.stored), "set on");

  flags->set(flags_.listed, false, true);
  const quorjson::element again = flags->schema();
  // The list still shows the running flag system; get the pending value.
  EXPECT_EQ((*again.c_array())[4].c_get_value_auto("value", nullptr, ""), "false");
  EXPECT_EQ(pending(*flags, flags_.listed), "set on");

  // Back to the default: the flag's default, whatever value came with it.
  flags->set(flags_.untagged_a, true, false);
  EXPECT_EQ(pending(*flags, flags_.untagged_a), "default on");
  flags->set(flags_.stored, true, true);
  EXPECT_EQ(pending(*flags, flags_.stored), "default off");

  // A flag declared later joins the next schema; the others keep theirs.
  const char* late = "2020-01-08 QUORLUMVAR-8 declared later";
  flags_.resolver->declare(false, nullptr, late, false);
  EXPECT_FALSE(flags->has(late));
  EXPECT_EQ(flags->schema().c_array()->size(), 7u);
  EXPECT_TRUE(flags->has(late));
  EXPECT_EQ(pending(*flags, flags_.listed), "set on");
}

TEST_F(flag_settings, nothing_changed_asks_nothing) {
  const vexa::refc_obj<lumvar::save_flags> flags = make();
  flags->save_changed();
  flags->schema();
  flags->save_changed();
  EXPECT_TRUE(handler_->questions().empty());
  EXPECT_EQ(record_->made, 0);
}

TEST_F(flag_settings, only_an_ok_saves_the_changed_flags) {
  struct Case {
    const char* name;
    std::string answer;  // JSON, or empty for a failed question
    bool saves;
  };
  const Case cases[] = {
      {"cancel", R"({"action":"cancel"})", false},
      {"no action", R"({"button":"ok"})", false},
      {"an answer that is no object", R"("ok")", false},
      {"another case", R"({"action":"OK"})", false},
      {"the question failed", "", false},
      {"ok", R"({"action":"ok"})", true},
  };
  const vexa::refc_obj<lumvar::save_flags> flags = make();
  flags->schema();
  flags->set(flags_.untagged_b, false, true);
  flags->set(flags_.listed, true, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_->calls.clear();
    const size_t asked = handler_->questions().size();
    flags->save_changed();
    ASSERT_EQ(handler_->questions().size(), asked + 1);
    EXPECT_EQ(handler_->questions().back(), json(k_question).to_javascript());
    // Nothing happens before the user answers.
    EXPECT_TRUE(record_->calls.empty());
    if (c.answer.empty()) {
      handler_->fail("message.async");
    } else {
      handler_->answer(json(c.answer));
    }
    if (!c.saves) {
      EXPECT_TRUE(record_->calls.empty());
      continue;
    }
    // Ascending by description; the pending states as they were set.
    EXPECT_EQ(record_->calls, (std::vector<std::string>{std::string(flags_.untagged_b) + "=CT",
                                                        std::string(flags_.listed) + "=DT", "save"}));
  }
  // The saved changes are taken: the next close asks nothing.
  flags->save_changed();
  EXPECT_EQ(handler_->questions().size(), std::size(cases));
  EXPECT_EQ(record_->made, 1);
}

TEST_F(flag_settings, a_failing_save_is_dropped_and_the_changes_with_it) {
  record_->fail_save = true;
  const vexa::refc_obj<lumvar::save_flags> flags = make();
  flags->schema();
  flags->set(flags_.ticket, false, true);
  flags->save_changed();
  EXPECT_NO_THROW(handler_->answer(json(R"({"action":"ok"})")));
  EXPECT_EQ(record_->calls, (std::vector<std::string>{std::string(flags_.ticket) + "=CT", "save"}));
  // The pending value stays readable, but nothing is offered again.
  EXPECT_EQ(pending(*flags, flags_.ticket), "set on");
  flags->save_changed();
  EXPECT_EQ(handler_->questions().size(), 1u);

  // A later change is saved through the same storage.
  record_->fail_save = false;
  record_->calls.clear();
  flags->set(flags_.versioned, false, false);
  flags->save_changed();
  handler_->answer(json(R"({"action":"ok"})"));
  EXPECT_EQ(record_->calls, (std::vector<std::string>{std::string(flags_.versioned) + "=CF", "save"}));
  EXPECT_EQ(record_->made, 1);
}

TEST_F(flag_settings, the_process_has_one_object) {
  const vexa::refc_obj<lumvar::save_flags> first = lumvar::get_save_flags();
  const vexa::refc_obj<lumvar::save_flags> second = lumvar::get_save_flags();
  EXPECT_EQ(first.raw(), second.raw());
  // The holder keeps one reference of its own.
  EXPECT_EQ(first->refc_count(), 3);
}

}  // namespace
