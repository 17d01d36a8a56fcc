/*
 * Runs the vexa::ipc2 channel against three kinds of far end: a Python script that writes frames
 * by hand, a spawned echo peer, and connections that this process opens itself. A recorder stands
 * as the channel's receiver and stores what it is handed under one mutex, while the test thread
 * waits on its condition variable for up to a minute. The peer tests create the server first, then
 * spawn the peer and name its process to accept_only, because the pid exists only from then on.
 * Afterwards they send over link 0 and compare what comes back.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/timed_task.h"
#include "desktop/ipc2.h"
#include "desktop/ipc_socket.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

// POSIX leaves this declaration to the program; spawn hands it on, so children see the variables
// as SetUp has changed them.
extern char** environ;

namespace {

using vexa_abi::refc_obj;

// Collects what the channel hands its receiver; optionally greets each
// connection with one message.
class recorder final : public vexa::ipc2::receiver {
public:
  explicit recorder(std::string greeting = {}) : greeting_(std::move(greeting)) {}

  void add_ref() override { count_.fetch_add(1); }
  // fetch_sub returns the count from before the step, so just the holder that sees 1 has dropped
  // the last reference and deletes.
  void release() override {
    if (count_.fetch_sub(1) == 1) delete this;
  }

  // The greeting is sent with the mutex still held, so a test that sees the new link knows that
  // the send has already returned.
  void connected(vexa::ipc2::transport* link) override {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.emplace_back(link);
    if (!greeting_.empty()) link->send(netbuf::from_string(greeting_));
    changed_.notify_all();
  }
  void received(const netbuf& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Text and buffer of one message get the same index in their two lists.
    messages_.push_back(message.to_string());
    buffers_.push_back(message);
    changed_.notify_all();
  }
  void broken() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++broken_;
    changed_.notify_all();
  }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

  // Waits (bounded) until ready holds of the messages, connection count
  // and broken count.
  bool wait(const std::function<bool(const std::vector<std::string>&, size_t, int)>& ready) {
    // ready runs with the mutex held and sees the members themselves, so it must not call the
    // recorder's other methods, which would lock the same mutex again. The result is false if a
    // minute passes first.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return ready(messages_, links_.size(), broken_); });
  }
  bool wait_messages(size_t count) {
    return wait([&](const auto& m, size_t, int) { return m.size() >= count; });
  }
  bool wait_broken(int count = 1) {
    return wait([&](const auto&, size_t, int b) { return b >= count; });
  }
  // Returns a copy, so the caller can go through it while further messages arrive.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The buffers as handed over, sharing the channel's memory.
  std::vector<netbuf> buffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_.size();
  }
  // Throws std::out_of_range when there is no connection i yet, so wait for the connection first.
  refc_obj<vexa::ipc2::transport> link(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_.at(i);
  }

private:
  const std::string greeting_;
  // Starts at zero: the first holder has to add its own reference before anyone releases.
  std::atomic<int32_t> count_{0};
  // Guards the links, messages, buffers and broken count; the greeting is constant and the
  // reference count atomic, so neither needs it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<refc_obj<vexa::ipc2::transport>> links_;
  std::vector<std::string> messages_;
  std::vector<netbuf> buffers_;
  int broken_ = 0;
};

// Byte i is (seed + 7i) mod 251, so seed 2 gives 2, 9, 16. As 251 is prime, the bytes repeat every
// 251 places and never in step with blocks of a power of two, so a lost or swapped block changes
// the text.
std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((seed + i * 7) % 251);
  return bytes;
}

// argv points into the strings of arguments, which outlive the call. The first one must be a full
// path, since posix_spawn does not search PATH. A failed start is recorded as a test failure but
// does not end the test.
pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << arguments[0];
  return pid;
}

// Blocks until the child ends and reaps it, so it can be asked once per pid. A child killed by a
// signal gives -1, which no exit status (0 to 255) can equal.
int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Looks at the lines caught so far and does not wait, so call it after an event that follows the
// logging.
bool logged(const vexa_testing::log_catcher& catcher, const std::string& text) {
  const std::vector<std::string> lines = catcher.snapshot();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

// Every test gets a run-time folder of its own, which the peers inherit,
// and socket names that no other test uses.
class IpcChannel : public testing::Test {
protected:
  void SetUp() override {
    // An unset variable is kept as an empty string, which TearDown reads as the sign to unset it
    // again.
    saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
  }
  // The pid keeps test programs that run at the same time apart, the counter the tests and cases
  // within one: ipc_test_4711_1, then ipc_test_4711_2.
  static std::string fresh_name() {
    static int n = 0;
    return "ipc_test_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
  }

  vexa_testing::temp_folder folder_;
  std::string saved_;
};

// The client's "batch": all frames in one write.
std::vector<std::string> batch_messages() {
  std::vector<std::string> messages;
  // The sizes run 1, 14, 27, 40, 3 and so on, and meet every length from 1 to 50 once in each 50
  // messages.
  for (size_t i = 0; i < 1000; ++i) messages.push_back(pattern(1 + (i * 13) % 50, int(i % 251)));
  // 20000 bytes take more than two pieces of 8192, and the tiny frames behind them must still be
  // found at the right place. The seed is the message's own index mod 251, so 247 for message
  // 1000.
  for (const size_t size : {20000, 1, 2, 3}) messages.push_back(pattern(size, int(messages.size() % 251)));
  return messages;
}

TEST_F(IpcChannel, HandBuiltFramesFromAnIndependentClient) {
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::string log;  // the line that tells why the connection ended
  };
  // The last three cases must be refused for the length they announce, with no message handed
  // over: 67108865 is 64 MiB plus one byte, and -9223372036854775808 is a 64-bit length with just
  // its top bit set.
  const std::vector<Case> cases = {
      {"split", {"split payload"}, "pipe broken"},
      {"sizes", {pattern(8192, 1), pattern(8193, 2)}, "pipe broken"},
      {"batch", batch_messages(), "pipe broken"},
      {"zero", {}, "pipe broken"},
      {"negative", {}, "read over msg length -5"},
      {"oversized", {}, "msg length 67108865 over limit"},
      {"top_bit", {}, "read over msg length -9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher catcher({"socket accept loop"});
    refc_obj<recorder> rec(new recorder("hello " + c.name));
    const std::string name = fresh_name();
    const vexa::ipc2::server_holder server = vexa::ipc2::create_server(rec.get(), name, {});
    ASSERT_TRUE(server);
    const std::string path = vexa::ipc2::private_socket_path("test", name);
    const pid_t client = spawn({"/usr/bin/python3", IPC_CLIENT_PATH, path, c.name});
    EXPECT_EQ(exit_code(client), 0);
    // The list is compared as a whole, so it has to be final: the break is the last thing the
    // receiver is told.
    ASSERT_TRUE(rec->wait_broken());
    EXPECT_EQ(rec->messages(), c.messages);
    EXPECT_TRUE(logged(catcher, c.log));
    vexa::ipc2::stop_server(server);
  }
}

// Two processes of our own code: the peer sends every message back.
class IpcPeer : public IpcChannel {
protected:
  // On return link 0 exists, which the tests and TearDown rely on.
  void start(vexa::ipc2::server_options options = {}) {
    // The peer may try to connect before accept_only has named it; with this option the server
    // takes nobody until then.
    options.wait_for_peer = true;
    name_ = fresh_name();
    server_ = vexa::ipc2::create_server(rec_.get(), name_, options);
    ASSERT_TRUE(server_);
    peer_ = spawn({IPC_PEER_PATH, "echo", name_});
    vexa::ipc2::accept_only(server_, peer_);
    ASSERT_TRUE(rec_->wait([](const auto&, size_t links, int) { return links == 1; }));
  }
  void TearDown() override {
    if (peer_ > 0) {
      // The peer exits only once its connection has ended, so waiting for it before this close
      // would block for good. Tests that closed the link themselves just close it a second time.
      rec_->link(0)->close();
      EXPECT_EQ(exit_code(peer_), 0);
      EXPECT_TRUE(rec_->wait_broken());
    }
    if (server_) vexa::ipc2::stop_server(server_);
    IpcChannel::TearDown();
  }

  refc_obj<recorder> rec_{new recorder};
  std::string name_;
  vexa::ipc2::server_holder server_;
  pid_t peer_ = -1;
};

// Sizes around the pieces of one read and around the 1 MiB blocks that
// messages over one piece are read into. The buffers handed over share
// that memory, and stay whole after the reading has ended.
TEST_F(IpcPeer, MessagesOfEverySizeComeBackWhole) {
  start();
  const std::vector<size_t> sizes = {1, 8191, 8192, 8193, 3 * 8192 + 5, 1 << 20, (1 << 20) + 1, (3 << 20) + 5};
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    // The next message goes out only after this one's echo, so echo i belongs to size i.
    EXPECT_TRUE(rec_->link(0)->send(netbuf::from_string(pattern(sizes[i], int(i)))));
    ASSERT_TRUE(rec_->wait_messages(i + 1));
    // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of pattern.
    EXPECT_TRUE(rec_->messages()[i] == pattern(sizes[i], int(i)));
  }
  rec_->link(0)->close();
  ASSERT_TRUE(rec_->wait_broken());
  // All buffers are checked once more after later messages have come in: memory that had been used
  // again would now hold other bytes.
  const std::vector<netbuf> kept = rec_->buffers();
  ASSERT_EQ(kept.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(kept[i].to_string() == pattern(sizes[i], int(i))) << sizes[i];
}

// More pieces than one write call takes, and more bytes than the socket
// holds: the frame goes out in several calls, whole and in order.
TEST_F(IpcPeer, AMessageOfManyPiecesComesBackWhole) {
  start();
  // Static, because the message refers to these bytes instead of owning them. 4001 is the longest
  // piece, 4000, plus the largest offset, 1.
  static const std::string source = pattern(4001, 7);
  netbuf message;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    // Piece 0 has 1 byte from offset 0, piece 1 has 38 from offset 1, piece 2 has 75 from offset
    // 0.
    const int length = 1 + (i * 37) % 4000;
    message.append_raw_static(source.data() + i % 2, length, false);
    expected.append(source, size_t(i % 2), size_t(length));
  }
  int pieces = 0;
  for (netbuf::iterator piece(message); piece.valid(); piece.next()) ++pieces;
  // Makes sure the message really is in that many pieces; Linux takes at most 1024 in one
  // gathering write.
  ASSERT_GT(pieces, 2000);
  EXPECT_TRUE(rec_->link(0)->send(message));
  ASSERT_TRUE(rec_->wait_messages(1));
  EXPECT_TRUE(rec_->messages()[0] == expected);
}

TEST_F(IpcPeer, FramesOfTwoThreadsDoNotInterleave) {
  start();
  const refc_obj<vexa::ipc2::transport> link = rec_->link(0);
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  std::thread other([&] { EXPECT_TRUE(link->send(netbuf::from_string(a))); });
  EXPECT_TRUE(link->send(netbuf::from_string(b)));
  other.join();
  ASSERT_TRUE(rec_->wait_messages(2));
  std::vector<std::string> got = rec_->messages();
  // Either thread may come first, so the order is levelled; a mixed frame would hold both letters
  // and match neither string.
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == (std::vector<std::string>{a, b}));
}

// Does by hand what start() does, since the stranger has to connect between the server's creation
// and the naming of the peer.
TEST_F(IpcPeer, OnlyTheNamedProcessIsAccepted) {
  vexa_testing::log_catcher catcher({"ipc2_pipe_server"});
  // This process connects first; its connection waits in the backlog until
  // the listener knows whom to take, and is then refused.
  refc_obj<recorder> stranger(new recorder);
  const std::string name = fresh_name();
  vexa::ipc2::server_options options;
  options.wait_for_peer = true;
  server_ = vexa::ipc2::create_server(rec_.get(), name, options);
  ASSERT_TRUE(server_);
  const refc_obj<vexa::ipc2::transport> early = vexa::ipc2::connect(stranger.get(), name, vexa::ipc2::k_throw);
  peer_ = spawn({IPC_PEER_PATH, "echo", name});
  vexa::ipc2::accept_only(server_, peer_);
  ASSERT_TRUE(stranger->wait_broken());
  ASSERT_TRUE(rec_->wait([](const auto&, size_t links, int) { return links == 1; }));
  EXPECT_TRUE(logged(catcher, "refused connection of process " + std::to_string(::getpid())));
  // A later stranger is refused as well, and the child's link still works.
  refc_obj<recorder> late(new recorder);
  const refc_obj<vexa::ipc2::transport> again = vexa::ipc2::connect(late.get(), name, vexa::ipc2::k_throw);
  ASSERT_TRUE(late->wait_broken());
  EXPECT_TRUE(rec_->link(0)->send(netbuf::from_string("still here")));
  ASSERT_TRUE(rec_->wait_messages(1));
  EXPECT_EQ(rec_->messages(), std::vector<std::string>{"still here"});
  // Neither stranger was ever announced to the server's receiver.
  EXPECT_EQ(rec_->connections(), 1u);
}

TEST_F(IpcPeer, StoppingRemovesTheFileAndKeepsConnections) {
  start();
  const std::string path = vexa::ipc2::private_socket_path("test", name_);
  vexa::ipc2::stop_server(server_);
  // Emptied so that TearDown does not stop the server a second time.
  server_ = {};
  struct stat info {};
  const auto gone = [&] { return ::stat(path.c_str(), &info) != 0; };
  // Polls for up to 60 seconds (6000 times 10 ms), so the file need not be gone the moment
  // stop_server returns.
  for (int i = 0; i < 6000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone());
  EXPECT_TRUE(rec_->link(0)->send(netbuf::from_string("after stop")));
  ASSERT_TRUE(rec_->wait_messages(1));
  EXPECT_EQ(rec_->messages(), std::vector<std::string>{"after stop"});
}

TEST_F(IpcChannel, ConnectingToNobody) {
  vexa_testing::log_catcher catcher({"ipcv2::connection", "ipc_link"});
  const std::string name = fresh_name();
  // Without k_throw a failed connect still yields an object: its send returns false and logs, and
  // closing it twice is allowed. With k_throw the same failure is thrown.
  const refc_obj<vexa::ipc2::transport> dead = vexa::ipc2::connect(nullptr, name, 0);
  EXPECT_FALSE(dead->send(netbuf::from_string("x")));
  EXPECT_TRUE(logged(catcher, "ipcv2::connection: failed with error"));
  EXPECT_TRUE(logged(catcher, "ipc_link: failed to send command: "));
  dead->close();
  dead->close();
  EXPECT_NE(vexa_testing::thrown_text([&] { vexa::ipc2::connect(nullptr, name, vexa::ipc2::k_throw); })
                .find("'socket'"),
            std::string::npos);
}

TEST_F(IpcChannel, PathsTooLongForASocketAddressAreRefused) {
  vexa_testing::log_catcher catcher({"ipc2"});
  refc_obj<recorder> rec(new recorder);
  const std::string name(120, 'n');
  EXPECT_FALSE(vexa::ipc2::create_server(rec.get(), name, {}));
  EXPECT_TRUE(logged(catcher, "socket path too long"));
  // The same failure that gave an empty holder above is now thrown.
  vexa::ipc2::server_options options;
  options.throw_on_failure = true;
  EXPECT_NE(vexa_testing::thrown_text([&] { vexa::ipc2::create_server(rec.get(), name, options); }).find("'ipc2'"),
            std::string::npos);
  // The longest name that fits still works.
  const std::string room = vexa::ipc2::private_socket_path("test", "");
  // A Linux socket address holds 108 bytes with the closing null, so the path may have 107
  // characters: if folder and prefix take 40, the name gets 67. They must take fewer than 107, as
  // the subtraction is unsigned.
  const std::string longest(107 - room.size(), 'm');
  const vexa::ipc2::server_holder server = vexa::ipc2::create_server(rec.get(), longest, {});
  EXPECT_TRUE(server);
  vexa::ipc2::stop_server(server);
}

}  // namespace
