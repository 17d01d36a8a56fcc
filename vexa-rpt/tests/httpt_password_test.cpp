#include "vexa-rpt/httpt_password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/object.h"
#include "base/timed_task.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa::object;
using vexa_testing::thrown_text_or_none;

const std::string k_refused = vexa::exception::function("get").description();

// A user's prompt that answers every question with one account, or refuses
// when told to, and records what it was asked.
class recording_prompt final : public vexa::httpt_password {
public:
  struct question {
    bool retry;
    std::string hostport;
    bool operator==(const question&) const = default;
  };

  recording_prompt(std::vector<question>& asked, bool* destroyed = nullptr) : asked_(asked), destroyed_(destroyed) {}
  ~recording_prompt() override {
    if (destroyed_) *destroyed_ = true;
  }

  void get_credentials(bool retry, std::string hostport, std::string& user, std::string& password) override {
    asked_.push_back({retry, hostport});
    if (!refusal.empty()) throw vexa::exception(refusal);
    user = "prompted-user";
    password = "prompted-pass";
  }

  std::string refusal;

private:
  std::vector<question>& asked_;
  bool* destroyed_;
};

struct answer {
  std::string outcome;
  std::string user;
  std::string password;
};

answer ask(vexa::httpt_password& source, bool retry, const std::string& hostport) {
  answer out;
  out.outcome = thrown_text_or_none([&] { source.get_credentials(retry, hostport, out.user, out.password); });
  return out;
}

answer ask(vexa::httpt_auth_engine::i_httpt_password& source, bool retry, const std::string& hostport) {
  answer out;
  out.outcome = thrown_text_or_none([&] { source.get_credentials(retry, hostport, out.user, out.password); });
  return out;
}

TEST(forced_account_password, offers_the_forced_account_once_then_asks_the_prompt) {
  struct step {
    bool retry;
    // "forced", "prompted" or "refused".
    const char* expected;
  };
  struct Case {
    const char* name;
    const char* forced_user;
    const char* forced_password;
    bool with_prompt;
    std::vector<step> steps;
  };
  const Case cases[] = {
      {"forced account first, a refusal and later questions go to the prompt",
       "alice",
       "s3cret",
       true,
       {{false, "forced"}, {true, "prompted"}, {false, "prompted"}}},
      {"a second first-time question goes to the prompt too",
       "alice",
       "s3cret",
       true,
       {{false, "forced"}, {false, "prompted"}}},
      {"a retry first is no place for the forced account, and uses it up",
       "alice",
       "s3cret",
       true,
       {{true, "prompted"}, {false, "prompted"}}},
      {"a password without a user forces nothing", "", "s3cret", true, {{false, "prompted"}, {true, "prompted"}}},
      {"no forced account and no prompt refuses", "", "", false, {{false, "refused"}, {true, "refused"}}},
      {"the forced account needs no prompt, what follows does",
       "alice",
       "s3cret",
       false,
       {{false, "forced"}, {true, "refused"}, {false, "refused"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<recording_prompt::question> asked;
    object<vexa::httpt_password> prompt;
    if (c.with_prompt) prompt = object<vexa::httpt_password>(new recording_prompt(asked));
    const object<vexa::httpt_password> source = vexa::forced_account_password(c.forced_user, c.forced_password, prompt);

    std::vector<recording_prompt::question> expected_questions;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE(i);
      const std::string hostport = "proxy" + std::to_string(i) + ".example:3128";
      const answer got = ask(*source, s.retry, hostport);
      const std::string expected = s.expected;
      if (expected == "forced") {
        EXPECT_EQ(got.outcome, "no exception");
        EXPECT_EQ(got.user, c.forced_user);
        EXPECT_EQ(got.password, c.forced_password);
      } else if (expected == "prompted") {
        EXPECT_EQ(got.outcome, "no exception");
        EXPECT_EQ(got.user, "prompted-user");
        EXPECT_EQ(got.password, "prompted-pass");
        expected_questions.push_back({s.retry, hostport});
      } else {
        EXPECT_EQ(got.outcome, k_refused);
        EXPECT_EQ(got.user, "");
        EXPECT_EQ(got.password, "");
      }
    }
    EXPECT_EQ(asked, expected_questions);
  }
}

TEST(forced_account_password, logs_the_forced_user_and_never_the_password) {
  std::vector<recording_prompt::question> asked;
  const object<vexa::httpt_password> prompt(new recording_prompt(asked));
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher catcher;
    const object<vexa::httpt_password> source = vexa::forced_account_password("alice", "Pa55-word", prompt);
    ask(*source, false, "proxy.example:3128");
    ask(*source, true, "proxy.example:3128");
    lines = catcher.lines;
  }
  bool logged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Pa55-word"), std::string::npos) << line;
    if (line.find("AutoTransport: trying forced account [alice]") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST(forced_account_password, prompt_refusal_reaches_the_asker) {
  std::vector<recording_prompt::question> asked;
  auto* user_prompt = new recording_prompt(asked);
  user_prompt->refusal = "user cancelled";
  const object<vexa::httpt_password> source =
      vexa::forced_account_password("alice", "s3cret", object<vexa::httpt_password>(user_prompt));
  EXPECT_EQ(ask(*source, false, "p:1").outcome, "no exception");
  EXPECT_EQ(ask(*source, true, "p:1").outcome, "user cancelled");
}

TEST(rpt_httpt_password, passes_every_question_and_answer_through_unchanged) {
  std::vector<recording_prompt::question> asked;
  auto* user_prompt = new recording_prompt(asked);
  const auto adapter = vexa::rpt_httpt_password(object<vexa::httpt_password>(user_prompt));

  const answer first = ask(*adapter, false, "proxy.example:3128");
  EXPECT_EQ(first.outcome, "no exception");
  EXPECT_EQ(first.user, "prompted-user");
  EXPECT_EQ(first.password, "prompted-pass");
  const answer again = ask(*adapter, true, "[::1]:8080");
  EXPECT_EQ(again.outcome, "no exception");

  user_prompt->refusal = "user cancelled";
  EXPECT_EQ(ask(*adapter, true, "[::1]:8080").outcome, "user cancelled");

  const std::vector<recording_prompt::question> expected = {
      {false, "proxy.example:3128"}, {true, "[::1]:8080"}, {true, "[::1]:8080"}};
  EXPECT_EQ(asked, expected);
}

TEST(rpt_httpt_password, forced_account_reaches_the_tunnel_side_once) {
  std::vector<recording_prompt::question> asked;
  const object<vexa::httpt_password> prompt(new recording_prompt(asked));
  const auto adapter = vexa::rpt_httpt_password(vexa::forced_account_password("alice", "s3cret", prompt));

  const answer first = ask(*adapter, false, "proxy.example:3128");
  EXPECT_EQ(first.user, "alice");
  EXPECT_EQ(first.password, "s3cret");
  const answer second = ask(*adapter, true, "proxy.example:3128");
  EXPECT_EQ(second.user, "prompted-user");
  EXPECT_EQ(asked.size(), 1u);
}

TEST(rpt_httpt_password, without_a_prompt_refuses) {
  const auto adapter = vexa::rpt_httpt_password(object<vexa::httpt_password>());
  const answer got = ask(*adapter, false, "proxy.example:3128");
  EXPECT_EQ(got.outcome, k_refused);
  EXPECT_EQ(got.user, "");
}

TEST(rpt_httpt_password, keeps_the_prompt_alive_until_the_adapter_goes) {
  std::vector<recording_prompt::question> asked;
  bool destroyed = false;
  auto adapter = vexa::rpt_httpt_password(object<vexa::httpt_password>(new recording_prompt(asked, &destroyed)));
  // The caller's handle is gone; the adapter's own use keeps the prompt.
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(ask(*adapter, false, "p:1").outcome, "no exception");
  adapter.reset();
  EXPECT_TRUE(destroyed);
}

TEST(rpt_httpt_password, questions_are_posted_to_the_scheduler_pool) {
  const auto adapter = vexa::rpt_httpt_password(object<vexa::httpt_password>());
  const vexa::executor pool = vexa::scheduler_pool();
  const vexa::executor named = adapter->prompt_executor();
  EXPECT_EQ(named.function, pool.function);
  EXPECT_EQ(named.context, pool.context);
}

}  // namespace
