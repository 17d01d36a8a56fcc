#include "filexfer/destination.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fake_receiving_run.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

constexpr char k_access_text[] =
    "Unable to save files because your user does not have sufficient privileges to save to the target directory.";
constexpr char k_space_text[] = "Unable to save files because there is not enough disk space.";

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> question_of(const recording_questions::asked& asked) {
  std::map<std::string, std::string> texts;
  quorjson::element_to_string_map(&asked.argument, texts);
  return texts;
}

// Answers the size check from a table of folders, noting each check.
class space_table {
public:
  explicit space_table(std::map<std::string, bool> room) : room_(std::move(room)) {
    ft_impl::set_free_space_check([this](const std::string& path, uint64_t bytes) {
      asked.emplace_back(path, bytes);
      for (const auto& [prefix, has_room] : room_) {
        if (path.rfind(prefix, 0) == 0) return has_room;
      }
      return true;
    });
  }
  ~space_table() { ft_impl::set_free_space_check(nullptr); }
  space_table(const space_table&) = delete;
  space_table& operator=(const space_table&) = delete;

  std::vector<std::pair<std::string, uint64_t>> asked;

private:
  std::map<std::string, bool> room_;
};

class destination_test : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return folder_.file(name); }
  vexa_testing::temp_folder folder_;
  fake_receiving_run run_;
  ft_impl::destination destination_;
};

TEST_F(destination_test, a_simple_run_writes_into_a_private_work_folder_of_the_chosen_one) {
  run_.total = 10;
  run_.done = 4;
  const space_table space({});
  ASSERT_TRUE(destination_.set_destination(run_, folder_.path()));
  const std::vector<std::string> names = names_in(folder_.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string& work = names[0];
  EXPECT_EQ(work.size(), 8 + std::string(".file_part").size());
  EXPECT_EQ(work.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), 8u) << work;
  EXPECT_EQ(work.substr(8), ".file_part");
  struct stat info {};
  ASSERT_EQ(::stat(path(work).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The probe is gone; the mark stays until the run lets the folder go.
  EXPECT_EQ(names_in(path(work)), std::vector<std::string>{ft_impl::k_work_mark});
  EXPECT_EQ(destination_.folder(), path(work));
  EXPECT_EQ(destination_.used(), std::vector<std::string>{path(work)});
  EXPECT_EQ(run_.notes, std::vector<std::string>{"destination " + path(work)});
  // What is still to come, and a megabyte more.
  ASSERT_EQ(space.asked.size(), 1u);
  EXPECT_EQ(space.asked[0], std::make_pair(path(work), uint64_t{10 + 1048576 - 4}));
  EXPECT_TRUE(run_.questions.seen.empty());
  destination_.release_work_marks();
  EXPECT_TRUE(names_in(path(work)).empty());
}

TEST_F(destination_test, sync_and_file_manager_runs_write_straight_into_the_folder) {
  for (const auto kind : {fake_receiving_run::k_sync, fake_receiving_run::k_file_manager}) {
    SCOPED_TRACE(kind);
    vexa_testing::temp_folder folder;
    fake_receiving_run run;
    run.kind_value = kind;
    ft_impl::destination destination;
    ASSERT_TRUE(destination.set_destination(run, folder.path()));
    EXPECT_EQ(destination.folder(), folder.path());
    EXPECT_TRUE(names_in(folder.path()).empty());
  }
}

TEST_F(destination_test, without_a_folder_the_person_is_asked_for_one) {
  run_.kind_value = fake_receiving_run::k_sync;
  run_.questions.answer_text(folder_.path());
  ASSERT_TRUE(destination_.set_destination(run_, ""));
  EXPECT_EQ(destination_.folder(), folder_.path());
  ASSERT_EQ(run_.questions.seen.size(), 1u);
  EXPECT_EQ(run_.questions.seen[0].where, ft::questions::k_session);
  EXPECT_EQ(run_.questions.seen[0].handler, "change_destination_folder");
  const std::map<std::string, std::string> expected = {
      {"type", "folder"}, {"text", "Please select destination folder."}, {"folder", ""}, {"transfer_id", "run.id_3"}};
  EXPECT_EQ(question_of(run_.questions.seen[0]), expected);

  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the question fails" : "no folder chosen");
    fake_receiving_run run;
    if (!fails) run.questions.answer_text("");
    ft_impl::destination destination;
    EXPECT_FALSE(destination.set_destination(run, ""));
    EXPECT_EQ(run.notes, (std::vector<std::string>{"ack 2", "abort 2"}));
    EXPECT_TRUE(destination.used().empty());
  }
}

TEST_F(destination_test, a_folder_that_cannot_be_written_is_asked_about) {
  // A file where the folder should be: nothing can be made in it, also by
  // root.
  const std::string blocked = path("a file");
  vexa_testing::write_file(blocked, "");
  ASSERT_EQ(::mkdir(path("other").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // "" for an empty answer, "!" for a failed question
    bool flag;                          // stop texts
    bool result;
    std::string folder;  // "" when refused
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"continue", {"continue"}, true, true, blocked, {"destination " + blocked}},
      {"browse to another", {"retry", path("other")}, true, true, path("other"), {"destination " + path("other")}},
      {"browse to nothing", {"retry", ""}, true, false, "", {"ack 2", "abort 2"}},
      {"another answer", {"cancel"}, true, false, "", {"ack 2", "abort 2"}},
      {"an empty answer", {""}, true, false, "", {"ack 4 '" + std::string(k_access_text) + "'", "abort 4"}},
      {"a failed question", {"!"}, true, false, "", {"ack 4 '" + std::string(k_access_text) + "'", "abort 4"}},
      {"an empty answer, stop texts off", {""}, false, false, "", {"ack 2", "abort 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag("2020-10-08 QUORLUMVAR-5565 expand stop reason", c.flag);
    fake_receiving_run run;
    run.kind_value = fake_receiving_run::k_sync;
    for (const std::string& answer : c.answers) {
      if (answer == "!") {
        run.questions.fail();
      } else {
        run.questions.answer_text(answer);
      }
    }
    ft_impl::destination destination;
    EXPECT_EQ(destination.set_destination(run, blocked), c.result);
    EXPECT_EQ(destination.folder(), c.folder);
    EXPECT_EQ(run.notes, c.notes);
    ASSERT_FALSE(run.questions.seen.empty());
    EXPECT_EQ(run.questions.seen[0].handler, "change_destination_access");
    const std::map<std::string, std::string> expected = {
        {"type", "folder"},
        {"text", "Could not set the download location. Click \"Browse\" to select a different download location."},
        {"transfer_id", "run.id_3"}};
    EXPECT_EQ(question_of(run.questions.seen[0]), expected);
  }
}

TEST_F(destination_test, a_full_disk_is_asked_about_and_an_abandoned_work_folder_goes) {
  ASSERT_EQ(::mkdir(path("full").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("roomy").c_str(), 0700), 0);
  const space_table space({{path("full"), false}});
  run_.questions.answer_text("retry");
  run_.questions.answer_text(path("roomy"));
  ASSERT_TRUE(destination_.set_destination(run_, path("full")));
  EXPECT_EQ(run_.questions.handlers(),
            (std::vector<std::string>{"change_destination_size", "change_destination_folder"}));
  EXPECT_EQ(question_of(run_.questions.seen[0]).at("text"),
            "Download location is running out of free disk space. Click \"Continue\" to proceed with file transfer "
            "anyway or click \"Browse\" to select a different download location.");
  // The browse starts from the folder the person chose, and the work
  // folder made in it goes.
  EXPECT_EQ(question_of(run_.questions.seen[1]).at("folder"), path("full"));
  EXPECT_TRUE(names_in(path("full")).empty());
  EXPECT_EQ(names_in(path("roomy")).size(), 1u);
  EXPECT_EQ(destination_.folder().rfind(path("roomy") + "/", 0), 0u);

  // Going on anyway keeps the work folder on the full disk.
  fake_receiving_run run;
  run.questions.answer_text("continue");
  ft_impl::destination destination;
  ASSERT_TRUE(destination.set_destination(run, path("full")));
  EXPECT_EQ(names_in(path("full")).size(), 1u);

  // Giving up leaves nothing.
  vexa_testing::temp_folder other;
  const space_table none({{other.path(), false}});
  fake_receiving_run refused;
  refused.questions.answer_text("");
  ft_impl::destination refused_destination;
  EXPECT_FALSE(refused_destination.set_destination(refused, other.path()));
  EXPECT_EQ(refused.notes, (std::vector<std::string>{"ack 4 '" + std::string(k_space_text) + "'", "abort 4"}));
  EXPECT_TRUE(names_in(other.path()).empty());
}

TEST_F(destination_test, numbered_work_folders_run_out_after_a_hundred) {
  const vexa_testing::flag_switch flag("2019-12-09 QUORLUMVAR-5411 file transfer target destination and status updates",
                                       false);
  ASSERT_TRUE(destination_.set_destination(run_, folder_.path()));
  EXPECT_EQ(destination_.folder(), path("0.file_part"));
  for (int i = 1; i < 100; ++i) ASSERT_EQ(::mkdir(path(std::to_string(i) + ".file_part").c_str(), 0700), 0);
  fake_receiving_run run;
  run.questions.answer_text("cancel");
  ft_impl::destination destination;
  EXPECT_FALSE(destination.set_destination(run, folder_.path()));
  EXPECT_EQ(run.questions.handlers(), std::vector<std::string>{"change_destination_access"});
}

TEST(check_free_space, asks_the_file_system) {
  vexa_testing::temp_folder folder;
  EXPECT_TRUE(ft_impl::check_free_space(folder.path(), 1));
  EXPECT_FALSE(ft_impl::check_free_space(folder.path(), uint64_t{1} << 62));
  EXPECT_TRUE(ft_impl::check_free_space(folder.file("missing"), uint64_t{1} << 62));
}

}  // namespace
