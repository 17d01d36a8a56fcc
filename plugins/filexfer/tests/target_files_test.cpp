#include "filexfer/target_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filexfer/file.h"
#include "support/fake_receiving_run.h"
#include "support/received_headers.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using received_headers::sync_header;

constexpr char k_create_flag[] = "2021-07-05 QUORLUMVAR-5805 show repeate file create file on remote";
constexpr char k_ack_abort_flag[] =
    "2021-04-19 QUORLUMVAR-5744 send ack abort when file manager transfer is canceled on receiver";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool logged(const vexa_testing::log_catcher& caught, const std::string& text) {
  return std::any_of(caught.lines.begin(), caught.lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class target_files_test : public ::testing::Test {
protected:
  target_files_test() { receive(run_, "a.txt", 7); }
  // Makes run receive name, of size bytes, into the test's folder.
  void receive(fake_receiving_run& run, const std::string& name, uint64_t size) {
    run.folder = folder_.path();
    run.set_relative_name(name);
    run.file.header = sync_header(size, 1600000000);
  }
  std::string path(const std::string& name) const { return folder_.file(name); }
  std::string part() const { return path("a.txt.file_part"); }
  // Something the part file cannot be made over, also by root.
  void block_part_file() { ASSERT_EQ(::mkdir(part().c_str(), 0700), 0); }

  vexa_testing::temp_folder folder_;
  fake_receiving_run run_;
};

TEST_F(target_files_test, a_part_file_is_made_and_held_for_the_run) {
  vexa_testing::write_file(part(), "stale");
  EXPECT_EQ(ft_impl::OpenTargetFile(run_, 7), 0);
  ASSERT_TRUE(run_.held);
  EXPECT_EQ(run_.held->path(), part());
  EXPECT_EQ(ft::file::size(run_.held), 0);
  EXPECT_TRUE(run_.part_file_created);
  EXPECT_TRUE(run_.notes.empty());
  EXPECT_TRUE(run_.questions.seen.empty());
}

TEST_F(target_files_test, the_retry_question_skips_retries_or_cancels) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;  // "!" for a failed question, "-" for an answer without action
    bool unblock_on_second;            // the person removes the cause before the second answer
    int32_t result;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"ignore", {"ignore"}, false, 1, {"skip 7", "ack 20"}},
      {"skip", {"skip"}, false, 1, {"skip 7", "ack 20"}},
      {"cancel", {"cancel"}, false, 1, {"ack 2", "abort 2"}},
      {"a failed question", {"!"}, false, 1, {"ack 2", "abort 2"}},
      {"no action", {"-"}, false, 1, {"ack 2", "abort 2"}},
      {"retry until made", {"retry", "retry"}, true, 0, {}},
      {"retry then skip", {"retry", "ignore"}, false, 1, {"skip 7", "ack 20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    fake_receiving_run run;
    run.folder = folder.path();
    run.set_relative_name("a.txt");
    run.file.header = sync_header(7, 1);
    const std::string part = folder.file("a.txt.file_part");
    ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    for (const std::string& action : c.actions) {
      if (action == "!") {
        run.questions.fail();
      } else if (action == "-") {
        run.questions.answer(ft::string_object({}));
      } else {
        run.questions.answer_action(action);
      }
    }
    if (c.unblock_on_second) {
      run.questions.on_ask = [&] {
        if (run.questions.seen.size() == 2) ::rmdir(part.c_str());
      };
    }
    EXPECT_EQ(ft_impl::OpenTargetFile(run, -1), c.result);
    EXPECT_EQ(run.notes, c.notes);
    EXPECT_EQ(run.questions.seen.size(), c.actions.size());
    EXPECT_EQ(run.part_file_created, c.result == 0);
  }
}

TEST_F(target_files_test, the_retry_question_names_the_file_safely) {
  receive(run_, "<i>.txt", 7);
  const std::string target = path("<i>.txt");
  ASSERT_EQ(::mkdir((target + ".file_part").c_str(), 0700), 0);
  const std::string shown = folder_.path() + "/&lt;i&gt;.txt";

  run_.questions.answer_action("cancel");
  ft_impl::OpenTargetFile(run_, 7);
  ASSERT_EQ(run_.questions.seen.size(), 1u);
  EXPECT_EQ(run_.questions.seen[0].where, ft::questions::k_session);
  EXPECT_EQ(run_.questions.seen[0].handler, "message.async");
  const quorjson::element& box = run_.questions.seen[0].argument;
  std::map<std::string, std::string> texts;
  ASSERT_TRUE(quorjson::element_to_string_map(&box, texts));
  const std::map<std::string, std::string> expected = {
      {"ctx", "filexfer"},
      {"%1%", shown},
      {"text", "T:[]Cannot create file <_arg _T=\"filename\">" + shown + "</_arg>."},
      {"text_tr1", "[]Cannot create file <_arg _T=\"filename\">%1%</_arg>."},
      {"title", "T:[]File Transfer"},
      {"title_tr", "[]File Transfer"},
      {"buttons", "retry|ignore|cancel"},
  };
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(box.c_get("titles.ignore")->to_stdstring(), "T:Skip");
  EXPECT_EQ(box.c_get("titlesForButtons.retry")->to_stdstring(), "T:Retry");
  EXPECT_EQ(box.c_get("titlesForButtons.cancel")->to_stdstring(), "T:Cancel");

  // Questions about a transfer the peer's person started go to the peer.
  fake_receiving_run peer_run;
  receive(peer_run, "<i>.txt", 7);
  peer_run.on_peer = true;
  peer_run.questions.answer_action("cancel");
  ft_impl::OpenTargetFile(peer_run, 7);
  EXPECT_EQ(peer_run.questions.handlers(), std::vector<std::string>{"message.remote"});

  // Without the message box, a plain question.
  const vexa_testing::flag_switch flag(k_create_flag, false);
  fake_receiving_run plain;
  receive(plain, "<i>.txt", 7);
  plain.questions.answer_text("skip");
  EXPECT_EQ(ft_impl::OpenTargetFile(plain, 7), 1);
  ASSERT_EQ(plain.questions.handlers(), std::vector<std::string>{"retry_file_create"});
  std::map<std::string, std::string> question;
  ASSERT_TRUE(quorjson::element_to_string_map(&plain.questions.seen[0].argument, question));
  EXPECT_EQ(question.at("text"), "Cannot create file <_arg _T=\"folder_name\">%1</_arg>.");
  EXPECT_EQ(question.at("folder_name"), shown);
  EXPECT_EQ(question.at("expecting"), "retry|skip|cancel");
  EXPECT_EQ(question.at("transfer_id"), "run.id_3");
  EXPECT_NE(question.at("error"), "");
  EXPECT_EQ(plain.notes, (std::vector<std::string>{"skip 7", "ack 20"}));
}

TEST_F(target_files_test, a_file_manager_copy_that_cannot_be_made_stops_with_its_reason) {
  struct Case {
    const char* name;
    bool held_elsewhere;  // else its folder is missing
    bool slash_flag;
    bool create_flag;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"held by another run", true, true, true, {"ack 4 'File could not be created.'", "abort 4"}},
      {"no folder", false, true, true, {"ack 4 'This file transfer is already in progress.'", "abort 4"}},
      {"held, without the lock text", true, false, true,
       {"ack 4 'This file transfer is already in progress.'", "abort 4"}},
      {"no folder, without texts", false, true, false, {"ack 4", "abort 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch slash(
        "2021-08-20 QUORLUMVAR-5836 support listing files and folders with slashes in their name", c.slash_flag);
    const vexa_testing::flag_switch create(k_create_flag, c.create_flag);
    fake_receiving_run run;
    run.kind_value = fake_receiving_run::k_file_manager;
    receive(run, c.held_elsewhere ? "a.txt" : "missing/a.txt", 7);
    std::unique_ptr<ft::file> other_run;
    if (c.held_elsewhere) {
      ASSERT_TRUE(ft::file::open(other_run, part(), ft::file::k_append));
    }
    EXPECT_EQ(ft_impl::OpenTargetFile(run, 7), 1);
    EXPECT_EQ(run.notes, c.notes);
    EXPECT_TRUE(run.questions.seen.empty());
  }
}

TEST_F(target_files_test, a_cancelled_run_whose_peer_stops_first_asks_nothing) {
  block_part_file();
  run_.pre_shutdown = true;
  run_.is_cancelled = true;
  EXPECT_EQ(ft_impl::OpenTargetFile(run_, 7), 1);
  EXPECT_EQ(run_.notes, (std::vector<std::string>{"ack 2", "abort 2"}));
  EXPECT_TRUE(run_.questions.seen.empty());
}

class conflict_dialog_test : public target_files_test {
protected:
  // A received a.txt of 3 bytes whose name is taken.
  conflict_dialog_test() {
    run_.kind_value = fake_receiving_run::k_file_manager;
    receive(run_, "a.txt", 3);
    vexa_testing::write_file(path("a.txt"), "old");
    vexa_testing::write_file(part(), "new");
  }
};

TEST_F(conflict_dialog_test, each_answer_places_the_file_as_chosen) {
  struct Case {
    const char* name;
    std::string action;  // "!" for a failed question
    bool ack_abort_flag;
    int32_t result;
    const char* target;   // the old name's content afterwards
    const char* copy;     // a(1).txt's, or none
    bool part_kept;
    std::string relative;
    std::vector<std::string> notes;
    bool invalid;
  };
  const Case cases[] = {
      {"save", "yes", true, 0, "old", "new", false, "a(1).txt", {}, false},
      {"replace", "no", true, 0, "new", nullptr, false, "a.txt", {}, false},
      {"cancel", "cancel", true, 0, "old", nullptr, true, "a.txt", {"cancel local", "ack 2"}, false},
      {"cancel, old form", "cancel", false, 0, "old", nullptr, true, "a.txt.file_part", {"cancel local"}, false},
      {"another answer", "maybe", true, 0, "old", nullptr, true, "a.txt", {"cancel local", "ack 2"}, true},
      {"a failed question", "!", true, 0, "old", nullptr, true, "a.txt", {"cancel local", "ack 2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_ack_abort_flag, c.ack_abort_flag);
    vexa_testing::temp_folder folder;
    fake_receiving_run run;
    run.kind_value = fake_receiving_run::k_file_manager;
    run.folder = folder.path();
    run.set_relative_name("a.txt");
    run.file.header = sync_header(3, 1600000000);
    vexa_testing::write_file(folder.file("a.txt"), "old");
    vexa_testing::write_file(folder.file("a.txt.file_part"), "new");
    if (c.action == "!") {
      run.questions.fail();
    } else {
      run.questions.answer_action(c.action);
    }
    vexa_testing::log_catcher caught;
    EXPECT_EQ(ft_impl::ask_conflict(run), c.result);
    EXPECT_EQ(vexa_testing::read_file(folder.file("a.txt")), c.target);
    if (c.copy) {
      EXPECT_EQ(vexa_testing::read_file(folder.file("a(1).txt")), c.copy);
    } else {
      EXPECT_FALSE(exists(folder.file("a(1).txt")));
    }
    EXPECT_EQ(exists(folder.file("a.txt.file_part")), c.part_kept);
    EXPECT_EQ(run.relative_name(), c.relative);
    EXPECT_EQ(run.notes, c.notes);
    EXPECT_EQ(logged(caught, "invalid response"), c.invalid);
  }
}

TEST_F(conflict_dialog_test, the_question_names_the_file_in_its_form) {
  struct Case {
    bool create_flag;
    bool notice_flag;
    const char* key;
    std::string text;
  };
  const Case cases[] = {
      {true, true, "%1%", "[]The destination directory already has a file named \"<_arg _T=\"filename\">%1%</_arg>\"."},
      {false, true, "%filename%",
       "[]The destination directory already has a file named \"<_arg _T=\"filename\">%filename%</_arg>\"."},
      {false, false, "%filename%",
       "[]The destination has already file named \"<_arg _T=\"filename\">%filename%</_arg>\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string(c.notice_flag ? "" : ", old text"));
    const vexa_testing::flag_switch create(k_create_flag, c.create_flag);
    const vexa_testing::flag_switch notice("2020-11-03 QUORLUMVAR-5573 add notice for file transfer audit log level",
                                           c.notice_flag);
    fake_receiving_run run;
    receive(run, "sub/<b>.txt", 3);
    run.questions.answer_action("cancel");
    ft_impl::ask_conflict(run);
    ASSERT_EQ(run.questions.seen.size(), 1u);
    const quorjson::element& box = run.questions.seen[0].argument;
    EXPECT_EQ(run.questions.seen[0].handler, "message.async");
    EXPECT_EQ(box.c_get_value_auto(c.key, nullptr, std::string()), "sub/&lt;b&gt;.txt");
    EXPECT_EQ(box.c_get_value_auto("text_tr1", nullptr, std::string()), c.text);
    std::string shown = c.text;
    shown.replace(shown.find(c.key), std::string(c.key).size(), "sub/&lt;b&gt;.txt");
    EXPECT_EQ(box.c_get_value_auto("text", nullptr, std::string()), "T:" + shown);
    EXPECT_EQ(box.c_get_value_auto("buttons", nullptr, std::string()), "yes|no|cancel");
    EXPECT_EQ(box.c_get("titlesForButtons.yes")->to_stdstring(), "T:Save");
    EXPECT_EQ(box.c_get("titlesForButtons.no")->to_stdstring(), "T:Replace");
    EXPECT_EQ(box.c_get("titlesForButtons.cancel"), nullptr);
  }
}

TEST_F(conflict_dialog_test, a_cancelled_run_asks_nothing_and_a_peer_cancel_is_remote) {
  run_.is_cancelled = true;
  EXPECT_EQ(ft_impl::ask_conflict(run_), 0);
  EXPECT_TRUE(run_.questions.seen.empty());
  EXPECT_EQ(vexa_testing::read_file(path("a.txt")), "old");

  fake_receiving_run peer_run;
  receive(peer_run, "a.txt", 3);
  peer_run.on_peer = true;
  peer_run.questions.answer_action("cancel");
  EXPECT_EQ(ft_impl::ask_conflict(peer_run), 0);
  EXPECT_EQ(peer_run.questions.handlers(), std::vector<std::string>{"message.remote"});
  EXPECT_EQ(peer_run.notes, (std::vector<std::string>{"cancel remote", "ack 2"}));
}

TEST_F(conflict_dialog_test, a_short_part_file_is_never_put_in_place) {
  run_.file.header = sync_header(4, 1600000000);
  run_.questions.answer_action("no");
  vexa_testing::log_catcher caught;
  EXPECT_EQ(ft_impl::ask_conflict(run_), -1);
  EXPECT_EQ(vexa_testing::read_file(path("a.txt")), "old");
  EXPECT_EQ(vexa_testing::read_file(part()), "new");
  EXPECT_TRUE(logged(caught, "Failed to overwrite transfer file " + path("a.txt")));
}

}  // namespace
