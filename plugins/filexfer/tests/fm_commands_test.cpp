#include "filexfer/fm_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/json/json_text.h"
#include "support/fm_session_standin.h"
#include "support/json_replies.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using json_replies::json;

constexpr char k_slash_names[] =
    "2021-08-20 QUORLUMVAR-5836 support listing files and folders with slashes in their name";
constexpr char k_checked_names[] = "2021-08-31 QUORLUMVAR-5842 improve checking filename validity for fm commands";

using vexa_testing::temp_folder;
using vexa_testing::write_file;

void set_mtime(const std::string& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> names(const quorjson::element& reply) {
  std::vector<std::string> listed;
  if (const quorjson::element* f = reply.c_get("f")) {
    for (const auto& entry : *f->c_array()) listed.push_back(entry.c_get("n")->to_stdstring());
  }
  return listed;
}

std::string member(const quorjson::element& reply, const char* key) {
  const quorjson::element* found = reply.c_get(key);
  return found ? found->to_javascript() : "<none>";
}

// Ten entries of known names, sizes and times: three folders, five files,
// a link to a folder and a link that leads nowhere.
class fm_list_test : public testing::Test {
protected:
  void SetUp() override {
    const struct {
      const char* name;
      int size;
      long modified;
    } files[] = {{"Delta.txt", 4, 400}, {"echo", 1, 200}, {"foxtrot", 3, 600}, {"Golf", 2, 50}, {"hotel", 6, 700}};
    for (const auto& f : files) {
      write_file(tree_.file(f.name), std::string(f.size, 'x'));
      set_mtime(tree_.file(f.name), f.modified);
    }
    const struct {
      const char* name;
      long modified;
    } folders[] = {{"alpha", 100}, {"Beta", 300}, {"gamma", 500}};
    for (const auto& d : folders) {
      vexa::create_directory(tree_.file(d.name));
      set_mtime(tree_.file(d.name), d.modified);
    }
    ASSERT_EQ(symlink("alpha", tree_.file("zlink").c_str()), 0);
    set_mtime(tree_.file("zlink"), 800);
    ASSERT_EQ(symlink("nowhere", tree_.file("dangling").c_str()), 0);
    set_mtime(tree_.file("dangling"), 900);
  }

  quorjson::element list(const std::string& extra) {
    const std::string args = R"({"n":")" + tree_.path() + "\"" + (extra.empty() ? "" : "," + extra) + "}";
    return ft_file::list_command(session_, json(args), true);
  }

  temp_folder tree_;
  fm_session_standin session_;
};

TEST_F(fm_list_test, sorting_skipping_and_limiting_follow_the_arguments) {
  using names_t = std::vector<std::string>;
  struct Case {
    std::string args;
    names_t expected;
  };
  const Case cases[] = {
      {"", {}},
      {R"("c":0,"s":"name")", {}},
      {R"("o":2,"c":3,"s":"name")", {"gamma", "dangling", "Delta.txt"}},
      {R"("c":20,"s":"name","a":"true")",
       {"alpha", "Beta", "gamma", "dangling", "Delta.txt", "echo", "foxtrot", "Golf", "hotel", "zlink"}},
      {R"("c":20,"s":"name","a":"false")",
       {"zlink", "hotel", "Golf", "foxtrot", "echo", "Delta.txt", "dangling", "gamma", "Beta", "alpha"}},
      {R"("c":4,"s":"name","a":"True")", {"zlink", "hotel", "Golf", "foxtrot"}},
      {R"("o":3,"c":20,"s":"size")", {"echo", "Golf", "foxtrot", "Delta.txt", "zlink", "hotel", "dangling"}},
      {R"("c":20,"s":"modified","a":"no")",
       {"dangling", "zlink", "hotel", "foxtrot", "Delta.txt", "echo", "Golf", "gamma", "Beta", "alpha"}},
      {R"("c":20,"s":"other")",
       {"Beta", "Delta.txt", "Golf", "alpha", "dangling", "echo", "foxtrot", "gamma", "hotel", "zlink"}},
      {R"("o":"2","c":2)", {"Beta", "Delta.txt"}},
      {R"("o":-1,"c":20)", {}},
      {R"("o":9,"c":20)", {"zlink"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const quorjson::element reply = list(c.args);
    EXPECT_EQ(names(reply), c.expected);
    EXPECT_EQ(member(reply, "status"), "200");
    EXPECT_EQ(member(reply, "c"), "10");
    EXPECT_EQ(member(reply, "n"), "\"" + tree_.path() + "\"");
    EXPECT_EQ(member(reply, "delimiter"), "\"/\"");
  }
}

TEST_F(fm_list_test, entries_tell_kind_size_and_time_and_links_stay_entries) {
  const quorjson::element reply = list(R"("c":20,"s":"name")");
  std::map<std::string, std::string> by_name;
  for (const auto& entry : *reply.c_get("f")->c_array()) {
    quorjson::element shown = entry;
    if (member(entry, "t") == "\"d\"") shown.reset("s");
    by_name[entry.c_get("n")->to_stdstring()] = shown.to_javascript();
  }
  EXPECT_EQ(by_name["echo"], R"({"m_":200,"n":"echo","s":1,"t":"f"})");
  EXPECT_EQ(by_name["alpha"], R"({"m_":100,"n":"alpha","t":"d"})");
  EXPECT_EQ(by_name["zlink"], R"({"m_":800,"n":"zlink","s":5,"t":"f"})");
  EXPECT_EQ(by_name["dangling"], R"({"m_":900,"n":"dangling","s":7,"t":"f"})");
}

TEST_F(fm_list_test, paths_that_are_missing_files_or_need_repair) {
  struct Case {
    std::string name, path, status, count, n;
  };
  const Case cases[] = {
      {"missing", tree_.file("none"), "404", "0", "<none>"},
      {"a regular file", tree_.file("echo"), "200", "0", "\"" + tree_.file("echo") + "\""},
      {"doubled separators", tree_.path() + "//alpha/", "200", "0", "\"" + tree_.file("alpha") + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorjson::element reply = ft_file::list_command(session_, json(R"({"c":5,"n":")" + c.path + "\"}"), true);
    EXPECT_EQ(member(reply, "status"), c.status);
    EXPECT_EQ(member(reply, "f"), "[]");
    EXPECT_EQ(member(reply, "c"), c.count);
    EXPECT_EQ(member(reply, "n"), c.n);
  }
  const quorjson::element root = ft_file::list_command(session_, json(R"({"c":1000})"), true);
  EXPECT_EQ(member(root, "n"), "\"/\"");
  EXPECT_NE(std::find(names(root).begin(), names(root).end(), std::string("tmp")), names(root).end());
}

TEST(fm_commands, a_disabled_system_or_a_refusal_answers_before_anything_is_done) {
  temp_folder tree;
  const std::string target = tree.file("made");
  const std::string files = R"({"n":"/","files":[")" + target + R"("],"destination":"/d"})";
  struct Case {
    bool disabled, allowed;
    std::string status;
  };
  for (const Case& c : {Case{true, true, "503"}, Case{true, false, "503"}, Case{false, false, "403"}}) {
    SCOPED_TRACE(c.status);
    fm_session_standin session;
    session.disabled = c.disabled;
    const auto args = json(files);
    EXPECT_EQ(ft_file::list_command(session, args, c.allowed).to_javascript(), R"({"status":)" + c.status + "}");
    EXPECT_EQ(ft_file::file_command(session, "mkdir", args, c.allowed, true).to_javascript(),
              R"({"status":)" + c.status + "}");
    EXPECT_EQ(ft_file::file_command(session, "send_dest", args, c.allowed, false).to_javascript(),
              R"({"status":)" + c.status + "}");
    EXPECT_EQ(ft_file::location_command(session, "drop_location", c.allowed).to_javascript(),
              R"({"status":)" + c.status + "}");
    EXPECT_FALSE(vexa::file_exists(target));
    EXPECT_TRUE(session.noted().empty());
  }
}

TEST(fm_commands, a_refused_transfer_shows_its_notice_once_where_it_was_asked) {
  for (const bool from_peer : {false, true}) {
    SCOPED_TRACE(from_peer);
    fm_session_standin session;
    ft_file::file_command(session, "send_dest", json(R"({"files":["/a"],"destination":"/d"})"), false, from_peer);
    const std::string expected =
        R"({"text":"tr:[]You do not have permission to transfer files in this direction.","title":"tr:[]Permissions"})";
    EXPECT_EQ(session.shown(), std::vector<std::string>{expected + (from_peer ? " to_peer" : "") + " modal"});
  }
}

TEST(fm_commands, send_dest_starts_a_transfer_of_the_files_only_when_it_can) {
  struct Case {
    std::string name, args;
    bool send_enabled;
    std::string number;
    std::string reply;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"started",
       R"({"files":["/a",3,"/b"],"destination":"/to","event_group_id":"id_4","remote_rpc_blob":"blob_2"})",
       true,
       "1000000007",
       R"({"status":200,"transfer":"1000000007"})",
       {"transfer /a /b => /to peer group=id_4 key=blob_2"}},
      {"sending disabled", R"({"files":["/a"],"destination":"/to"})", false, "1", R"({"status":403})", {}},
      {"no destination", R"({"files":["/a"]})", true, "1", R"({"status":403})", {}},
      {"files not an array", R"({"files":"/a","destination":"/to"})", true, "1", R"({"status":403})", {}},
      {"the run did not start",
       R"({"files":["/a"],"destination":"/to"})",
       true,
       "",
       R"({"status":403})",
       {"transfer /a => /to peer group= key="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fm_session_standin session;
    session.set_feature("send", c.send_enabled);
    session.transfer_number = c.number;
    EXPECT_EQ(ft_file::file_command(session, "send_dest", json(c.args), true, true).to_javascript(), c.reply);
    EXPECT_EQ(session.noted(), c.notes);
  }
}

// The outcome of one file command on a fresh tree: a folder "d" with the
// files "d/a" ("A") and "d/b" ("B"), an empty folder "d/e", a folder "o".
class fm_file_test : public testing::Test {
protected:
  void SetUp() override {
    vexa::create_directory(tree_.file("d"));
    vexa::create_directory(tree_.file("d/e"));
    vexa::create_directory(tree_.file("o"));
    write_file(tree_.file("d/a"), "A");
    write_file(tree_.file("d/b"), "B");
  }

  // The tree's paths, sorted, for readable failures.
  std::string listing() {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.path())) {
      paths.insert(entry.path().string().substr(tree_.path().size() + 1));
    }
    std::string text;
    for (const std::string& path : paths) text += path + " ";
    return text;
  }

  // Replaces "@" in the paths by the tree's path.
  quorjson::element run(const std::string& command, const std::string& files, bool rpc_v2 = false) {
    std::string args = R"({"files":)" + files + "}";
    for (size_t at = args.find('@'); at != std::string::npos; at = args.find('@', at))
      args.replace(at, 1, tree_.path());
    session_.rpc_v2 = rpc_v2;
    return ft_file::file_command(session_, command, json(args), true, true);
  }

  temp_folder tree_;
  fm_session_standin session_;
};

TEST_F(fm_file_test, each_path_is_worked_on_and_the_last_problem_is_answered) {
  const std::string untouched = listing();
  struct Case {
    std::string name, command, files;
    std::string status;
    // Lines of find's listing added and removed against the fresh tree.
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"mv renames in its folder", "mv", R"(["@/d/a","@/d/c"])", "200", {"d/c"}, {"d/a"}},
      {"mv onto itself", "mv", R"(["@/d/a","@/d/a"])", "200", {"d/a"}, {}},
      {"mv of an odd list moves the pairs", "mv", R"(["@/d/a","@/d/c","@/d/b"])", "400", {"d/c", "d/b"}, {"d/a"}},
      {"mv onto an existing target goes on",
       "mv",
       R"(["@/d/a","@/d/b","@/d/e","@/d/f"])",
       "409",
       {"d/a", "d/b", "d/f"},
       {"d/e"}},
      {"mv of a missing source goes on", "mv", R"(["@/d/x","@/d/y","@/d/a","@/d/c"])", "500", {"d/c"}, {"d/a"}},
      {"mv into another folder", "mv", R"(["@/d/a","@/o/a"])", "400", {"d/a"}, {"o/a"}},
      {"mkdir", "mkdir", R"(["@/o/n","@/d"])", "409", {"o/n"}, {}},
      {"mkdir of a path with dots", "mkdir", R"(["@/o/../n"])", "400", {}, {"n"}},
      {"mkdir below a missing folder stops", "mkdir", R"(["@/x/y","@/o/n"])", "500", {}, {"o/n", "x"}},
      {"rm of a missing path goes on", "rm", R"(["@/d/x","@/d/a"])", "404", {"d/b"}, {"d/a"}},
      {"rm of a folder with content", "rm", R"(["@/d"])", "200", {"o"}, {"d", "d/a", "d/e"}},
      {"rm of the root", "rm", R"(["/"])", "400", {"d"}, {}},
      {"rm of a relative path", "rm", R"(["d"])", "400", {"d"}, {}},
      {"paths that are not texts are skipped", "rm", R"([4,"@/d/a",{}])", "200", {"d/b"}, {"d/a"}},
      {"an unknown command", "cp", R"(["@/d/a","@/d/b"])", "501", {"d/a", "d/b"}, {}},
      {"a repaired path", "rm", R"(["@//d//a/"])", "200", {"d/b"}, {"d/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("d"));
    std::filesystem::remove_all(tree_.file("o"));
    SetUp();
    ASSERT_EQ(listing(), untouched);
    EXPECT_EQ(member(run(c.command, c.files), "status"), c.status);
    const std::string now = listing();
    for (const std::string& p : c.present) EXPECT_TRUE(vexa::file_exists(tree_.file(p))) << p << " in " << now;
    for (const std::string& p : c.absent) EXPECT_FALSE(vexa::file_exists(tree_.file(p))) << p << " in " << now;
  }
  EXPECT_EQ(vexa_testing::read_file(tree_.file("d/b")), "B");
}

TEST_F(fm_file_test, a_path_that_needed_repair_is_refused_when_the_peer_keeps_separators_in_names) {
  struct Case {
    bool slash_names, rpc_v2;
    std::string status;
    bool removed;
  };
  const Case cases[] = {{true, true, "500", false}, {true, false, "200", true}, {false, true, "200", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slash_names) + std::to_string(c.rpc_v2));
    write_file(tree_.file("d/a"), "A");
    const vexa_testing::flag_switch names(k_slash_names, c.slash_names);
    EXPECT_EQ(member(run("rm", R"(["@//d/a"])", c.rpc_v2), "status"), c.status);
    EXPECT_EQ(vexa::file_exists(tree_.file("d/a")), !c.removed);
  }
  // A move's target is repaired too (the stricter check refuses it before).
  const vexa_testing::flag_switch names(k_slash_names, true);
  const vexa_testing::flag_switch checked(k_checked_names, false);
  EXPECT_EQ(member(run("mv", R"(["@/d/b","@/d//c"])", true), "status"), "500");
  EXPECT_TRUE(vexa::file_exists(tree_.file("d/b")));
}

TEST_F(fm_file_test, without_the_stricter_check_unusable_paths_are_skipped) {
  const vexa_testing::flag_switch checked(k_checked_names, false);
  EXPECT_EQ(member(run("mkdir", R"(["@/o/../n","","@/o/m"])"), "status"), "200");
  EXPECT_FALSE(vexa::file_exists(tree_.file("n")));
  EXPECT_TRUE(vexa::file_exists(tree_.file("o/m")));
  EXPECT_EQ(member(run("mv", R"(["@/d/a","@/o/a"])"), "status"), "200");
  EXPECT_TRUE(vexa::file_exists(tree_.file("o/a")));
}

TEST(fm_commands, locations_come_from_the_session) {
  fm_session_standin session;
  EXPECT_EQ(ft_file::location_command(session, "desktop_directory", true).to_javascript(),
            R"({"path":"/home/u/Desktop","status":200})");
  EXPECT_EQ(ft_file::location_command(session, "drop_location", true).to_javascript(),
            R"({"path":"/home/u/Downloads","status":200})");
  EXPECT_EQ(ft_file::location_command(session, "desktop", true).to_javascript(), R"({"status":404})");
}

TEST(fm_entries, folders_with_children_and_names_taken_from_the_path) {
  ft::dir_entry folder;
  folder.kind = ft::dir_entry::k_folder;
  folder.path = "/top";
  ft::dir_entry inner;
  inner.kind = ft::dir_entry::k_folder;
  inner.name = "c";
  inner.path = "/top/b\\c";
  inner.size = 9;
  inner.modified = 5;
  for (const char* name : {"x", "y", "z"}) {
    ft::dir_entry child;
    child.kind = ft::dir_entry::k_file;
    child.name = name;
    child.path = std::string("/top/b\\c/") + name;
    inner.children[name] = child;
  }
  folder.children["b\\c"] = inner;
  struct Case {
    bool slash_names;
    std::string name;
  };
  for (const Case& c : {Case{true, "b\\c"}, Case{false, "c"}}) {
    SCOPED_TRACE(c.slash_names);
    const vexa_testing::flag_switch names(k_slash_names, c.slash_names);
    // The count is shared with the children: two are written, and the
    // folder itself takes one more.
    ft_file::list_options options;
    options.count = 2;
    quorjson::element array;
    EXPECT_EQ(ft_file::entries_2_js(options, array, folder), 1);
    EXPECT_EQ(options.count, -1);
    ASSERT_EQ(array.c_array()->size(), 1u);
    quorjson::element written = array.c_array()->front();
    EXPECT_EQ(written.c_get("n")->to_stdstring(), c.name);
    written.reset("n");
    EXPECT_EQ(written.to_javascript(),
              R"({"c":3,"f":[{"m_":0,"n":"x","s":0,"t":"f"},{"m_":0,"n":"y","s":0,"t":"f"}],"m_":5,"s":9,"t":"d"})");
  }

  ft_file::list_options options;
  quorjson::element object;
  EXPECT_EQ(vexa_testing::thrown_text([&] { ft_file::file_2_js(options, object, ft::dir_entry{}); }),
            vexa::exception::function("file_2_js").description());
}

}  // namespace
