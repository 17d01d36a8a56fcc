#include "daemon/agent_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "daemon_testing/packets.h"
#include "testing/log_catcher.h"

namespace {

namespace proto = daemon_impl::agent_protocol;
using daemon_testing::hex;

// Reads an agent's message as the service does (command, then its
// fields), as one line of text; the packet must be used up exactly.
std::string read_as_service(std::string packet) {
  const std::string command = proto::pop_text(packet);
  std::string line = command;
  if (command == "hello") {
    const proto::hello_fields hello = proto::pop_hello(packet);
    line += " " + std::to_string(hello.version) + " " + hello.session_key.value_or("<none>");
  } else if (command == "console") {
    line += proto::pop_console(packet) ? " true" : " false";
  } else if (command == "cb") {
    line += " " + proto::pop_text(packet);
    const proto::report report = proto::pop_report(packet);
    line += " " + report.name + " [" + report.text + "] " + std::to_string(report.pid) + " " +
            std::to_string(report.exit_code);
  }
  EXPECT_EQ(packet, "") << "left over after " << line;
  return line;
}

// Reads a service request as the agent does (run id, then command).
std::string read_as_agent(std::string packet) {
  std::string line = "[" + proto::pop_text(packet) + "] ";
  const std::string command = proto::pop_text(packet);
  line += command;
  if (command == "run") {
    const proto::run_request run = proto::pop_run(packet);
    line += " " + run.binary + " (";
    for (const auto& arg : run.args) line += "[" + arg + "]";
    line += ") {";
    for (const auto& [key, value] : run.options) line += key + "=" + value + ";";
    line += "}";
  }
  EXPECT_EQ(packet, "") << "left over after " << line;
  return line;
}

const std::string k_id = "1700000000_1";
// The run id as written: its bytes, then its length 12.
const std::string k_id_hex = "31 37 30 30 30 30 30 30 30 30 5F 31 0C 01";

TEST(AgentProtocol, EveryMessageHasItsBytesAndReadsBack) {
  struct row {
    const char* name;
    std::string packet;
    std::string bytes;
    std::function<std::string(std::string)> reader;
    std::string read;
  };
  const std::vector<row> rows = {
      {"hello", proto::hello("501"), "35 30 31 03 01 AC AB 34 12 04 68 65 6C 6C 6F 05 01", read_as_service,
       "hello 305441708 501"},
      {"hello of another version", proto::hello("501", -2), "35 30 31 03 01 02 81 68 65 6C 6C 6F 05 01",
       read_as_service, "hello -2 501"},
      {"console taken", proto::console(true), "54 63 6F 6E 73 6F 6C 65 07 01", read_as_service, "console true"},
      {"console lost", proto::console(false), "46 63 6F 6E 73 6F 6C 65 07 01", read_as_service, "console false"},
      {"exit", proto::exit_message(), "65 78 69 74 04 01", read_as_service, "exit"},
      {"starting", proto::report_starting(k_id), "73 74 61 72 74 69 6E 67 08 01 " + k_id_hex + " 63 62 02 01",
       read_as_service, "cb " + k_id + " starting [] 0 0"},
      {"session", proto::report_session(k_id, "501"),
       "35 30 31 03 01 73 65 73 73 69 6F 6E 07 01 " + k_id_hex + " 63 62 02 01", read_as_service,
       "cb " + k_id + " session [501] 0 0"},
      {"started", proto::report_started(k_id, 0x1234),
       "34 12 02 73 74 61 72 74 65 64 07 01 " + k_id_hex + " 63 62 02 01", read_as_service,
       "cb " + k_id + " started [] 4660 0"},
      {"started with the widest pid", proto::report_started(k_id, UINT64_MAX),
       "FF FF FF FF FF FF FF FF 08 73 74 61 72 74 65 64 07 01 " + k_id_hex + " 63 62 02 01", read_as_service,
       "cb " + k_id + " started [] 18446744073709551615 0"},
      {"cout", proto::report_cout(k_id, "ab\n"), "61 62 0A 03 01 63 6F 75 74 04 01 " + k_id_hex + " 63 62 02 01",
       read_as_service, "cb " + k_id + " cout [ab\n] 0 0"},
      {"error", proto::report_error(k_id, "x"), "78 01 01 65 72 72 6F 72 05 01 " + k_id_hex + " 63 62 02 01",
       read_as_service, "cb " + k_id + " error [x] 0 0"},
      {"stopped 0", proto::report_stopped(k_id, 0), "00 73 74 6F 70 70 65 64 07 01 " + k_id_hex + " 63 62 02 01",
       read_as_service, "cb " + k_id + " stopped [] 0 0"},
      {"stopped by a signal", proto::report_stopped(k_id, -15),
       "0F 81 73 74 6F 70 70 65 64 07 01 " + k_id_hex + " 63 62 02 01", read_as_service,
       "cb " + k_id + " stopped [] 0 -15"},
      {"run", proto::run(k_id, "/bin/x", {"a", "bc"}, {{"k", "v"}, {"session", "501"}}),
       "6B 01 01 76 01 01 73 65 73 73 69 6F 6E 07 01 35 30 31 03 01 02 01 62 63 02 01 61 01 01 02 01 "
       "2F 62 69 6E 2F 78 06 01 72 75 6E 03 01 " +
           k_id_hex,
       read_as_agent, "[" + k_id + "] run /bin/x ([a][bc]) {k=v;session=501;}"},
      {"run without arguments or options", proto::run(k_id, "/bin/x", {}, {}),
       "00 00 2F 62 69 6E 2F 78 06 01 72 75 6E 03 01 " + k_id_hex, read_as_agent,
       "[" + k_id + "] run /bin/x () {}"},
      {"run of empty arguments", proto::run(k_id, "", {"", ""}, {{"", ""}}),
       "00 00 01 01 00 00 02 01 00 72 75 6E 03 01 " + k_id_hex, read_as_agent,
       "[" + k_id + "] run  ([][]) {=;}"},
      {"terminate", proto::terminate(k_id), "74 65 72 6D 69 6E 61 74 65 09 01 " + k_id_hex, read_as_agent,
       "[" + k_id + "] terminate"},
      {"stop agent", proto::stop_agent(), "73 74 6F 70 5F 61 67 65 6E 74 0A 01 00", read_as_agent, "[] stop_agent"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hex(r.packet, " "), r.bytes);
    EXPECT_EQ(r.reader(r.packet), r.read);
  }
}

TEST(AgentProtocol, HelloWithoutSessionKeyIsReadWithoutOne) {
  std::string packet;
  vexa_packet<int>::push(packet, proto::k_version);
  const proto::hello_fields hello = proto::pop_hello(packet);
  EXPECT_EQ(hello.version, proto::k_version);
  EXPECT_FALSE(hello.session_key.has_value());
  EXPECT_EQ(read_as_service(proto::hello("")), "hello 305441708 ");
}

TEST(AgentProtocol, UnknownReportComesBackAloneWithItsArgumentLeft) {
  std::string packet;
  vexa_packet<std::string>::push(packet, "argument");
  vexa_packet<std::string>::push(packet, "paused");
  const proto::report report = proto::pop_report(packet);
  EXPECT_EQ(report.name, "paused");
  EXPECT_EQ(proto::pop_text(packet), "argument");
}

// Packets an end must refuse. Where the run id reads whole before the
// broken field, an end can drop only that run and keep the connection.
TEST(AgentProtocol, MalformedPacketsThrowAfterWhatReadsWhole) {
  const auto bytes = daemon_testing::from_hex;
  const auto id_and = [](std::string fields, const char* command) {
    vexa_packet<std::string>::push(fields, command);
    vexa_packet<std::string>::push(fields, k_id);
    return fields;
  };
  const auto report_of = [](std::string fields, const char* name) {
    vexa_packet<std::string>::push(fields, name);
    vexa_packet<std::string>::push(fields, k_id);
    vexa_packet<std::string>::push(fields, "cb");
    return fields;
  };
  enum side { service, agent };
  struct row {
    const char* name;
    side reader;
    std::string packet;
    const char* run_id;  // read before the throw; null when none is
  };
  const std::vector<row> rows = {
      {"empty packet to the service", service, "", nullptr},
      {"empty packet to the agent", agent, "", nullptr},
      {"string longer than the packet", service, bytes("6162FF01"), nullptr},
      {"count byte with nothing before it", service, bytes("0401"), nullptr},
      {"integer wider than 64 bits", service, bytes("0102030405060708090A"), nullptr},
      {"hello without a version", service, bytes("68656C6C6F0501"), nullptr},
      {"hello with a version beyond 32 bits", service,
       proto::hello("501").substr(0, 5) + bytes("0102030405") + proto::hello("501").substr(10), nullptr},
      {"console without its flag", service, bytes("636F6E736F6C650701"), nullptr},
      {"console with a flag that is no flag", service, bytes("58636F6E736F6C650701"), nullptr},
      {"cb without a run id", service, bytes("63620201"), nullptr},
      {"started without its pid", service, report_of("", "started"), k_id.c_str()},
      {"started with a negative pid", service, report_of(bytes("0581"), "started"), k_id.c_str()},
      {"stopped with a code beyond 32 bits", service, report_of(bytes("0000000001") + "\x05", "stopped"),
       k_id.c_str()},
      {"cout without its text", service, report_of("", "cout"), k_id.c_str()},
      {"error with a cut text", service, report_of(bytes("6105"), "error"), k_id.c_str()},
      {"session without its key", service, report_of("", "session"), k_id.c_str()},
      {"cb without a report name", service, report_of("", "").substr(1), k_id.c_str()},
      {"run without its binary", agent, id_and("", "run"), k_id.c_str()},
      {"run with more arguments counted than written", agent,
       id_and(bytes("61010103012F0101"), "run"), k_id.c_str()},
      {"run with more options counted than written", agent, id_and(bytes("6B01010201002F0101"), "run"),
       k_id.c_str()},
      {"run with an option's key missing", agent, id_and(bytes("7601010101002F0101"), "run"), k_id.c_str()},
      {"request without its command", agent, proto::terminate(k_id).substr(11), k_id.c_str()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string packet = r.packet;
    std::string run_id;
    bool id_read = false;
    try {
      if (r.reader == service) {
        const std::string command = proto::pop_text(packet);
        if (command == "hello") proto::pop_hello(packet);
        if (command == "console") proto::pop_console(packet);
        if (command == "cb") {
          run_id = proto::pop_text(packet);
          id_read = true;
          proto::pop_report(packet);
        }
      } else {
        run_id = proto::pop_text(packet);
        id_read = true;
        if (proto::pop_text(packet) == "run") proto::pop_run(packet);
      }
      ADD_FAILURE() << "read without an error";
    } catch (const vexa::exception&) {
    }
    if (r.run_id) {
      EXPECT_TRUE(id_read);
      EXPECT_EQ(run_id, r.run_id);
    } else {
      EXPECT_FALSE(id_read);
    }
  }
}

// The two ends of a local stream socket.
class AgentFrames : public ::testing::Test {
protected:
  AgentFrames() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~AgentFrames() override {
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void close_writer() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  void write_raw(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int writer() const { return fds_[0]; }
  int reader() const { return fds_[1]; }

private:
  int fds_[2] = {-1, -1};
};

TEST_F(AgentFrames, BodiesUpToTheBoundTravelWhole) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{8192}, proto::k_max_frame}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (size_t at = 0; at < size; ++at) body[at] = static_cast<char>(at * 7 + 1);
    // The largest body fills more than the socket holds: it is written
    // while it is read.
    bool written = false;
    std::thread sender([&] { written = proto::write_frame(writer(), body); });
    std::string received = "old";
    EXPECT_EQ(proto::read_frame(reader(), received), proto::frame_status::ok);
    sender.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == body) << received.size();
  }
}

TEST_F(AgentFrames, LengthIsFourBytesInHostOrder) {
  ASSERT_TRUE(proto::write_frame(writer(), proto::exit_message()));
  close_writer();
  std::string raw;
  char piece[64];
  for (ssize_t got; (got = ::read(reader(), piece, sizeof piece)) > 0;) raw.append(piece, static_cast<size_t>(got));
  EXPECT_EQ(hex(raw, " "), "06 00 00 00 65 78 69 74 04 01");
}

TEST_F(AgentFrames, LongerBodyIsNotWritten) {
  EXPECT_FALSE(proto::write_frame(writer(), std::string(proto::k_max_frame + 1, 'x')));
  ASSERT_TRUE(proto::write_frame(writer(), "next"));
  std::string received;
  EXPECT_EQ(proto::read_frame(reader(), received), proto::frame_status::ok);
  EXPECT_EQ(received, "next");
}

TEST_F(AgentFrames, AnnouncedLengthOverTheBoundIsRefusedBeforeItsBody) {
  for (const uint32_t length : {uint32_t{proto::k_max_frame + 1}, uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(length);
    const vexa_testing::log_catcher log({"proxy:"});
    // The body that would follow is never waited for: only the length is
    // there, and the reader returns at once.
    write_raw(std::string(reinterpret_cast<const char*>(&length), sizeof length));
    std::string body = "kept";
    EXPECT_EQ(proto::read_frame(reader(), body), proto::frame_status::too_long);
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(log.lines, std::vector<std::string>{"proxy: frame too long"});
  }
}

TEST(AgentFrameReader, PeerEndingInsideAFrameClosesIt) {
  const uint32_t length = 10;
  const std::string header(reinterpret_cast<const char*>(&length), sizeof length);
  struct row {
    const char* name;
    std::string sent;
  };
  const std::vector<row> rows = {
      {"nothing", ""}, {"half a length", header.substr(0, 2)}, {"part of the body", header + "abc"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(::write(fds[0], r.sent.data(), r.sent.size()), static_cast<ssize_t>(r.sent.size()));
    ::close(fds[0]);
    std::string body;
    EXPECT_EQ(proto::read_frame(fds[1], body), proto::frame_status::closed);
    ::close(fds[1]);
  }
}

TEST_F(AgentFrames, ZeroLengthFrameIsAnEmptyPacketThatNoEndCanRead) {
  ASSERT_TRUE(proto::write_frame(writer(), ""));
  std::string body = "old";
  ASSERT_EQ(proto::read_frame(reader(), body), proto::frame_status::ok);
  EXPECT_EQ(body, "");
  EXPECT_THROW(proto::pop_text(body), vexa::exception);
}

TEST(AgentProtocol, InstalledVersionAnswers) {
  EXPECT_EQ(proto::version_answer(), "version=305441708\n");
  struct row {
    int exit_code;
    const char* output;
    bool differs;
  };
  const std::vector<row> rows = {
      {1, "version=305441708\n", false},
      {1, "version=1\n", true},
      {1, "version=\n", true},
      {1, "starting\nversion=305441709\n", true},
      {0, "version=1\n", false},
      {-1, "version=1\n", false},
      {1, "", false},
      {1, "Version=1\n", false},
      {1, "version=3054417080\n", false},
      {1, "version=1 version=305441708", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.exit_code) + " " + r.output);
    EXPECT_EQ(proto::installed_version_differs(r.exit_code, r.output), r.differs);
  }
}

// The only caller of the process's run ids in this program, so the first
// id here is the process's first.
TEST(AgentProtocol, RunIdsCountFromTheSecondOfTheFirstRequest) {
  const std::time_t before = std::time(nullptr);
  const std::string first = proto::next_run_id();
  const std::time_t after = std::time(nullptr);
  const size_t cut = first.find('_');
  ASSERT_NE(cut, std::string::npos) << first;
  const std::string second = first.substr(0, cut);
  EXPECT_EQ(first.substr(cut), "_1");
  EXPECT_GE(std::stoll(second), before);
  EXPECT_LE(std::stoll(second), after);

  // Requests from several threads each get an id of their own, all on the
  // first request's second.
  constexpr int k_threads = 4, k_each = 50;
  std::vector<std::vector<std::string>> made(k_threads);
  std::vector<std::thread> threads;
  for (auto& ids : made)
    threads.emplace_back([&ids] {
      for (int i = 0; i < k_each; ++i) ids.push_back(proto::next_run_id());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  std::set<std::string> expected;
  for (int n = 2; n <= 1 + k_threads * k_each; ++n) expected.insert(second + "_" + std::to_string(n));
  EXPECT_EQ(all, expected);
}

}  // namespace
