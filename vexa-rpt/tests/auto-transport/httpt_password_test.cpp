#include "vexa-rpt/auto-transport/httpt_password.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/net_test_support.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/tls/ssl_context.h"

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
    lines = catcher.snapshot();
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

// A web proxy on loopback that answers the connections one after the
// other from its script (the last answer repeats) and records the request
// heads. Connections stay open until it goes, so only the client ends them.
class scripted_proxy {
public:
  explicit scripted_proxy(std::vector<std::string> answers)
      : answers_(std::move(answers)), listener_(net_test::bound_socket(AF_INET, 0, true)) {
    worker_ = std::thread([this] { serve(); });
  }
  ~scripted_proxy() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    worker_.join();
  }
  scripted_proxy(const scripted_proxy&) = delete;
  scripted_proxy& operator=(const scripted_proxy&) = delete;

  std::string hostport() const { return "127.0.0.1:" + std::to_string(net_test::port_of(listener_.get())); }
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

private:
  void serve() {
    for (size_t index = 0;; ++index) {
      const int accepted = ::accept(listener_.get(), nullptr, nullptr);
      if (accepted < 0) return;
      connections_.push_back(std::make_unique<net_test::unique_fd>(accepted));
      std::string head;
      char byte;
      while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(accepted, &byte, 1, 0) != 1) break;
        head += byte;
      }
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(head);
      }
      const std::string& answer = answers_[std::min(index, answers_.size() - 1)];
      ::send(accepted, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  const std::vector<std::string> answers_;
  net_test::unique_fd listener_;
  std::vector<std::unique_ptr<net_test::unique_fd>> connections_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread worker_;
};

// A prompt that the tunnel asks from the scheduler pool.
class pool_prompt final : public vexa::httpt_password {
public:
  void get_credentials(bool retry, std::string, std::string& user, std::string& password) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    retries_.push_back(retry);
    user = "bob";
    password = "b0b-pass";
  }
  std::vector<bool> retries() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return retries_;
  }

private:
  std::mutex mutex_;
  std::vector<bool> retries_;
};

std::string proxy_authorization(const std::string& head) {
  const std::string name = "\r\nProxy-Authorization: ";
  const size_t start = head.find(name);
  if (start == std::string::npos) return "";
  const size_t value = start + name.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

std::string basic(const std::string& account) {
  return "Basic " + xstd::encode_base64(account.data(), account.size(), xstd::base64_encoding).to_string();
}

// The whole road of a question: a proxy challenges, the tunnel's
// authentication asks the adapter on the pool, the adapter asks the
// attempt's credential source.
TEST(rpt_httpt_password, a_challenging_proxy_gets_the_forced_account_first_then_the_prompts) {
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"gate\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    const char* forced_user;
    bool with_prompt;
    std::vector<std::string> answers;
    // Proxy-Authorization of each request, in order.
    std::vector<std::string> authorizations;
    std::vector<bool> prompt_retries;
  };
  const Case cases[] = {
      {"forced account, refused, then the prompt's",
       "alice",
       true,
       // A refused account makes the tunnel start over without one.
       {challenge, challenge, challenge, forbidden},
       {"", basic("alice:s3cret"), "", basic("bob:b0b-pass")},
       {true}},
      {"forced account without a prompt: its refusal ends the attempt",
       "alice",
       false,
       {challenge},
       {"", basic("alice:s3cret")},
       {}},
      {"no forced account and no prompt: the challenge ends the attempt", "", false, {challenge}, {""}, {}},
      {"no forced account: the prompt answers the first challenge",
       "",
       true,
       {challenge, forbidden},
       {"", basic("bob:b0b-pass")},
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_proxy proxy(c.answers);
    auto* user_prompt = new pool_prompt;
    const object<vexa::httpt_password> prompt(user_prompt);
    const vexa::refc_obj<net_test::recording_connect_sink> sink(new net_test::recording_connect_sink);
    vexa::syscert_ctx roots;
    vexa::wstun_proxy_netmt(vexa::qexecutor{}, net_test::generous_ms, sink, "relay.example:80", proxy.hostport(),
                            nullptr, roots,
                            vexa::rpt_httpt_password(vexa::forced_account_password(
                                c.forced_user, "s3cret", c.with_prompt ? prompt : object<vexa::httpt_password>())),
                            {});
    ASSERT_TRUE(sink->wait_outcome());
    EXPECT_EQ(sink->accepted_count(), 0u);
    EXPECT_EQ(sink->failures().size(), 1u);
    std::vector<std::string> authorizations;
    for (const std::string& head : proxy.requests()) authorizations.push_back(proxy_authorization(head));
    EXPECT_EQ(authorizations, c.authorizations);
    EXPECT_EQ(user_prompt->retries(), c.prompt_retries);
  }
}

}  // namespace
