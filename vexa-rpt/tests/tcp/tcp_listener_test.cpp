/*
 * Drives a TCP listener through real loopback sockets and checks what the accepting side hands
 * over, what it reports on failure and which descriptors it leaves open. A test creates the
 * listener with a recording handler, reads back the chosen port, connects a plain client socket
 * and waits until the handler has stored the transport. Bytes the client sends then surface in the
 * recording sink paired with that transport. Handler and sink lock their state and post a
 * semaphore after each change, so a test waits for an event before it reads. Closing happens later
 * on another thread, so tests poll for a refused connect.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/net_test_support.h"
#include "base/core/exception.h"
#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"
#include "testing/support.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

namespace {

using net_test::client_socket;
using net_test::connect_loopback;
using net_test::unique_fd;
using vexa::refc_obj;
using vexa_testing::thrown_text;

// Upper bound in milliseconds for a single wait on an event. A passing test returns as soon as the
// event comes, so only a failing one spends the full ten seconds.
constexpr int64_t generous_ms = 10000;

// Lists the process's open descriptor numbers from /proc/self/fd, or gives an empty set if the
// folder can't be opened.
std::set<int> open_descriptors() {
  std::set<int> open;
  if (DIR* folder = opendir("/proc/self/fd")) {
    // Reading the folder takes a descriptor of its own, which shows up in the listing. It is gone
    // after closedir, so counting it would report a number that is no longer open.
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder))
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) open.insert(std::atoi(entry->d_name));
    closedir(folder);
  }
  return open;
}

// Descriptors open now that were not open at `before`. Connections of
// earlier tests may still be closing meanwhile, so only new numbers count.
std::set<int> opened_since(const std::set<int>& before) {
  std::set<int> opened;
  for (int descriptor : open_descriptors())
    if (!before.count(descriptor)) opened.insert(descriptor);
  return opened;
}

// Does one blocking recv of at most 256 bytes. An empty result stands for both the end of the
// stream and an error, so callers compare with the exact text they expect.
std::string read_some(int descriptor) {
  char buffer[256];
  const ssize_t n = ::recv(descriptor, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Records what one accepted connection receives.
class recording_sink final : public vexa::i_netmt_sink {
public:
  // The post comes after the lock is released, so a woken waiter doesn't at once block on the
  // mutex. It also wakes wait_received, which then finds too few bytes and waits again.
  void broken(const vexa::exception& reason) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      broken_.push_back(reason.description());
    }
    events_.post();
  }
  // Appends, because TCP keeps no message boundaries: ten bytes sent at once may arrive here in
  // several calls.
  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      received_ += data.to_string();
    }
    events_.post();
  }
  void queue_empty() override {}

  // Waits until the received bytes reach size.
  std::string wait_received(size_t size) {
    // The size is checked before each wait, so bytes that came before the call count too. Each
    // event starts a new ten-second bound. When one runs out, the text "(nothing)" is returned,
    // which makes the caller's comparison fail instead of hanging the test.
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (received_.size() >= size) return received_;
      }
      if (!events_.wait_ms(generous_ms)) return "(nothing)";
    }
  }
  std::vector<std::string> broken_texts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return broken_;
  }

private:
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> broken_;
  vexa::semaphore events_{1000, 0};
};

// Keeps every accepted transport and, when asked to, gives each a
// recording sink.
class recording_handler final : public vexa::i_netmt_accept_connection {
public:
  explicit recording_handler(bool give_sinks) : give_sinks_(give_sinks) {}

  void accepted(const refc_obj<vexa::i_netmt_transport>& transport, refc_obj<vexa::i_netmt_sink>& sink) override {
    // Stays null when no sinks are wanted. It is still pushed below, so that index i means the
    // same connection in transports_ and sinks_.
    refc_obj<recording_sink> own;
    if (give_sinks_) {
      own.reset(new recording_sink);
      sink = own;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      transports_.push_back(transport);
      sinks_.push_back(own);
    }
    // Posted only after both vectors have grown, so one successful wait_accepted guarantees one
    // more entry to read.
    accepts_.post();
  }

  // Uses up one accept. A test with two clients has to call it twice before it may read index 1.
  bool wait_accepted() { return accepts_.wait_ms(generous_ms); }
  size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return transports_.size();
  }
  // Returns a counted reference rather than a reference into the vector, which a later accept
  // could reallocate. An index that isn't there yet throws from at().
  refc_obj<vexa::i_netmt_transport> transport(size_t i) {
    std::lock_guard<std::mutex> hold(mutex_);
    return transports_.at(i);
  }
  refc_obj<recording_sink> sink(size_t i) {
    std::lock_guard<std::mutex> hold(mutex_);
    return sinks_.at(i);
  }

private:
  const bool give_sinks_;
  std::mutex mutex_;
  std::vector<refc_obj<vexa::i_netmt_transport>> transports_;
  std::vector<refc_obj<recording_sink>> sinks_;
  vexa::semaphore accepts_{1000, 0};
};

// Lowers the soft descriptor limit to the lowest free descriptor number, so
// that no new descriptor can be made, until reset or destroyed.
class descriptor_limit {
public:
  descriptor_limit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // dup picks the lowest free number, and the soft limit is one above the highest number
    // allowed. With 0 to 11 open, dup gives 12, and a limit of 12 leaves 0 to 11, all taken.
    // Descriptors already open keep working, even those numbered above the limit.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    lowered_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~descriptor_limit() { reset(); }
  descriptor_limit(const descriptor_limit&) = delete;
  descriptor_limit& operator=(const descriptor_limit&) = delete;

  bool lowered() const { return lowered_; }
  void reset() {
    // The exchange clears the flag first, so the destructor does nothing after an explicit reset,
    // and a limit that was never lowered isn't written back.
    if (std::exchange(lowered_, false)) setrlimit(RLIMIT_NOFILE, &saved_);
  }

private:
  rlimit saved_{};
  bool lowered_ = false;
};

std::vector<vexa::tcp_port_type> ports_of(vexa::i_tcp_listener& listener) {
  std::vector<vexa::tcp_port_type> ports;
  listener.get_port_type(ports);
  return ports;
}

TEST(tcp_listener, port_0_on_ipv4_loopback_gives_one_chosen_port) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  const refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");

  const std::vector<vexa::tcp_port_type> ports = ports_of(*listener);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(ports[0].is_ipv4);
  EXPECT_GT(ports[0].port, 0);

  unique_fd client(client_socket(AF_INET));
  ASSERT_EQ(connect_loopback(client.get(), AF_INET, ports[0].port), 0);
  ASSERT_TRUE(handler->wait_accepted());
}

TEST(tcp_listener, empty_address_listens_on_ipv4_and_ipv6_only_sockets) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  const refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "");

  const std::vector<vexa::tcp_port_type> ports = ports_of(*listener);
  ASSERT_EQ(ports.size(), 2u);
  int v4_port = 0, v6_port = 0;
  // Assigns to whichever variable the conditional selects. Two entries of the same family would
  // leave the other variable at 0, which the checks below catch.
  for (const vexa::tcp_port_type& p : ports) (p.is_ipv4 ? v4_port : v6_port) = p.port;
  ASSERT_GT(v4_port, 0);
  ASSERT_GT(v6_port, 0);

  struct Case {
    const char* what;
    int family;
    int port;
  };
  const Case cases[] = {
      {"IPv4 client on the IPv4 port", AF_INET, v4_port},
      {"IPv6 client on the IPv6 port", AF_INET6, v6_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unique_fd client(client_socket(c.family));
    EXPECT_EQ(connect_loopback(client.get(), c.family, c.port), 0);
    EXPECT_TRUE(handler->wait_accepted());
  }
  // The IPv6 socket is IPv6-only: it does not answer for IPv4 (unless the
  // system happened to choose the same number for both).
  if (v4_port != v6_port) {
    unique_fd client(client_socket(AF_INET));
    EXPECT_EQ(connect_loopback(client.get(), AF_INET, v6_port), ECONNREFUSED);
  }
}

TEST(tcp_listener, staged_bind_reports_a_port_in_use_before_any_handler_and_leaks_nothing) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  const refc_obj<vexa::i_tcp_listener> first = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
  const int port = ports_of(*first).at(0).port;

  // Taken after the first listener exists, so its descriptors don't count as new. What remains is
  // whatever the failed bind left open.
  const std::set<int> before = open_descriptors();
  const std::string text = thrown_text([&] { vexa::tcp_bind_staged::create(port, "127.0.0.1"); });
  EXPECT_EQ(text, vexa::exception::system_error("create", "bind",
                                                std::to_string(EADDRINUSE) + ", " + vexa::safe_strerror(EADDRINUSE))
                      .description());
  EXPECT_EQ(opened_since(before), std::set<int>{});
}

TEST(tcp_listener, bad_input_fails_clearly) {
  struct Case {
    int port;
    const char* address;
    const char* text_start;
  };
  // The ports lie just outside the valid range of 0 to 65535. The resolver's wording depends on
  // the system, so the checks compare only the start of each text.
  const Case cases[] = {
      {-1, "127.0.0.1", "invalid port -1"},
      {65536, "127.0.0.1", "invalid port 65536"},
      {0, "not an address.invalid", "getaddrinfo error: "},
  };
  const std::set<int> before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string text = thrown_text([&] { vexa::tcp_bind_staged::create(c.port, c.address); });
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
  }
  EXPECT_EQ(opened_since(before), std::set<int>{});
}

TEST(tcp_listener, a_staged_object_starts_once) {
  std::unique_ptr<vexa::tcp_bind_staged> staged = vexa::tcp_bind_staged::create(0, "127.0.0.1");
  refc_obj<recording_handler> handler(new recording_handler(true));
  const refc_obj<vexa::i_tcp_listener> listener = staged->start(handler);
  EXPECT_EQ(ports_of(*listener).size(), 1u);
  EXPECT_EQ(thrown_text([&] { staged->start(handler); }), vexa::exception::function("start").description());
}

// Borrows a port that the system chose for a short-lived listener, binds a staged object to the
// same number and destroys it without calling start.
TEST(tcp_listener, a_staged_object_destroyed_unstarted_closes_its_sockets) {
  int port = 0;
  {
    refc_obj<recording_handler> handler(new recording_handler(true));
    port = ports_of(*vexa::i_tcp_listener::create(handler, 0, "127.0.0.1")).at(0).port;
  }
  {
    std::unique_ptr<vexa::tcp_bind_staged> staged;
    // The port was just freed on the listening thread; bind once it is.
    for (int attempt = 0; attempt < 1000 && !staged; ++attempt) {
      try {
        staged = vexa::tcp_bind_staged::create(port, "127.0.0.1");
      } catch (const vexa::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(staged);
    // Staged sockets listen: the system queues the connection.
    unique_fd queued(client_socket(AF_INET));
    EXPECT_EQ(connect_loopback(queued.get(), AF_INET, port), 0);
  }
  // One attempt without polling: unlike a started listener, the staged object must have closed its
  // sockets by the time its destructor returns.
  unique_fd refused(client_socket(AF_INET));
  EXPECT_EQ(connect_loopback(refused.get(), AF_INET, port), ECONNREFUSED);
}

TEST(tcp_listener, two_clients_at_once_both_reach_the_handler) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  const refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
  const int port = ports_of(*listener).at(0).port;

  unique_fd first(client_socket(AF_INET)), second(client_socket(AF_INET));
  ASSERT_EQ(connect_loopback(first.get(), AF_INET, port), 0);
  ASSERT_EQ(connect_loopback(second.get(), AF_INET, port), 0);
  ASSERT_TRUE(handler->wait_accepted());
  ASSERT_TRUE(handler->wait_accepted());
  // Both accepts have been waited for, so the count is final and indexes 0 and 1 can be read.
  ASSERT_EQ(handler->count(), 2u);
  EXPECT_NE(handler->transport(0).raw(), handler->transport(1).raw());

  // Each accepted transport is wired to one client: what a client sends
  // reaches one sink, whole.
  ASSERT_EQ(::send(first.get(), "one", 3, 0), 3);
  ASSERT_EQ(::send(second.get(), "two", 3, 0), 3);
  // A set, because the test doesn't rely on which client was accepted first. If both sinks held
  // the same text, the set would shrink to one element and the comparison would fail.
  std::set<std::string> got = {handler->sink(0)->wait_received(3), handler->sink(1)->wait_received(3)};
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
}

// The listening descriptor closes on its event thread, shortly after the
// listener's release: what a connect to port gives once it is refused, or
// after a generous bound.
int connects_refused_soon(int port) {
  // Starts at 0, the value of a successful connect, so the loop runs at least once. With 1000
  // attempts 10 ms apart, it gives up after roughly ten seconds and returns the last result.
  int refused = 0;
  for (int attempt = 0; attempt < 1000 && refused != ECONNREFUSED; ++attempt) {
    unique_fd probe(client_socket(AF_INET));
    refused = connect_loopback(probe.get(), AF_INET, port);
    if (refused != ECONNREFUSED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return refused;
}

// A program the process starts holds none of the listener's descriptors:
// one that did would keep the port accepting into a backlog nobody takes,
// and an accepted connection open after its close.
TEST(tcp_listener, programs_started_meanwhile_keep_neither_the_port_nor_a_connection_open) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
  const int port = ports_of(*listener).at(0).port;
  unique_fd client(client_socket(AF_INET));
  ASSERT_EQ(connect_loopback(client.get(), AF_INET, port), 0);
  ASSERT_TRUE(handler->wait_accepted());

  // fork copies every descriptor into the child, and exec drops only those marked close-on-exec.
  // The child sleeps for 120 seconds, longer than the polling and the 30-second receive bound
  // together, so a descriptor it had inherited would still be open when the checks run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Between fork and exec the child does nothing else, and _exit ends it without running the test
  // program's exit handlers if exec fails.
  if (child == 0) {
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  listener.reset();
  EXPECT_EQ(connects_refused_soon(port), ECONNREFUSED);

  // Index 0 is still this client: a polling probe that got accepted would have been appended after
  // it.
  handler->transport(0)->disconnect();
  // Without a bound, recv would block for as long as the connection stays open. A timeout returns
  // -1 and the end of the stream returns 0, so the check can tell them apart.
  const timeval bound{30, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  char byte = 0;
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0) << "the connection stays open";

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(tcp_listener, release_stops_accepting_and_accepted_connections_outlive_it) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
  const int port = ports_of(*listener).at(0).port;

  unique_fd client(client_socket(AF_INET));
  ASSERT_EQ(connect_loopback(client.get(), AF_INET, port), 0);
  ASSERT_TRUE(handler->wait_accepted());
  listener.reset();

  EXPECT_EQ(connects_refused_soon(port), ECONNREFUSED);

  ASSERT_EQ(::send(client.get(), "still here", 10, 0), 10);
  EXPECT_EQ(handler->sink(0)->wait_received(10), "still here");
  // Releasing the listener must not be reported to the sink of a connection it accepted earlier.
  EXPECT_TRUE(handler->sink(0)->broken_texts().empty());
  netbuf reply;
  reply.append(std::string("and back"));
  handler->transport(0)->send(reply);
  EXPECT_EQ(read_some(client.get()), "and back");
}

TEST(tcp_listener, a_connection_without_sink_drops_its_input_and_closes_with_the_peer) {
  refc_obj<recording_handler> handler(new recording_handler(false));
  const refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
  const int port = ports_of(*listener).at(0).port;

  unique_fd client(client_socket(AF_INET));
  ASSERT_EQ(connect_loopback(client.get(), AF_INET, port), 0);
  ASSERT_TRUE(handler->wait_accepted());
  ASSERT_EQ(::send(client.get(), "ignored", 7, 0), 7);
  // Ends only the sending direction, so the client can still receive and see how the other side
  // closes.
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);

  // The accepted side reads the bytes, then the end, and closes: the
  // client sees the end of the stream and no bytes.
  timeval wait{10, 0};
  setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  // A close with unread input would make Linux reset the connection, and recv would give -1. The 0
  // therefore also shows that the ignored bytes were read.
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);
}

TEST(tcp_listener, running_out_of_descriptors_pauses_accepting_instead_of_spinning) {
  refc_obj<recording_handler> handler(new recording_handler(true));
  const refc_obj<vexa::i_tcp_listener> listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
  const int port = ports_of(*listener).at(0).port;
  // One connection first, so that everything the accept path needs is set
  // up (the sanitizers themselves need descriptors to check new types).
  unique_fd warm_up(client_socket(AF_INET));
  ASSERT_EQ(connect_loopback(warm_up.get(), AF_INET, port), 0);
  ASSERT_TRUE(handler->wait_accepted());
  ASSERT_EQ(::send(warm_up.get(), "x", 1, 0), 1);
  EXPECT_EQ(handler->sink(0)->wait_received(1), "x");
  netbuf reply;
  reply.append(std::string("y"));
  handler->transport(0)->send(reply);
  EXPECT_EQ(read_some(warm_up.get()), "y");
  // Runs one timed task to its end before the limit falls, so that anything the timer sets up on
  // first use exists by then. Building the error text below serves the same purpose.
  vexa::semaphore scheduled(1, 0);
  vexa::schedule_task_executor(vexa::relative_time(), vexa::stt_absolute, vexa::executor::immediate(),
                               vexa::runnable{[](void* s) { static_cast<vexa::semaphore*>(s)->post(); },
                                              [](void*) {}, &scheduled});
  scheduled.wait();
  EXPECT_FALSE(vexa::exception::system_error("socket_event", "accept").description().empty());
  // Both this socket and the log collector are made before the limit is lowered, because no new
  // descriptor could be had afterwards.
  unique_fd client(client_socket(AF_INET));

  net_test::log_collector collected("NetMT UNIX: ");
  {
    descriptor_limit limit;
    ASSERT_TRUE(limit.lowered());
    // The connection waits in the backlog; accepting it needs a descriptor.
    ASSERT_EQ(connect_loopback(client.get(), AF_INET, port), 0);
    collected.wait_for("accept paused");
    // Several pauses pass while no descriptor can be made.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  // The limit is restored at the end of the block above, so the connection that waited in the
  // backlog is accepted once the current pause is over. The warm-up already used up its own
  // accept, so this wait is for the second client.
  ASSERT_TRUE(handler->wait_accepted());

  const std::vector<std::string> lines = collected.starting("accept paused");
  ASSERT_FALSE(lines.empty());
  // One line per pause; a listening thread that asked again at once would
  // have written thousands.
  EXPECT_LE(lines.size(), 20u);
  const std::string expected =
      "accept paused for 100 ms: " +
      vexa::exception::system_error("socket_event", "accept", std::to_string(EMFILE) + ", " + vexa::safe_strerror(EMFILE))
          .description();
  for (const std::string& line : lines) EXPECT_EQ(line, expected);
}

}  // namespace
