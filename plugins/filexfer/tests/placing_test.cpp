/*
 * Checks how received files reach their final place and how temporary ones are removed.
 * unique_file_name finds a free name, MoveFileChanged moves under such a name, and
 * move_with_conflict_check asks the user when a name is taken, unless the move_context already
 * holds a choice. MoveDirectory does the same for a whole tree and records in the context which
 * files were renamed and which folders merged, so one context has to serve the whole run. Answers
 * are queued in recording_questions before the move that needs them. The last tests cover the
 * clean-up lists and the check of the session status.
 */
#include "filexfer/placing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filexfer/file.h"
#include "support/ft_sides.h"
#include "support/recording_questions.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

class placing_test : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return folder_.file(name); }
  vexa_testing::temp_folder folder_;
};

TEST_F(placing_test, a_free_name_gets_its_number_before_the_last_dot) {
  for (const char* taken : {"report.txt", "report(1).txt", "README", "x(1)"}) vexa_testing::write_file(path(taken), "");
  // A link to a path that does not exist. It still occupies the name x, which a test that follows
  // links would miss.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("x").c_str()), 0);
  struct Case {
    std::string source;
    unsigned start;
    std::string name;
  };
  // start is the first number tried, and 0 stands for the name as it is. So free.txt is kept from
  // 0 and becomes free(1).txt from 1, although nothing is in the way. report.txt finds itself and
  // (1) taken and ends at 2. The number goes before the last dot only, and for .profile that dot
  // is the first character.
  const Case cases[] = {
      {"/else/report.txt", 0, "report(2).txt"},
      {"/else/report.txt", 1, "report(2).txt"},
      {"/else/free.txt", 0, "free.txt"},
      {"/else/free.txt", 1, "free(1).txt"},
      {"/else/archive.tar.gz", 1, "archive.tar(1).gz"},
      {"/else/README", 0, "README(1)"},
      {"/else/.profile", 1, "(1).profile"},
      {"/else/x", 0, "x(2)"},  // a link that leads nowhere takes its name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " from " + std::to_string(c.start));
    std::string name;
    // Just the last component of the source matters; "/else" need not exist.
    EXPECT_TRUE(ft_misc::unique_file_name(c.source, folder_.path(), c.start, name));
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(placing_test, a_file_moves_under_a_free_name_or_stays) {
  vexa_testing::write_file(path("a.txt"), "first");
  ASSERT_EQ(::mkdir(path("into").c_str(), 0700), 0);
  vexa_testing::write_file(path("into/a.txt"), "kept");
  std::string name;
  ASSERT_TRUE(ft::MoveFileChanged(path("a.txt"), path("into"), 0, name));
  // The chosen name comes back without its folder.
  EXPECT_EQ(name, "a(1).txt");
  EXPECT_EQ(vexa_testing::read_file(path("into/a(1).txt")), "first");
  EXPECT_EQ(vexa_testing::read_file(path("into/a.txt")), "kept");

  vexa_testing::log_catcher caught;
  // Starting at 1 makes the planned name missing(1) even though no "missing" is there; the log
  // line must show that name.
  EXPECT_FALSE(ft::MoveFileChanged(path("missing"), path("into"), 1, name));
  // An ASSERT, because the next line reads the first entry.
  ASSERT_EQ(caught.lines.size(), 1u);
  EXPECT_NE(caught.lines[0].find("Error MoveFileChanged: " + path("missing") + " - " + path("into/missing(1)")),
            std::string::npos)
      << caught.lines[0];
}

TEST(random_name, uses_digits_and_small_letters_only) {
  const std::string name = ft_misc::random_name(64);
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << name;
  // There are 36 possible characters in each of 64 places, so two equal names in a row would point
  // to a generator that repeats itself.
  EXPECT_NE(ft_misc::random_name(64), name);
}


// Gives the conflict tests one context and one queue of answers, so choices remembered by one move
// act on the next. Files arrive in "in" and are moved to "out".
class conflict_test : public ::testing::Test {
protected:
  conflict_test() {
    // The context keeps a bare pointer, so asker_ has to live as long as the context is used.
    context_.asker = &asker_;
    context_.transfer_id = "run.id_7";
    EXPECT_EQ(::mkdir(path("in").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(path("out").c_str(), 0700), 0);
  }
  std::string path(const std::string& name) const { return folder_.file(name); }
  // A received file in "in" and a file of the same name in "out".
  std::string conflict(const std::string& name) {
    // The contents differ by "new" and "old", so a later read tells which of the two files ended
    // up under a name.
    vexa_testing::write_file(path("in/" + name), "new " + name);
    vexa_testing::write_file(path("out/" + name), "old " + name);
    return path("in/" + name);
  }
  bool move(const std::string& name, std::string* new_name = nullptr) {
    // move_with_conflict_check may rewrite target to the path really used. That change is dropped
    // here, and tests that need the result take the chosen name.
    std::string target = path("out/" + name);
    std::string chosen;
    const bool moved = ft_misc::move_with_conflict_check(context_, path("in/" + name), target, chosen);
    if (new_name) *new_name = chosen;
    return moved;
  }

  vexa_testing::temp_folder folder_;
  recording_questions asker_;
  ft::move_context context_;
};

TEST_F(conflict_test, each_answer_to_a_taken_name_does_what_it_says) {
  struct Case {
    const char* name;
    void (*answer)(recording_questions&);
    bool moved;
    const char* old_content;  // in "a.txt" afterwards
    const char* copy;          // in "a(1).txt", or none
    int32_t remembered;
  };
  // Saving under a new name is also what happens when the question fails, the answer is no object
  // or no action is given, so neither file is lost. Remembered choices are -1 for none, 0 for
  // cancel and 2 for save.
  const Case cases[] = {
      {"replace", [](recording_questions& q) { q.answer_action("replace"); }, true, "new a.txt", nullptr, -1},
      {"save", [](recording_questions& q) { q.answer_action("save"); }, true, "old a.txt", "new a.txt", -1},
      {"cancel", [](recording_questions& q) { q.answer_action("cancel"); }, false, "old a.txt", nullptr, -1},
      {"cancel for all", [](recording_questions& q) { q.answer_action("cancel", "true"); }, false, "old a.txt",
       nullptr, 0},
      {"no action, for all", [](recording_questions& q) { q.answer(ft::string_object({{"checkbox", "true"}})); },
       true, "old a.txt", "new a.txt", 2},
      {"a failed question", [](recording_questions& q) { q.fail(); }, true, "old a.txt", "new a.txt", -1},
      {"an answer that is no object", [](recording_questions& q) { q.answer_text("replace"); }, true, "old a.txt",
       "new a.txt", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    ASSERT_EQ(::mkdir(folder.file("out").c_str(), 0700), 0);
    vexa_testing::write_file(folder.file("a.txt"), "new a.txt");
    vexa_testing::write_file(folder.file("out/a.txt"), "old a.txt");
    recording_questions asker;
    c.answer(asker);
    // Starts with no remembered choice (-1), so the question is really asked.
    ft::move_context context{&asker, -1, "run.id_7", {}, {}};
    std::string target = folder.file("out/a.txt");
    std::string new_name;
    EXPECT_EQ(ft_misc::move_with_conflict_check(context, folder.file("a.txt"), target, new_name), c.moved);
    EXPECT_EQ(vexa_testing::read_file(folder.file("out/a.txt")), c.old_content);
    if (c.copy) {
      EXPECT_EQ(vexa_testing::read_file(folder.file("out/a(1).txt")), c.copy);
      EXPECT_EQ(new_name, "a(1).txt");
      // target was passed by reference and now names the copy.
      EXPECT_EQ(target, folder.file("out/a(1).txt"));
    } else {
      EXPECT_TRUE(new_name.empty());
    }
    // Only a ticked box is remembered; a failed question keeps the
    // question's own box text, which is no tick.
    EXPECT_EQ(context.conflict_choice, c.remembered);
    // Exactly one question was put for the conflict, with this handler.
    ASSERT_EQ(asker.handlers(), std::vector<std::string>{"retry_file_move"});
  }
}

TEST_F(conflict_test, the_question_names_the_file_safely_on_the_plugins_node) {
  // Holds characters that mean something in markup. They must arrive escaped, as &lt;, &gt; and
  // &amp;, because the question text is markup itself.
  const std::string name = "<b>x&y.txt";
  conflict(name);
  // Cancel leaves both files alone; this test is about the question and not the move.
  asker_.answer_action("cancel");
  EXPECT_FALSE(move(name));
  ASSERT_EQ(asker_.seen.size(), 1u);
  EXPECT_EQ(asker_.seen[0].where, ft::questions::k_plugin);
  std::map<std::string, std::string> question;
  ASSERT_TRUE(quorjson::element_to_string_map(&asker_.seen[0].argument, question));
  // Compared as a whole map, so a missing or an extra field fails as well. The text refers to the
  // file by a placeholder, and the path travels in its own file_name field.
  const std::map<std::string, std::string> expected = {
      {"text",
       "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want to Replace existing file or Save "
       "with new file name ?"},
      {"file_name", path("out/") + "&lt;b&gt;x&amp;y.txt"},
      {"checkbox", "Do this for all conflicts"},
      {"expecting", "replace|save|cancel"},
      {"transfer_id", "run.id_7"},
  };
  EXPECT_EQ(question, expected);
}

TEST_F(conflict_test, a_remembered_choice_decides_later_conflicts_without_asking) {
  conflict("1");
  conflict("2");
  conflict("3");
  // One answer for two moves: the ticked box makes the second use the remembered choice.
  asker_.answer_action("replace", "true");
  EXPECT_TRUE(move("1"));
  EXPECT_TRUE(move("2"));
  EXPECT_EQ(vexa_testing::read_file(path("out/2")), "new 2");
  EXPECT_EQ(asker_.seen.size(), 1u);

  // Forgets the choice, so the next conflict asks again.
  context_.conflict_choice = -1;
  asker_.answer_action("cancel", "true");
  EXPECT_FALSE(move("3"));
  conflict("4");
  // No answer is queued for this one. The cancel remembered from "3" decides it, and the old file
  // stays.
  EXPECT_FALSE(move("4"));
  EXPECT_EQ(vexa_testing::read_file(path("out/4")), "old 4");
  EXPECT_EQ(asker_.seen.size(), 2u);

  // Saved without the box: asked again at the next conflict.
  context_.conflict_choice = -1;
  conflict("5");
  conflict("6");
  // Two answers, since an unticked save is good for one conflict only.
  asker_.answer_action("save");
  asker_.answer_action("save");
  std::string new_name;
  EXPECT_TRUE(move("5", &new_name));
  EXPECT_EQ(new_name, "5(1)");
  EXPECT_TRUE(move("6"));
  // Two questions from before, plus one each for "5" and "6".
  EXPECT_EQ(asker_.seen.size(), 4u);
  // A free name is never asked about.
  vexa_testing::write_file(path("in/free"), "x");
  EXPECT_TRUE(move("free"));
  EXPECT_EQ(asker_.seen.size(), 4u);
}

TEST_F(conflict_test, replace_cannot_delete_a_folder_and_then_moves_nothing) {
  vexa_testing::write_file(path("in/d"), "file");
  // A folder under the file's name. Replace means deleting what is there, which works for files;
  // this folder is not removed even though it is empty.
  ASSERT_EQ(::mkdir(path("out/d").c_str(), 0700), 0);
  asker_.answer_action("replace");
  vexa_testing::log_catcher caught;
  EXPECT_FALSE(move("d"));
  // The received file stays where it was, so a failed replace loses nothing.
  EXPECT_EQ(vexa_testing::read_file(path("in/d")), "file");
  // Counted rather than searched, so that the failure is logged once and not repeated.
  EXPECT_EQ(std::count_if(caught.lines.begin(), caught.lines.end(),
                          [](const std::string& line) {
                            return line.find("failed to delete file: file locked") != std::string::npos;
                          }),
            1);
}

TEST_F(conflict_test, a_folder_tree_moves_in_and_merges_with_what_is_there) {
  // in: a.txt (taken), .hidden, sub/{b.txt, c.txt (taken)}, sub2/ (empty);
  // out: a.txt, sub/c.txt.
  for (const char* name : {"in/sub", "in/sub2", "out/sub"}) ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
  conflict("a.txt");
  conflict("sub/c.txt");
  vexa_testing::write_file(path("in/.hidden"), "h");
  vexa_testing::write_file(path("in/sub/b.txt"), "b");
  // a.txt: save; sub (a folder of that name exists): cancel, merged;
  // sub/c.txt: replace.
  asker_.answer_action("save");
  asker_.answer_action("cancel");
  asker_.answer_action("replace");
  std::string first;
  ASSERT_TRUE(ft::MoveDirectory(context_, path("in"), path("out"), first));
  // first is the full path of the first entry placed. Hidden files are moved like others, and
  // .hidden comes before a.txt.
  EXPECT_EQ(first, path("out/.hidden"));
  EXPECT_EQ(vexa_testing::read_file(path("out/.hidden")), "h");
  EXPECT_EQ(vexa_testing::read_file(path("out/a.txt")), "old a.txt");
  EXPECT_EQ(vexa_testing::read_file(path("out/a(1).txt")), "new a.txt");
  EXPECT_EQ(vexa_testing::read_file(path("out/sub/b.txt")), "b");
  EXPECT_EQ(vexa_testing::read_file(path("out/sub/c.txt")), "new sub/c.txt");
  struct stat info {};
  // An empty folder is carried over too, although no file inside calls for it.
  EXPECT_EQ(::stat(path("out/sub2").c_str(), &info), 0);
  EXPECT_EQ(asker_.seen.size(), 3u);
  // Maps the path a file was meant for to the one it got. c.txt is absent because it was replaced
  // under its own name.
  EXPECT_EQ(context_.new_names, (std::map<std::string, std::string>{{path("out/a.txt"), path("out/a(1).txt")}}));
  // sub2 is recorded as well, though out had no such folder and nothing was asked about it.
  EXPECT_EQ(context_.merged,
            (std::map<std::string, std::string>{{path("out/sub"), path("out/sub")},
                                                {path("out/sub2"), path("out/sub2")}}));

  // A folder merged once is not asked about again in the run.
  ASSERT_EQ(::mkdir(path("again").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("again/sub").c_str(), 0700), 0);
  vexa_testing::write_file(path("again/sub/d.txt"), "d");
  ASSERT_TRUE(ft::MoveDirectory(context_, path("again"), path("out"), first));
  EXPECT_EQ(vexa_testing::read_file(path("out/sub/d.txt")), "d");
  EXPECT_EQ(asker_.seen.size(), 3u);
}

TEST_F(conflict_test, a_cancelled_file_inside_a_folder_ends_the_move_and_keeps_the_target) {
  ASSERT_EQ(::mkdir(path("in/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("out/sub").c_str(), 0700), 0);
  conflict("sub/c.txt");
  // 0 is the remembered cancel, so no question is asked. For the folder sub it still means
  // merging, and the move then fails at the file inside it.
  context_.conflict_choice = 0;
  std::string first;
  // A cancelled file makes move_with_conflict_check return false, but inside a tree it ends the
  // whole move with an exception.
  EXPECT_THROW(ft::MoveDirectory(context_, path("in"), path("out"), first), vexa::exception);
  EXPECT_EQ(vexa_testing::read_file(path("out/sub/c.txt")), "old sub/c.txt");
  // The file that was refused is still in the source.
  EXPECT_EQ(vexa_testing::read_file(path("in/sub/c.txt")), "new sub/c.txt");
}

TEST_F(placing_test, clean_up_walks_back_to_the_first_empty_path) {
  for (const char* name : {"a", "b", "c"}) vexa_testing::write_file(path(name), "");
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  // Worked from the back: d and b are removed, then the empty path ends the walk and a is never
  // reached. An empty folder in the list is removed as well.
  ft_clean::remove_tmp_files({path("a"), "", path("b"), path("d")});
  EXPECT_EQ(::access(path("a").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("b").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("d").c_str(), F_OK), 0);

  // A file in use is left.
  std::unique_ptr<ft::file> held;
  // Keeps c open to the end of the test, so the clean-up finds it in use.
  ASSERT_TRUE(ft::file::open(held, path("c"), ft::file::k_append));
  ft_clean::remove_tmp_files({path("c")});
  EXPECT_EQ(::access(path("c").c_str(), F_OK), 0);

  for (const char* name : {"e", "f", "g"}) ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
  vexa_testing::write_file(path("g/full"), "");
  // From the back again: c is a file and g is not empty, so both are left, but they do not end the
  // walk. f is removed, and the empty path then saves e.
  ft_clean::remove_tmp_dirs({path("e"), "", path("f"), path("g"), path("c")});
  EXPECT_EQ(::access(path("e").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("f").c_str(), F_OK), 0);
  EXPECT_EQ(::access(path("g/full").c_str(), F_OK), 0);
  EXPECT_EQ(::access(path("c").c_str(), F_OK), 0);
}

TEST(win_session_blocked, only_a_status_other_than_active_blocks) {
  // The status is stored in the host's state, so the host has to run before the first state_set.
  ft_sides::start_host();
  struct Case {
    const char* status;  // null: none stored
    bool flag;
    bool blocked;
  };
  // A missing or empty status does not block, so a machine that reports none can still transfer.
  // The comparison heeds case, which is why "Active" blocks. With the flag off even "locked" is
  // ignored.
  const Case cases[] = {
      {nullptr, true, false}, {"", true, false},       {"active", true, false},
      {"locked", true, true}, {"locked", false, false}, {"Active", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status ? c.status : "(none)") + (c.flag ? "" : ", flag off"));
    const vexa_testing::flag_switch flag("2020-12-01 QUORLUMVAR-5599 check system disabled checks win session status",
                                         c.flag);
    quorjson::element value;
    if (c.status) value.make_string() = c.status;
    // Overwrites the previous case's status. For the null case the value has no string in it.
    plugin::state_set(ft_sides::host_root(), "win_session_status", value);
    EXPECT_EQ(ft_misc::win_session_blocked(), c.blocked);
  }
}

}  // namespace
