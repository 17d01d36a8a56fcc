#include "daemon/launchd_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "daemon_testing/platform_root.h"
#include "job_clock.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

std::string word(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string record(uint64_t type, uint64_t value) { return word(type) + word(0) + word(value); }

std::string zeros(size_t count) { return std::string(count, '\0'); }

std::string bytes_of(const netbuf& buffer) { return buffer.to_string(); }

uint64_t word_at(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  return value;
}

// The values of an encoding read back in order, one token each ("dict 2",
// "string Label", "bool 1", "array 3"), checking that every slot and pad
// byte is zero: read the way the job manager reads it, not the way the
// daemon writes it.
class token_reader {
public:
  explicit token_reader(std::string bytes) : bytes_(std::move(bytes)) {}

  std::vector<std::string> read_all() {
    std::vector<std::string> tokens;
    read_value(tokens);
    EXPECT_EQ(at_, bytes_.size()) << "bytes after the value";
    return tokens;
  }

private:
  void expect_zero(size_t count) {
    EXPECT_EQ(bytes_.substr(at_, count), zeros(count)) << "at " << at_;
    at_ += count;
  }

  void read_value(std::vector<std::string>& tokens) {
    const uint64_t type = word_at(bytes_, at_);
    EXPECT_EQ(word_at(bytes_, at_ + 8), 0u) << "reserved word at " << at_;
    const uint64_t value = word_at(bytes_, at_ + 16);
    at_ += 24;
    switch (type) {
      case 1:
      case 2: {
        tokens.push_back((type == 1 ? "dict " : "array ") + std::to_string(value));
        expect_zero(8 * value);
        for (uint64_t i = 0; i < value; ++i) read_value(tokens);
        break;
      }
      case 6:
        tokens.push_back("bool " + std::to_string(value));
        break;
      case 7: {
        tokens.push_back("string " + bytes_.substr(at_, value));
        const size_t data = (value + 8) / 8 * 8;
        at_ += value;
        expect_zero(data - value);
        break;
      }
      default:
        ADD_FAILURE() << "type " << type << " at " << at_ - 24;
        at_ = bytes_.size();
    }
  }

  std::string bytes_;
  size_t at_ = 0;
};

TEST(launchd_socket, value_encodings) {
  struct Case {
    const char* what;
    netbuf encoded;
    std::string expected;
  };
  const Case cases[] = {
      {"a 5-byte string takes 8 data bytes", osx::launchd::pack_string("Label"),
       record(7, 5) + "Label" + zeros(3)},
      {"a 7-byte string takes 8", osx::launchd::pack_string("RunAtLd"), record(7, 7) + "RunAtLd" + zeros(1)},
      {"an 8-byte string takes 16", osx::launchd::pack_string("OnDemand"), record(7, 8) + "OnDemand" + zeros(8)},
      {"an empty string takes 8", osx::launchd::pack_string(""), record(7, 0) + zeros(8)},
      {"booleans have no data", osx::launchd::pack_boolean(true), record(6, 1)},
      {"false is 0", osx::launchd::pack_boolean(false), record(6, 0)},
      {"a header alone", osx::launchd::pack_header(9, 0x0102030405060708ULL),
       std::string("\x09\0\0\0\0\0\0\0" "\0\0\0\0\0\0\0\0" "\x08\x07\x06\x05\x04\x03\x02\x01", 24)},
      {"an array has a zero slot per element, then the elements",
       osx::launchd::pack_array({osx::launchd::pack_string("a"), osx::launchd::pack_boolean(true)}),
       record(2, 2) + zeros(16) + record(7, 1) + "a" + zeros(7) + record(6, 1)},
      {"an empty array", osx::launchd::pack_array({}), record(2, 0)},
      {"a dictionary's value counts keys and values",
       osx::launchd::pack_dict({{"RemoveJob", osx::launchd::pack_string("x")}}),
       record(1, 2) + zeros(16) + record(7, 9) + "RemoveJob" + zeros(7) + record(7, 1) + "x" + zeros(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vexa_testing::hex(bytes_of(c.encoded)), vexa_testing::hex(c.expected));
  }
}

TEST(launchd_socket, messages_and_key_order) {
  struct Case {
    const char* what;
    netbuf encoded;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"keys in byte order: capitals, then '_', then small letters, then bytes above 127",
       osx::launchd::pack_dict({{"z", osx::launchd::pack_boolean(true)},
                                {"\xC3\xA9t\xC3\xA9", osx::launchd::pack_boolean(false)},
                                {"_", osx::launchd::pack_boolean(true)},
                                {"B", osx::launchd::pack_boolean(false)}}),
       {"dict 8", "string B", "bool 0", "string _", "bool 1", "string z", "bool 1", "string \xC3\xA9t\xC3\xA9",
        "bool 0"}},
      {"remove", osx::launchd::remove_message(), {"dict 2", "string RemoveJob", "string lhvthuqdpi.eangrcknc"}},
      {"submit: value 10 and its keys in byte order",
       osx::launchd::submit_message({"/bin/launchctl", "load", "-S", "Aqua", "/Library/LaunchAgents/x.plist"}),
       {"dict 2", "string SubmitJob", "dict 10", "string KeepAlive", "bool 0", "string Label",
        "string lhvthuqdpi.eangrcknc", "string OnDemand", "bool 1", "string ProgramArguments", "array 5",
        "string /bin/launchctl", "string load", "string -S", "string Aqua", "string /Library/LaunchAgents/x.plist",
        "string RunAtLoad", "bool 1"}},
      {"submit without arguments", osx::launchd::submit_message({}),
       {"dict 2", "string SubmitJob", "dict 10", "string KeepAlive", "bool 0", "string Label",
        "string lhvthuqdpi.eangrcknc", "string OnDemand", "bool 1", "string ProgramArguments", "array 0",
        "string RunAtLoad", "bool 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(token_reader(bytes_of(c.encoded)).read_all(), c.tokens);
  }
}

// A reply as bytes: header with magic and length, then the body.
std::string reply(const std::string& body, uint64_t length = 0, uint64_t magic = osx::launchd::k_message_magic) {
  return word(magic) + word(length ? length : body.size() + 16) + body;
}

TEST(launchd_socket, reply_framing) {
  struct Case {
    const char* what;
    std::string received;
    std::string missing;  // bytes still missing, or the failure
    std::string record;   // the first record of a whole reply, or the failure
  };
  const std::string error_0 = record(9, 0);
  const Case cases[] = {
      {"nothing yet", "", "16", ":Error in 'pop'"},
      {"part of a header", reply(error_0).substr(0, 9), "7", ":Error in 'pop'"},
      {"header only", reply(error_0).substr(0, 16), "24", ":Error in 'pop'"},
      {"whole", reply(error_0), "0", "9-0-0"},
      {"more than declared", reply(error_0) + "trailing", "0", "9-0-0"},
      {"error number with more data after it", reply(record(9, 5) + "more"), "0", "9-0-5"},
      {"type 7 is read as it is", reply(record(7, 3) + "abc" + zeros(5)), "0", "7-0-3"},
      {"bad magic", reply(error_0, 0, 0xD2FEA02366B39A40ULL), ":Error in 'send_to_sock'", ":Error in 'send_to_sock'"},
      {"length 16", reply("", 16), ":Error in 'send_to_sock'", ":Error in 'send_to_sock'"},
      {"length below 16", reply("", 3), ":Error in 'send_to_sock'", ":Error in 'send_to_sock'"},
      {"length over 1 MiB", reply(error_0, (1 << 20) + 1), ":Error in 'send_to_sock'", ":Error in 'send_to_sock'"},
      {"length of 2^63", reply(error_0, 1ULL << 63), ":Error in 'send_to_sock'", ":Error in 'send_to_sock'"},
      {"exactly 1 MiB is allowed", reply(error_0, 1 << 20), std::to_string((1 << 20) - 40), ":Error in 'pop'"},
      {"a body shorter than a record", reply("short body"), "0", ":Error in 'pop'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string missing;
    try {
      missing = std::to_string(osx::launchd::reply_bytes_missing(c.received));
    } catch (const vexa::exception& e) {
      missing = e.description();
    }
    EXPECT_EQ(missing, c.missing);
    std::string first;
    try {
      const osx::launchd::reply_record got = osx::launchd::reply_record_of(c.received);
      first = std::to_string(got.type) + "-" + std::to_string(got.reserved) + "-" + std::to_string(got.value);
    } catch (const vexa::exception& e) {
      first = e.description();
    }
    EXPECT_EQ(first, c.record);
  }
}

// The user who owns the job manager folder in the socket tests.
constexpr uid_t k_user = 501;

// One scripted answer of the test server: the pieces it writes for one
// connection once the whole request has come, each after the client has
// logged that it read the piece before (so that pieces arrive apart). No
// pieces: the connection is closed without a reply.
struct answer {
  std::vector<std::string> pieces;
};

struct served {
  uid_t peer_uid = 0;
  std::string request;
  std::string server_status;  // the Uid line of this process while connected
};

std::string uid_line() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Uid:", 0) == 0) return line;
  return {};
}

// A job manager stand-in on "sock" in a folder launchd-x of k_user's under
// the platform root: it accepts one connection per answer in order and
// records the request and who connected.
class job_manager_socket {
public:
  job_manager_socket(const std::string& root, std::vector<answer> answers, const vexa_testing::log_catcher& log)
      : answers_(std::move(answers)), log_(log) {
    folder_ = root + "/tmp/launchd-x";
    std::vector<std::string> made;
    vexa::create_directory_tree(folder_, root.size(), &made);
    EXPECT_EQ(::chown(folder_.c_str(), k_user, 20), 0);
    EXPECT_EQ(::chmod(folder_.c_str(), 0700), 0);
    path_ = folder_ + "/sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Only the user may connect, as with the job manager's own socket.
    EXPECT_EQ(::chown(path_.c_str(), k_user, 20), 0);
    EXPECT_EQ(::chmod(path_.c_str(), 0600), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }

  ~job_manager_socket() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }

  std::vector<served> connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return served_;
  }

private:
  void serve() {
    for (const answer& next : answers_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection == -1) return;
      served record;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) record.peer_uid = peer.uid;
      record.server_status = uid_line();
      record.request = read_request(connection);
      write_pieces(connection, next.pieces);
      {
        std::lock_guard<std::mutex> hold(lock_);
        served_.push_back(record);
      }
      ::close(connection);
    }
  }

  static std::string read_request(int connection) {
    std::string request;
    char buffer[4096];
    while (request.size() < 16 || request.size() < word_at(request, 8)) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    return request;
  }

  void write_pieces(int connection, const std::vector<std::string>& pieces) {
    size_t retries_seen = retries();
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        // The next piece only once the client has read the one before.
        vexa_testing::eventually([&] { return stop_ || retries() > retries_seen; });
        retries_seen = retries();
      }
      EXPECT_EQ(::send(connection, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(pieces[i].size()));
    }
  }

  size_t retries() const {
    size_t count = 0;
    for (const std::string& line : log_.snapshot())
      if (line.find(" - retrying") != std::string::npos) ++count;
    return count;
  }

  std::vector<answer> answers_;
  const vexa_testing::log_catcher& log_;
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<served> served_;
};

std::string request_of(const netbuf& body) { return word(osx::launchd::k_message_magic) + word(body.size() + 16) + bytes_of(body); }

// A platform root that user k_user may walk into, as the real root is.
struct socket_fixture {
  socket_fixture() : hook(root.path(), ::getuid()) { ::chmod(root.path().c_str(), 0755); }

  vexa_testing::temp_folder root;
  daemon_testing::platform_root hook;
  vexa_testing::manual_clock clock;
};

TEST(launchd_socket, request_and_reply_as_the_folder_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  const std::string error_0 = reply(record(9, 0));
  struct Case {
    const char* what;
    answer server;
    std::string thrown;
    std::vector<std::string> lines;  // besides "rpc to" and the pause
    std::vector<int64_t> pauses;
  };
  const Case cases[] = {
      {"error number 0", {{error_0}}, "no exception", {"received 9-0-0"}, {100}},
      {"a refusal's error number is logged", {{reply(record(9, 3))}}, "no exception",
       {"received 9-0-3", "launchd error 3"}, {100}},
      {"a reply split into three pieces",
       {{error_0.substr(0, 5), error_0.substr(5, 20), error_0.substr(25)}},
       "no exception",
       {"got 5 - retrying", "got 20 - retrying", "received 9-0-0"},
       {100}},
      {"a record of type 7", {{reply(record(7, 0) + zeros(8))}}, ":Error in 'launchd_call'", {"received 7-0-0"}, {}},
      {"bad magic", {{reply(record(9, 0), 0, 1)}}, ":Error in 'send_to_sock'", {}, {}},
      {"length 16", {{reply("", 16)}}, ":Error in 'send_to_sock'", {}, {}},
      // Refused from the header alone: the server never sends the rest.
      {"a huge length", {{word(osx::launchd::k_message_magic) + word(1ULL << 40)}}, ":Error in 'send_to_sock'", {}, {}},
      {"a body shorter than a record", {{reply("abc")}}, ":Error in 'pop'", {}, {}},
      {"closed without a reply", {{}}, "recvmsg", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socket_fixture fixture;
    vexa_testing::log_catcher log({"launchd: "});
    job_manager_socket server(fixture.root.path(), {c.server}, log);
    const netbuf body = osx::launchd::remove_message();
    const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(
        fixture.clock, log, [&] { osx::launchd::send_to_sock(k_user, server.path(), body); });

    if (std::string(c.thrown) == "recvmsg") {
      EXPECT_NE(outcome.thrown.find("'recvmsg' (called in 'send_to_sock'): [while receiving from launchd]"),
                std::string::npos)
          << outcome.thrown;
    } else {
      EXPECT_EQ(outcome.thrown, c.thrown);
    }
    EXPECT_EQ(outcome.pauses, c.pauses);
    std::vector<std::string> expected{"launchd: rpc to " + server.path()};
    for (const std::string& line : c.lines) expected.push_back("launchd: " + line);
    std::vector<std::string> own;
    for (const std::string& line : log.snapshot())
      if (line.find("launchd: pause ") != 0) own.push_back(line);
    EXPECT_EQ(own, expected);

    ASSERT_TRUE(vexa_testing::eventually([&] { return server.connections().size() == 1; }));
    const served connection = server.connections()[0];
    EXPECT_EQ(connection.peer_uid, k_user);
    EXPECT_EQ(vexa_testing::hex(connection.request), vexa_testing::hex(request_of(body)));
    // Every id of this process stayed root while the user's connection
    // was open.
    EXPECT_EQ(connection.server_status, "Uid:\t0\t0\t0\t0");
    EXPECT_EQ(::geteuid(), 0u);
  }
}

TEST(launchd_socket, connect_failures) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  struct Case {
    const char* what;
    std::string path;  // below the platform root
  };
  const Case cases[] = {
      {"no socket there", "/tmp/launchd-x/absent"},
      {"a path too long for an address", "/tmp/launchd-x/" + std::string(120, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socket_fixture fixture;
    vexa_testing::log_catcher log({"launchd: "});
    job_manager_socket server(fixture.root.path(), {}, log);
    const std::string thrown = vexa_testing::thrown_text(
        [&] { osx::launchd::send_to_sock(k_user, fixture.root.path() + c.path, osx::launchd::remove_message()); });
    EXPECT_NE(thrown.find("Error from 'connect' (called in 'send_to_sock'): [cannot connect]"), std::string::npos)
        << thrown;
    EXPECT_EQ(::geteuid(), 0u);
  }
}

// The user's own socket refuses root's group and others: only a connect
// made as the user gets through.
TEST(launchd_socket, a_socket_only_its_user_may_use_refuses_other_users) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  socket_fixture fixture;
  vexa_testing::log_catcher log({"launchd: "});
  // Would answer a connect made as anybody else.
  job_manager_socket server(fixture.root.path(), {{{reply(record(9, 0))}}}, log);
  const std::string thrown =
      vexa_testing::thrown_text([&] { osx::launchd::send_to_sock(502, server.path(), osx::launchd::remove_message()); });
  EXPECT_NE(thrown.find("[cannot connect]"), std::string::npos) << thrown;
  EXPECT_TRUE(server.connections().empty());
}

TEST(launchd_socket, submission_sequence) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  const std::vector<std::string> arguments{"/bin/launchctl", "load", "-S", "Aqua", "/x/agent.plist"};
  const std::string ok = reply(record(9, 0));
  const std::string no_such_job = reply(record(9, 3));
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<answer> server;
    std::vector<std::string> lines;  // the sequence's own lines
    size_t connections;
  };
  const Case cases[] = {
      {"remove, submit, remove", k_user, {{{ok}}, {{ok}}, {{ok}}},
       {"preparing ...", "submiting ...", "cleaning ..."}, 3},
      {"a failing first removal does not stop the submission", k_user,
       {{{reply(record(7, 0) + zeros(8))}}, {{no_such_job}}, {{ok}}},
       {"preparing ...", "submiting ...", "cleaning ..."}, 3},
      {"a failed submission is logged and the job still removed", k_user,
       {{{ok}}, {{reply(record(9, 0), 0, 7)}}, {{ok}}},
       {"preparing ...", "submiting ...", "err :Error in 'send_to_sock'", "cleaning ..."}, 3},
      {"a user without a job manager folder: nothing sent", 502, {}, {"session not found"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    socket_fixture fixture;
    // A release before 10.10, where each user has a job manager of its own.
    std::vector<std::string> made;
    vexa::create_directory_tree(fixture.root.file("etc"), fixture.root.path().size(), &made);
    vexa_testing::write_file(fixture.root.file("etc/os-release"), "ID=test\nVERSION_ID=\"10.9.5\"\n");
    vexa_testing::log_catcher log({"launchd: "});
    job_manager_socket server(fixture.root.path(), c.server, log);

    const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(
        fixture.clock, log, [&] { osx::launchd::submit_job(c.uid, arguments); });
    EXPECT_EQ(outcome.thrown, "no exception");

    std::vector<std::string> own;
    for (const std::string& line : log.snapshot()) {
      const std::string text = line.substr(std::strlen("launchd: "));
      if (text == "session not found" || text.ends_with(" ...") || text.rfind("err ", 0) == 0) own.push_back(text);
    }
    EXPECT_EQ(own, c.lines);
    ASSERT_TRUE(vexa_testing::eventually([&] { return server.connections().size() == c.connections; }));
    const std::vector<served> seen = server.connections();
    const std::string remove = request_of(osx::launchd::remove_message());
    const std::vector<std::string> expected_requests =
        c.connections ? std::vector<std::string>{remove, request_of(osx::launchd::submit_message(arguments)), remove}
                      : std::vector<std::string>{};
    std::vector<std::string> requests;
    for (const served& connection : seen) {
      requests.push_back(connection.request);
      EXPECT_EQ(connection.peer_uid, k_user);
    }
    EXPECT_EQ(requests, expected_requests);
  }
}

}  // namespace
