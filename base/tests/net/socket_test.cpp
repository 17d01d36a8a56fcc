#include "base/net/socket.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

// What the test's create and close functions did, and what they are told
// to do next.
struct recorder {
  std::vector<int> created;
  std::vector<int> closed;
  int fail_after = -1;   // after this many descriptors, fail with fail_errno
  int fail_errno = EMFILE;
  int throw_after = -1;  // after this many descriptors, throw
};
recorder g_rec;

int recording_create(int domain, int type, int protocol) {
  const int made = static_cast<int>(g_rec.created.size());
  if (made == g_rec.throw_after) throw vexa::exception("create failed");
  if (made == g_rec.fail_after) {
    errno = g_rec.fail_errno;
    return -1;
  }
  const int descriptor = ::socket(domain, type, protocol);
  g_rec.created.push_back(descriptor);
  return descriptor;
}

// Like a close() that failed somewhere inside, it leaves its own errno.
int recording_close(int descriptor) {
  g_rec.closed.push_back(descriptor);
  const int result = ::close(descriptor);
  errno = ENOTSOCK;
  return result;
}

std::vector<int> visited_numbers() {
  std::vector<int> seen;
  vexa::socket::socket_foreach([&](int descriptor) { seen.push_back(descriptor); });
  return seen;
}

// Keeps the process's registry and hooks as they were: every number a test
// reserves is freed again and every hook it binds is cleared.
class socket_factory : public ::testing::Test {
protected:
  void SetUp() override {
    vexa::init_make_socket();
    g_rec = recorder{};
  }
  void TearDown() override {
    clear_hooks();
    free_reservations();
    for (int descriptor : open_) ::close(descriptor);
  }

  void free_reservations() {
    for (int n : reserved_) vexa::remove_forbidden_socket(n);
    reserved_.clear();
  }

  static void clear_hooks() {
    vexa::x_make_socket = nullptr;
    vexa::x_make_socket2 = nullptr;
    vexa::x_make_socket3 = nullptr;
    vexa::x_make_forbidden_socket = nullptr;
    vexa::x_make_forbidden_socket2 = nullptr;
    vexa::x_remove_forbidden_socket = nullptr;
  }

  // A reserved number whose socket is closed again, so that the kernel
  // would hand out that number next.
  int reserve_and_close() {
    const int n = vexa::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_NE(n, -1);
    reserved_.push_back(n);
    ::close(n);
    return n;
  }
  int keep_open(int descriptor) {
    open_.push_back(descriptor);
    return descriptor;
  }

  std::vector<int> reserved_;
  std::vector<int> open_;
};

TEST_F(socket_factory, MakesSocketsWithSocketOrTheGivenFunction) {
  const int plain = keep_open(vexa::make_socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_NE(plain, -1);
  int type = 0;
  socklen_t length = sizeof type;
  ASSERT_EQ(::getsockopt(plain, SOL_SOCKET, SO_TYPE, &type, &length), 0);
  EXPECT_EQ(type, SOCK_STREAM);

  const int made = keep_open(vexa::make_socket(AF_UNIX, SOCK_DGRAM, 0, recording_create, recording_close));
  EXPECT_EQ(g_rec.created, std::vector<int>{made});
  EXPECT_TRUE(g_rec.closed.empty());
}

TEST_F(socket_factory, ReservedNumberIsSkippedAndTheSkippedDescriptorsClosedInOrder) {
  const int first = reserve_and_close();
  const int second = reserve_and_close();

  const int made = keep_open(vexa::make_socket(AF_UNIX, SOCK_STREAM, 0, recording_create, recording_close));
  ASSERT_NE(made, -1);
  EXPECT_NE(made, first);
  EXPECT_NE(made, second);
  ASSERT_EQ(g_rec.created.size(), 3u);
  EXPECT_EQ(g_rec.created.back(), made);
  // Each reserved number came up once, was set aside, and is closed again.
  const std::vector<int> skipped(g_rec.created.begin(), g_rec.created.end() - 1);
  EXPECT_EQ(g_rec.closed, skipped);
  for (int n : skipped) {
    EXPECT_TRUE(n == first || n == second) << n;
    EXPECT_FALSE(is_open(n)) << n;
  }

  // Without a close function the skipped descriptor is still closed.
  g_rec = recorder{};
  const int again = keep_open(vexa::make_socket(AF_UNIX, SOCK_STREAM, 0, recording_create));
  EXPECT_NE(again, first);
  EXPECT_NE(again, second);
  EXPECT_FALSE(is_open(first));
  EXPECT_FALSE(is_open(second));
}

TEST_F(socket_factory, FailuresCloseTheSkippedDescriptors) {
  struct Case {
    const char* name;
    int fail_after;
    int throw_after;
  };
  const Case cases[] = {
      {"create fails after the reserved number", 1, -1},
      {"create throws after the reserved number", -1, 1},
      {"create fails at once", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free_reservations();
    const int n = reserve_and_close();
    g_rec = recorder{};
    g_rec.fail_after = c.fail_after;
    g_rec.throw_after = c.throw_after;
    if (c.throw_after >= 0) {
      EXPECT_EQ(vexa_testing::thrown_text([] { vexa::make_socket(AF_UNIX, SOCK_STREAM, 0, recording_create, recording_close); }),
                "create failed");
    } else {
      errno = 0;
      EXPECT_EQ(vexa::make_socket(AF_UNIX, SOCK_STREAM, 0, recording_create, recording_close), -1);
      EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_EQ(g_rec.closed, g_rec.created);
    if (c.fail_after != 0 && c.throw_after != 0) {
      EXPECT_EQ(g_rec.created, std::vector<int>{n});
    }
    EXPECT_FALSE(is_open(n));
  }
}

TEST_F(socket_factory, ForbiddenSocketFailureReservesNothing) {
  g_rec.fail_after = 0;
  EXPECT_EQ(vexa::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0, recording_create), -1);
  EXPECT_TRUE(visited_numbers().empty());
}

TEST_F(socket_factory, RemovingFreesOnlyTheNumberGiven) {
  const int n = reserve_and_close();

  // A number that is not reserved changes nothing.
  vexa::remove_forbidden_socket(n + 1000);
  EXPECT_EQ(visited_numbers(), std::vector<int>{n});
  EXPECT_NE(keep_open(vexa::make_socket(AF_UNIX, SOCK_STREAM, 0)), n);

  for (int descriptor : open_) ::close(descriptor);
  open_.clear();
  vexa::remove_forbidden_socket(n);
  EXPECT_TRUE(visited_numbers().empty());
  // n is the lowest free number again, so the kernel hands it out.
  EXPECT_EQ(keep_open(vexa::make_socket(AF_UNIX, SOCK_STREAM, 0)), n);
}

TEST_F(socket_factory, StartingTheRegistryAgainKeepsItsReservations) {
  const int n = reserve_and_close();
  vexa::init_make_socket();
  EXPECT_EQ(visited_numbers(), std::vector<int>{n});
}

// What the host's hooks were called with.
struct hook_call {
  std::string hook;
  int32_t domain = 0, type = 0, protocol = 0;
  vexa::socket_create_fn create = nullptr;
  vexa::socket_close_fn close = nullptr;
};
hook_call g_hook;

int32_t hook1(int32_t d, int32_t t, int32_t p) {
  g_hook = {"make_socket", d, t, p};
  return 101;
}
int32_t hook2(int32_t d, int32_t t, int32_t p, vexa::socket_create_fn c) {
  g_hook = {"make_socket2", d, t, p, c};
  return 102;
}
int32_t hook3(int32_t d, int32_t t, int32_t p, vexa::socket_create_fn c, vexa::socket_close_fn cl) {
  g_hook = {"make_socket3", d, t, p, c, cl};
  return 103;
}
int32_t forbidden_hook1(int32_t d, int32_t t, int32_t p) {
  g_hook = {"make_forbidden_socket", d, t, p};
  return 201;
}
int32_t forbidden_hook2(int32_t d, int32_t t, int32_t p, vexa::socket_create_fn c) {
  g_hook = {"make_forbidden_socket2", d, t, p, c};
  return 202;
}
void remove_hook(int32_t descriptor) { g_hook = {"remove_forbidden_socket", descriptor}; }

TEST_F(socket_factory, MakeSocketGoesToTheFirstHookThatIsSet) {
  struct Case {
    const char* name;
    bool h1, h2, h3;
    bool give_functions;
    const char* hook;
    int32_t result;
  };
  const Case cases[] = {
      {"only the first form", true, false, false, false, "make_socket", 101},
      {"second form over the first", true, true, false, false, "make_socket2", 102},
      {"second form, create given", false, true, false, true, "make_socket2", 102},
      {"third form over both", true, true, true, false, "make_socket3", 103},
      {"third form, functions given", false, false, true, true, "make_socket3", 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_hooks();
    vexa::x_make_socket = c.h1 ? hook1 : nullptr;
    vexa::x_make_socket2 = c.h2 ? hook2 : nullptr;
    vexa::x_make_socket3 = c.h3 ? hook3 : nullptr;
    g_hook = {};
    const int32_t result = c.give_functions
                               ? vexa::make_socket(AF_UNIX, SOCK_DGRAM, 7, recording_create, recording_close)
                               : vexa::make_socket(AF_UNIX, SOCK_DGRAM, 7);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_hook.hook, c.hook);
    EXPECT_EQ(g_hook.domain, AF_UNIX);
    EXPECT_EQ(g_hook.type, SOCK_DGRAM);
    EXPECT_EQ(g_hook.protocol, 7);
    const bool takes_create = std::string(c.hook) != "make_socket";
    const bool takes_close = std::string(c.hook) == "make_socket3";
    if (takes_create) {
      ASSERT_NE(g_hook.create, nullptr);
      EXPECT_EQ(g_hook.create == recording_create, c.give_functions);
    }
    if (takes_close) {
      ASSERT_NE(g_hook.close, nullptr);
      EXPECT_EQ(g_hook.close == recording_close, c.give_functions);
    }
    if (takes_create && !c.give_functions) {
      // The defaults handed to the host are socket() and close().
      const int descriptor = g_hook.create(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_NE(descriptor, -1);
      EXPECT_TRUE(is_open(descriptor));
      if (takes_close) {
        EXPECT_EQ(g_hook.close(descriptor), 0);
      } else {
        ::close(descriptor);
      }
      EXPECT_FALSE(is_open(descriptor));
    }
  }
  EXPECT_TRUE(g_rec.created.empty());
}

TEST_F(socket_factory, ForbiddenSocketsGoToTheHostsHooks) {
  struct Case {
    const char* name;
    bool h1, h2;
    bool give_create;
    const char* hook;
    int32_t result;
  };
  const Case cases[] = {
      {"only the first form", true, false, false, "make_forbidden_socket", 201},
      {"second form over the first", true, true, false, "make_forbidden_socket2", 202},
      {"second form, create given", false, true, true, "make_forbidden_socket2", 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_hooks();
    vexa::x_make_forbidden_socket = c.h1 ? forbidden_hook1 : nullptr;
    vexa::x_make_forbidden_socket2 = c.h2 ? forbidden_hook2 : nullptr;
    g_hook = {};
    const int32_t result = c.give_create ? vexa::make_forbidden_socket(AF_INET, SOCK_STREAM, 6, recording_create)
                                         : vexa::make_forbidden_socket(AF_INET, SOCK_STREAM, 6);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_hook.hook, c.hook);
    EXPECT_EQ(g_hook.domain, AF_INET);
    EXPECT_EQ(g_hook.type, SOCK_STREAM);
    EXPECT_EQ(g_hook.protocol, 6);
    if (std::string(c.hook) == "make_forbidden_socket2") {
      ASSERT_NE(g_hook.create, nullptr);
      EXPECT_EQ(g_hook.create == recording_create, c.give_create);
    }
    // The host keeps the reservation; this process's registry has none.
    EXPECT_TRUE(visited_numbers().empty());
  }
}

TEST_F(socket_factory, RemovalGoesToTheHostsHook) {
  const int n = reserve_and_close();
  vexa::x_remove_forbidden_socket = remove_hook;
  vexa::remove_forbidden_socket(n);
  EXPECT_EQ(g_hook.hook, "remove_forbidden_socket");
  EXPECT_EQ(g_hook.domain, n);
  clear_hooks();
  EXPECT_EQ(visited_numbers(), std::vector<int>{n});
}

TEST_F(socket_factory, ForeachVisitsEveryReservedNumberAndSwallowsFailures) {
  EXPECT_TRUE(visited_numbers().empty());
  const int first = reserve_and_close();
  const int second = reserve_and_close();
  std::vector<int> seen;
  vexa::socket::socket_foreach([&](int descriptor) {
    seen.push_back(descriptor);
    if (seen.size() == 1) throw vexa::exception("first fails");
  });
  std::vector<int> expected{first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  seen.clear();
  vexa::socket::socket_foreach([&](int descriptor) {
    seen.push_back(descriptor);
    throw 42;
  });
  EXPECT_EQ(seen, expected);
}

// Both ends of a stream socketpair; closed when the test is done.
class socket_pair {
public:
  socket_pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    local = ends[0];
    peer = ends[1];
  }
  ~socket_pair() {
    close_peer();
    ::close(local);
  }
  socket_pair(const socket_pair&) = delete;
  socket_pair& operator=(const socket_pair&) = delete;

  void close_peer() {
    if (peer != -1) ::close(peer);
    peer = -1;
  }

  int local = -1;
  int peer = -1;
};

// A descriptor number that is certainly not open.
int closed_number() {
  const int descriptor = ::dup(0);
  ::close(descriptor);
  return descriptor;
}

TEST(wait_for_event, ReportsWhatWasAskedFor) {
  enum class kind { quiet, data_waiting, peer_closed, pipe_writer_gone, invalid };
  struct Case {
    const char* name;
    kind state;
    bool ask_read, ask_write, ask_error;
    int64_t timeout;
    bool readable, writable, error;
  };
  const Case cases[] = {
      {"quiet, time-out 0: all false", kind::quiet, true, false, true, 0, false, false, false},
      {"quiet, time-out expires: all false", kind::quiet, true, false, true, 1, false, false, false},
      {"data waiting", kind::data_waiting, true, false, true, 5, true, false, false},
      {"data waiting, no time limit", kind::data_waiting, true, false, false, -1, true, false, false},
      {"writable", kind::quiet, false, true, true, 5, false, true, false},
      {"readable and writable", kind::data_waiting, true, true, true, 5, true, true, false},
      {"peer closed: hang-up counts as readable", kind::peer_closed, true, false, true, 5, true, false, false},
      {"pipe without writer: a hang-up alone is readable", kind::pipe_writer_gone, true, false, true, 5, true, false,
       false},
      {"peer closed, reading not asked", kind::peer_closed, false, false, true, 5, false, false, false},
      {"invalid descriptor is an error", kind::invalid, true, true, true, 5, false, false, true},
      {"invalid descriptor, nothing but the error asked", kind::invalid, false, false, true, -1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket_pair pair;
    int descriptor = pair.local;
    if (c.state == kind::data_waiting) {
      ASSERT_EQ(::write(pair.peer, "x", 1), 1);
    }
    if (c.state == kind::peer_closed) pair.close_peer();
    if (c.state == kind::invalid) descriptor = closed_number();
    int pipe_ends[2] = {-1, -1};
    if (c.state == kind::pipe_writer_gone) {
      ASSERT_EQ(::pipe(pipe_ends), 0);
      ::close(pipe_ends[1]);
      descriptor = pipe_ends[0];
    }

    // Answers that are not asked for must stay as they were.
    bool readable = !c.readable, writable = !c.writable, error = !c.error;
    vexa::wait_for_event(descriptor, c.ask_read ? &readable : nullptr, c.ask_write ? &writable : nullptr,
                         c.ask_error ? &error : nullptr, c.timeout);
    EXPECT_EQ(readable, c.ask_read ? c.readable : !c.readable);
    EXPECT_EQ(writable, c.ask_write ? c.writable : !c.writable);
    EXPECT_EQ(error, c.ask_error ? c.error : !c.error);
    if (pipe_ends[0] != -1) ::close(pipe_ends[0]);
  }
}

// The wait must last until the peer acts: the peer marks the moment before it
// acts, and the wait must not have ended before that mark.
TEST(wait_for_event, WaitsUntilThePeerActs) {
  struct Case {
    const char* name;
    bool ask_read;
    bool peer_writes;  // else it closes
    int64_t timeout;
  };
  const Case cases[] = {
      {"nothing asked still waits for the hang-up", false, false, 60},
      {"readable waits for data", true, true, 60},
      // 2^32 seconds are 0 in the lowest 32 bits of the milliseconds.
      {"a time-out beyond poll's range still waits", true, true, int64_t{1} << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket_pair pair;
    std::atomic<bool> acted{false};
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      acted = true;
      if (c.peer_writes) {
        EXPECT_EQ(::write(pair.peer, "x", 1), 1);
      } else {
        pair.close_peer();
      }
    });
    bool readable = false;
    vexa::wait_for_event(pair.local, c.ask_read ? &readable : nullptr, nullptr, nullptr, c.timeout);
    const bool acted_before_return = acted;
    peer.join();
    EXPECT_TRUE(acted_before_return);
    if (c.ask_read) {
      EXPECT_TRUE(readable);
    }
  }
}

void ignore_signal(int) {}

// A signal that interrupts poll() must not end the wait: it goes on until
// the data comes.
TEST(wait_for_event, AnInterruptedWaitGoesOn) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: poll() fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  socket_pair pair;
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> acted{false};
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    acted = true;
    EXPECT_EQ(::write(pair.peer, "x", 1), 1);
  });
  bool readable = false;
  std::string failure = "no exception";
  try {
    vexa::wait_for_event(pair.local, &readable, nullptr, nullptr, 60);
  } catch (const vexa::exception& e) {
    failure = e.description();
  }
  const bool acted_before_return = acted;
  peer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(failure, "no exception");
  EXPECT_TRUE(acted_before_return);
  EXPECT_TRUE(readable);
}

// poll() refuses more entries than the descriptor limit, so with the limit
// at 0 it fails for real. The child process keeps the lowered limit away
// from the test program's other threads.
TEST(wait_for_event, APollFailureThrowsTheSystemError) {
  const std::string expected =
      ":Error from 'poll' (called in 'wait_for_event'): " + std::to_string(EINVAL) + ", " + vexa::safe_strerror(EINVAL);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The sanitizers read files the first time they check a type; let them
    // do that while they still can.
    (void)vexa::exception::system_error("wait_for_event", "poll").description();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    bool readable = true;
    try {
      vexa::wait_for_event(0, &readable, nullptr, nullptr, 0);
    } catch (const vexa::exception& e) {
      ::_exit(e.description() == expected ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nothing thrown, 2: another text, 3: no limit set";
}

class no_delay : public ::testing::Test {
protected:
  void TearDown() override { vexa::socket::g_nodelay = false; }

  static int option(int descriptor) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    return value;
  }
};

TEST_F(no_delay, SetNodelayFollowsTheSwitch) {
  struct Case {
    const char* name;
    bool g_nodelay;
    int expected;
  };
  const Case cases[] = {
      {"switch off: untouched", false, 0},
      {"switch on: set", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(descriptor, -1);
    ASSERT_EQ(option(descriptor), 0);
    vexa::socket::g_nodelay = c.g_nodelay;
    vexa::socket::set_nodelay(descriptor);
    EXPECT_EQ(option(descriptor) != 0, c.expected != 0);
    ::close(descriptor);
  }
}

TEST_F(no_delay, SetTcpNoDelaySwitchesBothWays) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(descriptor, -1);
  EXPECT_EQ(vexa::socket::set_tcp_no_delay(descriptor, true), 0);
  EXPECT_NE(option(descriptor), 0);
  EXPECT_EQ(vexa::socket::set_tcp_no_delay(descriptor, false), 0);
  EXPECT_EQ(option(descriptor), 0);
  ::close(descriptor);
}

TEST_F(no_delay, FailureIsThrownAndLogged) {
  socket_pair pair;  // not TCP, so the option is refused
  errno = 0;
  ::setsockopt(pair.local, IPPROTO_TCP, TCP_NODELAY, "\1\0\0\0", 4);
  const int refused = errno;
  ASSERT_NE(refused, 0);
  const std::string expected = ":Error from 'setsockopt(TCP_NODELAY)' (called in 'set_nodelay'): " +
                               std::to_string(refused) + ", " + vexa::safe_strerror(refused);

  struct Case {
    const char* name;
    bool through_set_nodelay;
  };
  const Case cases[] = {{"set_tcp_no_delay", false}, {"set_nodelay with the switch on", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"socket: "});
    vexa::socket::g_nodelay = true;
    EXPECT_EQ(vexa_testing::thrown_text([&] {
                if (c.through_set_nodelay) {
                  vexa::socket::set_nodelay(pair.local);
                } else {
                  vexa::socket::set_tcp_no_delay(pair.local, true);
                }
              }),
              expected);
    EXPECT_EQ(log.lines, std::vector<std::string>{"socket: exception: " + expected});
  }

  vexa_testing::log_catcher log({"socket: "});
  vexa::socket::g_nodelay = false;
  vexa::socket::set_nodelay(pair.local);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
