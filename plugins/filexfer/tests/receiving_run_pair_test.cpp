// Whole transfers between two sides joined by the loopback pair: a sending
// run on one side, its receiving run on the other, opened by a stand-in of
// the message dispatcher.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "filexfer/engine_seams.h"
#include "filexfer/receiving_run.h"
#include "filexfer/sending_run.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "support/engine_standins.h"
#include "support/ft_sides.h"
#include "support/run_harness.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using run_harness::random_bytes;

using run_ptr = vexa::refc_obj<ft_impl::transfer_impl>;

// The type of a transfer packet's bytes; -1 for other packets.
long long type_of(const std::string& bytes) {
  try {
    return run_harness::split(bytes).type;
  } catch (const vexa::exception&) {
    return -1;
  }
}

// Routes one side's packets by key, as the dispatcher does; the open packet
// of the expected transfer opens a receiving run into the given folder.
// Anything else is a command.
class dispatcher {
public:
  void expect(const std::string& id, const std::string& folder) {
    const std::lock_guard<std::mutex> hold(mutex_);
    id_ = id;
    folder_ = folder;
  }
  run_ptr receiver() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return receiver_;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    receiver_ = {};
    id_.clear();
  }

  void dispatch(ft::transfer_session& session, const netbuf& packet) {
    netbuf rest = packet;
    long long type = -1;
    std::string id;
    vexa_packet<long long>::pop(rest, type);
    vexa_packet<std::string>::pop(rest, id);
    if (type == ft::wire::k_open) return open(session, id, rest);
    const std::string first = type == ft::wire::k_ack || type == ft::wire::k_options || type == 60 ? "send_" : "recv_";
    vexa::refc_obj<ft::transfer_ifc> run = session.find_transfer(first + id);
    if (!run && first == "send_" && type != 60) run = session.find_transfer("recv_" + id);
    if (!run) throw vexa::exception("not a transfer message");
    if (type == 60) {
      run->saved_report(rest);
    } else {
      run->received(type, rest);
    }
  }

private:
  void open(ft::transfer_session& session, const std::string& id, netbuf rest) {
    std::string folder;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (id.empty() || id != id_) throw vexa::exception("not a transfer message");
      folder = folder_;
    }
    int kind = 0;
    unsigned long long total = 0;
    vexa_packet<int>::pop(rest, kind);
    vexa_packet<unsigned long long>::pop(rest, total);
    const run_ptr run(new ft_impl::transfer_impl(vexa::refc_obj<ft::transfer_session>(&session)));
    ft_impl::receiving_logic& logic = ft_impl::attach_receiving_logic(*run, total);
    ft_impl::transfer_impl::start_args args;
    args.sending = false;
    args.kind = kind;
    args.id = id;
    run->start(args);
    session.add_transfer(vexa::refc_obj<ft::transfer_ifc>(run.raw()));
    run->post([&logic, folder] { logic.open(folder); });
    const std::lock_guard<std::mutex> hold(mutex_);
    receiver_ = run;
  }

  std::mutex mutex_;
  std::string id_;
  std::string folder_;
  run_ptr receiver_;
};

class receiving_run_pair_test : public ::testing::Test {
protected:
  receiving_run_pair_test() {
    ft::engine_seams seams;
    seams.make_audit = [this](plugin_abi::audit_ifc*, const vexa::refc_obj<ft_common::v4_impl>&) {
      return vexa::refc_obj<ft_audit::audit_ifc>(new engine_standins::recording_audit(audit_, 2));
    };
    seams.dispatch = [this](ft::transfer_session& session, const netbuf& packet) {
      dispatcher_.dispatch(session, packet);
    };
    ft::install_engine_seams(std::move(seams));
    desk_.open();
    client_.open();
    ft_sides::link(desk_, client_);
    desk_.start();
    client_.start();
    desk_handlers_->m_node = desk_.root();
    client_handlers_->m_node = client_.root();
    for (const auto& handlers : {desk_handlers_, client_handlers_}) handlers->state_callback_add("transfer_completed_notify");
  }
  ~receiving_run_pair_test() override {
    dispatcher_.clear();
    desk_.stop();
    client_.stop();
    desk_handlers_->state_callback_clear();
    client_handlers_->state_callback_clear();
    ft::install_engine_seams({});
  }

  // The GUI's notices of finished runs on one side.
  static std::vector<std::string> notices(const vexa::refc_obj<run_harness::recording_handlers>& handlers) {
    std::vector<std::string> found;
    for (const std::string& call : handlers->calls()) {
      if (call.rfind("transfer_completed_notify ", 0) == 0) found.push_back(call);
    }
    return found;
  }

  std::string state(ft_sides::side& side, const run_ptr& run, const std::string& path) {
    const quorjson::element value = side.node().get(run->state_id() + "." + path);
    if (const long long* number = value.c_number()) return std::to_string(*number);
    return value.to_stdstring();
  }

  // Starts sending the tree from the desk into the client's folder.
  run_ptr begin(int32_t kind, const std::string& tree, const std::string& into) {
    const run_ptr sender(new ft_impl::transfer_impl(vexa::refc_obj<ft::transfer_session>(&desk_.transfer_session())));
    ft_impl::transfer_impl::start_args args;
    args.kind = kind;
    sender->start(args);
    desk_.transfer_session().add_transfer(vexa::refc_obj<ft::transfer_ifc>(sender.raw()));
    sender->sender()->add_base_folder(std::filesystem::path(tree).parent_path().string());
    sender->sender()->add_sync_entries(tree);
    dispatcher_.expect(sender->id(), into);
    netbuf open;
    vexa_packet<unsigned long long>::push(open, static_cast<unsigned long long>(sender->sender()->total_size()));
    vexa_packet<int>::push(open, kind);
    ft::wire::push_envelope(open, sender->id(), ft::wire::k_open);
    sender->post([sender, open] { sender->sender()->opened(open); });
    return sender;
  }

  // Sends the tree from the desk into the client's folder; both runs end.
  void transfer(int32_t kind, const std::string& tree, const std::string& into) {
    const run_ptr sender = begin(kind, tree, into);
    EXPECT_TRUE(ft_sides::eventually([&] { return state(desk_, sender, "status") == "done"; }));
    const run_ptr receiver = dispatcher_.receiver();
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(ft_sides::eventually([&] { return state(client_, receiver, "status") == "done"; }));
    EXPECT_TRUE(ft_sides::eventually([&] { return state(desk_, sender, "remote") == "saved"; }));
    EXPECT_EQ(state(client_, receiver, "options.cancel"), "0");
    // Each side tells its GUI once that its run finished.
    for (const auto& [handlers, run] : {std::pair{desk_handlers_, sender}, std::pair{client_handlers_, receiver}}) {
      const std::string notice = "transfer_completed_notify {\"transfer_id\":\"" + run->key() + "\"}";
      EXPECT_TRUE(ft_sides::eventually([&] {
        const std::vector<std::string> all = notices(handlers);
        return std::count(all.begin(), all.end(), notice) >= 1;
      }));
      const std::vector<std::string> all = notices(handlers);
      EXPECT_EQ(std::count(all.begin(), all.end(), notice), 1) << notice;
    }
  }

  // The tree every case sends: every kind of entry and of name.
  void SetUp() override {
    const std::string tree = source();
  std::filesystem::create_directories(tree + "/a b/n1/n2");
  std::filesystem::create_directories(tree + "/emptydir");
  vexa_testing::write_file(tree + "/empty", "");
  vexa_testing::write_file(tree + "/one", "1");
  vexa_testing::write_file(tree + "/a b/16k", random_bytes(16384, 1));
  vexa_testing::write_file(tree + "/a b/32k", random_bytes(32768, 2));
  vexa_testing::write_file(tree + "/a b/n1/n2/x[*?]\\\xc3\xbc name", random_bytes(5000, 3));
    vexa_testing::write_file(tree + "/big", random_bytes(50 << 20, 4));
  }
  std::string source() const { return folder_.file("src/tree"); }

  // One transfer of the tree into a new folder: it arrives byte for byte,
  // nothing of the run's own stays beside it, and both sides record each
  // file's finish with the file's hash.
  void check_transfer(int32_t kind, bool compressed) {
    const std::string into = folder_.file("dest");
    ASSERT_EQ(::mkdir(into.c_str(), 0700), 0);
    for (ft_sides::side* side : {&desk_, &client_}) {
      side->transfer_session().zip_on = compressed;
      side->transfer_session().has_rpc_v2 = true;
    }
    transfer(kind, source(), into);
    // The synchronisation records are the receiver's own.
    EXPECT_EQ(std::system(("diff -r -x .file.sync.dat '" + source() + "' '" + into + "/tree'").c_str()), 0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(into)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"tree"});
    std::set<std::string> sent;
    std::set<std::string> received;
    for (const std::string& line : audit_.lines()) {
      if (line.find(" state=finish ") == std::string::npos) continue;
      const size_t hash = line.find(" file_hash=");
      const std::string value = line.substr(hash + 11, line.find(' ', hash + 1) - hash - 11);
      (line.find(" operation=send ") != std::string::npos ? sent : received).insert(value);
    }
    for (const char* name : {"empty", "one", "a b/16k", "a b/32k", "big"}) {
      SCOPED_TRACE(name);
      const std::string hash = sha256sum(source() + "/" + name);
      EXPECT_EQ(sent.count(hash), 1u);
      EXPECT_EQ(received.count(hash), 1u);
    }
    if (kind == ft_impl::transfer_impl::k_sync) {
      for (const char* name : {"one", "big"}) {
        struct stat from {};
        struct stat to {};
        ASSERT_EQ(::stat((source() + "/" + name).c_str(), &from), 0);
        ASSERT_EQ(::stat((into + "/tree/" + name).c_str(), &to), 0);
        EXPECT_EQ(from.st_mtime, to.st_mtime) << name;
      }
    }
  }

  // The bytes of file data the desk sent uncompressed.
  size_t data_sent() {
    size_t data = 0;
    for (const std::string& bytes : desk_.transport().sent()) {
      if (type_of(bytes) != ft::wire::k_data_chunk) continue;
      data += ft::wire::read_data_chunk(run_harness::split(bytes).body, false).data.size();
    }
    return data;
  }

  static std::string sha256sum(const std::string& path) {
    FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    char hex[65] = {};
    const size_t got = pipe ? std::fread(hex, 1, 64, pipe) : 0;
    if (pipe) ::pclose(pipe);
    return std::string(hex, got);
  }

  vexa_testing::temp_folder folder_;
  engine_standins::notes audit_;
  dispatcher dispatcher_;
  ft_sides::side desk_{false};
  ft_sides::side client_{true};
  vexa::refc_obj<run_harness::recording_handlers> desk_handlers_{new run_harness::recording_handlers};
  vexa::refc_obj<run_harness::recording_handlers> client_handlers_{new run_harness::recording_handlers};
};

TEST_F(receiving_run_pair_test, ATreeArrivesWhole) { check_transfer(ft_impl::transfer_impl::k_simple, false); }

TEST_F(receiving_run_pair_test, ACompressedTreeArrivesWhole) {
  check_transfer(ft_impl::transfer_impl::k_simple, true);
}

// The file manager's push, whose small files go ahead of the receiver's
// answers and whose large one waits for its header's.
TEST_F(receiving_run_pair_test, AFileManagerTreeArrivesWhole) {
  check_transfer(ft_impl::transfer_impl::k_file_manager, true);
}

// Files of a file-manager push still on the way when the receiver refuses
// one, or when either side cancels, end with both runs: the sender learns
// why, the receiver places only files before the stop and keeps no part
// file. The files outgrow the first budget, so the sender stops for
// answers with several headers unanswered.
TEST_F(receiving_run_pair_test, FilesSentAheadOfTheAnswersEndWithTheRunThatStops) {
  const std::string tree = folder_.file("ahead/tree");
  std::filesystem::create_directories(tree);
  const std::vector<std::string> names = {"f1", "f2", "f3", "f4", "f5", "f6"};
  for (size_t i = 0; i < names.size(); ++i) {
    vexa_testing::write_file(tree + "/" + names[i], random_bytes(5000, static_cast<int>(20 + i)));
  }
  enum stop_kind { refused, by_sender, by_receiver };
  struct Case {
    const char* name;
    stop_kind stop;
    bool told_desk;     // the stop reaches the sender, else the receiver
    const char* key;    // what the side told publishes
    const char* value;
  };
  // The receiver's cancel reaches the sender as its reason, or as its
  // report when the sender's answers let it end its list first.
  const Case cases[] = {{"f3 refused", refused, true, "code", "Unable to create file."},
                        {"cancelled by the sender", by_sender, false, "code", "User aborted operation."},
                        {"cancelled by the receiver", by_receiver, true, "remote", "cancel"}};
  const auto headers_sent = [&] {
    size_t headers = 0;
    for (const std::string& bytes : desk_.transport().sent()) headers += type_of(bytes) == ft::wire::k_file_header;
    return headers;
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string into = folder_.file("ahead" + std::to_string(++round));
    std::filesystem::create_directories(into + "/tree");
    // A folder that cannot go where f3's part file would be.
    if (c.stop == refused) {
      std::filesystem::create_directories(into + "/tree/f3.file_part");
      vexa_testing::write_file(into + "/tree/f3.file_part/kept", "x");
    }
    dispatcher_.clear();
    desk_.transport().clear();
    // The receiver's answers after the one to the run's open, or for the
    // refusal the sender's packets after the open, wait on the way until
    // three headers went.
    ft_sides::loopback& held = c.stop == refused ? desk_.transport() : client_.transport();
    const long long last_through = c.stop == refused ? ft::wire::k_open : ft::wire::k_ack;
    held.hold_after([last_through](const std::string& bytes) { return type_of(bytes) == last_through; });
    const run_ptr sender = begin(ft_impl::transfer_impl::k_file_manager, tree, into);
    ASSERT_TRUE(ft_sides::eventually([&] { return headers_sent() >= 3; }));
    const run_ptr receiver = c.stop == refused ? run_ptr() : dispatcher_.receiver();
    if (c.stop == by_sender) sender->cancel();
    if (c.stop == by_receiver) {
      ASSERT_TRUE(receiver);
      receiver->cancel();
    }
    held.release_held();
    EXPECT_TRUE(ft_sides::eventually([&] { return state(desk_, sender, "status") == "done"; }));
    const run_ptr received = dispatcher_.receiver();
    ASSERT_TRUE(received);
    EXPECT_TRUE(ft_sides::eventually([&] { return state(client_, received, "status") == "done"; }));
    EXPECT_TRUE(ft_sides::eventually([&] {
      return (c.told_desk ? state(desk_, sender, c.key) : state(client_, received, c.key)) == c.value;
    }));
    // What was placed is whole and a start of the list, never all of it.
    std::vector<std::string> placed;
    std::vector<std::string> parts;
    for (const auto& entry : std::filesystem::directory_iterator(into + "/tree")) {
      const std::string name = entry.path().filename().string();
      (name.find(".file_part") == std::string::npos ? placed : parts).push_back(name);
    }
    std::sort(placed.begin(), placed.end());
    ASSERT_LT(placed.size(), names.size());
    EXPECT_EQ(placed, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(placed.size())));
    for (const std::string& name : placed) {
      EXPECT_TRUE(vexa_testing::read_file(into + "/tree/" + name) == vexa_testing::read_file(tree + "/" + name))
          << name;
    }
    if (c.stop == refused) {
      EXPECT_EQ(placed, (std::vector<std::string>{"f1", "f2"}));
      EXPECT_EQ(parts, std::vector<std::string>{"f3.file_part"});
      EXPECT_TRUE(std::filesystem::exists(into + "/tree/f3.file_part/kept"));
    } else {
      EXPECT_EQ(parts, std::vector<std::string>{});
    }
  }
}

// A synchronised tree takes its source's times; the same tree again is
// skipped file by file on its headers.
TEST_F(receiving_run_pair_test, ASynchronisedTreeKeepsItsTimesAndIsSkippedTheSecondTime) {
  check_transfer(ft_impl::transfer_impl::k_sync, true);
  dispatcher_.clear();
  vexa_testing::log_catcher log;
  desk_.transport().clear();
  transfer(ft_impl::transfer_impl::k_sync, source(), folder_.file("dest"));
  size_t chunks = 0;
  for (const std::string& bytes : desk_.transport().sent()) {
    if (type_of(bytes) == ft::wire::k_data_chunk) ++chunks;
  }
  EXPECT_EQ(chunks, 0u);
  std::set<std::string> skipped;
  for (const std::string& line : log.snapshot()) {
    const size_t at = line.find("ft_recv: Skip " + folder_.file("dest/tree/"));
    if (at != std::string::npos) skipped.insert(line.substr(line.find("/tree/", at) + 6));
  }
  EXPECT_EQ(skipped, (std::set<std::string>{"a b/16k", "a b/32k", "a b/n1/n2/x[*?]\\\xc3\xbc name", "big", "empty",
                                            "one"}));
  EXPECT_EQ(std::system(("diff -r -x .file.sync.dat '" + source() + "' '" + folder_.file("dest") + "/tree'").c_str()), 0);
}

// A cancel from either side in the middle of a file ends both runs, the
// other side learns why, nothing of the file stays at the receiver and an
// old target keeps its bytes; while the file is received, its part file is
// locked against other processes.
TEST_F(receiving_run_pair_test, ACancelMidFileFromEitherSideEndsBothRuns) {
  const std::string tree = folder_.file("single/tree");
  std::filesystem::create_directories(tree);
  vexa_testing::write_file(tree + "/big", random_bytes(4 << 20, 7));
  struct Case {
    const char* name;
    int32_t kind;
    bool by_receiver;
  };
  const Case cases[] = {
      {"simple, by the sender", ft_impl::transfer_impl::k_simple, false},
      {"simple, by the receiver", ft_impl::transfer_impl::k_simple, true},
      {"sync, by the sender", ft_impl::transfer_impl::k_sync, false},
      {"sync, by the receiver", ft_impl::transfer_impl::k_sync, true},
  };
  const std::string script = folder_.file("try_lock.py");
  vexa_testing::write_file(script,
                           "import fcntl, sys\n"
                           "f = open(sys.argv[1], 'r+')\n"
                           "try:\n"
                           "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                           "    print('locked')\n"
                           "except OSError:\n"
                           "    print('refused')\n");
  const std::string try_lock = vexa_testing::python_command() + " " + script;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string into = folder_.file("stop" + std::to_string(++round));
    ASSERT_EQ(::mkdir(into.c_str(), 0700), 0);
    const bool sync = c.kind == ft_impl::transfer_impl::k_sync;
    if (sync) {
      std::filesystem::create_directories(into + "/tree");
      vexa_testing::write_file(into + "/tree/big", "old bytes");
    }
    dispatcher_.clear();
    // The first chunk of the file arrives; the rest waits on the way.
    desk_.transport().hold_after(
        [](const std::string& bytes) { return type_of(bytes) == ft::wire::k_data_chunk; });
    const run_ptr sender = begin(c.kind, tree, into);
    const auto part_files = [&] {
      std::vector<std::string> found;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(into)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".file_part";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            !entry.is_directory()) {
          found.push_back(entry.path().string());
        }
      }
      return found;
    };
    ASSERT_TRUE(ft_sides::eventually([&] {
      const std::vector<std::string> found = part_files();
      std::error_code error;
      return found.size() == 1 && std::filesystem::file_size(found[0], error) > 0 && !error;
    }));
    const run_ptr receiver = dispatcher_.receiver();
    ASSERT_TRUE(receiver);
    // Another process that honours locks cannot take the file meanwhile.
    EXPECT_EQ(vexa_testing::run_tool(try_lock + " '" + part_files()[0] + "'", ""), "refused\n");
    (c.by_receiver ? receiver : sender)->cancel();
    desk_.transport().release_held();
    EXPECT_TRUE(ft_sides::eventually([&] { return state(desk_, sender, "status") == "done"; }));
    EXPECT_TRUE(ft_sides::eventually([&] { return state(client_, receiver, "status") == "done"; }));
    if (c.by_receiver) {
      EXPECT_EQ(state(desk_, sender, "code"), "User aborted operation.");
    } else {
      EXPECT_EQ(state(client_, receiver, "code"), "User aborted operation.");
    }
    EXPECT_EQ(part_files(), std::vector<std::string>{});
    if (sync) {
      EXPECT_EQ(vexa_testing::read_file(into + "/tree/big"), "old bytes");
    } else {
      EXPECT_FALSE(std::filesystem::exists(into + "/tree/big"));
    }
  }
}

// A target changed since the last synchronisation is not lost: it is kept
// beside the source's copy under the first free numbered name.
TEST_F(receiving_run_pair_test, ATargetChangedSinceTheLastSynchronisationIsKept) {
  check_transfer(ft_impl::transfer_impl::k_sync, false);
  dispatcher_.clear();
  const std::string target = folder_.file("dest/tree/a b/16k");
  vexa_testing::write_file(target, "changed here");
  const std::filesystem::file_time_type later = std::filesystem::last_write_time(target) + std::chrono::hours(1);
  std::filesystem::last_write_time(target, later);
  transfer(ft_impl::transfer_impl::k_sync, source(), folder_.file("dest"));
  EXPECT_TRUE(vexa_testing::read_file(target) == vexa_testing::read_file(source() + "/a b/16k"));
  EXPECT_EQ(vexa_testing::read_file(folder_.file("dest/tree/a b/16k(1)")), "changed here");
}

// A file changed only at the source replaces its synchronised copy: the
// copy is the one the last synchronisation placed, and nobody touched it.
TEST_F(receiving_run_pair_test, AFileChangedOnlyAtTheSourceReplacesItsCopy) {
  check_transfer(ft_impl::transfer_impl::k_sync, false);
  dispatcher_.clear();
  const std::string changed = source() + "/a b/16k";
  vexa_testing::write_file(changed, "changed at the source");
  std::filesystem::last_write_time(changed, std::filesystem::last_write_time(changed) + std::chrono::hours(1));
  transfer(ft_impl::transfer_impl::k_sync, source(), folder_.file("dest"));
  EXPECT_EQ(vexa_testing::read_file(folder_.file("dest/tree/a b/16k")), "changed at the source");
  EXPECT_FALSE(std::filesystem::exists(folder_.file("dest/tree/a b/16k(1)")));
}

// An old part file of a synchronisation is continued only when its start
// is the source's: then just the rest crosses the pair; otherwise the file
// comes whole.
TEST_F(receiving_run_pair_test, AnOldPartFileIsContinuedOnlyWhenItsStartMatches) {
  const std::string tree = folder_.file("resume/tree");
  std::filesystem::create_directories(tree);
  const std::string full = random_bytes(100000, 8);
  vexa_testing::write_file(tree + "/f", full);
  for (ft_sides::side* side : {&desk_, &client_}) side->transfer_session().zip_on = false;
  struct Case {
    const char* name;
    std::string part;
    const char* line;  // logged by one side
    size_t data;       // bytes of file data on the pair
  };
  const Case cases[] = {
      {"matching start", full.substr(0, 30000), "file already copied tils 30000", 70000},
      {"different start", random_bytes(30000, 9), "Requesting md5 of size 30000", 100000},
      {"empty", "", "Ignore old part file", 100000},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string into = folder_.file("resumed" + std::to_string(++round));
    std::filesystem::create_directories(into + "/tree");
    vexa_testing::write_file(into + "/tree/f.file_part", c.part);
    ASSERT_EQ(::chmod((into + "/tree/f.file_part").c_str(), 0600), 0);
    dispatcher_.clear();
    desk_.transport().clear();
    vexa_testing::log_catcher log;
    transfer(ft_impl::transfer_impl::k_sync, tree, into);
    EXPECT_TRUE(vexa_testing::read_file(into + "/tree/f") == full);
    EXPECT_FALSE(std::filesystem::exists(into + "/tree/f.file_part"));
    EXPECT_EQ(data_sent(), c.data);
    const std::vector<std::string> lines = log.snapshot();
    const auto logged = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged(c.line));
    if (c.data == full.size()) {
      EXPECT_FALSE(logged("file already copied tils"));
    }
  }
}

// In a file-manager push an old part file of a file that streams right
// behind its header is replaced, as its resume would come too late; a
// larger file's is continued when its start matches.
TEST_F(receiving_run_pair_test, AFileManagersOldPartFileIsContinuedOnlyForAFileThatWaitsForItsAnswer) {
  for (ft_sides::side* side : {&desk_, &client_}) side->transfer_session().zip_on = false;
  const size_t limit = static_cast<size_t>(ft::transfer_session::k_ahead_limit);
  struct Case {
    const char* name;
    size_t size;
    size_t data;  // bytes of file data on the pair
  };
  const Case cases[] = {
      {"streams ahead", 100000, 100000},
      {"at the limit", limit, limit},
      {"waits for its answer", limit + 1, limit + 1 - 30000},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = folder_.file("fm_resume" + std::to_string(++round) + "/tree");
    std::filesystem::create_directories(tree);
    const std::string full = random_bytes(c.size, 11);
    vexa_testing::write_file(tree + "/f", full);
    const std::string into = folder_.file("fm_resumed" + std::to_string(round));
    std::filesystem::create_directories(into + "/tree");
    vexa_testing::write_file(into + "/tree/f.file_part", full.substr(0, 30000));
    dispatcher_.clear();
    desk_.transport().clear();
    transfer(ft_impl::transfer_impl::k_file_manager, tree, into);
    EXPECT_TRUE(vexa_testing::read_file(into + "/tree/f") == full);
    EXPECT_FALSE(std::filesystem::exists(into + "/tree/f.file_part"));
    EXPECT_EQ(data_sent(), c.data);
  }
}

// A source that shrinks after its header went stops the run with reason
// 11 from the receiver, and the old target keeps its bytes.
TEST_F(receiving_run_pair_test, ASourceCutShortAfterItsHeaderStopsTheRunAndLeavesTheTarget) {
  const std::string tree = folder_.file("cut/tree");
  std::filesystem::create_directories(tree);
  vexa_testing::write_file(tree + "/f", random_bytes(100000, 10));
  const std::string into = folder_.file("cut_into");
  std::filesystem::create_directories(into + "/tree");
  vexa_testing::write_file(into + "/tree/f", "old bytes");
  for (ft_sides::side* side : {&desk_, &client_}) side->transfer_session().zip_on = false;
  // The receiver's answer to the file's header waits until the source is cut.
  desk_.transport().hold_after([this](const std::string& bytes) {
    if (type_of(bytes) == ft::wire::k_file_header && bytes.find("tree/f") != std::string::npos) {
      client_.transport().hold();
    }
    return false;
  });
  const run_ptr sender = begin(ft_impl::transfer_impl::k_sync, tree, into);
  ASSERT_TRUE(ft_sides::eventually([&] { return std::filesystem::exists(into + "/tree/f.file_part"); }));
  std::filesystem::resize_file(tree + "/f", 1000);
  client_.transport().release_held();
  EXPECT_TRUE(ft_sides::eventually([&] { return state(desk_, sender, "status") == "done"; }));
  const run_ptr receiver = dispatcher_.receiver();
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(ft_sides::eventually([&] { return state(client_, receiver, "status") == "done"; }));
  std::vector<long long> reasons;
  for (const std::string& bytes : client_.transport().sent()) {
    if (type_of(bytes) != ft::wire::k_ack) continue;
    run_harness::split_packet packet = run_harness::split(bytes);
    long long reason = -1;
    vexa_packet<long long>::pop(packet.body, reason);
    reasons.push_back(reason);
  }
  EXPECT_EQ(reasons.back(), 11);
  EXPECT_EQ(vexa_testing::read_file(into + "/tree/f"), "old bytes");
  EXPECT_FALSE(std::filesystem::exists(into + "/tree/f.file_part"));
}

}  // namespace
