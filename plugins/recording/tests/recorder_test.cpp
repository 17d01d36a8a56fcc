// Both session recorders against the file layout and their edge cases,
// every file read back by the recording reader; time runs on a manual
// clock, so every take time is known.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "recording/flags.h"
#include "recording/recorder.h"
#include "recording/recording_reader.h"
#include "recording_packets.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using quor_recording::header_map;
using quor_recording::read_recording_file;
using quor_recording::recording_contents;

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

std::vector<std::string> payloads(const recording_contents& file) {
  std::vector<std::string> out;
  for (const auto& d : file.data) out.push_back(d.payload);
  return out;
}

// One recorder of either implementation with its folder; every call that
// posts is followed by a wait for the worker, so take times are the clock's
// value at the call.
class rig {
public:
  explicit rig(bool legacy) : legacy(legacy), rec(make()) {}

  vexa::refc_obj<quor_recording::recorder_i> make() const {
    return legacy ? quor_recording::get_recorder_deprecated() : quor_recording::get_recorder();
  }
  std::unique_ptr<vexa::xfile> file(const std::string& name, int mode = vexa::xfile::mode_write) const {
    return std::make_unique<vexa::xfile>(dir.file(name), mode);
  }
  int64_t start(const std::string& name, header_map header = {}, bool discard = false) {
    return rec->start(file(name), std::move(header), discard);
  }
  void send(const std::string& payload, const std::string& kind = "vnc", const std::string& source = "desk",
            const std::string& channel = "0") {
    netbuf packet = rec_data(payload, kind, source, channel);
    rec->write(packet);
    settle();
  }
  void settle() { rec->wait_for_jobs(); }
  void close() {
    rec->close();
    settle();
  }
  recording_contents read(const std::string& name) {
    settle();
    return read_recording_file(dir.file(name));
  }
  std::string bytes(const std::string& name) {
    settle();
    return vexa_testing::read_file(dir.file(name));
  }

  const bool legacy;
  vexa_testing::manual_clock clock;
  vexa_testing::temp_folder dir;
  vexa::refc_obj<quor_recording::recorder_i> rec;
};

// The header as written: magic, sorted lines, the closing 0x00.
size_t records_start(const std::string& bytes) { return bytes.find('\0') + 1; }

struct recorder_case {
  const char* name;
  void (*run)(rig& r);
};

const recorder_case k_cases[] = {
    {"header in key order, fixed entries replace the caller's",
     [](rig& r) {
       r.start("a.qsr", {{"ZED", "z"}, {"MODULE", "Other"}, {"A", "1"}, {"MAJOR_VERSION", "7"}});
       r.close();
       EXPECT_EQ(r.bytes("a.qsr"),
                 std::string("QUORSRA=1\nMAJOR_VERSION=1\nMINOR_VERSION=1\nMODULE=QuorLumvar\nZED=z\n") + '\0');
       const auto file = r.read("a.qsr");
       ASSERT_EQ(file.header.size(), 5u);
       EXPECT_EQ(file.header[3], (std::pair<std::string, std::string>("MODULE", "QuorLumvar")));
     }},
    {"'C' is 108 bytes, 'D' 12 and the payload, an empty payload 12",
     [](rig& r) {
       r.start("a.qsr");
       r.send("abc");
       r.send("");
       r.close();
       const std::string bytes = r.bytes("a.qsr");
       const size_t c = records_start(bytes);
       ASSERT_EQ(bytes.size(), c + 108 + 15 + 12);
       EXPECT_EQ(bytes[c], 'C');
       EXPECT_EQ(bytes.substr(c + 1, 3), std::string(3, '\0'));
       const uint32_t id = u32_at(bytes, c + 4);
       EXPECT_EQ(id >> 16, 0u);
       EXPECT_EQ(bytes.substr(c + 8, 33), "vnc" + std::string(30, '\0'));
       EXPECT_EQ(bytes.substr(c + 41, 33), "desk" + std::string(29, '\0'));
       EXPECT_EQ(bytes.substr(c + 74, 34), "0" + std::string(33, '\0'));
       const size_t d = c + 108;
       EXPECT_EQ(bytes.substr(d, 2), std::string("D\0", 2));
       EXPECT_EQ(u32_at(bytes, d + 2) & 0xFFFF, id);
       EXPECT_EQ(u32_at(bytes, d + 4), 0u);  // the first record of a file
       EXPECT_EQ(u32_at(bytes, d + 8), 3u);
       EXPECT_EQ(bytes.substr(d + 12, 3), "abc");
       EXPECT_EQ(u32_at(bytes, d + 15 + 8), 0u);
       const auto file = r.read("a.qsr");
       EXPECT_EQ(payloads(file), (std::vector<std::string>{"abc", ""}));
     }},
    {"names of 32 bytes keep one 0x00, of 40 bytes their first 32",
     [](rig& r) {
       const std::string k32(32, 'k'), s40 = "0123456789012345678901234567890123456789";
       r.start("a.qsr");
       r.send("x", k32, s40, "_");
       r.close();
       const std::string bytes = r.bytes("a.qsr");
       const size_t c = records_start(bytes);
       EXPECT_EQ(bytes.substr(c + 8, 33), k32 + '\0');
       EXPECT_EQ(bytes.substr(c + 41, 33), s40.substr(0, 32) + '\0');
       const auto file = r.read("a.qsr");
       ASSERT_EQ(file.streams.size(), 1u);
       EXPECT_EQ(file.streams[0].kind, k32);
       EXPECT_EQ(file.streams[0].source, s40.substr(0, 32));
     }},
    {"an empty name: skipped by the current flush, ends the legacy one",
     [](rig& r) {
       r.send("A", "vnc", "desk", "0");
       r.send("B", "vnc", "desk", "");
       r.send("C", "audit", "desk", "_");
       r.start("a.qsr");
       r.close();
       r.start("b.qsr");
       r.close();
       const auto a = r.read("a.qsr"), b = r.read("b.qsr");
       if (r.legacy) {
         EXPECT_EQ(payloads(a), std::vector<std::string>{"A"});
         EXPECT_EQ(payloads(b), std::vector<std::string>{"C"});  // waited in the cache
       } else {
         EXPECT_EQ(payloads(a), (std::vector<std::string>{"A", "C"}));
         EXPECT_TRUE(b.data.empty());
       }
       for (const auto* file : {&a, &b})
         for (const auto& s : file->streams) EXPECT_FALSE(s.channel.empty());
     }},
    {"11 MiB before the first start: the cache keeps its bound",
     [](rig& r) {
       const int64_t limit = r.legacy ? 5242880 : 10485760;
       // What a packet weighs in the cache: its bytes and its take time.
       const auto cached_size = [&](const std::string& payload) {
         netbuf cached = rec_data(payload);
         if (r.legacy)
           vexa_packet<unsigned int>::push(cached, static_cast<unsigned int>(r.clock.now()));
         else
           vexa_packet<long long>::push(cached, r.clock.now());
         return int64_t(cached.size());
       };
       std::vector<std::string> sent;
       std::vector<int64_t> sizes, times;
       const auto send = [&](const std::string& payload) {
         sizes.push_back(cached_size(payload));
         times.push_back(r.clock.now());
         sent.push_back(payload);
         r.send(payload);
         r.clock.advance(1);
       };
       for (int i = 0; i < 176; ++i) send(std::to_string(i) + std::string(64 * 1024, 'p'));
       // The newest packets that fit, then one that fills the bound to the
       // byte: it must not push out another one.
       size_t first = sizes.size();
       int64_t sum = 0;
       while (first > 0 && sum + sizes[first - 1] <= limit) sum += sizes[--first];
       const int64_t room = limit - sum - cached_size("");
       ASSERT_GT(room, 0);
       send(std::string(static_cast<size_t>(room), 'f'));
       ASSERT_EQ(sum + sizes.back(), limit);

       const int64_t result = r.start("a.qsr");
       r.close();
       const auto file = r.read("a.qsr");
       ASSERT_GT(first, 0u);
       const std::vector<std::string> kept(sent.begin() + static_cast<std::ptrdiff_t>(first), sent.end());
       EXPECT_EQ(payloads(file), kept);
       for (size_t i = first; i < sent.size() && i - first < file.data.size(); ++i)
         EXPECT_EQ(file.data[i - first].time, times[i] - times[first]);
       // Current: the oldest kept packet; legacy: its last drop, made by
       // the last packet that did not fit.
       EXPECT_EQ(result, r.legacy ? times[times.size() - 2] : times[first]);
     }},
    {"discard_cache: nothing earlier in the file, the result is now",
     [](rig& r) {
       r.send("A");
       r.send("B");
       r.clock.advance(50);
       EXPECT_EQ(r.start("a.qsr", {}, true), r.clock.now());
       r.clock.advance(5);
       r.send("C");
       r.close();
       const auto file = r.read("a.qsr");
       EXPECT_EQ(payloads(file), std::vector<std::string>{"C"});
       EXPECT_EQ(file.data[0].time, 0);
     }},
    {"resume after close: the current recorder writes the cache, the legacy one drops it",
     [](rig& r) {
       r.start("a.qsr");
       const int64_t t1 = r.clock.now();
       r.send("P1");
       r.close();
       r.clock.advance(10);
       r.send("P2");
       r.clock.advance(10);
       const int64_t begin = t1 - 1000;
       r.rec->resume(r.file("a.qsr", vexa::xfile::mode_append), begin);
       r.send("P3");
       r.close();
       const auto file = r.read("a.qsr");
       ASSERT_EQ(file.streams.size(), 2u);
       EXPECT_GT(file.streams[1].id, file.streams[0].id);
       if (r.legacy) {
         ASSERT_EQ(payloads(file), (std::vector<std::string>{"P1", "P3"}));
       } else {
         ASSERT_EQ(payloads(file), (std::vector<std::string>{"P1", "P2", "P3"}));
         EXPECT_EQ(file.data[1].time, t1 + 10 - begin);
       }
       EXPECT_EQ(file.data.back().time, t1 + 20 - begin);
     }},
    {"resume with begin 0: the first record sets the base",
     [](rig& r) {
       r.rec->resume(r.file("a.qsr"), 0);
       r.clock.advance(7);
       r.send("P");
       EXPECT_EQ(r.rec->begin_time(), r.clock.now());
       r.close();
       const std::string bytes = r.bytes("a.qsr");
       EXPECT_EQ(bytes[0], 'C');  // no header: the file goes on
       const auto file = quor_recording::read_recording(std::string("QUORSR") + '\0' + bytes);
       ASSERT_EQ(file.data.size(), 1u);
       EXPECT_EQ(file.data[0].time, 0);
     }},
    {"a second start without close defines its streams again, timed from the first base",
     [](rig& r) {
       r.start("a.qsr");
       r.send("P1");
       r.clock.advance(100);
       r.start("b.qsr");
       r.send("P2");
       r.close();
       const auto a = r.read("a.qsr"), b = r.read("b.qsr");
       ASSERT_EQ(b.streams.size(), 1u);
       EXPECT_NE(b.streams[0].id, a.streams[0].id);
       ASSERT_EQ(b.data.size(), 1u);
       EXPECT_EQ(b.data[0].time, 100);
     }},
    {"2^31 ms after the base the time field is negative",
     [](rig& r) {
       r.start("a.qsr");
       r.send("P1");
       r.clock.advance((int64_t(1) << 31) + 5);
       r.send("P2");
       r.close();
       const auto file = r.read("a.qsr");
       ASSERT_EQ(file.data.size(), 2u);
       EXPECT_EQ(file.data[1].time, -2147483643);
     }},
    {"two recordings one after the other use different stream ids",
     [](rig& r) {
       r.start("a.qsr");
       r.send("P");
       r.close();
       r.rec = r.make();  // the plug-in replaces its recorder at every stop
       r.start("b.qsr");
       r.send("P");
       r.close();
       const auto a = r.read("a.qsr"), b = r.read("b.qsr");
       ASSERT_EQ(a.streams.size(), 1u);
       ASSERT_EQ(b.streams.size(), 1u);
       EXPECT_GT(b.streams[0].id, a.streams[0].id);
     }},
    {"set_allowed(false) with the disable flag: file removed, packets dropped",
     [](rig& r) {
       const vexa_testing::flag_switch disable(quor_recording::flags::disable_recording.description(), true);
       r.start("a.qsr");
       r.send("P1");
       r.rec->set_allowed(false);
       r.send("P2");
       EXPECT_FALSE(vexa::file_exists(r.dir.file("a.qsr")));
       r.rec->set_allowed(true);
       r.start("b.qsr");
       r.send("P3");
       r.close();
       EXPECT_EQ(payloads(r.read("b.qsr")), std::vector<std::string>{"P3"});
     }},
    {"set_allowed(false) without the disable flag only closes",
     [](rig& r) {
       const vexa_testing::flag_switch disable(quor_recording::flags::disable_recording.description(), false);
       r.start("a.qsr");
       r.send("P1");
       r.rec->set_allowed(false);
       r.send("P2");
       r.start("b.qsr");
       r.send("P3");
       r.close();
       EXPECT_EQ(payloads(r.read("a.qsr")), std::vector<std::string>{"P1"});
       EXPECT_EQ(payloads(r.read("b.qsr")), (std::vector<std::string>{"P2", "P3"}));
     }},
    {"started() is true as soon as start is called",
     [](rig& r) {
       EXPECT_FALSE(r.rec->started());
       // The header goes into a pipe that nobody reads yet, so the start
       // job cannot finish before the pipe is drained.
       const std::string fifo = r.dir.file("pipe");
       ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
       auto file = std::make_unique<vexa::xfile>(fifo, vexa::xfile::mode_update);
       const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
       ASSERT_GE(reader, 0);
       std::atomic<bool> done{false};
       std::thread starter([&] {
         r.rec->start(std::move(file), {{"BIG", std::string(1 << 20, 'b')}}, false);
         done = true;
       });
       EXPECT_TRUE(vexa_testing::eventually([&] { return r.rec->started(); }));
       EXPECT_FALSE(done);
       std::atomic<bool> stop{false};
       std::thread drain([&] {
         char buffer[65536];
         while (!stop)
           if (::read(reader, buffer, sizeof buffer) <= 0) std::this_thread::yield();
       });
       starter.join();
       EXPECT_TRUE(r.rec->started());
       r.close();  // flushes the rest of the header into the pipe
       stop = true;
       drain.join();
       ::close(reader);
     }},
};

TEST(recorder, edge_cases_of_both_recorders) {
  for (const bool legacy : {false, true}) {
    for (const recorder_case& c : k_cases) {
      SCOPED_TRACE(std::string(legacy ? "legacy: " : "current: ") + c.name);
      rig r(legacy);
      c.run(r);
    }
  }
}

// The safe forms of the file: header texts that cannot break the line
// layout or give the session code away, and a failing disk.
struct safety_rig : rig {
  using rig::rig;
  safety_rig() = delete;

  void watch_failures() {
    rec->on_write_failure([this](const std::string& error) {
      const std::lock_guard<std::mutex> hold(mutex);
      failures.push_back(error);
    });
  }
  std::vector<std::string> reported() {
    settle();
    const std::lock_guard<std::mutex> hold(mutex);
    return failures;
  }

  ~safety_rig() {
    settle();
    rec.reset();
  }

  std::mutex mutex;
  std::vector<std::string> failures;
};

TEST(recorder, header_values_are_made_safe) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    rig r(legacy);
    r.start("a.qsr", {{"CODE", "123456789"},
                      {"HOST", std::string("a\nb\rc") + '\0' + "d"},
                      {"X=Y", "1"},
                      {std::string("TAB\tKEY"), "2"},
                      {"LOCATION", ""}});
    r.close();
    const auto file = r.read("a.qsr");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"CODE", "*"}, {"HOST", "a b c d"}, {"LOCATION", ""},
        {"MAJOR_VERSION", "1"}, {"MINOR_VERSION", "1"}, {"MODULE", "QuorLumvar"}};
    EXPECT_EQ(file.header, expected);
  }
}

TEST(recorder, empty_code_stays_empty) {
  rig r(false);
  r.start("a.qsr", {{"CODE", ""}});
  r.close();
  EXPECT_EQ(r.read("a.qsr").header[0], (std::pair<std::string, std::string>("CODE", "")));
}

TEST(recorder, failed_write_stops_the_file_and_is_reported_once) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    vexa_testing::log_catcher log({"session recorder"});
    safety_rig r(legacy);
    r.watch_failures();
    r.rec->start(std::make_unique<vexa::xfile>("/dev/full", vexa::xfile::mode_write), {}, false);
    const std::string big(256 * 1024, 'x');
    r.send(big);
    r.send(big);
    r.send("after the failure");
    const std::vector<std::string> failures = r.reported();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("No space left on device"), std::string::npos) << failures[0];
    int logged = 0;
    for (const std::string& line : log.snapshot()) logged += line.find("write failed") != std::string::npos;
    EXPECT_EQ(logged, 1);
    // Dropped, not cached: the next file starts with what follows it.
    r.start("b.qsr");
    r.send("next");
    r.close();
    EXPECT_EQ(payloads(r.read("b.qsr")), std::vector<std::string>{"next"});
  }
}

TEST(recorder, failing_start_throws_and_keeps_the_cache) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    rig r(legacy);
    r.send("early");
    const std::string text = vexa_testing::thrown_text([&] {
      r.rec->start(std::make_unique<vexa::xfile>("/dev/full", vexa::xfile::mode_write),
                   {{"BIG", std::string(256 * 1024, 'b')}}, false);
    });
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    r.start("b.qsr");
    r.close();
    EXPECT_EQ(payloads(r.read("b.qsr")), std::vector<std::string>{"early"});
  }
}

}  // namespace

namespace {

// The current recorder's only reports of misuse; resume goes on after them.
TEST(recorder, resume_reports_misuse_and_goes_on) {
  vexa_testing::log_catcher log({"session recorder"});
  const auto logged = [&](const std::string& text) {
    const std::vector<std::string> lines = log.snapshot();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  {
    SCOPED_TRACE("resume while a file is open");
    rig r(false);
    for (int i = 0; i < 11; ++i) r.send(std::string(1 << 20, 'e'));  // past the bound
    r.start("a.qsr");  // its flush clears the eviction
    r.rec->resume(r.file("b.qsr"), r.clock.now());
    r.send("P");
    r.close();
    EXPECT_TRUE(logged("(BUG) file already set"));
    EXPECT_FALSE(logged("(BUG) cache already evicted on resume"));
    // The continued file defines its stream again before the data.
    const auto b = quor_recording::read_recording(std::string("QUORSR") + '\0' + r.bytes("b.qsr"));
    EXPECT_EQ(payloads(b), std::vector<std::string>{"P"});
  }
  {
    SCOPED_TRACE("resume after eviction");
    rig r(false);
    for (int i = 0; i < 11; ++i) r.send(std::string(1 << 20, 'e'));
    r.rec->resume(r.file("c.qsr"), r.clock.now());
    r.close();
    EXPECT_TRUE(logged("(BUG) cache already evicted on resume"));
    const auto c = quor_recording::read_recording(std::string("QUORSR") + '\0' + r.bytes("c.qsr"));
    EXPECT_EQ(c.data.size(), 9u);  // what fits in 10,485,760 bytes with the names and times
  }
}

}  // namespace
