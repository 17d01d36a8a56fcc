// Whole transfers between two sides joined by the loopback pair, each with
// the real dispatcher, sending-run start and rate meters.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "filexfer/destination.h"
#include "filexfer/dispatch.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "support/engine_standins.h"
#include "support/ft_sides.h"
#include "support/run_harness.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

using ft_sides::text;

// Every file and folder below root, by relative path, with its content
// ("/" for a folder, "?" for what is neither a folder nor a regular file).
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).string();
    if (item.is_directory()) {
      found[relative] = "/";
    } else if (!item.is_regular_file()) {
      found[relative] = "?";
    } else {
      std::ifstream in(item.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      found[relative] = content.str();
    }
  }
  return found;
}

class dispatch_pair : public ::testing::Test {
protected:
  dispatch_pair() {
    ft::engine_seams seams;
    seams.make_audit = [this](plugin_abi::audit_ifc*, const vexa::refc_obj<ft_common::v4_impl>&) {
      return vexa::refc_obj<ft_audit::audit_ifc>(new engine_standins::recording_audit(audit_, 2));
    };
    ft::install_engine_seams(std::move(seams));
    desk_.open();
    client_.open();
    ft_sides::link(desk_, client_);
    desk_.start();
    client_.start();
    client_.node().set_string("permissions.files_managed_remotely", "true");
    fs::create_directories(source_ + "/tree/nested/deeper");
    fs::create_directories(into_);
    std::ofstream(source_ + "/tree/empty.txt");
    std::ofstream(source_ + "/tree/nested/deeper/random.bin", std::ios::binary) << run_harness::random_bytes(300000, 7);
    std::ofstream(source_ + "/tree/nested/small.txt") << "small";
  }
  ~dispatch_pair() override {
    desk_.stop();
    client_.stop();
    EXPECT_TRUE(ft_sides::eventually([&] { return ft::counters::transfer_impl == runs_before_; }));
    ft::install_engine_seams({});
  }

  // A file-manager transfer of paths from the desk into the client's into_.
  std::string send(const std::vector<std::string>& paths) {
    ft::send_run_request request;
    request.paths = paths;
    request.transfer_type = 2;
    request.destination = into_;
    return ft::start_sending_run(vexa::refc_obj<ft::transfer_session>(&desk_.transfer_session()), request);
  }
  std::string desk_state(const std::string& number, const std::string& path) {
    return desk_.node().get("run.id_" + number + "." + path).to_stdstring();
  }

  const int32_t runs_before_ = ft::counters::transfer_impl;
  engine_standins::notes audit_;
  vexa_testing::temp_folder folder_;
  const std::string source_ = folder_.path() + "/from";
  const std::string into_ = folder_.path() + "/into";
  ft_sides::side desk_{false};
  ft_sides::side client_{true};
};

TEST_F(dispatch_pair, a_tree_arrives_identical_and_clear_ends_the_finished_run) {
  const std::string number = send({source_ + "/tree"});
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }))
      << desk_state(number, "status");
  EXPECT_TRUE(ft_sides::eventually([&] { return desk_state(number, "status") == "done"; }));
  EXPECT_EQ(tree_of(into_ + "/tree"), tree_of(source_ + "/tree"));
  EXPECT_EQ(desk_.node().get("run.id_" + number + ".progress.size").to_javascript(), std::to_string(300000 + 5));

  // The run's node stays until the GUI clears it.
  const vexa::fut<quorjson::element> cleared = desk_.node().call("run.id_" + number + ".clear", {});
  EXPECT_TRUE(ft_sides::eventually([&] { return desk_.node().get("run.id_" + number).is_null(); }));
}

TEST_F(dispatch_pair, a_path_that_matches_nothing_starts_no_run) {
  vexa_testing::log_catcher log({"ft: have", "ft: failed to add"});
  EXPECT_EQ(send({source_ + "/none*"}), "");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"ft: failed to add files: no such file",
                                                      "ft: have 0 items, 0 commands, estimated size: 0"}));
}

// The chat line stops growing past 32767 characters of names; every file
// is sent all the same.
TEST_F(dispatch_pair, a_long_list_of_names_stops_only_the_chat_text) {
  std::vector<std::string> paths;
  const std::string long_name(200, 'n');
  for (int i = 0; i < 200; ++i) {
    const std::string path = source_ + "/" + long_name + std::to_string(i);
    std::ofstream(path) << i;
    paths.push_back(path);
  }
  vexa_testing::log_catcher log({"ft: have"});
  const std::string number = send(paths);
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }));
  EXPECT_EQ(fs::path(into_).empty(), false);
  size_t arrived = 0;
  for (const auto& item : fs::directory_iterator(into_)) arrived += item.is_regular_file() ? 1 : 0;
  EXPECT_EQ(arrived, paths.size());
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"ft: have 200 items, 201 commands, estimated size: " +
                                                     std::to_string(10 * 1 + 90 * 2 + 100 * 3)});
  std::string line;
  for (const std::string& chat : desk_.chat()) {
    if (chat.find("starting File Transfer") != std::string::npos) line = chat;
  }
  ASSERT_FALSE(line.empty());
  const size_t names_at = line.find("%1= ");
  ASSERT_NE(names_at, std::string::npos) << line;
  const std::string names = line.substr(names_at + 4, line.find(" text=") - names_at - 4);
  // Names are appended while the text is at most 32767 long.
  EXPECT_GT(names.size(), 32767u - 205);
  EXPECT_LT(names.size(), 32767u + 205 + 2);
  EXPECT_LT(names.size(), paths.size() * (long_name.size() + 2));
}

// The line keeps the markup it is written with; the names inside it, which
// the peer may have chosen, are escaped.
TEST_F(dispatch_pair, the_chat_line_keeps_its_markup_and_escapes_the_names) {
  const std::string marked = source_ + "/<i>bold & \"quoted\"";
  std::ofstream(marked) << "x";
  const std::string number = send({marked, source_ + "/tree/nested/small.txt"});
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }));
  std::vector<std::string> lines;
  for (const std::string& chat : desk_.chat()) {
    if (chat.find("starting File Transfer") != std::string::npos) lines.push_back(chat);
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "%1= &lt;i&gt;bold &amp; &quot;quoted&quot;, small.txt "
                       "text=[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg> translate=true"});
}

// The chat notices of skipped entries on one side, in order.
std::vector<std::string> skip_notices(const ft_sides::side& side) {
  std::vector<std::string> found;
  for (const std::string& line : side.chat()) {
    if (line.find("has skipped") != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string unreadable_notice(const std::string& name) {
  return "%1=" + name +
         " header=simple text=[output=html]has skipped a file that could not be read:<_arg _T=\"file_name\">%1</_arg> "
         "translate=true";
}

std::string link_notice(const std::string& name) {
  return "%1=" + name +
         " header=simple text=[output=html]has skipped a link, which is not followed:<_arg _T=\"file_name\">%1</_arg> "
         "translate=true";
}

// A chosen file this side cannot open is left out and named in the chat;
// the rest of the run arrives and is kept.
TEST_F(dispatch_pair, a_file_the_sender_cannot_open_is_skipped_with_a_notice_and_the_rest_is_kept) {
  const std::string fifo = source_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(source_ + "/tree/nested/small.txt", source_ + "/link");
  std::vector<std::string> paths{source_ + "/tree", fifo, source_ + "/link"};
  std::vector<std::string> notices{unreadable_notice("pipe"), link_notice("link")};
  // Only a user without the power to read everything meets a file's mode.
  if (::geteuid() != 0) {
    std::ofstream(source_ + "/locked") << "locked";
    ASSERT_EQ(::chmod((source_ + "/locked").c_str(), 0), 0);
    paths.push_back(source_ + "/locked");
    notices.push_back(unreadable_notice("locked"));
  }
  const std::string number = send(paths);
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }))
      << desk_state(number, "code");
  EXPECT_TRUE(ft_sides::eventually([&] { return desk_state(number, "status") == "done"; }));
  // The tree and nothing else.
  std::map<std::string, std::string> expected{{"tree", "/"}};
  for (const auto& [path, content] : tree_of(source_ + "/tree")) expected["tree/" + path] = content;
  EXPECT_EQ(tree_of(into_), expected);
  EXPECT_EQ(desk_.node().get("run.id_" + number + ".skipped").to_javascript(), std::to_string(notices.size()));
  EXPECT_EQ(skip_notices(desk_), notices);
}

// A socket file at path, as a program that listens there leaves one.
void make_socket_file(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  EXPECT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listening);
}

// A chosen folder is listed as a synchronisation lists it: hidden names
// and a peer's records stay at home, and what is no regular file is named
// as skipped.
TEST_F(dispatch_pair, a_folder_is_sent_without_its_hidden_names_and_its_fifos_and_sockets_are_named) {
  const std::string tree = source_ + "/tree";
  std::ofstream(tree + "/.hidden") << "hidden";
  std::ofstream(tree + "/nested/.file.sync.dat") << "records";
  fs::create_directories(tree + "/.hidden folder");
  std::ofstream(tree + "/.hidden folder/inside") << "inside";
  ASSERT_EQ(::mkfifo((tree + "/nested/pipe").c_str(), 0600), 0);
  make_socket_file(tree + "/socket");
  const std::string number = send({tree});
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }))
      << desk_state(number, "code");
  std::map<std::string, std::string> expected = tree_of(tree);
  for (const char* left : {".hidden", "nested/.file.sync.dat", ".hidden folder", ".hidden folder/inside",
                           "nested/pipe", "socket"}) {
    expected.erase(left);
  }
  EXPECT_EQ(tree_of(into_ + "/tree"), expected);
  EXPECT_EQ(skip_notices(desk_),
            (std::vector<std::string>{unreadable_notice("tree/nested/pipe"), unreadable_notice("tree/socket")}));
}

// Links are never followed, chosen or found in a folder: each is named as
// skipped, and a link to a folder does not arrive as an empty one.
TEST_F(dispatch_pair, links_chosen_or_in_a_folder_are_named_as_skipped_and_not_followed) {
  const std::string tree = source_ + "/tree";
  fs::create_directory_symlink(tree + "/nested", source_ + "/to_nested");
  fs::create_symlink(tree + "/nested/small.txt", tree + "/to_small");
  fs::create_directory_symlink(tree + "/nested/deeper", tree + "/to_deeper");
  const std::string number = send({source_ + "/to_nested", tree});
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }))
      << desk_state(number, "code");
  std::map<std::string, std::string> expected = tree_of(tree);
  expected.erase("to_small");
  expected.erase("to_deeper");
  EXPECT_EQ(tree_of(into_ + "/tree"), expected);
  EXPECT_FALSE(fs::exists(fs::symlink_status(into_ + "/to_nested")));
  EXPECT_EQ(skip_notices(desk_), (std::vector<std::string>{link_notice("to_nested"), link_notice("tree/to_deeper"),
                                                           link_notice("tree/to_small")}));
}

// The folder a file-manager push names is taken as it is or refused with
// reason 4 and the problem, at once: nobody on the receiving side is asked
// to go on or to pick another folder, and nothing is written.
TEST_F(dispatch_pair, a_push_into_a_folder_without_room_or_write_access_is_refused_without_a_question) {
  const vexa::refc_obj<run_harness::recording_handlers> questions(new run_harness::recording_handlers);
  questions->m_node = client_.root();
  for (const char* name : {"change_destination_access", "change_destination_size", "change_destination_folder"}) {
    questions->state_callback_add(name);
    questions->set(name, "\"continue\"");
  }
  const char* const no_access =
      "Unable to save files because your user does not have sufficient privileges to save to the target directory.";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* text;
  };
  std::vector<Case> cases = {
      {"no room", [] { ft_impl::set_free_space_check([](const std::string&, uint64_t) { return false; }); },
       "Unable to save files because there is not enough disk space."},
      {"a file where the folder should be",
       [&] {
         fs::remove(into_);
         std::ofstream(into_) << "a file";
       },
       no_access},
      {"no folder", [&] { fs::remove(into_); }, no_access},
  };
  // Only a user without the power to write everywhere meets a folder's mode.
  if (::geteuid() != 0) {
    cases.push_back({"a folder it may not write",
                     [&] { fs::permissions(into_, fs::perms::owner_read | fs::perms::owner_exec); }, no_access});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string number = send({source_ + "/tree/nested/small.txt"});
    ASSERT_FALSE(number.empty());
    EXPECT_TRUE(ft_sides::eventually([&] { return desk_state(number, "status") == "done"; }));
    ft_impl::set_free_space_check({});
    EXPECT_EQ(desk_state(number, "code"), "Unable to create file.");
    EXPECT_EQ(desk_state(number, "code_nice"), c.text);
    EXPECT_EQ(questions->calls(), std::vector<std::string>{});
    if (fs::is_directory(into_)) {
      fs::permissions(into_, fs::perms::owner_all);
      EXPECT_TRUE(fs::is_empty(into_));
    }
    fs::remove(into_);
    fs::create_directories(into_);
  }
  questions->state_callback_clear();
}

// The end of the receiving side's connection, which the program's end
// follows at once, comes only after its runs cleaned up: nothing of a
// simple transfer that was under way stays in the folder.
TEST_F(dispatch_pair, the_end_of_the_connection_waits_until_its_runs_cleaned_up) {
  ASSERT_TRUE(client_.set_setting("filexfer.destination", text(into_)));
  std::ofstream(source_ + "/big.bin", std::ios::binary) << run_harness::random_bytes(4 << 20, 9);
  // The first chunk arrives; the rest waits on the way.
  desk_.transport().hold_after([](const std::string& bytes) {
    try {
      return run_harness::split(bytes).type == ft::wire::k_data_chunk;
    } catch (const vexa::exception&) {
      return false;
    }
  });
  ft::send_run_request request;
  request.paths = {source_ + "/big.bin"};
  ASSERT_FALSE(ft::start_sending_run(vexa::refc_obj<ft::transfer_session>(&desk_.transfer_session()), request).empty());
  ASSERT_TRUE(ft_sides::eventually([&] {
    // The run makes and removes entries while this walks (the work
    // folder's mark): one gone meanwhile is no failure.
    std::error_code ignored;
    for (fs::recursive_directory_iterator item(into_, ignored), end; item != end; item.increment(ignored)) {
      if (item->is_regular_file(ignored) && item->file_size(ignored) > 0 && !ignored) return true;
      ignored.clear();
    }
    return false;
  }));
  client_.stop();
  EXPECT_TRUE(fs::is_empty(into_)) << testing::PrintToString(tree_of(into_));
  desk_.transport().release_held();
}

// The audit records of one event.
size_t records_of(engine_standins::notes& audit, const std::string& event) {
  size_t count = 0;
  for (const std::string& line : audit.lines()) {
    if (line.find("state=" + event + " ") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(dispatch_pair, pausing_twice_writes_one_record_and_a_second_saved_report_changes_nothing) {
  // Nothing reaches the client: the run waits for its open's answer.
  desk_.transport().hold();
  const std::string number = send({source_ + "/tree/nested/small.txt"});
  ASSERT_FALSE(number.empty());
  const std::string base = "run.id_" + number + ".";
  for (int i = 0; i < 2; ++i) {
    const vexa::fut<quorjson::element> paused = desk_.node().call(base + "pause", text("true"));
    paused.sync();
  }
  EXPECT_TRUE(ft_sides::eventually([&] { return desk_.node().get(base + "options.pause").to_javascript() == "1"; }));
  EXPECT_EQ(records_of(audit_, "pause"), 1u) << testing::PrintToString(audit_.lines());

  // The client's reports, as if its run had ended: the first one counts.
  const std::string id = desk_.node().get(base + "ID").to_stdstring().substr(5);
  vexa_testing::log_catcher log({"send_" + id + " ft: got notification"});
  for (const int64_t status : {2, 1}) {
    client_.transfer_session().send_packet(ft::wire::write_saved_report({status, true}, id));
  }
  desk_.transport().release_held();
  // Both were read, in order.
  ASSERT_TRUE(ft_sides::eventually([&] { return log.snapshot().size() == 2; }));
  EXPECT_EQ(desk_state(number, "remote"), "cancel");
  EXPECT_NE(desk_state(number, "status"), "done") << "the saved report came second";
}

// A sender that cancels records the cancel once and says so once, also
// when the receiver's report of the cancelled run comes after.
TEST_F(dispatch_pair, a_cancel_is_recorded_and_told_once_on_the_side_that_cancelled) {
  std::ofstream(source_ + "/big.bin", std::ios::binary) << run_harness::random_bytes(4 << 20, 5);
  desk_.transport().hold_after([](const std::string& bytes) {
    try {
      return run_harness::split(bytes).type == ft::wire::k_data_chunk;
    } catch (const vexa::exception&) {
      return false;
    }
  });
  const std::string number = send({source_ + "/big.bin"});
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(desk_.transport().wait_sent(3));
  const vexa::fut<quorjson::element> cancelled = desk_.node().call("run.id_" + number + ".cancel", {});
  cancelled.sync();
  desk_.transport().release_held();
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "cancel"; }));
  EXPECT_TRUE(ft_sides::eventually([&] { return desk_state(number, "status") == "done"; }));
  size_t records = 0;
  for (const std::string& line : audit_.lines()) {
    if (line.rfind("audit 2 ", 0) == 0 && line.find("state=cancel ") != std::string::npos &&
        line.find("operation=send ") != std::string::npos) {
      ++records;
    }
  }
  EXPECT_EQ(records, 1u) << testing::PrintToString(audit_.lines());
  size_t lines = 0;
  for (const std::string& chat : desk_.chat()) lines += chat.find("has cancelled File Transfer.") != std::string::npos;
  EXPECT_EQ(lines, 1u) << testing::PrintToString(desk_.chat());
}

// Calls the limit of a run on the desk's node as soon as the run's node
// shows its first file, which the starter publishes before it hands the
// open over: the GUI's call comes in ahead of the open.
class early_limits final : public plugin_abi::state_notify_ifc {
public:
  early_limits(ft_sides::side& desk, std::vector<int64_t> limits) : desk_(desk), limits_(std::move(limits)) {}
  void add_ref() override { ++references_; }
  void release() override { --references_; }
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>*,
               const void*) override {
    const std::string changed = xapi_in<std::string>::str(path_table, path);
    const size_t run_at = changed.find("id_");
    if (called_ || run_at == std::string::npos || changed.find("progress.file") == std::string::npos) return;
    called_ = true;
    const std::string run = "run." + changed.substr(run_at, changed.find('.', run_at) - run_at);
    for (const int64_t limit : limits_) {
      quorjson::element value;
      value.make_number() = limit;
      answers_.push_back(desk_.node().call(run + ".limit_bps", value));
    }
  }
  bool called() const { return called_; }
  void wait_answers() {
    for (const vexa::fut<quorjson::element>& answer : answers_) answer.sync();
  }

private:
  ft_sides::side& desk_;
  const std::vector<int64_t> limits_;
  std::atomic<int> references_{0};
  std::atomic<bool> called_{false};
  std::vector<vexa::fut<quorjson::element>> answers_;
};

// The run's options as the desk sent them, in order, with the open's place
// among them: "open", "pause 0", "limit_bps 500".
std::vector<std::string> options_around_open(ft_sides::side& desk, const std::string& id) {
  std::vector<std::string> found;
  for (const std::string& bytes : desk.transport().sent()) {
    run_harness::split_packet packet;
    try {
      packet = run_harness::split(bytes);
    } catch (const vexa::exception&) {
      continue;  // a command
    }
    if (packet.id != id) continue;
    if (packet.type == ft::wire::k_open) found.push_back("open");
    if (packet.type != ft::wire::k_options) continue;
    std::string name;
    vexa_packet<std::string>::pop(packet.body, name);
    long long value = 0;
    if (name == "pause") {
      bool paused = false;
      vexa_packet<bool>::pop(packet.body, paused);
      value = paused ? 1 : 0;
    } else {
      vexa_packet<long long>::pop(packet.body, value);
    }
    found.push_back(name + " " + std::to_string(value));
  }
  return found;
}

// Options changed before the open went wait for it and then go as they
// stand; the peer knows the run by then and the transfer ends well.
TEST_F(dispatch_pair, options_set_before_the_open_follow_it_with_their_latest_values) {
  early_limits watcher(desk_, {100, 50000});
  // A node's watchers go with the node.
  const plugin_abi::state_ref watched = desk_.node();
  ASSERT_TRUE(watched.notify_add("run", &watcher, false));
  const std::string number = send({source_ + "/tree"});
  watched.notify_remove("run", &watcher);
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(watcher.called());
  watcher.wait_answers();
  const std::string id = desk_state(number, "ID").substr(5);
  // The peer saved it all: it was not told of a run it never knew.
  ASSERT_TRUE(ft_sides::eventually([&] { return desk_state(number, "remote") == "saved"; }))
      << testing::PrintToString(options_around_open(desk_, id));
  EXPECT_TRUE(ft_sides::eventually([&] { return desk_state(number, "status") == "done"; }));
  EXPECT_EQ(tree_of(into_ + "/tree"), tree_of(source_ + "/tree"));
  EXPECT_EQ(options_around_open(desk_, id), (std::vector<std::string>{"open", "pause 0", "limit_bps 50000"}));
}

// Waits until the work posted to the run so far has been done.
void drain(const vexa::refc_obj<ft::transfer_ifc>& entry) {
  auto* run = dynamic_cast<ft_impl::transfer_impl*>(entry.get());
  if (!run) return;
  std::promise<void> done;
  run->post([&done] { done.set_value(); });
  done.get_future().wait();
}

// With the real meters, a limit holds the sending run to it on the test
// clock: the clock moves only while both runs wait.
class limited_pair : public dispatch_pair {
protected:
  vexa_testing::manual_clock clock_;
};

TEST_F(limited_pair, a_limit_of_200_bytes_per_ms_holds_over_10_seconds) {
  std::ofstream(source_ + "/big.bin", std::ios::binary) << run_harness::random_bytes(6 << 20, 3);
  const std::string number = send({source_ + "/big.bin"});
  ASSERT_FALSE(number.empty());
  const std::string key = desk_.node().get("run.id_" + number + ".ID").to_stdstring();
  const vexa::fut<quorjson::element> limited =
      desk_.node().call("run.id_" + number + ".limit_bps", text("200"));
  limited.sync();
  const auto sender = desk_.transfer_session().find_transfer(key);
  ASSERT_TRUE(sender);
  vexa::refc_obj<ft::transfer_ifc> receiver;
  ASSERT_TRUE(ft_sides::eventually([&] {
    receiver = client_.transfer_session().find_transfer("recv_" + key.substr(5));
    return static_cast<bool>(receiver);
  }));
  // The limit counts what goes on the wire.
  const auto sent = [&] {
    int64_t bytes = 0;
    for (const std::string& packet : desk_.transport().sent()) bytes += static_cast<int64_t>(packet.size());
    return bytes;
  };
  // Settle the start, then measure 10 s of the test clock.
  for (int i = 0; i < 3; ++i) {
    drain(sender);
    drain(receiver);
  }
  const int64_t before = sent();
  for (int step = 0; step < 10000; ++step) {
    for (int i = 0; i < 2; ++i) {
      drain(sender);
      drain(receiver);
    }
    clock_.advance(1);
  }
  for (int i = 0; i < 2; ++i) {
    drain(sender);
    drain(receiver);
  }
  // The sending run aims at 97 % of its limit and waits 7 % longer than the
  // meter asks, which settles near 90 % of it.
  const double ratio = static_cast<double>(sent() - before) / (200.0 * 10000);
  EXPECT_GT(ratio, 0.85);
  EXPECT_LT(ratio, 1.1);
}

}  // namespace
