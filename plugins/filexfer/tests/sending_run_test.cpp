#include "filexfer/sending_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/net-buffers/zstream.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "filexfer/file.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "support/run_harness.h"
#include "support/wire_reader.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using run_harness::random_bytes;

using run_harness::harness;
using run_ptr = vexa::refc_obj<ft_impl::transfer_impl>;

std::string text_bytes(size_t length) {
  std::string text;
  while (text.size() < length) text += "chunk of text " + std::to_string(text.size()) + "\n";
  text.resize(length);
  return text;
}

// The open packet the starter of a run writes; its fields are not this
// unit's.
netbuf open_packet(const run_ptr& run) {
  netbuf packet;
  ft::wire::push_envelope(packet, run->id(), ft::wire::k_open);
  return packet;
}

// The type of a sent packet's bytes; -1 for what is not a transfer packet.
int64_t type_of_sent(const std::string& bytes) {
  try {
    return run_harness::split(bytes).type;
  } catch (const vexa::exception&) {
    return -1;
  }
}

netbuf ack(const run_ptr& run, int64_t reason, const netbuf& argument = {}) {
  return ft::wire::write_ack(run->id(), reason, argument);
}

class sending_run_test : public ::testing::Test {
protected:
  // A started sending run of the kind, its entries added by add, opened
  // and answered once as the receiver answers the open.
  run_ptr start_run(int32_t kind, const std::function<void(ft_impl::sending_run&)>& add, bool open = true) {
    run_ptr run = h_.make_run();
    ft_impl::transfer_impl::start_args args;
    args.kind = kind;
    h_.start(run, args);
    add(*run->sender());
    if (open) {
      harness::on_run(run, [&] { run->sender()->opened(open_packet(run)); });
      harness::deliver(run, ack(run, 0));
    }
    return run;
  }
  // The reader's lines for everything sent so far.
  std::string read_wire(bool compressed, bool sync, const std::string& files) {
    const std::string packets = folder_.file("packets");
    h_.dump_sent(packets);
    return wire_reader::read(folder_, packets, compressed, sync, files);
  }
  bool wait_for_ack_sent(int64_t reason) {
    return ft_sides::eventually([&] {
      for (const auto& packet : h_.sent()) {
        if (packet.type != ft::wire::k_ack) continue;
        netbuf body = packet.body;
        long long sent_reason = -1;
        vexa_packet<long long>::pop(body, sent_reason);
        if (sent_reason == reason) return true;
      }
      return false;
    });
  }
  size_t sent_of_type(int64_t type) {
    size_t count = 0;
    for (const auto& packet : h_.sent()) count += packet.type == type ? 1 : 0;
    return count;
  }
  size_t chunks_sent() { return sent_of_type(ft::wire::k_data_chunk); }
  std::string write(const std::string& name, const std::string& bytes) {
    vexa_testing::write_file(folder_.file(name), bytes);
    return folder_.file(name);
  }

  vexa_testing::temp_folder folder_;
  harness h_;
};

// A tree of every kind of entry, sent whole: what the reader rebuilds from
// the bytes must be the files, each chunk's CRC and raw count must hold,
// and the sequence must run on across files.
TEST_F(sending_run_test, SendsATreeThatAnIndependentReaderRebuilds) {
  const std::string tree = folder_.file("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tree + "/a b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tree + "/emptydir").c_str(), 0700), 0);
  write("tree/a b/16k", random_bytes(16384, 1));
  write("tree/a b/32k", random_bytes(32768, 2));
  write("tree/empty", "");
  write("tree/one", "1");
  write("tree/x[*?]\\\xc3\xbc", text_bytes(5000));
  write("tree/.hidden", "never listed");
  // A synchronising run's own record of a folder, were it to be listed.
  write("tree/file.sync.dat", "s");
  ASSERT_EQ(::symlink("one", (tree + "/link").c_str()), 0);

  struct Case {
    const char* name;
    int32_t kind;
    bool compressed;
    bool slash_names;
    bool directory_mark;
  };
  const Case cases[] = {
      {"simple, plain, backslash names", ft_impl::transfer_impl::k_simple, false, false, true},
      {"simple, compressed, slash names", ft_impl::transfer_impl::k_simple, true, true, true},
      {"sync, plain, slash names", ft_impl::transfer_impl::k_sync, false, true, true},
      {"sync, compressed, directories unmarked", ft_impl::transfer_impl::k_sync, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch mark("2019-12-13 QUORLUMVAR-5416 fix corrupted file modified time and size with sync",
                                   c.directory_mark);
    h_.side().transport().clear();
    h_.session().zip_on = c.compressed;
    h_.session().has_rpc_v2 = c.slash_names;
    h_.answer(true);
    const run_ptr run = start_run(c.kind, [&](ft_impl::sending_run& sender) {
      sender.add_base_folder(folder_.path());
      sender.add_sync_entries(tree);
    });
    ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
    h_.answer(false);

    auto name = [&](const std::string& path) {
      std::string out = path;
      if (!c.slash_names) std::replace(out.begin(), out.end(), '/', '\\');
      return out;
    };
    const bool sync = c.kind == ft_impl::transfer_impl::k_sync;
    const std::string dir = sync ? (c.directory_mark ? " size=100 dir=1" : " size=100 dir=0") : " size=0";
    const std::string file = sync ? " dir=0" : "";
    const std::string odd = "tree/x[*?]\\\xc3\xbc";
    std::string files;
    for (const char* sent : {"tree/a b/16k", "tree/a b/32k", "tree/empty", "tree/file.sync.dat", "tree/one"}) {
      files += " '" + name(sent) + "=" + folder_.file(sent) + "'";
    }
    files += " '" + name(odd) + "=" + folder_.file(odd) + "'";
    std::string lines = read_wire(c.compressed, sync, files);
    // How many chunks a compressed file takes is zlib's to decide.
    if (c.compressed) lines = std::regex_replace(lines, std::regex(" chunks=[0-9]+"), "");
    auto chunks = [&](int count) { return c.compressed ? std::string() : " chunks=" + std::to_string(count); };
    // At the rate the meters read (none), every acknowledgement sets 332
    // byte reads.
    const std::vector<std::string> expected_lines = {
        "type 0",
        "header tree file=0" + dir,
        "header " + name("tree/a b") + " file=0" + dir,
        "header " + name("tree/a b/16k") + " file=1 size=16384" + file,
        "data " + name("tree/a b/16k") + chunks(50) + " bytes=16384 ok",
        "header " + name("tree/a b/32k") + " file=1 size=32768" + file,
        "data " + name("tree/a b/32k") + chunks(99) + " bytes=32768 ok",
        "header " + name("tree/empty") + " file=1 size=0" + file,
        "data " + name("tree/empty") + chunks(1) + " bytes=0 ok",
        "header " + name("tree/emptydir") + " file=0" + dir,
        "header " + name("tree/file.sync.dat") + " file=1 size=1" + file,
        "data " + name("tree/file.sync.dat") + chunks(1) + " bytes=1 ok",
        "header " + name("tree/one") + " file=1 size=1" + file,
        "data " + name("tree/one") + chunks(1) + " bytes=1 ok",
        "header " + name(odd) + " file=1 size=5000" + file,
        "data " + name(odd) + chunks(16) + " bytes=5000 ok",
        "ack 3",
    };
    std::string expected;
    for (const std::string& line : expected_lines) {
      if (sync && line.find("file.sync.dat") != std::string::npos) continue;
      expected += line + "\n";
    }
    EXPECT_EQ(lines, expected);
    // The link counts its own length, skipped as a file that cannot be
    // opened.
    const int64_t bytes = 16384 + 32768 + 1 + 5000 + (sync ? 0 : 1) + 3;
    EXPECT_EQ(h_.state(run, "progress.done"), std::to_string(bytes));
    // Each file's "finish" record carries the hash of what was sent.
    for (const auto& [sent, size] :
         {std::pair<const char*, const char*>{"tree/a b/16k", "16384"}, {"tree/empty", "0"}}) {
      const std::string hash = vexa_testing::run_tool("sha256sum '" + folder_.file(sent) + "'", "").substr(0, 64);
      bool found = false;
      for (const std::string& line : h_.audit.lines()) {
        found = found || (line.find("state=finish source=" + folder_.file(sent) + " ") != std::string::npos &&
                          line.find(" file_hash=" + hash + " file_size=" + size + " ") != std::string::npos);
      }
      EXPECT_TRUE(found) << sent;
    }
    h_.audit.clear();
    // The entries' sizes, a synchronisation's directories counted as 100
    // each.
    EXPECT_EQ(h_.state(run, "progress.size"), std::to_string(bytes + (sync ? 3 * 100 : 0)));
    EXPECT_EQ(h_.state(run, "skipped"), "1");
  }
}

// The budget after the last open acknowledgement, from the measured rate
// and the limit; 64 bits and capped, so that a fast link neither wraps
// into a negative budget nor asks for more than 16 MiB.
TEST_F(sending_run_test, AcknowledgementSizesBudgetWindowAndChunk) {
  struct Case {
    double rate;
    int64_t limit;
    int64_t budget;
    int64_t window;
    int64_t chunk;
  };
  const Case cases[] = {
      {5, 0, 16640, 8320, 332},
      {50, 5, 8320, 4160, 200},
      {100, 0, 166400, 83200, 3328},
      {9000, 0, 14976000, 7488000, 16384},
      {11000, 0, 16777216, 8388608, 16384},
      // Past about 1.29 GB/s a 32-bit product would turn negative.
      {1300000, 0, 16777216, 8388608, 16384},
      {1300000, 20000, 16777216, 8388608, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " limit " + std::to_string(c.limit));
    {
      const std::lock_guard<std::mutex> hold(h_.meters.mutex);
      h_.meters.rate = c.rate;
    }
    const run_ptr run = start_run(
        ft_impl::transfer_impl::k_simple, [](ft_impl::sending_run&) {}, false);
    // Paused, so that the acknowledgement's kick sends nothing.
    harness::deliver(run, ft::wire::write_pause(run->id(), true));
    harness::deliver(run, ft::wire::write_limit(run->id(), c.limit));
    harness::on_run(run, [&] {
      run->sender()->opened(open_packet(run));
      run->sender()->on_ack();
    });
    harness::on_run(run, [&] {
      EXPECT_EQ(run->sender()->budget(), c.budget);
      EXPECT_EQ(run->sender()->window(), c.window);
      EXPECT_EQ(run->sender()->chunk_size(), c.chunk);
      EXPECT_EQ(run->sender()->open_acks(), 0);
    });
  }
}

// With a limit the step waits for the pace timer, on the test clock, and
// counts the wait as idle time in the wire's meter.
TEST_F(sending_run_test, LimitWaitsForThePaceTimer) {
  vexa_testing::manual_clock clock;
  write("ten", "0123456789");
  {
    const std::lock_guard<std::mutex> hold(h_.meters.mutex);
    h_.meters.delays = {100};
  }
  const run_ptr run = start_run(
      ft_impl::transfer_impl::k_simple,
      [&](ft_impl::sending_run& sender) {
        sender.add_base_folder(folder_.path());
        sender.add_file(folder_.file("ten"), 10);
      },
      false);
  harness::deliver(run, ft::wire::write_limit(run->id(), 1000));
  harness::on_run(run, [&] { run->sender()->opened(open_packet(run)); });
  harness::deliver(run, ack(run, 0));
  // 97% of the limit, the meter's 100 ms stretched by 7%.
  ASSERT_TRUE(h_.meters.wait_note("delay for 970"));
  harness::on_run(run, [] {});
  EXPECT_EQ(h_.sent().size(), 1u);
  clock.advance(106);
  clock.advance(1);
  ASSERT_TRUE(h_.wait_sent(2));
  EXPECT_EQ(h_.sent()[1].type, ft::wire::k_file_header);
  EXPECT_TRUE(h_.meters.wait_note("idle 107"));
}

// The peer pauses a simple run mid-file and lets it go on: nothing is sent
// while paused, and the file then arrives whole.
TEST_F(sending_run_test, PeerPauseHoldsTheRunUntilItGoesOn) {
  const std::string source = write("source", random_bytes(50000, 21));
  h_.answer(true);
  const run_ptr run = start_run(
      ft_impl::transfer_impl::k_simple,
      [&](ft_impl::sending_run& sender) {
        sender.add_base_folder(folder_.path());
        sender.add_file(source, 50000);
      },
      false);
  harness::deliver(run, ft::wire::write_pause(run->id(), true));
  harness::on_run(run, [&] { run->sender()->opened(open_packet(run)); });
  harness::deliver(run, ack(run, 0));
  harness::on_run(run, [] {});
  EXPECT_EQ(h_.sent().size(), 1u);
  EXPECT_EQ(h_.state(run, "options.pause"), "1");
  harness::deliver(run, ft::wire::write_pause(run->id(), false));
  ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
  EXPECT_NE(read_wire(false, false, "'source=" + source + "'").find("data source chunks=151 bytes=50000 ok"),
            std::string::npos);
  const std::vector<std::string> pauses = h_.audit.lines();
  size_t from_peer = 0;
  for (const std::string& line : pauses) {
    if ((line.find("state=pause") != std::string::npos || line.find("state=continue") != std::string::npos) &&
        line.find(" origin=client ") != std::string::npos) {
      ++from_peer;
    }
  }
  EXPECT_EQ(from_peer, 2u);
}

// The peer's stop mid-file ends the run there: no more chunks, and the
// file is let go, so that others may write it again.
TEST_F(sending_run_test, PeerStopMidFileReleasesTheFile) {
  const std::string source = write("source", random_bytes(100000, 22));
  const run_ptr run = start_run(ft_impl::transfer_impl::k_simple, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    sender.add_file(source, 100000);
  });
  // Unanswered, the run stops once its budget is spent, mid-file.
  ASSERT_TRUE(ft_sides::eventually([&] {
    bool waiting = false;
    harness::on_run(run, [&] { waiting = run->sender()->budget() < 0; });
    return waiting;
  }));
  EXPECT_FALSE(ft::register_open(true, source));
  harness::deliver(run, ack(run, ft::wire::k_user_aborted));
  EXPECT_TRUE(h_.wait_state(run, "status", "done"));
  harness::on_run(run, [] {});
  EXPECT_EQ(h_.state(run, "code"), "User aborted operation.");
  const size_t sent = h_.sent().size();
  h_.answer(true);
  harness::deliver(run, ack(run, 0));
  harness::on_run(run, [] {});
  EXPECT_EQ(h_.sent().size(), sent);
  std::string noted = source;
  ASSERT_TRUE(ft::register_open(true, noted));
  ft::unregister_open(true, noted);
}

// A synchronising run waits for the answer to a file's header; the answer
// to the folder's header before it, and the peer's unchanged options, send
// no data.
TEST_F(sending_run_test, AnEarlierHeadersAnswerSendsNoDataOfTheNextFile) {
  const std::string folder = folder_.file("inner");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string source = write("inner/data", random_bytes(3000, 4));
  const run_ptr run = start_run(ft_impl::transfer_impl::k_sync, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    sender.add_directory(folder, 0);
    sender.add_file(source, 3000);
  });
  ASSERT_TRUE(h_.wait_sent(3));  // the open, the folder's header, the file's header
  harness::deliver(run, ack(run, 0));
  ASSERT_TRUE(ft_sides::eventually([&] {
    int64_t open = -1;
    harness::on_run(run, [&] { open = run->sender()->open_acks(); });
    return open == 1;
  }));
  // The peer's options as it sends them with a new limit: "not paused"
  // lifts no pause.
  harness::deliver(run, ft::wire::write_pause(run->id(), false));
  harness::deliver(run, ft::wire::write_limit(run->id(), 0));
  harness::on_run(run, [] {});
  harness::on_run(run, [] {});  // whatever step the packets started has run
  EXPECT_EQ(chunks_sent(), 0u) << "the file's header is still unanswered";
  harness::deliver(run, ack(run, 0));
  EXPECT_TRUE(ft_sides::eventually([&] { return chunks_sent() > 0; }));
}

// The receiver answers each header of a file-manager run before the
// sender goes on: a file's "finish" record is written once the next
// header has gone, and the last file's before the run stops.
TEST_F(sending_run_test, AFilesFinishRecordFollowsTheNextHeader) {
  // Each file one chunk.
  const std::string first = write("a", random_bytes(100, 5));
  const std::string second = write("b", "bb");
  std::mutex mutex;
  std::vector<std::string> finished;  // the headers sent by each "finish"
  const auto watching = h_.audit.watch([&](const std::string& text) {
    if (text.find(" state=finish ") == std::string::npos) return;
    size_t headers = 0;
    for (const auto& packet : h_.sent()) headers += packet.type == ft::wire::k_file_header ? 1 : 0;
    const std::lock_guard<std::mutex> hold(mutex);
    finished.push_back(std::to_string(headers) + " headers");
  });
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    sender.add_file(first, 100);
    sender.add_file(second, 2);
  });
  ASSERT_TRUE(h_.wait_sent(2));  // the open, the first header
  harness::deliver(run, ack(run, 0));
  ASSERT_TRUE(h_.wait_sent(4));  // the first file's data, the second header
  harness::deliver(run, ack(run, 0));
  EXPECT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
  harness::on_run(run, [] {});
  const std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(finished, (std::vector<std::string>{"2 headers", "2 headers"}));
}

// A peer that takes small files ahead of its answers gets each file up to
// its limit right behind the file's header, and the next header behind
// that; a larger file still waits for its header's answer (it may resume),
// as every file does for a peer that never said it takes any ahead.
TEST_F(sending_run_test, AFileManagerRunStreamsFilesUpToThePeersLimitAheadOfTheAnswers) {
  const std::string small = write("a", random_bytes(100, 5));
  const std::string at_limit = write("b", random_bytes(900, 6));
  const std::string large = write("c", random_bytes(3000, 7));
  const std::string last = write("d", "dd");
  struct Case {
    const char* name;
    int64_t limit;
    size_t headers;  // sent before any is answered
  };
  const Case cases[] = {{"900 bytes ahead", 900, 3}, {"none ahead", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    h_.session().peer_ahead_limit = c.limit;
    const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, [&](ft_impl::sending_run& sender) {
      sender.add_base_folder(folder_.path());
      sender.add_file(small, 100);
      sender.add_file(at_limit, 900);
      sender.add_file(large, 3000);
      sender.add_file(last, 2);
    });
    ASSERT_TRUE(ft_sides::eventually([&] { return sent_of_type(ft::wire::k_file_header) == c.headers; }));
    harness::on_run(run, [] {});
    harness::on_run(run, [] {});
    EXPECT_EQ(sent_of_type(ft::wire::k_file_header), c.headers);
    EXPECT_EQ(h_.sent().back().type, ft::wire::k_file_header) << "the last header's data wait for its answer";
    // What went so far is answered at once, the rest as it goes.
    h_.answer(true);
    int64_t open = 0;
    harness::on_run(run, [&] { open = run->sender()->open_acks(); });
    for (int64_t answer = 0; answer < open; ++answer) harness::deliver(run, ack(run, 0));
    ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
    h_.answer(false);
    // Every file whole, each once.
    const std::string lines = read_wire(false, false,
                                        "'a=" + small + "' 'b=" + at_limit + "' 'c=" + large + "' 'd=" + last + "'");
    for (const char* name : {"a", "b", "c", "d"}) {
      SCOPED_TRACE(name);
      const std::string data = std::string("\ndata ") + name + " chunks=";
      const size_t at = lines.find(data);
      ASSERT_NE(at, std::string::npos) << lines;
      const std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
      EXPECT_EQ(line.substr(line.size() - 3), " ok") << line;
      EXPECT_EQ(lines.find(data, at + 1), std::string::npos) << lines;
    }
  }
}

// A fast peer answers a folder's header before the step that sent it is
// over, so that the answer is taken before the step that sends the next
// file's header. That answer must not start a second sending loop beside
// the first: the second would send the file's data straight after its
// header, before the receiver's request for an MD5 and its resume.
TEST_F(sending_run_test, AFolderAnsweredAtOnceSendsNoDataBeforeTheFilesResume) {
  const std::string folder = folder_.file("inner");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string source = write("inner/data", random_bytes(3000, 5));
  h_.session().has_rpc_v2 = true;
  h_.answer(true);
  // The folder's header is answered as it goes; the file's waits.
  h_.side().transport().hold_after([](const std::string& bytes) {
    return type_of_sent(bytes) == ft::wire::k_file_header && bytes.find("inner/data") == std::string::npos;
  });
  const run_ptr run = start_run(ft_impl::transfer_impl::k_sync, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    sender.add_directory(folder, 100);
    sender.add_file(source, 3000);
  });
  ASSERT_TRUE(h_.wait_sent(3));  // the open, the folder's header, the file's header
  h_.answer(false);
  h_.side().transport().release_held();
  harness::on_run(run, [] {});
  harness::on_run(run, [] {});  // whatever step the answer started has run
  EXPECT_EQ(chunks_sent(), 0u) << "the file's header is still unanswered";
  harness::deliver(run, ack(run, ft::wire::k_get_md5, ft::wire::offset_argument(1000)));
  harness::on_run(run, [] {});
  EXPECT_EQ(chunks_sent(), 0u) << "the MD5 was asked for, not the data";
  h_.answer(true);
  harness::deliver(run, ack(run, ft::wire::k_skip_file, ft::wire::offset_argument(1000)));
  ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
  h_.answer(false);
  // Only the rest after the resume offset, once.
  const std::string lines = read_wire(false, true, "'inner/data=" + source + "@1000'");
  EXPECT_NE(lines.find("\ndata inner/data chunks="), std::string::npos) << lines;
  EXPECT_NE(lines.find(" bytes=2000 ok\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("data inner/data", lines.find("data inner/data") + 1), std::string::npos) << lines;
}

// A file-manager run reads and compresses a small file's first chunk
// while its header waits. Whatever the answer, what goes out is what the
// chunk made after the answer would be: a file skipped, resumed after an
// MD5 exchange or answered after the chunk size changed (a file that zlib
// holds until the flush goes out as made, one it splits is read again)
// leaves the stream as it was, so that every chunk's bytes equal those of
// one compressor fed only what was sent, chunk by chunk, and every chunk
// but a file's last reads whole pieces of the chunk size the answer set.
TEST_F(sending_run_test, FirstChunksMadeBeforeTheAnswerGoOutAsAfterIt) {
  struct Step {
    std::string name;
    std::string bytes;
    double rate_before_answer;  // the meters' rate when the answer comes
    std::vector<std::pair<int64_t, int64_t>> answers;  // reason, offset (-1: none)
    int64_t sent_from;                                  // -1: nothing sent
  };
  const std::vector<Step> steps = {
      {"first", random_bytes(3000, 21), 100, {{ft::wire::k_ok, -1}}, 0},
      {"skipped", text_bytes(5000), 100, {{ft::wire::k_skip_file, -1}}, -1},
      {"resumed", random_bytes(4000, 22), 100, {{ft::wire::k_get_md5, 1000}, {ft::wire::k_skip_file, 1000}}, 1000},
      // Incompressible: zlib ends a block inside the file, so that its
      // first chunk is as many pieces as that took, of the chunk size it was
      // read with; the early one, of 3328-byte pieces, is no whole number of
      // the 3993-byte pieces that the answer's rate sets.
      {"chunk size changed", random_bytes(30000, 26), 120, {{ft::wire::k_ok, -1}}, 0},
      {"same chunk size again", random_bytes(2500, 23), 120, {{ft::wire::k_ok, -1}}, 0},
      {"compressible", std::string(9000, 'z'), 200, {{ft::wire::k_ok, -1}}, 0},
      {"several chunks, chunk size changed", random_bytes(40000, 24), 100, {{ft::wire::k_ok, -1}}, 0},
      {"whole file held, chunk size changed", text_bytes(6000), 200, {{ft::wire::k_ok, -1}}, 0},
      {"last", random_bytes(1000, 25), 100, {{ft::wire::k_ok, -1}}, 0},
  };
  for (const Step& step : steps) write(step.name, step.bytes);
  h_.session().zip_on = true;
  h_.meters.rate = 100;  // 3328-byte reads, and no chunk asks
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    for (const Step& step : steps) sender.add_file(folder_.file(step.name), step.bytes.size());
  });
  const auto headers_sent = [&] {
    size_t count = 0;
    for (const auto& packet : h_.sent()) count += packet.type == ft::wire::k_file_header ? 1 : 0;
    return count;
  };
  std::vector<int64_t> answered_chunk_sizes;
  for (size_t at = 0; at < steps.size(); ++at) {
    SCOPED_TRACE(steps[at].name);
    ASSERT_TRUE(ft_sides::eventually([&] { return headers_sent() == at + 1; }));
    // The header's step, and with it the chunk made meanwhile, is over.
    harness::on_run(run, [] {});
    {
      const std::lock_guard<std::mutex> hold(h_.meters.mutex);
      h_.meters.rate = steps[at].rate_before_answer;
    }
    for (const auto& [reason, offset] : steps[at].answers) {
      harness::deliver(run, offset < 0 ? ack(run, reason) : ack(run, reason, ft::wire::offset_argument(offset)));
    }
    harness::on_run(run, [&] { answered_chunk_sizes.push_back(run->sender()->chunk_size()); });
  }
  ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));

  std::string files;
  std::string expected = "type 0\n";
  std::vector<std::string> sent_parts;
  std::vector<int64_t> part_chunk_sizes;
  for (size_t at = 0; at < steps.size(); ++at) {
    const Step& step = steps[at];
    expected += "header " + step.name + " file=1 size=" + std::to_string(step.bytes.size()) + "\n";
    if (step.name == "resumed") {
      xstd::md5 digest;
      digest.update(step.bytes.data(), 1000);
      expected += "md5 " + xstd::hexcode(digest.finish()) + "\n";
    }
    if (step.sent_from < 0) continue;
    sent_parts.push_back(step.bytes.substr(static_cast<size_t>(step.sent_from)));
    part_chunk_sizes.push_back(answered_chunk_sizes.at(at));
    expected += "data " + step.name + " bytes=" + std::to_string(sent_parts.back().size()) + " ok\n";
    files += " '" + step.name + "=" + folder_.file(step.name) + "@" + std::to_string(step.sent_from) + "'";
  }
  const std::string lines = read_wire(true, false, files);
  EXPECT_EQ(std::regex_replace(lines, std::regex(" chunks=[0-9]+"), ""), expected + "ack 3\n");

  std::string sent;
  for (const std::string& part : sent_parts) sent += part;
  vexa::zlib_compress fresh(false);
  size_t taken = 0;
  size_t chunks = 0;
  size_t part = 0;
  size_t taken_of_part = 0;
  for (const auto& packet : h_.sent()) {
    if (packet.type != ft::wire::k_data_chunk) continue;
    netbuf body = packet.body;
    bool asks = false;
    std::string marker;
    int raw_count = 0;
    netbuf data;
    vexa_packet<bool>::pop(body, asks);
    vexa_packet<std::string>::pop(body, marker);
    vexa_packet<int>::pop(body, raw_count);
    vexa_packet<netbuf>::pop(body, data);
    ASSERT_LE(taken + static_cast<size_t>(raw_count), sent.size());
    netbuf expected_data;
    fresh.push(expected_data, sent.data() + taken, static_cast<size_t>(raw_count));
    fresh.sync_flush(expected_data);
    EXPECT_EQ(data.to_string(), expected_data.to_string()) << "chunk " << chunks;
    taken += static_cast<size_t>(raw_count);
    taken_of_part += static_cast<size_t>(raw_count);
    ASSERT_LT(part, sent_parts.size());
    if (taken_of_part < sent_parts[part].size()) {
      EXPECT_EQ(raw_count % part_chunk_sizes[part], 0) << "chunk " << chunks << " of " << part_chunk_sizes[part];
    } else {
      ++part;
      taken_of_part = 0;
    }
    ++chunks;
  }
  EXPECT_EQ(taken, sent.size());
  EXPECT_GT(chunks, sent_parts.size()) << "the large file took several chunks";
}

// The file's bytes when the answer comes, its header and early chunk made
// from 40000 other bytes.
struct changed_file {
  std::string name;
  std::string later;
};

void PrintTo(const changed_file& change, std::ostream* out) { *out << change.name; }

class changed_file_test : public sending_run_test, public ::testing::WithParamInterface<changed_file> {};

// A file that changes while its header waits for the answer goes out as it
// is read after the answer, never as the start read early and the rest read
// late; bytes past the announced size stay behind.
TEST_P(changed_file_test, GoesOutAsReadAfterTheAnswer) {
  const std::string before = random_bytes(40000, 31);
  const std::string path = write("file", before);
  // Times long past: a rewrite within the clock's tick still shows.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  h_.session().zip_on = true;
  h_.meters.rate = 100;  // the early chunk stops short of the file's end
  const run_ptr run = start_run(ft_impl::transfer_impl::k_file_manager, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    sender.add_file(path, before.size());
  });
  ASSERT_TRUE(ft_sides::eventually([&] {
    const auto sent = h_.sent();
    return std::any_of(sent.begin(), sent.end(),
                       [](const auto& packet) { return packet.type == ft::wire::k_file_header; });
  }));
  harness::on_run(run, [] {});
  write("file", GetParam().later);
  harness::deliver(run, ack(run, ft::wire::k_ok));
  ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
  const std::string expected = write("expected", GetParam().later.substr(0, before.size()));
  const std::string lines = read_wire(true, false, " 'file=" + expected + "'");
  EXPECT_EQ(std::regex_replace(lines, std::regex(" chunks=[0-9]+"), ""),
            "type 0\nheader file file=1 size=40000\ndata file bytes=40000 ok\nack 3\n");
}

INSTANTIATE_TEST_SUITE_P(Changes, changed_file_test,
                         ::testing::Values(changed_file{"SameSize", random_bytes(40000, 32)},
                                           changed_file{"Grown", random_bytes(50000, 33)}),
                         [](const auto& info) { return info.param.name; });

class resume_test : public sending_run_test {
protected:
  // A synchronising run of one 100000-byte file, its header sent and
  // waiting for the receiver's answer.
  run_ptr header_sent() {
    source_ = write("source", random_bytes(100000, 9));
    run_ptr run = start_run(ft_impl::transfer_impl::k_sync, [&](ft_impl::sending_run& sender) {
      sender.add_base_folder(folder_.path());
      sender.add_file(source_, 100000);
      sender.add_file(write("second", "2"), 1);
    });
    EXPECT_TRUE(h_.wait_sent(2));
    // The step that sent the header is over, and with it the header's way
    // to the peer: answering that is turned on later leaves it unanswered.
    harness::on_run(run, [] {});
    return run;
  }
  std::string source_;
};

// The receiver holds a part file of k bytes: the MD5 answer covers the
// source's first k bytes, and the data after the resume is the rest.
TEST_F(resume_test, MD5CoversTheFirstBytesAndResumeSendsTheRest) {
  const run_ptr run = header_sent();
  harness::deliver(run, ack(run, ft::wire::k_get_md5, ft::wire::offset_argument(5000)));
  ASSERT_TRUE(h_.wait_sent(3));
  const std::string md5sum = vexa_testing::run_tool("(head -c 5000 '" + source_ + "' | md5sum)", "").substr(0, 32);
  h_.answer(true);
  harness::deliver(run, ack(run, ft::wire::k_skip_file, ft::wire::offset_argument(5000)));
  ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
  const std::string lines =
      read_wire(false, true, "'source=" + source_ + "@5000' 'second=" + folder_.file("second") + "'");
  const std::string expected_start = "type 0\nheader source file=1 size=100000 dir=0\nmd5 " + md5sum;
  EXPECT_EQ(lines.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(lines.find("\ndata source chunks="), std::string::npos);
  EXPECT_NE(lines.find(" bytes=95000 ok\n"), std::string::npos) << lines;
  EXPECT_EQ(h_.state(run, "progress.done"), "100001");
}

// A simple run streams at once: by the time the receiver asks, the read
// position is far past the length asked, and the answer still covers the
// file's first bytes.
TEST_F(sending_run_test, MD5AnswerIgnoresTheReadPosition) {
  const std::string source = write("source", random_bytes(100000, 12));
  const run_ptr run = start_run(ft_impl::transfer_impl::k_simple, [&](ft_impl::sending_run& sender) {
    sender.add_base_folder(folder_.path());
    sender.add_file(source, 100000);
  });
  // Unanswered, the run stops once its budget is spent, well past 5000
  // bytes.
  ASSERT_TRUE(ft_sides::eventually([&] {
    int64_t progress = 0;
    harness::on_run(run, [&] { progress = run->sender()->budget() < 0 ? run->sender()->progress() : 0; });
    return progress > 10000;
  }));
  const size_t before = h_.sent().size();
  harness::deliver(run, ack(run, ft::wire::k_get_md5, ft::wire::offset_argument(5000)));
  ASSERT_TRUE(h_.wait_sent(before + 1));
  const auto answer = h_.sent()[before];
  ASSERT_EQ(answer.type, ft::wire::k_md5_answer);
  const std::string md5sum = vexa_testing::run_tool("(head -c 5000 '" + source + "' | md5sum)", "").substr(0, 32);
  EXPECT_EQ(xstd::hexcode(ft::wire::read_md5_answer(answer.body)), md5sum);
}

// A pause lifted while the file's header waits for its answer, here in
// the middle of the MD5 exchange, does not start the file: the data follow
// the resume, from its offset.
TEST_F(resume_test, APauseLiftedWhileTheHeaderWaitsSendsNoData) {
  struct Case {
    const char* name;
    std::function<void(const run_ptr&, bool)> pause;
  };
  const Case cases[] = {
      {"by the peer", [](const run_ptr& run, bool on) { harness::deliver(run, ft::wire::write_pause(run->id(), on)); }},
      {"on the run's node",
       [this](const run_ptr& run, bool on) {
         quorjson::element value;
         value.make_number() = on ? 1 : 0;
         vexa::fut<quorjson::element> answer = h_.side().node().call(run->state_id() + ".pause", value);
         answer.sync();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    const run_ptr run = header_sent();
    harness::deliver(run, ack(run, ft::wire::k_get_md5, ft::wire::offset_argument(5000)));
    ASSERT_TRUE(h_.wait_sent(3));
    c.pause(run, true);
    c.pause(run, false);
    harness::on_run(run, [] {});
    harness::on_run(run, [] {});  // whatever step the pause's end started has run
    EXPECT_EQ(h_.state(run, "options.pause"), "0");
    EXPECT_EQ(chunks_sent(), 0u) << "the file's header is still unanswered";
    h_.answer(true);
    harness::deliver(run, ack(run, ft::wire::k_skip_file, ft::wire::offset_argument(5000)));
    ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
    h_.answer(false);
    const std::string lines =
        read_wire(false, true, "'source=" + source_ + "@5000' 'second=" + folder_.file("second") + "'");
    EXPECT_NE(lines.find("\ndata source chunks="), std::string::npos) << lines;
    EXPECT_NE(lines.find(" bytes=95000 ok\n"), std::string::npos) << lines;
  }
}

TEST_F(resume_test, ResumeWithoutOffsetSkipsToTheNextEntry) {
  const run_ptr run = header_sent();
  h_.answer(true);
  harness::deliver(run, ack(run, ft::wire::k_skip_file));
  ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
  const std::string lines = read_wire(false, true, "'second=" + folder_.file("second") + "'");
  EXPECT_EQ(lines,
            "type 0\nheader source file=1 size=100000 dir=0\nheader second file=1 size=1 dir=0\n"
            "data second chunks=1 bytes=1 ok\nack 3\n");
  EXPECT_EQ(h_.state(run, "progress.done"), "100001");
}

// An offset or a length past what the header announced is refused, and
// nothing is read for it.
TEST_F(resume_test, RequestsPastTheAnnouncedSizeStopTheRun) {
  struct Case {
    const char* name;
    int64_t reason;
    uint64_t value;
  };
  const Case cases[] = {
      {"md5", ft::wire::k_get_md5, 100001},
      {"resume", ft::wire::k_skip_file, 100001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    const run_ptr run = header_sent();
    harness::deliver(run, ack(run, c.reason, ft::wire::offset_argument(c.value)));
    ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_invalid_message));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(h_.state(run, "code"), "Invalid message was received.");
    for (const auto& packet : h_.sent()) EXPECT_NE(packet.type, ft::wire::k_md5_answer);
  }
}

// The bytes sent are the ones the header announced: a file that grew after
// it is cut there, one that shrank ends early and says so.
TEST_F(sending_run_test, SendsNoMoreThanTheHeaderAnnounced) {
  struct Case {
    const char* name;
    const char* change;
    int64_t sent;
    bool short_read;
  };
  const Case cases[] = {
      {"grown", "head -c 1000 /dev/zero >> ", 3000, false},
      {"shrunk", "truncate -s 1000 ", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.side().transport().clear();
    const std::string original = random_bytes(3000, 4);
    const std::string path = write(c.name, original);
    write(std::string(c.name) + ".first", original.substr(0, static_cast<size_t>(c.sent)));
    vexa_testing::log_catcher log({"run.id_", "send_"});
    const run_ptr run = start_run(ft_impl::transfer_impl::k_sync, [&](ft_impl::sending_run& sender) {
      sender.add_base_folder(folder_.path());
      sender.add_file(path, 3000);
    });
    ASSERT_TRUE(h_.wait_sent(2));
    harness::on_run(run, [] {});  // the header has reached the peer, unanswered
    vexa_testing::run_tool(std::string(c.change) + "'" + path + "'", "");
    h_.answer(true);
    harness::deliver(run, ack(run, 0));
    ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
    h_.answer(false);
    const std::string lines =
        read_wire(false, true, std::string("'") + c.name + "=" + folder_.file(std::string(c.name) + ".first") + "'");
    EXPECT_NE(lines.find(" bytes=" + std::to_string(c.sent) + " ok\n"), std::string::npos) << lines;
    bool said = false;
    for (const std::string& line : log.snapshot())
      said = said || line.find("failed - read size smaller !!!") != std::string::npos;
    EXPECT_EQ(said, c.short_read);
  }
}

// A file that cannot be read is left out by every kind of run, which goes
// on to its end with the file counted as skipped.
TEST_F(sending_run_test, UnreadableFileIsSkippedByEveryRun) {
  const std::string fifo = folder_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write("after", "a");
  for (const int32_t kind : {ft_impl::transfer_impl::k_simple, ft_impl::transfer_impl::k_sync}) {
    SCOPED_TRACE(kind);
    h_.side().transport().clear();
    h_.answer(true);
    const run_ptr run = start_run(kind, [&](ft_impl::sending_run& sender) {
      sender.add_base_folder(folder_.path());
      sender.add_file(fifo, 0);
      sender.add_file(folder_.file("after"), 1);
    });
    ASSERT_TRUE(wait_for_ack_sent(ft::wire::k_eot));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    h_.answer(false);
    EXPECT_EQ(h_.state(run, "progress.done"), "1");
    EXPECT_EQ(h_.state(run, "skipped"), "1");
  }
}

}  // namespace
