#include "filexfer/receiving_run.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/net-buffers/zstream.h"
#include "base/text/hash.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "filexfer/destination.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "support/run_harness.h"
#include "testing/support.h"

namespace {

using run_harness::random_bytes;

using run_harness::harness;
using run_ptr = vexa::refc_obj<ft_impl::transfer_impl>;

struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

netbuf bytes_of(const std::string& text) {
  netbuf out;
  out.append(text.data(), static_cast<int32_t>(text.size()));
  return out;
}

std::string md5_of(const std::string& bytes) {
  xstd::md5 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

// Writes the sender's side of one run: headers and chunks as a sender
// builds them, with its own compressor, sequence and running CRC.
class sender_script {
public:
  sender_script(const run_ptr& run, bool compressed) : run_(run), compressed_(compressed) {}

  netbuf header(const std::string& name, uint64_t size, bool is_file = true) {
    crc_ = 0;
    ft::wire::file_header h;
    h.name = name;
    h.size = size;
    h.is_file = is_file;
    return ft::wire::write_file_header(h, run_->id(), false, true);
  }
  // One chunk of bytes; the tweak may change it before it is written.
  netbuf chunk(const std::string& bytes, bool ack_request = false,
               const std::function<void(ft::wire::data_chunk&)>& tweak = {}) {
    ft::wire::data_chunk c;
    c.ack_request = ack_request;
    netbuf raw = bytes_of(bytes);
    vexa::update_crc_32(&crc_, bytes.data(), bytes.size());
    c.crc = crc_;
    c.sequence = sequence_++;
    c.raw_count = raw.size();
    if (compressed_) {
      compressor_.push(c.data, raw);
      compressor_.sync_flush(c.data);
    } else {
      c.data = raw;
    }
    if (tweak) tweak(c);
    return ft::wire::write_data_chunk(c, run_->id(), compressed_);
  }

private:
  run_ptr run_;
  const bool compressed_;
  uint32_t crc_ = 0;
  uint64_t sequence_ = 0;
  vexa::zlib_compress compressor_{false};
};

using answer_table = run_harness::recording_handlers;

class receiving_run_test : public ::testing::Test {
protected:
  receiving_run_test() {
    answers_->m_node = h_.session().node();
    for (const char* name : {"transfer_done", "transfer_done_saved"}) answers_->state_callback_add(name);
  }
  ~receiving_run_test() override {
    answers_->answer_held();
    answers_->state_callback_clear();
  }

  // A receiving run of the kind into the test's destination folder, opened
  // as the dispatcher opens it.
  run_ptr start_run(int32_t kind, bool compressed, uint64_t total = 0) {
    h_.session().zip_on = compressed;
    h_.session().has_rpc_v2 = true;
    run_ptr run = h_.make_run();
    logic_ = &ft_impl::attach_receiving_logic(*run, total);
    ft_impl::transfer_impl::start_args args;
    args.sending = false;
    args.kind = kind;
    args.id = "77" + std::to_string(++runs_);
    h_.start(run, args);
    bool opened = false;
    harness::on_run(run, [&] { opened = logic_->open(destination()); });
    EXPECT_TRUE(opened);
    return run;
  }
  std::string destination() const { return folder_.file("dest"); }
  // The acknowledgements sent so far: the reason, "@offset" after 20 and
  // 21 when one came.
  std::vector<std::string> acks() {
    std::vector<std::string> out;
    for (const auto& packet : h_.sent()) {
      if (packet.type != ft::wire::k_ack) continue;
      netbuf body = packet.body;
      long long reason = -1;
      vexa_packet<long long>::pop(body, reason);
      std::string text = std::to_string(reason);
      if ((reason == ft::wire::k_skip_file || reason == ft::wire::k_get_md5) && !body.empty()) {
        unsigned long long offset = 0;
        vexa_packet<unsigned long long>::pop(body, offset);
        text += "@" + std::to_string(offset);
      }
      out.push_back(text);
    }
    return out;
  }
  bool wait_acks(const std::vector<std::string>& expected) {
    return ft_sides::eventually([&] { return acks() == expected; });
  }
  // The end of the run as the sender ends it.
  void end(const run_ptr& run) {
    harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_eot));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
  }
  // Every packet, delivered and handled in order.
  void deliver(const run_ptr& run, const std::vector<netbuf>& packets) {
    for (const netbuf& packet : packets) harness::deliver(run, packet);
    harness::on_run(run, [] {});
  }
  // The names left in the destination folder, sorted.
  std::vector<std::string> left() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(destination())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void SetUp() override { ASSERT_EQ(::mkdir(destination().c_str(), 0700), 0); }

  vexa_testing::temp_folder folder_;
  harness h_;
  vexa::refc_obj<answer_table> answers_{new answer_table};
  ft_impl::receiving_logic* logic_ = nullptr;
  int runs_ = 0;
};

// A simple transfer writes into a work folder and, at its end, moves what
// it received into the destination: every byte arrives, each header and
// each chunk that asks is answered, and no work folder or part file stays.
TEST_F(receiving_run_test, SimpleTransferPlacesItsFilesAndLeavesNoWorkFolder) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    h_.side().transport().clear();
    for (const auto& entry : std::filesystem::directory_iterator(destination())) std::filesystem::remove_all(entry);

    const std::string big = random_bytes(40000, 3);
    const run_ptr run = start_run(ft_impl::transfer_impl::k_simple, compressed, 40001);
    sender_script s(run, compressed);
    deliver(run, {s.header("d", 0, false), s.header("d/e", 0, false), s.header("d/one", 1), s.chunk("1", true),
                  s.header("d/big", big.size()), s.chunk(big.substr(0, 30000)), s.chunk(big.substr(30000), true),
                  s.header("d/empty", 0), s.chunk(""), s.header("top", 3), s.chunk("abc")});
    end(run);
    EXPECT_EQ(acks(), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(vexa_testing::read_file(destination() + "/d/one"), "1");
    EXPECT_TRUE(vexa_testing::read_file(destination() + "/d/big") == big);
    EXPECT_EQ(vexa_testing::read_file(destination() + "/d/empty"), "");
    EXPECT_EQ(vexa_testing::read_file(destination() + "/top"), "abc");
    EXPECT_TRUE(exists(destination() + "/d/e"));
    EXPECT_EQ(left(), (std::vector<std::string>{"d", "top"}));
    EXPECT_EQ(h_.state(run, "progress.done"), "40004");
  }
}

// A run's placed files get the permissions a new file of the process had
// when the run began, also after the umask changed during the run; the
// part files stay this user's alone until then.
TEST_F(receiving_run_test, PlacedFilesTakeTheUmaskOfTheRunsStart) {
  const mode_t saved = ::umask(027);
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, false, 4);
  ::umask(077);
  sender_script s(run, false);
  deliver(run, {s.header("a", 2), s.chunk("aa"), s.header("b", 2), s.chunk("bb")});
  const struct stat part = status_of(destination() + "/b.file_part");
  end(run);
  ::umask(saved);
  EXPECT_EQ(part.st_mode & 0777, 0600u);
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_of(destination() + "/" + name).st_mode & 0777, 0640u);
  }
}

// Chunks are checked before a byte is written: the run stops on both sides
// with the check's reason and nothing takes the target's place.
TEST_F(receiving_run_test, ABrokenChunkStopsTheRunWithItsReason) {
  using chunk = ft::wire::data_chunk;
  struct Case {
    const char* name;
    bool compressed;
    uint64_t size;
    std::function<void(chunk&)> tweak;
    const char* reason;
  };
  const std::string corrupt = "\x01\x02\x03\x04 not deflate data";
  // More than the merged reads of one chunk, compressed.
  netbuf past_bound;
  {
    vexa::zlib_compress compressor(false);
    compressor.push(past_bound, bytes_of(std::string(ft_impl::receiving_logic::k_max_raw_chunk + 1, '\0')));
    compressor.sync_flush(past_bound);
  }
  const Case cases[] = {
      {"sequence skips one", true, 4, [](chunk& c) { c.sequence = *c.sequence + 1; }, "11"},
      {"crc differs", true, 4, [](chunk& c) { c.crc ^= 1; }, "11"},
      {"raw count differs", true, 4, [](chunk& c) { c.raw_count += 1; }, "11"},
      {"raw count negative", true, 4, [](chunk& c) { c.raw_count = -4; }, "11"},
      {"corrupt deflate data", true, 4, [&](chunk& c) { c.data = bytes_of(corrupt); }, "11"},
      {"inflates past its bound", true, 4,
       [&](chunk& c) {
         c.data = past_bound;
         c.raw_count = static_cast<int32_t>(ft_impl::receiving_logic::k_max_raw_chunk + 1);
       },
       "11"},
      {"more bytes than announced", true, 3, {}, "11"},
      {"more bytes than announced, plain", false, 3, {}, "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, c.compressed);
    sender_script s(run, c.compressed);
    deliver(run, {s.header("f", c.size), s.chunk("abcd", true, c.tweak)});
    EXPECT_TRUE(wait_acks({"0", "0", c.reason}));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(h_.state(run, "code"), ft::wire::reason_text(std::stoll(c.reason)));
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
}

// A file system of its own at path with room for 64 KiB, for as long as
// it lives; none when this user may not mount one.
class small_disk {
public:
  explicit small_disk(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~small_disk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  bool mounted() const { return mounted_; }

private:
  const std::string path_;
  bool mounted_ = false;
};

// A disk that fills while a file comes stops the run with reason 10 and
// says why to the sender; this side's chat says the run stopped and why,
// not that anyone cancelled it.
TEST_F(receiving_run_test, AFullDiskStopsTheRunAndSaysSo) {
  const small_disk disk(destination());
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own can be mounted here";
  ft_impl::set_free_space_check([](const std::string&, uint64_t) { return true; });
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, false);
  ft_impl::set_free_space_check({});
  sender_script s(run, false);
  const std::string piece = random_bytes(16384, 6);
  deliver(run, {s.header("big", 10 * piece.size())});
  std::vector<netbuf> chunks;
  for (int i = 0; i < 10; ++i) chunks.push_back(s.chunk(piece));
  deliver(run, chunks);
  EXPECT_TRUE(h_.wait_state(run, "status", "done"));
  EXPECT_EQ(acks().back(), "10");
  netbuf last;
  for (const auto& packet : h_.sent()) {
    if (packet.type == ft::wire::k_ack) last = packet.body;
  }
  long long reason = -1;
  std::string text;
  vexa_packet<long long>::pop(last, reason);
  vexa_packet<std::string>::pop(last, text);
  EXPECT_EQ(text, "Unable to save files because there is not enough disk space.");
  std::vector<std::string> stops;
  for (const std::string& line : h_.side().chat()) {
    if (line.find("File Transfer") != std::string::npos) stops.push_back(line);
  }
  EXPECT_EQ(stops, std::vector<std::string>{
                       "%1=Unable to save files because there is not enough disk space. header=simple "
                       "text=[output=html]has stopped File Transfer:<_arg _T=\"reason\">%1</_arg> translate=true"});
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// Without compression a chunk carries no checks its receiver reads: a
// wrong sequence is written as it is.
TEST_F(receiving_run_test, PlainChunksAreTakenWithoutChecks) {
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, false);
  sender_script s(run, false);
  deliver(run, {s.header("f", 4), s.chunk("ab", false, [](ft::wire::data_chunk& c) { c.sequence = 9; }),
                s.chunk("cd", true, [](ft::wire::data_chunk& c) { c.crc = 1; })});
  end(run);
  EXPECT_EQ(acks(), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(vexa_testing::read_file(destination() + "/f"), "abcd");
}

// The sender waits for each header's answer: the records of the file that
// the header closes and of the one it opens are written once the answer
// has gone, in their order, before anything else is recorded.
TEST_F(receiving_run_test, AHeadersFileRecordsFollowItsAnswer) {
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, true);
  std::mutex mutex;
  std::vector<std::string> seen;  // state and the acknowledgements sent by then
  const auto watching = h_.audit.watch([&](const std::string& text) {
    const size_t state = text.find(" state=");
    if (state == std::string::npos) return;
    const std::string name = text.substr(state + 7, text.find(' ', state + 7) - state - 7);
    const std::string line = name + " after " + std::to_string(acks().size());
    const std::lock_guard<std::mutex> hold(mutex);
    seen.push_back(line);
  });
  sender_script s(run, true);
  deliver(run, {s.header("a", 3), s.chunk("abc"), s.header("b", 3), s.chunk("xyz")});
  end(run);
  EXPECT_EQ(acks(), (std::vector<std::string>{"0", "0", "0"}));
  const std::lock_guard<std::mutex> hold(mutex);
  ASSERT_GE(seen.size(), 6u);
  // The open's answer, then one per header; the last file closes with the
  // run.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{"start after 2", "start after 2", "finish after 3", "start after 3",
                                      "start after 3", "finish after 3"}));
  EXPECT_EQ(vexa_testing::read_file(destination() + "/a"), "abc");
  EXPECT_EQ(vexa_testing::read_file(destination() + "/b"), "xyz");
}

// A chunk that inflates far beyond its small size is accepted up to the
// merged reads of one chunk; the stream inflates chunk by chunk.
TEST_F(receiving_run_test, HighlyCompressibleChunksPassTheirBound) {
  const std::string zeros(2048 * 16384 + 100, '\0');
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, true);
  sender_script s(run, true);
  deliver(run, {s.header("z", zeros.size() + 3), s.chunk(zeros), s.chunk("end", true)});
  end(run);
  EXPECT_EQ(acks(), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_TRUE(vexa_testing::read_file(destination() + "/z") == zeros + "end");
}

// Names from the peer are refused before they are joined to the
// destination: a file with reason 4, a folder with reason 6.
TEST_F(receiving_run_test, UnsafeNamesAreRefused) {
  struct Case {
    std::string name;
    bool is_file;
    const char* reason;
  };
  const Case cases[] = {
      {"", true, "4"},           {"/etc/x", true, "4"},         {"a/../../x", true, "4"}, {"..", false, "6"},
      {"a//b", true, "4"},       {std::string("a\0b", 3), true, "4"}, {"./x", false, "6"}, {"x/.", false, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, false);
    sender_script s(run, false);
    deliver(run, {s.header(c.name, 1, c.is_file)});
    EXPECT_TRUE(wait_acks({"0", c.reason}));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(left(), std::vector<std::string>{});
  }
}

// A link inside the destination leads nowhere the peer may write: neither
// a file below it nor a folder below it is made.
TEST_F(receiving_run_test, LinksOnTheWayToTheTargetAreRefused) {
  vexa_testing::temp_folder outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (destination() + "/in").c_str()), 0);
  struct Case {
    const char* name;
    bool is_file;
    const char* reason;
  };
  const Case cases[] = {{"in/x", true, "4"}, {"in/sub", false, "6"}, {"in/sub/deeper", false, "6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, false);
    sender_script s(run, false);
    deliver(run, {s.header(c.name, 1, c.is_file), s.chunk("x")});
    EXPECT_TRUE(wait_acks({"0", c.reason}));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_FALSE(exists(outside.file("x")));
    EXPECT_FALSE(exists(outside.file("x.file_part")));
    EXPECT_FALSE(exists(outside.file("sub")));
  }
}

// An old part file of a file-manager copy is offered for resumption: when
// its MD5 matches the sender's, the sender goes on after it; when not, it
// is emptied and the file comes whole; an empty one is made anew.
TEST_F(receiving_run_test, AnOldPartFileIsResumedOnlyWhenItsStartMatches) {
  const std::string full = random_bytes(20000, 5);
  struct Case {
    const char* name;
    std::string part;
    bool matches;
    std::vector<std::string> acks;
    std::string rest;  // what the sender sends after the answer
  };
  const Case cases[] = {
      {"matching start", full.substr(0, 7000), true, {"0", "21@7000", "20@7000", "0"}, full.substr(7000)},
      {"different start", random_bytes(7000, 6), false, {"0", "21@7000", "0", "0"}, full},
      {"empty", "", false, {"0", "0", "0"}, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    ::unlink((destination() + "/f").c_str());
    vexa_testing::write_file(destination() + "/f.file_part", c.part);
    const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, true);
    sender_script s(run, true);
    deliver(run, {s.header("f", full.size())});
    if (!c.part.empty()) {
      const std::string digest = md5_of(c.matches ? c.part : full.substr(0, c.part.size()));
      deliver(run, {ft::wire::write_md5_answer(run->id(), c.part.size(), digest)});
    }
    deliver(run, {s.chunk(c.rest, true)});
    end(run);
    EXPECT_EQ(acks(), c.acks);
    EXPECT_TRUE(vexa_testing::read_file(destination() + "/f") == full);
    EXPECT_FALSE(exists(destination() + "/f.file_part"));
    EXPECT_EQ(h_.state(run, "progress.done"), std::to_string(full.size()));
  }
}

// A file that ends before the size its header announced is never put in
// place: the run stops with reason 11 and the old target keeps its bytes.
TEST_F(receiving_run_test, AFileShorterThanAnnouncedIsNotPlaced) {
  struct Case {
    const char* name;
    bool next_header;  // the short file is closed by a next header, else by the end
  };
  for (const Case& c : {Case{"closed by the next header", true}, Case{"closed by the end", false}}) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    vexa_testing::write_file(destination() + "/f", "old bytes");
    const run_ptr run = start_run(ft_impl::transfer_impl::k_sync, true);
    sender_script s(run, true);
    ft::wire::file_header header;
    header.name = "f";
    header.size = 10;
    header.modified = 1000;
    deliver(run, {ft::wire::write_file_header(header, run->id(), true, true), s.chunk("short")});
    if (c.next_header) {
      header.name = "g";
      deliver(run, {ft::wire::write_file_header(header, run->id(), true, true)});
    } else {
      harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_eot));
    }
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(acks(), (std::vector<std::string>{"0", "0", "11"}));
    EXPECT_EQ(vexa_testing::read_file(destination() + "/f"), "old bytes");
    EXPECT_FALSE(exists(destination() + "/f.file_part"));
    EXPECT_FALSE(exists(destination() + "/g.file_part"));
    EXPECT_EQ(h_.state(run, "options.cancel"), "1");
  }
}

// A cancel in the middle of a file ends the run without touching the old
// target; the part file it made goes.
TEST_F(receiving_run_test, ACancelMidFileKeepsTheOldTarget) {
  for (const int32_t kind : {ft_impl::transfer_impl::k_sync, ft_impl::transfer_impl::k_file_manager}) {
    SCOPED_TRACE(kind);
    h_.side().transport().clear();
    vexa_testing::write_file(destination() + "/f", "old bytes");
    const run_ptr run = start_run(kind, false);
    sender_script s(run, false);
    ft::wire::file_header header;
    header.name = "f";
    header.size = 10;
    deliver(run, {ft::wire::write_file_header(header, run->id(), kind == ft_impl::transfer_impl::k_sync, true),
                  s.chunk("new b")});
    run->cancel();
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(acks().back(), "2");
    EXPECT_EQ(vexa_testing::read_file(destination() + "/f"), "old bytes");
    EXPECT_FALSE(exists(destination() + "/f.file_part"));
  }
}

// A question that nobody answers ends with the connection: the run's
// thread does not stay in it.
TEST_F(receiving_run_test, AnUnansweredQuestionEndsWithTheConnection) {
  answers_->hold("transfer_done");
  const run_ptr run = start_run(ft_impl::transfer_impl::k_simple, false);
  sender_script s(run, false);
  deliver(run, {s.header("f", 1), s.chunk("x")});
  harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_eot));
  EXPECT_TRUE(ft_sides::eventually([&] { return !answers_->calls("transfer_done").empty(); }));
  h_.session().shutdown();
  EXPECT_TRUE(h_.wait_state(run, "status", "done"));
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// The person's answer decides what becomes of a simple transfer's files:
// "cancel" keeps none, a new destination takes them all, and names taken
// there are reported once, all together.
TEST_F(receiving_run_test, TheReceivedFilesGoWhereThePersonSays) {
  vexa_testing::temp_folder elsewhere;
  struct Case {
    const char* name;
    std::string answer;
    std::string into;  // where the files are looked for; empty: nowhere
    bool taken;        // both names exist there already
  };
  const Case cases[] = {
      {"no answer", "null", destination(), false},
      {"cancel", R"({"action": "cancel"})", "", false},
      {"another folder", R"({"destination": ")" + elsewhere.path() + R"("})", elsewhere.path(), false},
      {"names taken", "null", destination(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    for (const std::string& folder : {destination(), elsewhere.path()}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry);
    }
    if (c.taken) {
      vexa_testing::write_file(destination() + "/a<b>.txt", "older");
      vexa_testing::write_file(destination() + "/c", "older");
    }
    answers_->set("transfer_done", c.answer);
    const size_t saved_before = answers_->calls("transfer_done_saved").size();
    const run_ptr run = start_run(ft_impl::transfer_impl::k_simple, false);
    sender_script s(run, false);
    deliver(run, {s.header("a<b>.txt", 2), s.chunk("ab"), s.header("c", 1), s.chunk("c")});
    end(run);
    const std::vector<std::string> saved = answers_->calls("transfer_done_saved");
    if (c.into.empty()) {
      EXPECT_EQ(left(), std::vector<std::string>{});
      continue;
    }
    const std::string first = c.taken ? "/a<b>(1).txt" : "/a<b>.txt";
    const std::string second = c.taken ? "/c(1)" : "/c";
    EXPECT_EQ(vexa_testing::read_file(c.into + first), "ab");
    EXPECT_EQ(vexa_testing::read_file(c.into + second), "c");
    if (c.into != destination()) {
      EXPECT_EQ(left(), std::vector<std::string>{});
    }
    ASSERT_EQ(saved.size() - saved_before, c.taken ? 1u : 0u);
    if (c.taken) {
      // The peer's names enter marked-up text as text.
      quorjson::element argument;
      quorjson::element::parse_json(argument, saved.back().data(), static_cast<int32_t>(saved.back().size()));
      EXPECT_EQ(argument.c_get_value_auto("%1", nullptr, std::string()), "a&lt;b&gt;(1).txt</br>c(1)</br>");
    }
  }
}

// A folder chosen in the GUI while a simple transfer runs is taken at the
// next file, and at the end everything received goes there.
TEST_F(receiving_run_test, AFolderChosenDuringTheRunTakesTheFiles) {
  vexa_testing::temp_folder elsewhere;
  const run_ptr run = start_run(ft_impl::transfer_impl::k_simple, false);
  sender_script s(run, false);
  deliver(run, {s.header("d", 0, false), s.header("d/a", 4), s.chunk("ab")});
  quorjson::element folder;
  folder.make_string() = elsewhere.path();
  vexa::fut<quorjson::element> answer = h_.side().node().call(run->state_id() + ".destination", folder);
  answer.sync();
  deliver(run, {s.chunk("cd"), s.header("d/b", 1), s.chunk("b")});
  end(run);
  EXPECT_EQ(acks(), (std::vector<std::string>{"0", "0", "0", "0"}));
  EXPECT_EQ(vexa_testing::read_file(elsewhere.path() + "/d/a"), "abcd");
  EXPECT_EQ(vexa_testing::read_file(elsewhere.path() + "/d/b"), "b");
  std::vector<std::string> there;
  for (const auto& entry : std::filesystem::directory_iterator(elsewhere.path())) {
    there.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(there, std::vector<std::string>{"d"});
  EXPECT_EQ(left(), std::vector<std::string>{});
  EXPECT_EQ(h_.state(run, "destination"), elsewhere.path());
}

}  // namespace
