/*
 * Drives one accepted TCP connection over loopback socket pairs and checks what its sink, its send
 * handles and the peer's raw descriptor see. Each connection runs on an event thread of its
 * executor, while the test thread writes to the peer, calls the connection and waits. The sink and
 * the handles write into one shared event_log, so a test can compare the exact order of releases
 * and reports. Tests use run_on with an empty task as a barrier: when it returns, tasks queued
 * earlier on that executor have run. The send and receive observers are process-wide function
 * pointers, and their records are kept per descriptor number, so a test installs an observer,
 * clears old records and takes the observer out again.
 */
#include "../../src/tcp/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <semaphore>
#include <thread>
#include <vector>

#include "../../src/tcp/tcpip_state.h"
#include "../support/net_test_support.h"
#include "base/net-buffers/packet.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using net_test::run_on;
using net_test::executor_held;
using vexa::netmt_packet_handled;
using vexa::refc_obj;
using vexa::tcp_socket;

// Upper bound in milliseconds for every wait on an expected event, 20 seconds. A passing test
// returns as soon as the event comes, so the size of the bound costs time just when something
// fails.
constexpr int k_generous_ms = 20000;

// What the connection's sink and the send handles report, in order.
class event_log {
public:
  // Called from the event thread as well as from test threads, since a handle can be released on
  // either. Waiters look at the whole history, so notify_all lets several of them check for
  // different events.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Returns a copy, so the caller can compare it while other threads go on adding.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  // An event that was logged before the call counts too, since the predicate searches the full
  // list and not just new entries. Returns false when the bound passes without it.
  bool wait_for(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(k_generous_ms), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  // The first event that begins with prefix, or "none" after the wait.
  std::string wait_for_prefix(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found = "none";
    // The predicate stores the match in found before it returns true, so the text is copied under
    // the lock. On a timeout found keeps "none", which makes a failed EXPECT_EQ show that nothing
    // came. With the prefix "broken:" a caller gets the full reason, such as "broken:disconnect".
    changed_.wait_for(lock, std::chrono::milliseconds(k_generous_ms), [&] {
      for (const std::string& e : events_)
        if (e.compare(0, prefix.size(), prefix) == 0) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A send handle that logs "released:<name>" when its last reference goes.
class logged_handle : public vexa::refc_obj_class {
public:
  // Keeps a reference to the log, so the log must outlive the last holder of the handle, which may
  // be the connection's queue.
  logged_handle(event_log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~logged_handle() override { log_.add("released:" + name_); }

private:
  event_log& log_;
  std::string name_;
};

// The returned handle holds the one reference to a fresh logged_handle. Once send has moved it
// into the connection, "released:<name>" marks the moment the connection lets go of it.
netmt_packet_handled handle_named(event_log& log, const std::string& name) {
  return netmt_packet_handled(vexa::refc_voidp::of(new logged_handle(log, name)));
}

// Records what the connection delivers. Bytes and held handles lie behind the sink's own mutex,
// while reports go to the shared log. The two switches are atomic because tests flip them while
// the event thread may be reading them.
class test_sink : public virtual vexa::i_netmt_sink {
public:
  explicit test_sink(event_log& log) : log_(log) {}

  std::atomic<bool> keep_handles{false};
  std::atomic<bool> throw_from_calls{false};
  // Runs inside received; set and cleared on the event thread.
  std::function<void()> on_received;

  void broken(const vexa::exception& reason) override {
    // Logged before the optional throw, so that a test sees the report even when the sink is set
    // to fail.
    log_.add("broken:" + reason.description());
    if (throw_from_calls) throw vexa::exception("sink failure");
  }
  void received(netbuf& data, netmt_packet_handled& handled) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Successive deliveries are joined into one string, because TCP keeps no message borders and
      // the tests can rely on nothing but the byte order.
      bytes_ += data.to_string();
      ++calls_;
      // Must be counted before the move below, which leaves the handle empty.
      if (!handled.empty()) ++non_empty_handles_;
      // Taking the handle over keeps the delivered bytes counted as unhandled, which is how the
      // tests make the connection pause. Without keep_handles the handle is left with the caller.
      if (keep_handles) held_.push_back(std::move(handled));
      changed_.notify_all();
    }
    // Runs after the inner block has released mutex_, so the callback may use the sink's locking
    // accessors without deadlock.
    if (on_received) on_received();
    if (throw_from_calls) throw vexa::exception("sink failure");
  }
  void queue_empty() override {
    log_.add("queue_empty");
    if (throw_from_calls) throw vexa::exception("sink failure");
  }

  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  size_t byte_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }
  int non_empty_handles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return non_empty_handles_;
  }
  // Waits for at least n bytes in total since the sink was made, not n further bytes. A test with
  // several writes therefore passes the running sum.
  bool wait_for_bytes(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(k_generous_ms), [&] { return bytes_.size() >= n; });
  }
  // Hands the held handles over; releasing them is the caller's business.
  std::vector<netmt_packet_handled> take_handles() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<netmt_packet_handled> taken;
    // Swapping moves the handles out without destroying any, so a release, and whatever it sets
    // off in the connection, happens outside mutex_ and on the thread the caller chooses.
    taken.swap(held_);
    return taken;
  }

protected:
  event_log& log_;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  int calls_ = 0;
  int non_empty_handles_ = 0;
  std::vector<netmt_packet_handled> held_;
};

// A sink that takes the peer's end as a half close, noted as "input_ended".
class half_close_sink final : public test_sink, public vexa::i_netmt_half_close_sink {
public:
  using test_sink::test_sink;
  void input_ended() override { log_.add("input_ended"); }
};

// Stores the given sink (or none) for the new connection.
class test_acceptor : public vexa::i_netmt_accept_connection {
public:
  explicit test_acceptor(refc_obj<vexa::i_netmt_sink> sink) : sink_(std::move(sink)) {}
  void accepted(const refc_obj<vexa::i_netmt_transport>&, refc_obj<vexa::i_netmt_sink>& sink) override {
    sink = sink_;
  }

private:
  refc_obj<vexa::i_netmt_sink> sink_;
};

// A connected pair made by hand: ours is the accepted end.
struct socket_pair {
  int ours = -1;
  int peer = -1;
};

// Makes both ends on one thread: the listening socket's backlog lets connect finish before accept
// is called. The port in the zeroed storage is 0, so the kernel picks a free one. Returns nullopt
// when the address or family cannot be used here.
std::optional<socket_pair> connected_pair(int family, const char* address, bool dual_stack = false) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) return std::nullopt;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address, &a.sin6_addr) != 1) return std::nullopt;
    length = sizeof a;
  }
  const int listening = ::socket(family, SOCK_STREAM, 0);
  if (listening < 0) return std::nullopt;
  if (family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // getsockname overwrites storage with the port the kernel chose, and connect below uses that
  // same storage as its target.
  if (::bind(listening, reinterpret_cast<sockaddr*>(&storage), length) < 0 || ::listen(listening, 4) < 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
    ::close(listening);
    return std::nullopt;
  }
  socket_pair pair;
  pair.peer = ::socket(family, SOCK_STREAM, 0);
  if (::connect(pair.peer, reinterpret_cast<sockaddr*>(&storage), length) < 0) {
    ::close(pair.peer);
    ::close(listening);
    return std::nullopt;
  }
  pair.ours = ::accept(listening, nullptr, nullptr);
  ::close(listening);
  return pair;
}

// A failure is recorded but does not stop the caller, which then gets a pair with both ends at -1.
socket_pair ipv4_pair() {
  auto pair = connected_pair(AF_INET, "127.0.0.1");
  EXPECT_TRUE(pair);
  return pair.value_or(socket_pair{});
}

// Hands the descriptor to a new tcp_socket and attaches the sink through an acceptor. From then on
// the tests close just the peer's end themselves. A null sink is allowed and gives a connection
// without one.
refc_obj<tcp_socket> open_connection(int descriptor, const refc_obj<vexa::i_netmt_sink>& sink) {
  vexa::fd_utils::set_nonblocking(descriptor, true);
  refc_obj<tcp_socket> connection(new tcp_socket(descriptor));
  refc_obj<test_acceptor> acceptor(new test_acceptor(sink));
  std::string error;
  // init and accept_into run on the connection's own executor, so the set-up does not race with
  // its event handling. An exception is turned into text there and checked on the test thread,
  // after run_on has returned.
  run_on(connection->executor(), [&] {
    try {
      // The word passed to init appears again in the connection's log line, as in "(ok) accept
      // local=".
      connection->init("accept");
      connection->accept_into(*acceptor);
    } catch (const vexa::exception& e) {
      error = e.description();
    }
  });
  EXPECT_EQ("", error);
  return connection;
}

void write_all(int descriptor, const std::string& bytes) {
  size_t done = 0;
  // A blocking write may take just a part, so the loop goes on from done until all is out. It
  // blocks as long as the connection does not read, so large streams need a reading connection or
  // a thread of their own.
  while (done < bytes.size()) {
    const ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Reads until n bytes came or the stream ended (or nothing came for the
// generous bound).
std::string read_up_to(int descriptor, size_t n) {
  std::string bytes;
  char block[65536];
  while (bytes.size() < n) {
    pollfd entry{descriptor, POLLIN, 0};
    if (::poll(&entry, 1, k_generous_ms) <= 0) break;
    // Asks for no more than is still missing, so bytes beyond n stay in the socket. With n =
    // 100000 and 65536 bytes already read, the next call asks for 34464. A later read_end can then
    // tell leftover data from the end of the stream.
    const ssize_t got = ::read(descriptor, block, std::min(sizeof block, n - bytes.size()));
    if (got <= 0) break;
    bytes.append(block, static_cast<size_t>(got));
  }
  return bytes;
}

// 0 at the end of the stream, -1 when nothing came within the bound.
ssize_t read_end(int descriptor) {
  pollfd entry{descriptor, POLLIN, 0};
  if (::poll(&entry, 1, k_generous_ms) <= 0) return -1;
  char byte;
  // Returns 1 if a byte was waiting, which fails a test that expects the end, and takes that byte
  // out of the stream. At the end of the stream it can be called again and still gives 0.
  return ::read(descriptor, &byte, 1);
}

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  // Letters step by 7 modulo 26, with one extra step after each 251 bytes, so lost, repeated or
  // swapped blocks are likely to show. Index 0 gives 'a', index 1 gives 'h', and index 251 gives
  // (1757 + 1) % 26 = 16, 'q', where the plain step would give 'p'.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

int int_option(int descriptor, int level, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(0, ::getsockopt(descriptor, level, option, &value, &length));
  return value;
}

// The answer is appended to the string passed in, so it starts empty here. It shows the effect of
// settings requested before it, so callers need no barrier in between. On a closed connection it
// is the error's text instead.
std::string settings_string(const refc_obj<tcp_socket>& connection) {
  std::string value;
  connection->ioctl("tcpip::tcp_settings_string", value);
  return value;
}

int read_proc_int(const char* path) {
  std::ifstream in(path);
  int value = 0;
  in >> value;
  return value;
}

// The sizes of the send calls made on each descriptor.
std::mutex g_sends_mutex;
// Keyed by descriptor number and guarded by g_sends_mutex, since the observer runs on whichever
// thread makes the send call. That mutex also guards the receive and sender records below.
std::map<int, std::vector<size_t>> g_sends;

// Matches the signature of tcp_socket::g_send_observer. The size is what the call is about to
// offer, which can be more than the socket then takes.
void record_send(int descriptor, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  g_sends[descriptor].push_back(bytes);
}

std::vector<size_t> sends_of(int descriptor) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  return g_sends[descriptor];
}

// Descriptor numbers come back, so each test forgets what an earlier one
// recorded under its number.
void forget_sends(int descriptor) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  g_sends.erase(descriptor);
}

// The results of the receive calls made on each descriptor; forgotten per
// test, as the sends are.
std::map<int, std::vector<ssize_t>> g_receives;

// Takes the result of the call, so a read on an empty non-blocking socket shows as a negative
// number.
void record_receive(int descriptor, ssize_t result) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  g_receives[descriptor].push_back(result);
}

std::vector<ssize_t> receives_of(int descriptor) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  return g_receives[descriptor];
}

void forget_receives(int descriptor) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  g_receives.erase(descriptor);
}

// Writes without blocking until a second passes without room, and returns
// how much went out.
size_t write_until_stalled(int descriptor, const std::string& stream) {
  vexa::fd_utils::set_nonblocking(descriptor, true);
  size_t written = 0;
  while (written < stream.size()) {
    const ssize_t n = ::write(descriptor, stream.data() + written, std::min<size_t>(65536, stream.size() - written));
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    EXPECT_EQ(EAGAIN, errno);
    pollfd entry{descriptor, POLLOUT, 0};
    // A second without room is taken as proof that the connection stopped reading. While it still
    // reads, room comes back and poll returns early.
    if (::poll(&entry, 1, 1000) == 0) break;
  }
  return written;
}

// A connection on a pair of its own, its sink a Sink, for a table's row.
template <class Sink>
struct own_connection {
  event_log log;
  socket_pair pair = ipv4_pair();
  refc_obj<test_sink> sink{new Sink(log)};
  refc_obj<tcp_socket> connection = open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>(sink));
};

// Base fixture: one open connection with a plain sink. The log is declared first so that it
// outlives the sink and the connection, which still write to it on their way out.
class tcp_socket_test : public ::testing::Test {
protected:
  void SetUp() override {
    pair = ipv4_pair();
    sink = refc_obj<test_sink>(new test_sink(log));
    connection = open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>(sink));
  }
  void TearDown() override {
    // A test may have ended the connection in its body already. Disconnecting again must then add
    // no second report, which the count below checks for each test of this fixture.
    if (connection) {
      connection->disconnect();
      // Whatever ended the connection, it ended once.
      EXPECT_NE("none", log.wait_for_prefix("broken:"));
      // Lets tasks that were queued before this point run, so that a second "broken:" would be in
      // the log before it is counted.
      run_on(connection->executor(), [] {});
      int broken = 0;
      for (const std::string& e : log.events()) broken += e.compare(0, 7, "broken:") == 0;
      EXPECT_EQ(1, broken);
    }
    if (pair.peer >= 0) ::close(pair.peer);
  }

  void barrier() { run_on(connection->executor(), [] {}); }
  // Closes the peer's end with a reset instead of an orderly end.
  void reset_peer() {
    // Linger switched on with a time of 0 makes close drop unsent data and send a reset (RST)
    // instead of a normal FIN.
    const linger abort_on_close{1, 0};
    ASSERT_EQ(0, ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close));
    ::close(pair.peer);
    pair.peer = -1;
  }

  event_log log;
  socket_pair pair;
  refc_obj<test_sink> sink;
  refc_obj<tcp_socket> connection;
};

TEST_F(tcp_socket_test, peer_close_ends_the_connection_once_after_its_data) {
  write_all(pair.peer, "hello");
  ::close(pair.peer);
  pair.peer = -1;
  // Waiting for the end first makes the next check strict: the data must have been delivered
  // before the end was reported, since nothing waits for the bytes.
  EXPECT_EQ("broken:remote closed", log.wait_for_prefix("broken:"));
  EXPECT_EQ("hello", sink->bytes());
  connection->disconnect();
  barrier();
  EXPECT_EQ(1, log.count("broken:remote closed"));
}

TEST_F(tcp_socket_test, peer_reset_ends_the_connection_with_the_system_error) {
  write_all(pair.peer, "partial");
  // The data must have arrived before the reset, as a reset may discard bytes that were not read
  // yet.
  ASSERT_TRUE(sink->wait_for_bytes(7));
  reset_peer();
  EXPECT_EQ("broken::Error from 'recv' (called in 'socket_event'): 104, Connection reset by peer",
            log.wait_for_prefix("broken:"));
}

TEST_F(tcp_socket_test, disconnect_releases_the_queued_handles_before_it_reports) {
  // 32 MiB is far more than the kernel buffers take while the peer does not read, so part of "big"
  // is certain to be queued still when disconnect comes, with "small" behind it.
  netbuf big = netbuf::from_string(std::string(32 << 20, 'x'));
  netmt_packet_handled big_handle = handle_named(log, "big");
  connection->send(big, big_handle);
  // send takes over both the buffer and the handle, leaving the caller's objects empty.
  EXPECT_EQ(0, big.size());
  EXPECT_TRUE(big_handle.empty());
  netbuf small = netbuf::from_string("small");
  netmt_packet_handled small_handle = handle_named(log, "small");
  connection->send(small, small_handle);
  connection->disconnect();
  ASSERT_TRUE(log.wait_for("broken:disconnect"));
  // The exact list also proves that a dropped queue does not count as an empty one: there is no
  // "queue_empty". Handles go in the order in which they were sent.
  EXPECT_EQ((std::vector<std::string>{"released:big", "released:small", "broken:disconnect"}), log.events());
}

TEST_F(tcp_socket_test, close_write_flushes_then_shuts_the_sending_side_and_keeps_receiving) {
  const std::string block = pattern(200000);
  netbuf data = netbuf::from_string(block);
  netmt_packet_handled handle = handle_named(log, "block");
  connection->send(data, handle);
  std::string value;
  // Asked for while the block may still be queued. The shutdown has to wait for it, or the peer
  // would see the end before all 200000 bytes.
  connection->ioctl("tcpip::tcp::close_write", value);
  EXPECT_EQ("1", value);

  EXPECT_EQ(block, read_up_to(pair.peer, block.size()));
  EXPECT_EQ(0, read_end(pair.peer));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  EXPECT_EQ((std::vector<std::string>{"released:block", "queue_empty"}), log.events());

  write_all(pair.peer, "still here");
  ASSERT_TRUE(sink->wait_for_bytes(10));
  EXPECT_EQ("still here", sink->bytes());

  // After close_write a send is dropped, but its handle is still released. A sender that waits for
  // the handle is therefore not left hanging, and no further "queue_empty" is reported.
  netbuf late = netbuf::from_string("late");
  netmt_packet_handled late_handle = handle_named(log, "late");
  connection->send(late, late_handle);
  ASSERT_TRUE(log.wait_for("released:late"));
  barrier();
  EXPECT_EQ(1, log.count("queue_empty"));
  EXPECT_EQ(0, read_end(pair.peer));
}

// The peer writes without blocking until the connection stops reading; the
// sink holds every handle.
TEST_F(tcp_socket_test, held_handles_pause_reading_and_their_release_resumes_it_at_once) {
  std::string value;
  // With the limit at 1000 bytes and the sink keeping its handles, the first deliveries already
  // pass the limit and reading stops. The barrier below makes sure the setting is in force before
  // the peer writes.
  connection->ioctl("tcpip::tcp::set_max_unhandled::1000", value);
  sink->keep_handles = true;
  barrier();
  vexa::fd_utils::set_nonblocking(pair.peer, true);

  const std::string stream = pattern(64 << 20);
  const size_t written = write_until_stalled(pair.peer, stream);
  ASSERT_LT(written, stream.size()) << "the connection never stopped reading";

  // Paused: bytes wait in our socket and two full passes read none of them.
  const size_t delivered = sink->byte_count();
  // The pause comes after the limit is passed, not before, so more than 1000 bytes have been
  // delivered by then.
  EXPECT_GT(delivered, 1000u);
  int waiting = 0;
  ASSERT_EQ(0, ::ioctl(pair.ours, FIONREAD, &waiting));
  EXPECT_GT(waiting, 0);
  // If the pause were just a matter of timing, two more rounds of the event thread would pick up
  // some of the bytes that FIONREAD showed.
  barrier();
  barrier();
  EXPECT_EQ(delivered, sink->byte_count());

  // Released on the event thread, the read follows in the same drain of
  // tasks, before a task queued right after the release: no poll between.
  std::vector<std::string> order;
  // on_received is a plain function object without a lock, so it is set on the event thread, the
  // same thread that calls it.
  run_on(connection->executor(), [&] { sink->on_received = [&] { order.push_back("received"); }; });
  run_on(connection->executor(), [&] {
    std::vector<netmt_packet_handled> held = sink->take_handles();
    held.clear();
    struct mark {
      std::vector<std::string>* order;
      void run() { order->push_back("next task"); }
    };
    // Queued after the release within one task. If resuming went through a new poll, "next task"
    // would come first in the list.
    connection->executor().execute(vexa::runnable_f<mark>(new mark{&order}));
  });
  barrier();
  ASSERT_LE(2u, order.size());
  EXPECT_EQ("received", order[0]);
  run_on(connection->executor(), [&] { sink->on_received = nullptr; });

  // Everything written arrives intact once the handles keep going.
  sink->keep_handles = false;
  barrier();
  // keep_handles is off by now, so new deliveries are no longer held back. This release comes from
  // the test thread, so resuming from another thread than the event thread is covered as well.
  sink->take_handles().clear();
  ASSERT_TRUE(sink->wait_for_bytes(written));
  // Compared with EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print megabytes
  // of text. Other tests with large blocks do the same.
  EXPECT_TRUE(sink->bytes() == stream.substr(0, written));
}

// Reading goes on by itself while it is not paused: the release of a
// block's handle sets off no extra pass over the socket, which would find
// it empty.
TEST_F(tcp_socket_test, released_handles_of_a_connection_that_never_paused_set_off_no_empty_reads) {
  std::string value;
  // The 20 blocks add up to 20190 bytes, far below this limit of 1048576, so reading has no reason
  // to pause. The limit is above zero, so the deliveries still carry non-empty handles, as the
  // last check confirms.
  connection->ioctl("tcpip::tcp::set_max_unhandled::1048576", value);
  barrier();
  forget_receives(pair.ours);
  tcp_socket::g_receive_observer = &record_receive;
  size_t total = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string block = pattern(1000 + static_cast<size_t>(i));
    write_all(pair.peer, block);
    total += block.size();
    // Waiting for each block before writing the next keeps the blocks from being read together, so
    // at least 20 receive calls are expected.
    ASSERT_TRUE(sink->wait_for_bytes(total));
    // Whatever the delivery queued has run.
    barrier();
  }
  tcp_socket::g_receive_observer = nullptr;
  const std::vector<ssize_t> results = receives_of(pair.ours);
  EXPECT_GE(results.size(), 20u);
  // A negative result would be a read that found the socket empty, the extra pass this test rules
  // out.
  EXPECT_EQ(0, std::count_if(results.begin(), results.end(), [](ssize_t r) { return r < 0; }));
  EXPECT_GE(sink->non_empty_handles(), 20);
}

// A paused connection hears only of errors and hang-ups; either means the
// peer can send nothing more, so it reads what is left and ends instead of
// being woken by the same hang-up again and again.
TEST_F(tcp_socket_test, paused_connection_ends_when_the_peer_resets) {
  std::string value;
  connection->ioctl("tcpip::tcp::set_max_unhandled::1000", value);
  sink->keep_handles = true;
  barrier();
  // Stalling the writer proves that the connection is paused, with unread data waiting, before the
  // reset arrives.
  ASSERT_LT(write_until_stalled(pair.peer, pattern(64 << 20)), size_t{64 << 20});
  reset_peer();
  EXPECT_EQ("broken::Error from 'recv' (called in 'socket_event'): 104, Connection reset by peer",
            log.wait_for_prefix("broken:"));
}

TEST_F(tcp_socket_test, paused_connection_delivers_the_rest_when_both_sides_are_shut) {
  std::string value;
  connection->ioctl("tcpip::tcp::set_max_unhandled::1000", value);
  connection->ioctl("tcpip::tcp::close_write", value);
  sink->keep_handles = true;
  // Seeing the end here proves that our side is shut before the peer closes. When the peer's end
  // then arrives, both directions are finished and the system reports a hang-up, which reaches a
  // paused connection too.
  EXPECT_EQ(0, read_end(pair.peer));
  // Small enough for the kernel's buffers, so that the peer's end of the
  // stream arrives while reading is paused.
  const std::string stream = pattern(100000);
  write_all(pair.peer, stream);
  ::close(pair.peer);
  pair.peer = -1;
  EXPECT_EQ("broken:remote closed", log.wait_for_prefix("broken:"));
  // All 100000 bytes must arrive although the sink still holds its handles: once the peer has hung
  // up, the limit of 1000 no longer holds the rest back.
  EXPECT_TRUE(sink->bytes() == stream);
  EXPECT_GT(sink->non_empty_handles(), 0);
  // Held handles keep the connection object alive, as the lifetime tests show, so they are let go
  // before the fixture cleans up.
  sink->take_handles().clear();
}

// The sink takes the peer's end as a half close.
class tcp_socket_half_close_test : public tcp_socket_test {
protected:
  // Replaces the base set-up instead of extending it, because the sink has to be chosen before the
  // connection is opened. Cleanup is inherited.
  void SetUp() override {
    pair = ipv4_pair();
    sink = refc_obj<test_sink>(new half_close_sink(log));
    connection = open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>(sink));
  }
  bool ended() {
    for (const std::string& e : log.events())
      if (e.compare(0, 7, "broken:") == 0) return true;
    return false;
  }
};

// A client that shuts its side after its request, then waits for the
// answer, gets all of it and then the end.
TEST_F(tcp_socket_half_close_test, the_peers_end_is_told_and_the_answer_still_reaches_it) {
  write_all(pair.peer, "request");
  ASSERT_EQ(0, ::shutdown(pair.peer, SHUT_WR));
  ASSERT_TRUE(log.wait_for("input_ended"));
  EXPECT_EQ("request", sink->bytes());

  // More than the kernel's buffers take, so that the queue writes on after
  // the end of the input.
  const std::string answer = pattern(8 << 20);
  netbuf data = netbuf::from_string(answer);
  netmt_packet_handled handle = handle_named(log, "answer");
  connection->send(data, handle);
  // Reading the answer on this thread is what makes room for the queue to drain, so it has to come
  // before the wait for "released:answer".
  EXPECT_TRUE(read_up_to(pair.peer, answer.size()) == answer);
  ASSERT_TRUE(log.wait_for("released:answer"));
  barrier();
  // The barrier above gives a wrongly queued end the chance to run. The connection must stay open
  // after the peer's end until our side is shut too.
  EXPECT_FALSE(ended());

  std::string value;
  // With the input already ended, shutting our side finishes the second direction, and the
  // connection then ends as "remote closed".
  connection->ioctl("tcpip::tcp::close_write", value);
  EXPECT_EQ(0, read_end(pair.peer));
  EXPECT_EQ("broken:remote closed", log.wait_for_prefix("broken:"));
  const std::vector<std::string> events = log.events();
  EXPECT_EQ("input_ended", events.front());
  EXPECT_EQ(1, log.count("input_ended"));
}

// Checks that the peer's end is told once and that the final reason comes from whatever happens
// last, with a fresh connection for each row.
TEST(tcp_socket_half_close, a_half_closed_connection_ends_once_with_the_reason_of_its_last_end) {
  struct Case {
    const char* name;
    // Our sending side is shut before the peer's end comes.
    bool shut_first;
    // What ends the connection after the peer's end, if anything.
    std::function<void(tcp_socket&, int& peer)> then;
    const char* broken;
  };
  const Case cases[] = {
      {"our side was shut before", true, nullptr, "broken:remote closed"},
      {"our side is shut after", false,
       [](tcp_socket& c, int&) {
         std::string value;
         c.ioctl("tcpip::tcp::close_write", value);
       },
       "broken:remote closed"},
      {"a disconnect", false, [](tcp_socket& c, int&) { c.disconnect(); }, "broken:disconnect"},
      // A reset that follows the peer's end is an error all the same.
      {"the peer resets", false,
       [](tcp_socket&, int& peer) {
         // Linux reports a reset that follows the peer's FIN as EPIPE, which is why this row
         // expects 32, Broken pipe, where a reset without a FIN gives 104.
         const linger abort_on_close{1, 0};
         ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
         ::close(peer);
         peer = -1;
       },
       "broken::Error from 'SO_ERROR' (called in 'socket_event'): 32, Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own_connection<half_close_sink> own;
    auto& [log, pair, sink, connection] = own;
    std::string value;
    // read_end waits until the shutdown has reached the peer, so our side is certainly shut before
    // the peer's end is sent.
    if (c.shut_first) {
      connection->ioctl("tcpip::tcp::close_write", value);
      EXPECT_EQ(0, read_end(pair.peer));
    }
    write_all(pair.peer, "last");
    ::shutdown(pair.peer, SHUT_WR);
    ASSERT_TRUE(log.wait_for("input_ended"));
    EXPECT_EQ("last", sink->bytes());
    // Empty for the row where the peer's end alone finishes the connection. The action gets the
    // peer's descriptor by reference so that it can close it and mark it with -1 for the check at
    // the end of the loop.
    if (c.then) c.then(*connection, pair.peer);
    EXPECT_EQ(c.broken, log.wait_for_prefix("broken:"));
    run_on(connection->executor(), [] {});
    EXPECT_EQ((std::vector<std::string>{"input_ended", c.broken}), log.events());
    if (pair.peer >= 0) ::close(pair.peer);
  }
}

TEST_F(tcp_socket_test, max_unhandled_zero_hands_out_empty_handles_and_never_pauses) {
  std::string value;
  // The text "abc" is not refused: it is answered with "1" and sets the limit to 0, as the
  // settings text at the end shows. A limit of 0 switches the accounting off.
  connection->ioctl("tcpip::tcp::set_max_unhandled::abc", value);
  EXPECT_EQ("1", value);
  sink->keep_handles = true;
  barrier();
  const std::string stream = pattern(4 << 20);
  std::thread writer([&] { write_all(pair.peer, stream); });
  const bool all = sink->wait_for_bytes(stream.size());
  // Joined before the ASSERT, because an early return with the thread still joinable would end the
  // whole process.
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(0, sink->non_empty_handles());
  EXPECT_TRUE(sink->bytes() == stream);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";maxunhandled=0;"));
}

TEST_F(tcp_socket_test, empty_send_releases_its_handle_and_reports_the_empty_queue) {
  forget_sends(pair.ours);
  tcp_socket::g_send_observer = &record_send;
  netbuf nothing;
  netmt_packet_handled handle = handle_named(log, "empty");
  connection->send(nothing, handle);
  ASSERT_TRUE(log.wait_for("queue_empty"));
  tcp_socket::g_send_observer = nullptr;
  EXPECT_EQ((std::vector<std::string>{"released:empty", "queue_empty"}), log.events());
  // An empty send passes through the queue like others, so its handle and the report keep their
  // order, but it makes no send call at all.
  EXPECT_TRUE(sends_of(pair.ours).empty());
}

TEST(tcp_socket_send, large_block_goes_out_in_send_calls_no_larger_than_the_limit) {
  struct Case {
    const char* request;
    size_t limit;
  };
  // Without a setting a single call is capped at 65535 bytes, and a setting of 0 falls back to
  // that same cap.
  const Case cases[] = {{nullptr, 65535}, {"tcpip::tcp::set_max_send::1000", 1000}, {"tcpip::tcp::set_max_send::0", 65535}};
  tcp_socket::g_send_observer = &record_send;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request ? c.request : "default");
    event_log log;
    socket_pair pair = ipv4_pair();
    refc_obj<test_sink> sink(new test_sink(log));
    refc_obj<tcp_socket> connection = open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>(sink));
    forget_sends(pair.ours);
    if (c.request) {
      std::string value;
      connection->ioctl(c.request, value);
    }
    // Built from pieces, so that one call gathers several of them.
    const std::string block = pattern(100000);
    netbuf data;
    // 100000 bytes in steps of 7000 give 15 pieces, the last of 2000. A first call of 65535 bytes
    // has to gather ten of them, while a limit of 1000 has to cut inside a piece.
    for (size_t at = 0; at < block.size(); at += 7000) {
      netbuf piece = netbuf::from_string(block.substr(at, 7000));
      data.append_move(piece);
    }
    connection->send(data);
    EXPECT_TRUE(block == read_up_to(pair.peer, block.size()));
    ASSERT_TRUE(log.wait_for("queue_empty"));

    const std::vector<size_t> sizes = sends_of(pair.ours);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(c.limit, sizes.front());
    size_t total = 0;
    for (size_t size : sizes) {
      EXPECT_LE(size, c.limit);
      total += size;
    }
    // The sum may exceed the block, since bytes left over by a partial write are offered again in
    // a later call.
    EXPECT_GE(total, block.size());
    // Rounds up to the fewest calls that can carry the block: 100999 / 1000 = 100 for the limit of
    // 1000, and 165534 / 65535 = 2 for the default.
    EXPECT_GE(sizes.size(), (block.size() + c.limit - 1) / c.limit);
    connection->disconnect();
    EXPECT_TRUE(log.wait_for("broken:disconnect"));
    ::close(pair.peer);
  }
  vexa::tcpip::settings_for_all_sockets().set_max_send(2147483647);
  tcp_socket::g_send_observer = nullptr;
}

TEST_F(tcp_socket_test, partly_written_queue_waits_for_the_peer_and_reports_empty_once) {
  const std::string block = pattern(32 << 20);
  netbuf data = netbuf::from_string(block);
  netmt_packet_handled handle = handle_named(log, "block");
  connection->send(data, handle);
  netbuf tail = netbuf::from_string("tail");
  connection->send(tail);
  barrier();
  barrier();
  // The socket is full and the peer has read nothing, so the handle must still be held and the
  // queue must not be reported empty, although both sends have been through the event thread.
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(block + "tail" == read_up_to(pair.peer, block.size() + 4));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  EXPECT_EQ((std::vector<std::string>{"released:block", "queue_empty"}), log.events());
}

// The threads that made the send calls on each descriptor.
std::map<int, std::vector<uint64_t>> g_senders;

void record_sender(int descriptor, size_t) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  g_senders[descriptor].push_back(vexa::get_current_thread_id());
}

std::vector<uint64_t> senders_of(int descriptor) {
  std::lock_guard<std::mutex> lock(g_sends_mutex);
  return g_senders[descriptor];
}

// Covers send_at_once, which returns true when the bytes were written within the call and false
// when they were queued or dropped.
class tcp_socket_at_once : public tcp_socket_test {
protected:
  void SetUp() override {
    tcp_socket_test::SetUp();
    std::lock_guard<std::mutex> lock(g_sends_mutex);
    // Can be done only after the base set-up, which is what decides the descriptor number.
    g_senders.erase(pair.ours);
  }
  void TearDown() override {
    // A failed ASSERT leaves a test body early, perhaps with its observer still installed.
    // Clearing the pointer here keeps it away from the next test.
    tcp_socket::g_send_observer = nullptr;
    tcp_socket_test::TearDown();
  }
};

TEST_F(tcp_socket_at_once, an_idle_connection_writes_on_the_callers_thread_and_reports_nothing) {
  tcp_socket::g_send_observer = &record_sender;
  netbuf data = netbuf::from_string("now");
  EXPECT_TRUE(connection->send_at_once(data));
  tcp_socket::g_send_observer = nullptr;
  // One entry with this thread's id: a single send call, made by the caller itself.
  EXPECT_EQ(std::vector<uint64_t>{vexa::get_current_thread_id()}, senders_of(pair.ours));
  EXPECT_EQ("now", read_up_to(pair.peer, 3));
  barrier();
  // "queue_empty" belongs to bytes that went through the queue. A caller that got true already
  // knows that its bytes are written.
  EXPECT_EQ(0, log.count("queue_empty"));
}

TEST_F(tcp_socket_at_once, a_second_write_before_the_event_thread_ran_again_is_queued_and_reported) {
  netbuf first = netbuf::from_string("one");
  EXPECT_TRUE(connection->send_at_once(first));
  netbuf second = netbuf::from_string("two");
  // false means the bytes wait for the event thread, which then writes them after the first ones
  // and reports the empty queue.
  EXPECT_FALSE(connection->send_at_once(second));
  EXPECT_EQ("onetwo", read_up_to(pair.peer, 6));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  barrier();
  netbuf third = netbuf::from_string("three");
  // Once the event thread has drained the queue and run on, the direct path is open again. The
  // count of 1 below shows that just the queued write was reported.
  EXPECT_TRUE(connection->send_at_once(third));
  EXPECT_EQ("three", read_up_to(pair.peer, 5));
  barrier();
  EXPECT_EQ(1, log.count("queue_empty"));
}

// Each thread is a sender of its own: a reply from one thread after
// another thread's write goes out at once too, while a thread's own second
// write waits for the event thread. The event thread is held throughout,
// so none of them follows a pass of it.
TEST_F(tcp_socket_at_once, another_threads_write_before_the_event_thread_ran_again_is_written_at_once) {
  executor_held held(connection->executor());
  netbuf first = netbuf::from_string("ack");
  EXPECT_TRUE(connection->send_at_once(first));
  // Both flags start with the opposite of the expected result, so they pass only if the calls
  // really returned these values.
  bool reply_written = false;
  bool second_written = true;
  std::thread other([&] {
    netbuf reply = netbuf::from_string("reply");
    reply_written = connection->send_at_once(reply);
    netbuf second = netbuf::from_string("more");
    second_written = connection->send_at_once(second);
  });
  other.join();
  EXPECT_TRUE(reply_written);
  EXPECT_FALSE(second_written);
  // These bytes arrive while the event thread is still held, which proves that both were written
  // by their own callers. "more" follows only after the release.
  EXPECT_EQ("ackreply", read_up_to(pair.peer, 8));
  held.release();
  EXPECT_EQ("more", read_up_to(pair.peer, 4));
  ASSERT_TRUE(log.wait_for("queue_empty"));
}

// A handle given with the bytes: released before the call returns when
// they were written at once, else once the event thread has written them,
// before its report.
TEST_F(tcp_socket_at_once, a_handle_is_released_once_its_bytes_are_written_either_way) {
  netbuf now = netbuf::from_string("now");
  netmt_packet_handled now_handle = handle_named(log, "now");
  EXPECT_TRUE(connection->send_at_once(now, now_handle));
  EXPECT_TRUE(now_handle.empty());
  // Counted without any wait: the release has to happen on this thread, before send_at_once
  // returns.
  EXPECT_EQ(1, log.count("released:now"));
  netbuf later = netbuf::from_string("later");
  netmt_packet_handled later_handle = handle_named(log, "later");
  EXPECT_FALSE(connection->send_at_once(later, later_handle));
  EXPECT_TRUE(later_handle.empty());
  EXPECT_EQ("nowlater", read_up_to(pair.peer, 8));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  barrier();
  EXPECT_EQ((std::vector<std::string>{"released:now", "released:later", "queue_empty"}), log.events());
}

// Bytes the socket does not take at once keep their handle until the event
// thread has written the rest; a closed connection releases it unsent.
TEST_F(tcp_socket_at_once, a_handle_waits_for_the_rest_of_a_large_write_or_the_end) {
  const std::string block = pattern(32 << 20);
  netbuf data = netbuf::from_string(block);
  netmt_packet_handled handle = handle_named(log, "block");
  EXPECT_FALSE(connection->send_at_once(data, handle));
  // The peer has not read yet, so 32 MiB cannot all have been written. Releasing the handle now
  // would tell the sender too early that the bytes are out.
  EXPECT_EQ(0, log.count("released:block"));
  EXPECT_TRUE(block == read_up_to(pair.peer, block.size()));
  ASSERT_TRUE(log.wait_for("released:block"));
  ASSERT_TRUE(log.wait_for("queue_empty"));

  connection->disconnect();
  ASSERT_EQ("broken:disconnect", log.wait_for_prefix("broken:"));
  netbuf late = netbuf::from_string("late");
  netmt_packet_handled late_handle = handle_named(log, "late");
  EXPECT_FALSE(connection->send_at_once(late, late_handle));
  // On a closed connection the handle is still let go, which keeps a waiting sender from hanging.
  // The end of the stream at the peer shows that "late" was not written.
  ASSERT_TRUE(log.wait_for("released:late"));
  EXPECT_EQ(0, read_end(pair.peer));
}

TEST_F(tcp_socket_at_once, bytes_queued_before_go_first_and_the_event_thread_reports_once) {
  const std::string block = pattern(32 << 20);
  netbuf data = netbuf::from_string(block);
  netmt_packet_handled handle = handle_named(log, "block");
  connection->send(data, handle);
  // Makes sure the event thread has tried to write the block and left a rest in the queue. A
  // direct write of "tail" at this point would land in the middle of the block.
  barrier();
  netbuf tail = netbuf::from_string("tail");
  EXPECT_FALSE(connection->send_at_once(tail));
  EXPECT_TRUE(block + "tail" == read_up_to(pair.peer, block.size() + 4));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  barrier();
  EXPECT_EQ((std::vector<std::string>{"released:block", "queue_empty"}), log.events());
}

TEST_F(tcp_socket_at_once, what_the_socket_does_not_take_waits_for_the_event_thread_ahead_of_later_sends) {
  const std::string block = pattern(32 << 20);
  netbuf data = netbuf::from_string(block);
  // The caller's thread writes as much as fits and the rest goes to the queue, so the posted
  // "tail" has to line up behind that rest.
  EXPECT_FALSE(connection->send_at_once(data));
  netbuf tail = netbuf::from_string("tail");
  connection->send(tail);
  EXPECT_TRUE(block + "tail" == read_up_to(pair.peer, block.size() + 4));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  barrier();
  EXPECT_EQ(1, log.count("queue_empty"));
}

TEST_F(tcp_socket_at_once, mixed_with_posted_sends_from_several_threads_each_threads_order_holds) {
  constexpr int k_threads = 4;
  constexpr int k_messages = 400;
  const auto message = [](int thread, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%d:%05d\n", thread, n);
    // Each message is exactly 8 characters, such as "2:00017" with its newline, so the received
    // stream can be cut into records at fixed offsets.
    return std::string(text);
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < k_threads; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < k_messages; ++n) {
        netbuf data = netbuf::from_string(message(t, n));
        // Numbers 0, 3, 6 and so on go through the queue and the others take the direct path when
        // it is open. Each thread keeps switching between the two, and that is where its order
        // could break.
        if (n % 3 == 0)
          connection->send(data);
        else
          connection->send_at_once(data);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  // 4 threads with 400 messages of 8 bytes each make 12800 bytes.
  const size_t total = size_t{k_threads} * k_messages * message(0, 0).size();
  const std::string received = read_up_to(pair.peer, total);
  ASSERT_EQ(total, received.size());
  int next[k_threads] = {};
  for (size_t at = 0; at < received.size(); at += message(0, 0).size()) {
    const int thread = received[at] - '0';
    ASSERT_TRUE(thread >= 0 && thread < k_threads) << received.substr(at, 8);
    // Messages of different threads may mix in any way, but each thread's numbers must follow one
    // another without a gap. A torn or interleaved record fails here or at the check of the thread
    // digit.
    ASSERT_EQ(message(thread, next[thread]), received.substr(at, message(0, 0).size()));
    ++next[thread];
  }
}

// Holds the first send call made on one descriptor until opened: a flush on
// the event thread stops there with the sending side's lock held.
std::atomic<int> g_gated_descriptor{-1};
std::counting_semaphore<> g_gate_entered{0};
std::counting_semaphore<> g_gate_open{0};

void gate_first_send(int descriptor, size_t) {
  int gated = descriptor;
  // The exchange succeeds for the armed descriptor alone and disarms the gate in the same step.
  // Later calls and other connections pass straight through, so a second caller cannot get stuck
  // here.
  if (!g_gated_descriptor.compare_exchange_strong(gated, -1)) return;
  g_gate_entered.release();
  g_gate_open.acquire();
}

TEST_F(tcp_socket_at_once, a_sender_does_not_wait_for_a_flush_under_way_but_queues_behind_it) {
  // Armed before the observer is installed, so that the first send call already finds the gate
  // set.
  g_gated_descriptor = pair.ours;
  tcp_socket::g_send_observer = &gate_first_send;
  netbuf first = netbuf::from_string("first");
  connection->send(first);
  // From here on the event thread is known to stand inside its send call.
  ASSERT_TRUE(g_gate_entered.try_acquire_for(std::chrono::milliseconds(k_generous_ms)));
  std::counting_semaphore<> returned{0};
  bool written = true;
  std::thread sender([&] {
    netbuf later = netbuf::from_string("later");
    written = connection->send_at_once(later);
    returned.release();
  });
  // The wait is bounded and its result kept. If the sender did block on the flush, the gate is
  // still opened next and the join succeeds, so the test fails with its message instead of
  // hanging.
  const bool returned_during_flush = returned.try_acquire_for(std::chrono::milliseconds(k_generous_ms));
  g_gate_open.release();
  sender.join();
  EXPECT_TRUE(returned_during_flush) << "the sender waited for the event thread's flush";
  EXPECT_FALSE(written);
  EXPECT_EQ("firstlater", read_up_to(pair.peer, 10));
  ASSERT_TRUE(log.wait_for("queue_empty"));
}

// The caller's send call takes the reset that the event thread's read
// would have met: the connection closes with the error the caller met,
// not with the plain end that the read finds after it.
TEST_F(tcp_socket_at_once, a_write_error_on_the_callers_thread_ends_the_connection_with_that_error) {
  executor_held held(connection->executor());
  reset_peer();
  // With no events asked for, poll still reports errors and hang-ups. This waits until the reset
  // has reached our socket, so that the send below is sure to meet it.
  pollfd entry{pair.ours, 0, 0};
  EXPECT_EQ(1, ::poll(&entry, 1, k_generous_ms));
  netbuf data = netbuf::from_string("late");
  // The caller just gets false. The error itself is reported through the sink, once the event
  // thread is free to close the connection.
  EXPECT_FALSE(connection->send_at_once(data));
  held.release();
  EXPECT_EQ("broken::Error from 'send' (called in 'flush_send_'): 104, Connection reset by peer",
            log.wait_for_prefix("broken:"));
}

TEST_F(tcp_socket_at_once, a_closed_connection_writes_nothing) {
  connection->disconnect();
  ASSERT_EQ("broken:disconnect", log.wait_for_prefix("broken:"));
  tcp_socket::g_send_observer = &record_sender;
  netbuf late = netbuf::from_string("late");
  EXPECT_FALSE(connection->send_at_once(late));
  barrier();
  // Checks that no send call was even tried, not merely that the peer got nothing.
  EXPECT_TRUE(senders_of(pair.ours).empty());
  EXPECT_EQ(0, read_end(pair.peer));
}

// What was asked of the event thread before a send is done before it, also
// when the send could be written at once: the event thread is held while
// the request and the send are made, so the request still waits for it.
TEST(tcp_socket_send_order, a_send_does_not_overtake_a_request_made_before_it) {
  // In a row, request is what is asked first, arrives is what the peer should then read, and
  // largest_send is the size of the biggest send call, where 0 means that none was made.
  struct Case {
    const char* what;
    std::function<void(tcp_socket&)> request;
    std::string arrives;
    size_t largest_send;
  };
  const std::string block = pattern(5000);
  const Case cases[] = {
      {"close-write drops later sends",
       [](tcp_socket& c) {
         std::string value;
         c.ioctl("tcpip::tcp::close_write", value);
       },
       "", 0},
      {"disconnect drops later sends", [](tcp_socket& c) { c.disconnect(); }, "", 0},
      {"a max-send setting cuts later sends",
       [](tcp_socket& c) {
         std::string value;
         c.ioctl("tcpip::tcp::set_max_send::1000", value);
       },
       block, 1000},
      // Last: the default goes back only after the table.
      {"a max-send default for every connection cuts later sends",
       [](tcp_socket&) { vexa::tcpip::settings_for_all_sockets().set_max_send(1000); }, block, 1000},
  };
  tcp_socket::g_send_observer = &record_send;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    own_connection<test_sink> own;
    auto& [log, pair, sink, connection] = own;
    forget_sends(pair.ours);
    // Holding the event thread before the request is made guarantees that the request is still
    // pending when send_at_once runs.
    executor_held held(connection->executor());
    c.request(*connection);
    netbuf data = netbuf::from_string(block);
    // false in every row: with a request pending, even an idle connection must not write on the
    // caller's thread.
    EXPECT_FALSE(connection->send_at_once(data));
    held.release();
    // In the two rows that expect nothing, the read ends at the end of the stream that the request
    // causes, so it does not use up the whole wait.
    EXPECT_TRUE(c.arrives == read_up_to(pair.peer, block.size()));
    size_t largest = 0;
    for (size_t size : sends_of(pair.ours)) largest = std::max(largest, size);
    // 5000 bytes under a limit of 1000 must show 1000 as the largest call. A write that overtook
    // the setting would show 5000.
    EXPECT_EQ(c.largest_send, largest);
    connection->disconnect();
    EXPECT_TRUE(log.wait_for("broken:disconnect"));
    ::close(pair.peer);
  }
  tcp_socket::g_send_observer = nullptr;
}

TEST_F(tcp_socket_test, exceptions_from_the_sink_leave_the_connection_open) {
  sink->throw_from_calls = true;
  write_all(pair.peer, "a");
  ASSERT_TRUE(sink->wait_for_bytes(1));
  netbuf reply = netbuf::from_string("x");
  connection->send(reply);
  EXPECT_EQ("x", read_up_to(pair.peer, 1));
  ASSERT_TRUE(log.wait_for("queue_empty"));
  write_all(pair.peer, "b");
  ASSERT_TRUE(sink->wait_for_bytes(2));
  EXPECT_EQ("ab", sink->bytes());
  barrier();
  // No "broken:" entry: an exception thrown by the sink in received or queue_empty does not end
  // the connection, and later data is still delivered.
  EXPECT_EQ((std::vector<std::string>{"queue_empty"}), log.events());
}

TEST_F(tcp_socket_test, settings_text_of_a_fresh_connection_reads_the_descriptor) {
  // The expected values are read from the descriptor, because buffer sizes depend on the machine.
  // The two flags are reduced to 0 or 1, since getsockopt promises no more than non-zero for an
  // option that is on.
  const std::string expected =
      "sndbuf=" + std::to_string(int_option(pair.ours, SOL_SOCKET, SO_SNDBUF)) +
      ";rcvbuf=" + std::to_string(int_option(pair.ours, SOL_SOCKET, SO_RCVBUF)) +
      ";keepalive=" + std::to_string(int_option(pair.ours, SOL_SOCKET, SO_KEEPALIVE) ? 1 : 0) +
      ";nodelay=" + std::to_string(int_option(pair.ours, IPPROTO_TCP, TCP_NODELAY) ? 1 : 0) +
      ";maxsend=2147483647;maxunhandled=524288;";
  std::string value = "prefix:";
  connection->ioctl("tcpip::tcp_settings_string", value);
  // The answer is appended, so what was in the string before stays in front of it.
  EXPECT_EQ("prefix:" + expected, value);

  // Asked on the connection's own thread it is answered there, at once.
  std::string own;
  run_on(connection->executor(), [&] { connection->ioctl("tcpip::tcp_settings_string", own); });
  EXPECT_EQ(expected, own);
}

TEST_F(tcp_socket_test, settings_text_of_a_closed_connection_is_the_error) {
  connection->disconnect();
  ASSERT_TRUE(log.wait_for("broken:disconnect"));
  std::string value = "junk";
  connection->ioctl("tcpip::tcp_settings_string", value);
  // On a closed connection the text replaces the old content instead of following it: "junk" is
  // gone.
  EXPECT_EQ(":Error in 'run'", value);
}

TEST_F(tcp_socket_test, control_requests_change_settings_and_report_addresses) {
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  ASSERT_EQ(0, ::getsockname(pair.ours, reinterpret_cast<sockaddr*>(&local), &length));
  length = sizeof remote;
  ASSERT_EQ(0, ::getpeername(pair.ours, reinterpret_cast<sockaddr*>(&remote), &length));
  const int local_port = ntohs(local.sin_port);
  const int remote_port = ntohs(remote.sin_port);

  std::string value;
  // The bare name asks whether a TCP connection answers such requests at all, and "1" means yes.
  connection->ioctl("tcpip::tcp", value);
  EXPECT_EQ("1", value);
  connection->ioctl("tcpip::tcp::set_max_send::1000", value);
  connection->ioctl("tcpip::tcp::set_max_unhandled::abc", value);
  const std::string text = settings_string(connection);
  // Demands that the text ends with these two fields: they are 28 characters long, so they must be
  // found 28 before the end. A text without them gives npos and fails too.
  EXPECT_EQ(text.size() - std::string("maxsend=1000;maxunhandled=0;").size(), text.find("maxsend=1000;maxunhandled=0;"));

  // The address requests append their answer as well, and the "1" of the earlier request would be
  // left under it.
  value.clear();
  // The number at the end of the name selects the parts of the answer: 2 gives the port alone, and
  // 7 below gives address, port and the joined text.
  connection->ioctl("tcpip::tcp::get_local_address::2", value);
  int port = 0;
  vexa_packet<int>::pop(value, port);
  EXPECT_EQ(local_port, port);
  EXPECT_EQ("", value);

  connection->ioctl("tcpip::tcp::get_remote_address::7", value);
  std::string address, address_port;
  // The parts come off in the order joined text, port, address. Popping them otherwise would read
  // one type as another. The empty string afterwards shows that nothing else was packed.
  vexa_packet<std::string>::pop(value, address_port);
  vexa_packet<int>::pop(value, port);
  vexa_packet<std::string>::pop(value, address);
  EXPECT_EQ("", value);
  EXPECT_EQ("127.0.0.1", address);
  EXPECT_EQ(remote_port, port);
  EXPECT_EQ("127.0.0.1:" + std::to_string(remote_port), address_port);

  // Unknown names raise an exception, unlike a bad number in a known name, which is accepted as 0.
  EXPECT_EQ(":Error in 'ioctl'", vexa_testing::thrown_text([&] { connection->ioctl("tcpip::tcp::bogus", value); }));
  EXPECT_EQ(":Error in 'ioctl'", vexa_testing::thrown_text([&] { connection->ioctl("", value); }));
}

TEST(tcp_socket_addresses, both_addresses_are_reported_per_family_and_mapped_ones_as_ipv4) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool dual_stack;
    const char* reported;
    const char* logged_family;
  };
  // The mapped row separates the two views: the log line keeps the socket's real IPv6 family,
  // while the reported address is the plain IPv4 one.
  const Case cases[] = {
      {"ipv4", AF_INET, "127.0.0.1", false, "127.0.0.1", "{ss_family=AF_INET,sin_addr=127.0.0.1,sin_port="},
      {"ipv6", AF_INET6, "::1", false, "::1", "{ss_family=AF_INET6,sin6_addr=::1,sin6_port="},
      {"mapped", AF_INET6, "::ffff:127.0.0.1", true, "127.0.0.1",
       "{ss_family=AF_INET6,sin6_addr=::ffff:127.0.0.1,sin6_port="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = connected_pair(c.family, c.address, c.dual_stack);
    if (!pair) {
      ADD_FAILURE() << "no loopback pair for " << c.name;
      continue;
    }
    const int peer_port = net_test::port_of(pair->peer);

    event_log log;
    refc_obj<test_sink> sink(new test_sink(log));
    std::vector<std::string> lines;
    refc_obj<tcp_socket> connection;
    {
      // Catches lines just while the connection is opened, and the copy is taken before the
      // catcher goes out of scope.
      vexa_testing::log_catcher caught({"NetMT UNIX: "});
      connection = open_connection(pair->ours, refc_obj<vexa::i_netmt_sink>(sink));
      lines = caught.lines;
    }
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("NetMT UNIX: (ok) accept local=" + std::string(c.logged_family)));
    EXPECT_NE(std::string::npos, lines[0].find(" remote=" + std::string(c.logged_family) + std::to_string(peer_port)));

    auto handle = vexa::get_tcp_socket_interface(refc_obj<vexa::i_netmt_transport>(connection));
    std::string address, address_port;
    int port = 0;
    handle->get_remote_address(&address, &port, &address_port);
    EXPECT_EQ(c.reported, address);
    EXPECT_EQ(peer_port, port);
    // A real IPv6 host is put in brackets so that its colons do not run into the port, as in
    // "[::1]:" and the port. The mapped address is reported as IPv4 and gets none.
    const std::string host = c.family == AF_INET6 && !c.dual_stack ? "[" + address + "]" : address;
    EXPECT_EQ(host + ":" + std::to_string(peer_port), address_port);
    // A null pointer leaves out a part the caller does not want.
    handle->get_local_address(&address, nullptr, nullptr);
    EXPECT_EQ(c.reported, address);

    connection->disconnect();
    EXPECT_TRUE(log.wait_for("broken:disconnect"));
    ::close(pair->peer);
  }
}

TEST(tcp_socket_buffers, exact_sizes_are_granted_up_to_the_kernel_maximum) {
  const int wmem_max = read_proc_int("/proc/sys/net/core/wmem_max");
  const int rmem_max = read_proc_int("/proc/sys/net/core/rmem_max");
  ASSERT_GT(wmem_max, 0);
  ASSERT_GT(rmem_max, 0);
  struct Case {
    std::string name;
    bool send_side;
    int bytes;
    bool granted;
  };
  // Linux doubles a requested buffer size and reports the doubled value, so a readable size is
  // even. Hence & ~1 clears the lowest bit of an odd maximum, and hence 65536 can be read back
  // exactly.
  std::vector<Case> cases = {
      {"send 65536", true, 65536, true},
      {"receive 65536", false, 65536, true},
      {"send at the maximum", true, wmem_max & ~1, true},
      {"receive at the maximum", false, rmem_max & ~1, true},
  };
  // The kernel caps the request at wmem_max and then doubles it, so 2 * wmem_max is the largest
  // size that can be read back and 2 more is out of reach. With 212992 that is 425986. The guard
  // keeps the doubling within an int.
  if (wmem_max < 1 << 29) cases.push_back({"send above the maximum", true, 2 * wmem_max + 2, false});
  if (rmem_max < 1 << 29) cases.push_back({"receive above the maximum", false, 2 * rmem_max + 2, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    event_log log;
    socket_pair pair = ipv4_pair();
    refc_obj<test_sink> sink(new test_sink(log));
    refc_obj<tcp_socket> connection = open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>(sink));
    if (c.send_side)
      connection->set_send_buffer(c.bytes);
    else
      connection->set_receive_buffer(c.bytes);
    const std::string text = settings_string(connection);
    if (c.granted) {
      const std::string field = (c.send_side ? "sndbuf=" : "rcvbuf=") + std::to_string(c.bytes) + ";";
      EXPECT_NE(std::string::npos, text.find(field)) << text;
      EXPECT_EQ(c.bytes, int_option(pair.ours, SOL_SOCKET, c.send_side ? SO_SNDBUF : SO_RCVBUF));
      connection->disconnect();
      EXPECT_TRUE(log.wait_for("broken:disconnect"));
    } else {
      // A size that cannot be granted ends the connection with the error from set_buffer, so the
      // settings request that follows finds it closed.
      EXPECT_EQ(":Error in 'run'", text);
      EXPECT_EQ((std::vector<std::string>{"broken::Error in 'set_buffer'"}), log.events());
    }
    ::close(pair.peer);
  }
}

// A layer above the connection that handles no request itself, as a TLS
// session does with the "tcpip::tcp" names.
class pass_through_layer : public vexa::i_netmt_transport {
public:
  explicit pass_through_layer(refc_obj<vexa::i_netmt_transport> below) : below_(std::move(below)) {}
  // Passing names and answers on unchanged is enough for get_tcp_socket_interface to work on the
  // upper layer, since it needs nothing but the transport interface.
  void ioctl(const std::string& name, std::string& value) override { below_->ioctl(name, value); }
  void send(netbuf& data, netmt_packet_handled& handled) override { below_->send(data, handled); }
  void disconnect() override { below_->disconnect(); }
  vexa::executor executor() override { return below_->executor(); }

private:
  refc_obj<vexa::i_netmt_transport> below_;
};

TEST_F(tcp_socket_test, settings_handle_works_through_a_layer_above_the_connection) {
  refc_obj<vexa::i_netmt_transport> layer(new pass_through_layer(refc_obj<vexa::i_netmt_transport>(connection)));
  auto handle = vexa::get_tcp_socket_interface(layer);
  handle->set_max_send(500);
  handle->set_no_delay(true);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";nodelay=1;maxsend=500;"));
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(0, ::getsockname(pair.peer, reinterpret_cast<sockaddr*>(&peer), &length));
  int port = 0;
  handle->get_remote_address(nullptr, &port, nullptr);
  // The remote end of our connection is the local end of the peer, so the peer's own port is the
  // one to expect.
  EXPECT_EQ(ntohs(peer.sin_port), port);
}

TEST_F(tcp_socket_test, no_delay_set_twice_reaches_the_descriptor_once) {
  std::string value;
  connection->ioctl("tcpip::tcp::set_no_delay::1", value);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";nodelay=1;"));
  // Switched off behind the connection's back: the second request with
  // the stored value changes nothing.
  const int off = 0;
  ASSERT_EQ(0, ::setsockopt(pair.ours, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off));
  connection->ioctl("tcpip::tcp::set_no_delay::1", value);
  // The settings text reads the option from the descriptor, so a 0 here proves that the repeated
  // request made no system call. A change to 0 and back to 1 does reach the descriptor again.
  EXPECT_NE(std::string::npos, settings_string(connection).find(";nodelay=0;"));
  connection->ioctl("tcpip::tcp::set_no_delay::0", value);
  connection->ioctl("tcpip::tcp::set_no_delay::1", value);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";nodelay=1;"));
}

// An echoing peer holds its acknowledgement back for a reply it means to
// send with it, up to its delayed-acknowledgement timer. The layer writes
// whole blocks in few large calls, so the short end of a burst (the 16
// bytes after sixteen 65535-byte calls of a 1 MiB send) must leave at once
// rather than wait behind that timer for the earlier bytes' acknowledgement.
TEST_F(tcp_socket_test, short_write_behind_unacknowledged_bytes_leaves_without_waiting_for_the_peer) {
  const int delayed_acks = 0;
  // Turns quick acknowledgements off at the peer, so that "burst" stays unacknowledged for a while
  // and the second write meets the state under test.
  ASSERT_EQ(0, ::setsockopt(pair.peer, IPPROTO_TCP, TCP_QUICKACK, &delayed_acks, sizeof delayed_acks));
  netbuf first = netbuf::from_string("burst");
  connection->send(first);
  ASSERT_TRUE(log.wait_for("queue_empty"));
  netbuf tail = netbuf::from_string("tail");
  connection->send(tail);
  // Right behind the write, on the event thread: what the kernel still
  // holds unsent, while the peer's acknowledgement of "burst" is pending.
  int unsent = -1;
  run_on(connection->executor(), [&] { ASSERT_EQ(0, ::ioctl(pair.ours, SIOCOUTQNSD, &unsent)); });
  // With Nagle's algorithm at work the four bytes of "tail" would be held back behind the
  // unacknowledged "burst", and this would read 4. The start value of -1 would show an ioctl that
  // did not fill it in.
  EXPECT_EQ(0, unsent);
  EXPECT_EQ("bursttail", read_up_to(pair.peer, 9));
}

// Behind a peer that stops reading, the kernel keeps little unsent, however
// large its send buffer: the rest waits in the connection's queue, whose
// report of an empty queue the layers above wait for.
TEST_F(tcp_socket_test, a_stalled_peer_leaves_little_unsent_in_the_kernel) {
  connection->set_send_buffer(4 << 20);
  barrier();
  netbuf data = netbuf::from_string(pattern(32 << 20));
  connection->send(data);
  // The send ran until the kernel took no more.
  barrier();
  int unsent = -1;
  run_on(connection->executor(), [&] { ASSERT_EQ(0, ::ioctl(pair.ours, SIOCOUTQNSD, &unsent)); });
  EXPECT_GT(unsent, 0);
  // The extra 65536 leaves room for one full send call, at most 65535 bytes, that started below
  // the mark. Without such a bound the 4 MiB send buffer could fill up with unsent bytes.
  EXPECT_LE(unsent, tcp_socket::k_unsent_low_water + 65536);
  EXPECT_EQ(0, log.count("queue_empty"));
}

TEST_F(tcp_socket_test, keep_alive_follows_its_setter) {
  connection->set_keep_alive(true);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";keepalive=1;"));
  EXPECT_NE(0, int_option(pair.ours, SOL_SOCKET, SO_KEEPALIVE));
  connection->set_keep_alive(false);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";keepalive=0;"));
}

TEST_F(tcp_socket_test, process_wide_defaults_reach_new_and_open_connections) {
  // settings_for_all_sockets changes connections that are already open, while
  // settings_for_new_sockets below must leave this one alone and reach just those made later.
  vexa::tcpip::settings_for_all_sockets().set_keep_alive(true);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";keepalive=1;"));
  vexa::tcpip::settings_for_all_sockets().set_keep_alive(false);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";keepalive=0;"));

  vexa::tcpip::settings_for_new_sockets().set_keep_alive(true);
  EXPECT_NE(std::string::npos, settings_string(connection).find(";keepalive=0;"));
  event_log other_log;
  socket_pair other = ipv4_pair();
  refc_obj<test_sink> other_sink(new test_sink(other_log));
  refc_obj<tcp_socket> newer = open_connection(other.ours, refc_obj<vexa::i_netmt_sink>(other_sink));
  EXPECT_NE(std::string::npos, settings_string(newer).find(";keepalive=1;"));
  // The defaults belong to the process and would otherwise carry over into later tests.
  vexa::tcpip::settings_for_new_sockets().set_keep_alive(false);
  newer->disconnect();
  EXPECT_TRUE(other_log.wait_for("broken:disconnect"));
  ::close(other.peer);
}

TEST_F(tcp_socket_test, stopped_event_thread_ends_the_connection_with_its_reason) {
  netbuf big = netbuf::from_string(std::string(32 << 20, 'x'));
  netmt_packet_handled handle = handle_named(log, "queued");
  connection->send(big, handle);
  const vexa::exception reason = vexa::exception::system_error("run", "poll", "22, Invalid argument");
  // Called on the connection's own thread. The release and the report both happen within the call,
  // so the log can be compared right after run_on returns, without a wait.
  run_on(connection->executor(), [&] { connection->listener_stopped(reason); });
  EXPECT_EQ((std::vector<std::string>{"released:queued", "broken::Error from 'poll' (called in 'run'): 22, Invalid argument"}),
            log.events());
}

// Waits until the number of live transports is expected; connections of
// earlier tests end on their threads shortly after their last task.
bool live_transports_reach(int32_t expected) {
  for (int i = 0; i < k_generous_ms / 10; ++i) {
    if (vexa::g_netmt_transport_counter.load() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The handle outlives every other reference: its release ends the
// connection object, on whatever thread.
TEST(tcp_socket_lifetime, handle_released_after_the_connection_closed_is_safe) {
  // Waits for a count of zero first, so that the numbers checked later belong to this test's
  // connection alone.
  ASSERT_TRUE(live_transports_reach(0));
  const int32_t before = 0;
  event_log log;
  socket_pair pair = ipv4_pair();
  refc_obj<test_sink> sink(new test_sink(log));
  sink->keep_handles = true;
  refc_obj<tcp_socket> connection = open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>(sink));
  write_all(pair.peer, "held");
  ASSERT_TRUE(sink->wait_for_bytes(4));
  ::close(pair.peer);
  ASSERT_EQ("broken:remote closed", log.wait_for_prefix("broken:"));
  connection.reset();
  // The connection is closed and the test's reference is gone, yet the object still counts: the
  // handle held by the sink keeps it alive.
  EXPECT_EQ(before + 1, vexa::g_netmt_transport_counter.load());
  std::vector<netmt_packet_handled> held = sink->take_handles();
  ASSERT_EQ(1u, held.size());
  // The last reference goes here, on the test thread and not on the event thread.
  held.clear();
  EXPECT_TRUE(live_transports_reach(before));
}

TEST(tcp_socket_lifetime, connection_without_a_sink_drops_its_data_and_ends_with_the_peer) {
  ASSERT_TRUE(live_transports_reach(0));
  const int32_t before = 0;
  socket_pair pair = ipv4_pair();
  // The returned reference is dropped at once. The counter shows that the connection lives on
  // without it, until the peer closes.
  open_connection(pair.ours, refc_obj<vexa::i_netmt_sink>());
  EXPECT_EQ(before + 1, vexa::g_netmt_transport_counter.load());
  write_all(pair.peer, "dropped");
  ::close(pair.peer);
  EXPECT_TRUE(live_transports_reach(before));
}

TEST(sockaddr_debug_text, names_the_family_and_its_fields) {
  sockaddr_storage v4{};
  auto& a = reinterpret_cast<sockaddr_in&>(v4);
  a.sin_family = AF_INET;
  // Stored in network byte order, while the text must show the port as 443.
  a.sin_port = htons(443);
  ::inet_pton(AF_INET, "10.0.0.1", &a.sin_addr);
  sockaddr_storage v6{};
  auto& b = reinterpret_cast<sockaddr_in6&>(v6);
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(8080);
  // Set without a byte-order conversion and expected as 0xab, so the text prints the stored number
  // as it is, in hexadecimal. The scope id is shown the same way.
  b.sin6_flowinfo = 0xab;
  b.sin6_scope_id = 0x1f;
  ::inet_pton(AF_INET6, "2001:db8::1", &b.sin6_addr);
  sockaddr_storage other{};
  // A family other than the two IP ones has no fields to show, so the text gives its bare number,
  // which is 1 for AF_UNIX on Linux.
  other.ss_family = AF_UNIX;
  struct Case {
    const char* name;
    const sockaddr_storage* address;
    const char* text;
  };
  const Case cases[] = {
      {"ipv4", &v4, "{ss_family=AF_INET,sin_addr=10.0.0.1,sin_port=443}"},
      {"ipv6", &v6, "{ss_family=AF_INET6,sin6_addr=2001:db8::1,sin6_port=8080,sin6_flowinfo=0xab,sin6_scope_id=0x1f}"},
      {"other", &other, "{ss_family=0x1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, vexa::sockaddr_debug_text(*c.address));
  }
}

}  // namespace
