// The file-transfer bundle in two session demo programs that meet over a
// local grid whose server lists the plug-in: the hosts agree on its sockets
// by their own negotiation, each side's GUI questions are answered from a
// file, and what one side sends arrives on the other whole.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "demo_process.h"
#include "grid_process.h"
#include "support/run_harness.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using demo_program::demo_process;
using demo_program::lines_after;

// The programs started while it lives have their home in a folder of the
// test's own (the desk's destination is its Desktop there), and their
// temporary folders beside it, so that a program the test kills leaves
// nothing behind.
class program_environment {
public:
  explicit program_environment(const std::string& home)
      : in_({{"HOME", with_temporary_folder(home)}, {"TMPDIR", home + ".tmp"}}) {}

private:
  static std::string with_temporary_folder(const std::string& home) {
    fs::create_directories(home + ".tmp");
    return home;
  }

  demo_program::scoped_environment in_;
};

// "diff -r" of two folders: its output, empty when they are alike. A
// synchronised copy has the sync records besides, which are left out.
std::string differences(const std::string& a, const std::string& b) {
  std::string out;
  FILE* diff = ::popen(("diff -r -x .file.sync.dat '" + a + "' '" + b + "' 2>&1").c_str(), "r");
  if (!diff) return "diff did not run";
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, diff)) > 0;) out.append(buffer, got);
  const int status = ::pclose(diff);
  if (status != 0 && out.empty()) out = "diff failed with " + std::to_string(status);
  return out;
}

// Waits a generous while for a condition.
template <typename Condition>
bool eventually(Condition condition) {
  return vexa_testing::eventually(condition, std::chrono::minutes(3), std::chrono::milliseconds(50));
}

// A desk and a client of one session through the grid, both with the
// bundle, each with a home and an answers file of its own.
class demo_pair : public testing::Test {
protected:
  demo_pair() {
    for (const char* side : {"desk", "client"}) fs::create_directories(folder_.file(side) + "/Desktop");
    write_answers("desk", "");
    write_answers("client", "");
  }

  std::string home(const std::string& side) const { return folder_.file(side); }
  std::string desktop(const std::string& side) const { return home(side) + "/Desktop"; }

  void write_answers(const std::string& side, const std::string& text) {
    vexa_testing::write_file(folder_.file(side + ".answers"), text);
  }

  // Starts the desk, then the client with the desk's code; extra options
  // for each side.
  bool start(const std::vector<std::string>& desk_args, const std::vector<std::string>& client_args) {
    {
      const program_environment in(home("desk"));
      std::vector<std::string> args{"desk", "--plugin", FILEXFER_BUNDLE_PATH, "--answers",
                                    folder_.file("desk.answers"), "--quiet"};
      args.insert(args.end(), desk_args.begin(), desk_args.end());
      desk_ = std::make_unique<demo_process>(grid_, args, folder_.file("desk.out." + std::to_string(runs_)));
    }
    const std::string code_line = desk_->wait_for_line("code ");
    if (code_line.empty()) return false;
    const program_environment in(home("client"));
    std::vector<std::string> args{"client", "--code", code_line.substr(5), "--plugin", FILEXFER_BUNDLE_PATH,
                                  "--answers", folder_.file("client.answers"), "--quiet"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    client_ = std::make_unique<demo_process>(grid_, args, folder_.file("client.out." + std::to_string(runs_)));
    ++runs_;
    return true;
  }

  // Both sides' lines for a failure message.
  std::string both() const {
    return demo_program::both_sides(desk_, client_);
  }

  // The desk ends the session; both programs end cleanly.
  void stop_both() {
    ::kill(desk_->pid(), SIGTERM);
    EXPECT_EQ(desk_->wait_for_exit(), 0) << both();
    EXPECT_EQ(client_->wait_for_exit(), 0) << both();
  }

  // Whether a side printed a line that starts with prefix.
  static bool printed(const demo_process& side, const std::string& prefix) {
    return !lines_after(side.lines(), prefix).empty();
  }

  const vexa_testing::temp_folder folder_;
  net_test::grid_process grid_{demo_program::grid_scenario("filexfer_session.json")};
  std::unique_ptr<demo_process> desk_;
  std::unique_ptr<demo_process> client_;
  int runs_ = 0;
};

// The demo's file-transfer options refuse what they cannot read, with
// exit status 2 and the reason, before the program connects anywhere.
TEST(session_demo_options, a_file_transfer_option_it_cannot_read_stops_the_program_with_the_reason) {
  const vexa_testing::temp_folder folder;
  vexa_testing::write_file(folder.file("no-json.answers"), "message.async\n");
  vexa_testing::write_file(folder.file("bad-json.answers"), "# the consent\nmessage.async {\"action\":\n");
  const struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--ft-call", "list.remote"}, "--ft-call takes NAME JSON"},
      {{"--ft-call", "list.remote", "{\"n\":"}, "--ft-call takes NAME JSON"},
      {{"--ft-limit", "2k"}, "--ft-limit takes bytes per millisecond"},
      {{"--ft-limit", "-5"}, "--ft-limit takes bytes per millisecond"},
      {{"--on-connect", "filexfer"}, "--on-connect takes PAGE?QUERY"},
      {{"--on-connect", "?transfer=/tmp"}, "--on-connect takes PAGE?QUERY"},
      {{"--answers", folder.file("missing.answers")}, "--answers takes a file"},
      {{"--answers", folder.file("no-json.answers")}, "--answers: a line is not NAME JSON: message.async"},
      {{"--answers", folder.file("bad-json.answers")}, "--answers: a line is not NAME JSON: message.async {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> argv{SESSION_DEMO_PATH, "desk", "--grid", "127.0.0.1:9"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const pid_t pid = net_test::spawn_with_output(argv, folder.file("out"));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string errors = vexa_testing::read_file(folder.file("out.err"));
    EXPECT_NE(errors.find(std::string("session_demo: ") + c.reason), std::string::npos) << errors;
  }
}

TEST_F(demo_pair, a_tree_the_client_sends_on_connect_arrives_identical_on_the_desk) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  const std::string tree = folder_.file("tree");
  fs::create_directories(tree + "/nested/deeper/deepest");
  fs::create_directories(tree + "/empty folder");
  vexa_testing::write_file(tree + "/zero", "");
  vexa_testing::write_file(tree + "/nested/random.bin", run_harness::random_bytes(50 * 1024 * 1024, 11));
  vexa_testing::write_file(tree + "/nested/deeper/deepest/small.txt", "at the bottom\n");
  vexa_testing::write_file(tree + "/nested/deeper/name with blanks", "blanks\n");

  ASSERT_TRUE(start({}, {"--on-connect", "filexfer?transfer=" + tree})) << both();
  EXPECT_TRUE(eventually([&] { return differences(tree, desktop("desk") + "/tree").empty(); }))
      << differences(tree, desktop("desk") + "/tree") << both();
  stop_both();
  EXPECT_EQ(differences(tree, desktop("desk") + "/tree"), "") << both();
  // The hosts agreed on the plug-in's socket by their negotiation.
  for (const demo_process* side : {desk_.get(), client_.get()}) {
    EXPECT_TRUE(printed(*side, "negotiation socket connect filexfer, chan ")) << both();
  }
}

// The identity of each file below a folder (inode and modification time),
// by its path below it: a file written anew gets another. The sync records,
// which each sync writes, are left out.
std::map<std::string, std::pair<uint64_t, int64_t>> identities(const std::string& folder) {
  std::map<std::string, std::pair<uint64_t, int64_t>> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (!entry.is_regular_file() || entry.path().filename() == ".file.sync.dat" ||
        ::lstat(entry.path().c_str(), &info) != 0) {
      continue;
    }
    found[fs::relative(entry.path(), folder).string()] = {info.st_ino,
                                                          info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec};
  }
  return found;
}

TEST_F(demo_pair, a_second_sync_of_an_unchanged_folder_sends_only_the_headers) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  const std::string tree = folder_.file("tree");
  fs::create_directories(tree + "/nested/deeper");
  vexa_testing::write_file(tree + "/zero", "");
  vexa_testing::write_file(tree + "/nested/random.bin", run_harness::random_bytes(3 * 1024 * 1024, 5));
  vexa_testing::write_file(tree + "/nested/deeper/small.txt", "small\n");
  const std::vector<std::string> files{tree + "/zero", tree + "/nested/random.bin", tree + "/nested/deeper/small.txt"};
  const std::string into = folder_.file("synced");
  fs::create_directories(into);
  write_answers("desk", "change_destination_sync \"" + into + "\"\n");
  const std::vector<std::string> sync{"--on-connect", "filexfer?transfer=" + tree + "&sync=true"};

  // The files that arrived, as the desk's run logged them.
  const auto received = [&](const char* what) {
    std::vector<std::string> paths;
    for (const std::string& line : desk_->lines()) {
      const size_t at = line.find(std::string(" ft_recv: ") + what + " " + into + "/tree/");
      if (at != std::string::npos) paths.push_back(line.substr(line.find(into, at) + into.size() + 6));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> all_files{"nested/deeper/small.txt", "nested/random.bin", "zero"};

  ASSERT_TRUE(start({}, sync)) << both();
  ASSERT_TRUE(eventually([&] {
    return differences(tree, into + "/tree").empty() && printed(*client_, "chat line has received file(s).");
  })) << differences(tree, into + "/tree") << both();
  EXPECT_TRUE(printed(*desk_, "answer change_destination_sync ")) << both();
  stop_both();
  const std::vector<std::string> first_recv = received("Recv file");
  for (const std::string& file : all_files) {
    EXPECT_NE(std::find(first_recv.begin(), first_recv.end(), file), first_recv.end()) << file << both();
  }
  const auto placed = identities(into + "/tree");

  // Both programs again, the same folder synchronised into the same place.
  ASSERT_TRUE(start({}, sync)) << both();
  ASSERT_TRUE(eventually([&] { return received("Skip").size() == all_files.size(); })) << both();
  EXPECT_TRUE(eventually([&] { return printed(*client_, "chat line has received file(s)."); })) << both();
  stop_both();
  EXPECT_EQ(received("Skip"), all_files) << both();
  for (const std::string& path : received("Recv file")) {
    EXPECT_TRUE(fs::is_directory(into + "/tree/" + path)) << "data went for " << path << both();
  }
  // The sender was told of each file that the desk has it whole.
  const std::vector<std::string> at_client = client_->lines();
  EXPECT_EQ(std::count_if(at_client.begin(), at_client.end(),
                          [](const std::string& line) {
                            return line.find(" ft: file already copied tils -1") != std::string::npos;
                          }),
            static_cast<std::ptrdiff_t>(all_files.size()))
      << both();
  // Nothing was written anew.
  EXPECT_EQ(identities(into + "/tree"), placed);
  EXPECT_EQ(differences(tree, into + "/tree"), "");
}

// The client's answer to the consent question, and the help link the
// question names.
std::string consent_answers(const char* action) {
  return std::string("message.async {\"action\":\"") + action + "\"}\n" +
         "get_topic_link \"https://help.example/audit\"\n";
}

std::string json_text(const std::string& text) {
  quorjson::element e;
  e.make_string() = text;
  return e.to_javascript();
}

// The size of a file, -1 while there is none.
int64_t size_of(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

TEST_F(demo_pair, a_refused_consent_lists_nothing_and_is_recorded) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  write_answers("client", consent_answers("no"));
  vexa_testing::write_file(home("client") + "/private.txt", "private\n");
  ASSERT_TRUE(start({"--ft-call", "list.remote", R"({"n":)" + json_text(home("client")) + R"(,"c":10})"}, {}))
      << both();
  EXPECT_FALSE(desk_->wait_for_line("ft-call list.remote ").empty()) << both();
  EXPECT_TRUE(eventually([&] { return printed(*client_, "audit permission deny desk>client"); })) << both();
  stop_both();
  EXPECT_EQ(lines_after(desk_->lines(), "ft-call list.remote "), std::vector<std::string>{R"({"status":403})"})
      << both();
  EXPECT_EQ(lines_after(client_->lines(), "answer message.async ").size(), 1u) << both();
  EXPECT_FALSE(printed(*client_, "audit permission grant")) << both();
}

TEST_F(demo_pair, a_granted_file_killed_mid_way_on_the_desk_is_resumed_from_its_part_file) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  write_answers("client", consent_answers("yes"));
  const std::string source = home("client") + "/big.bin";
  const std::string content = run_harness::random_bytes(64 * 1024 * 1024, 17);
  vexa_testing::write_file(source, content);
  const std::string into = folder_.file("into");
  fs::create_directories(into);
  const std::string part = into + "/big.bin.file_part";
  const std::vector<std::string> desk_calls{
      "--ft-call", "list.remote", R"({"n":)" + json_text(home("client")) + R"(,"c":10})",
      "--ft-call", "send_dest.remote",
      R"({"files":[)" + json_text(source) + R"(],"destination":)" + json_text(into) + "}"};

  // Slowed to 2000 bytes a millisecond, the file is still on its way when
  // a quarter of it has arrived.
  ASSERT_TRUE(start(desk_calls, {"--ft-limit", "2000"})) << both();
  ASSERT_TRUE(eventually([&] { return size_of(part) >= 16 * 1024 * 1024; })) << both();
  ::kill(desk_->pid(), SIGKILL);
  EXPECT_EQ(desk_->wait_for_exit(), 128 + SIGKILL);
  const int64_t kept = size_of(part);
  ASSERT_LT(kept, static_cast<int64_t>(content.size())) << both();
  // The client would wait for the desk to come back.
  ::kill(client_->pid(), SIGKILL);
  EXPECT_EQ(client_->wait_for_exit(), 128 + SIGKILL);
  const std::vector<std::string> listed = lines_after(desk_->lines(), "ft-call list.remote ");
  ASSERT_EQ(listed.size(), 1u) << both();
  EXPECT_NE(listed[0].find(R"("n":"big.bin","s":67108864,"t":"f")"), std::string::npos) << listed[0];
  EXPECT_NE(listed[0].find(R"("status":200)"), std::string::npos) << listed[0];
  const std::vector<std::string> asked = lines_after(client_->lines(), "answer message.async ");
  ASSERT_EQ(asked.size(), 1u) << both();
  EXPECT_NE(asked[0].find("The operator would like to manage your files."), std::string::npos) << asked[0];
  EXPECT_TRUE(printed(*client_, "audit permission grant desk>client")) << both();
  EXPECT_TRUE(printed(*client_, "ft-limit id_")) << both();

  // Both again, without the limit: the desk asks for the part file's
  // checksum and the client goes on after what the desk has.
  ASSERT_TRUE(start(desk_calls, {})) << both();
  ASSERT_TRUE(eventually([&] { return size_of(into + "/big.bin") == static_cast<int64_t>(content.size()); }))
      << both();
  const std::string resumed = " ft: file already copied tils " + std::to_string(kept);
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> lines = client_->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(resumed) != std::string::npos; });
  })) << resumed << both();
  const std::vector<std::string> started = lines_after(desk_->lines(), "progress ");
  ASSERT_FALSE(started.empty()) << both();
  EXPECT_NE(started[0].find(" starts at " + std::to_string(kept)), std::string::npos) << started[0];
  EXPECT_TRUE(vexa_testing::read_file(into + "/big.bin") == content);
  EXPECT_FALSE(fs::exists(part));
  stop_both();
}

}  // namespace
