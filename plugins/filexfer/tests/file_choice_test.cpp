#include "filexfer/file_choice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "support/recording_questions.h"
#include "support/run_harness.h"
#include "testing/log_catcher.h"

namespace {

quorjson::element parsed(const std::string& json) {
  quorjson::element value;
  quorjson::element::parse_json(value, json.data(), static_cast<int32_t>(json.size()));
  return value;
}

TEST(file_choice, ThePersonsAnswerGivesTheKindAndThePaths) {
  struct Case {
    const char* name;
    bool ask;
    std::string answer;  // empty: the question fails
    int32_t kind;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"two paths, synchronised", true, R"({"_b": "/y", "checkbox": "true", "_a": "/x", "other": "/z"})", 1,
       {"/given", "/x", "/y"}},
      {"not ticked", true, R"({"_a": "/x", "checkbox": "false"})", 0, {"/given", "/x"}},
      {"nothing chosen", true, R"({"checkbox": "true"})", 1, {"/given"}},
      {"question fails", true, "", 0, {"/given"}},
      {"not asked", false, R"({"_a": "/x"})", 0, {"/given"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_questions asker;
    if (c.answer.empty()) {
      asker.fail();
    } else {
      asker.answer(parsed(c.answer));
    }
    ft_impl::chosen_files given;
    given.paths = {"/given"};
    const ft_impl::chosen_files chosen = ft_impl::choose_files(asker, given, c.ask);
    EXPECT_EQ(chosen.kind, c.kind);
    EXPECT_EQ(chosen.paths, c.paths);
    if (c.ask) {
      ASSERT_EQ(asker.handlers(), std::vector<std::string>{"select_file_multi"});
      EXPECT_EQ(asker.seen[0].where, ft::questions::k_session);
      EXPECT_EQ(asker.seen[0].argument.c_get_value_auto("type", nullptr, std::string()), "file_multi");
      EXPECT_EQ(asker.seen[0].argument.c_get_value_auto("title_tr", nullptr, std::string()),
                "[]Select files to transfer");
      EXPECT_EQ(asker.seen[0].argument.c_get_value_auto("checkbox_text_tr", nullptr, std::string()),
                "[]Try to synchronize");
    } else {
      EXPECT_TRUE(asker.seen.empty());
    }
  }
}

// The choosing thread starts a transfer of what was chosen, says so when
// nothing was, and ends with its connection while the person has not
// answered.
TEST(file_choice, TheChoosingThreadStartsWhatWasChosenAndEndsWithItsConnection) {
  run_harness::harness h;
  h.root_handlers().state_callback_add("select_file_multi");
  std::mutex mutex;
  std::vector<std::vector<std::string>> started;
  const auto start = [&](ft::transfer_session&, const ft_impl::chosen_files& chosen) {
    const std::lock_guard<std::mutex> hold(mutex);
    started.push_back(chosen.paths);
  };
  const vexa::refc_obj<ft::transfer_session> session(&h.session());

  ft::send_request given;
  given.paths = {"/a"};
  ft_impl::start_ft_thread(session, given, start).join();
  {
    vexa_testing::log_catcher log;
    ft::send_request none;
    none.select = true;  // the recording handler answers null: nothing chosen
    ft_impl::start_ft_thread(session, none, start).join();
    bool logged = false;
    for (const std::string& line : log.snapshot()) {
      logged |= line.find("no files specified - no file transfer") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/a"}}));

  h.root_handlers().hold("select_file_multi");
  ft::send_request asked;
  asked.select = true;
  asked.paths = {"/b"};
  std::thread waiting = ft_impl::start_ft_thread(session, asked, start);
  ASSERT_TRUE(ft_sides::eventually([&] {
    size_t calls = 0;
    for (const std::string& call : h.root_handlers().calls()) calls += call.rfind("select_file_multi ", 0) == 0;
    return calls == 2;
  }));
  h.session().shutdown();
  waiting.join();
  EXPECT_EQ(started.size(), 1u);
  h.root_handlers().answer_held();
}

}  // namespace
