#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipc.h"

namespace {

// Bytes that differ from their neighbours, so that a frame resumed at the
// wrong place after a partial write shows in the stream.
std::string patterned(size_t size, unsigned seed) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + seed) % 251);
  return body;
}

std::string framed(const std::string& body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::string bytes(reinterpret_cast<const char*>(&length), sizeof length);
  return bytes + body;
}

void interrupted(int) {}

// While it lives, SIGUSR1 interrupts a blocked call instead of restarting
// it: a write that had sent part of its bytes returns that part.
class interrupting_signal {
public:
  interrupting_signal() {
    struct sigaction action {};
    action.sa_handler = &interrupted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~interrupting_signal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  interrupting_signal(const interrupting_signal&) = delete;
  interrupting_signal& operator=(const interrupting_signal&) = delete;

private:
  struct sigaction previous_ {};
};

TEST(FrameWrite, FramesLeaveWholeAndInOrderWhenWritesAreCutShort) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"empty frame", {0}},
      {"one byte", {1}},
      // Far larger than the socket's buffers: the writer waits for room
      // again and again, and the signals cut those waits short.
      {"several large frames", {300000, 3, 200001, 0, 8192}},
      {"the largest", {vexa::ipc::k_max_frame}},
  };
  const interrupting_signal cutting;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::string expected;
    std::vector<std::string> bodies;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      bodies.push_back(patterned(c.sizes[i], static_cast<unsigned>(i)));
      expected += framed(bodies.back());
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
      for (const std::string& body : bodies) EXPECT_TRUE(vexa::ipc::write_frame(pair[0], body));
      written = true;
      ::shutdown(pair[0], SHUT_WR);
    });
    // Reads a little at a time and interrupts the writer after each read,
    // while it waits for the room that read made.
    std::string received;
    char piece[1000];
    for (;;) {
      const ssize_t got = ::read(pair[1], piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received.append(piece, static_cast<size_t>(got));
      if (!written) ::pthread_kill(writer.native_handle(), SIGUSR1);
    }
    writer.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the stream differs from the frames as written";
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(FrameWrite, FramesReadBackAsWritten) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::vector<std::string> bodies = {patterned(100000, 1), "", patterned(5, 2)};
  std::thread writer([&] {
    for (const std::string& body : bodies) EXPECT_TRUE(vexa::ipc::write_frame(pair[0], body));
  });
  for (const std::string& body : bodies) {
    std::string read;
    ASSERT_TRUE(vexa::ipc::read_frame(pair[1], read));
    EXPECT_TRUE(read == body) << "a frame of " << body.size() << " bytes came back as " << read.size();
  }
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(FrameWrite, APeerThatIsGoneFailsTheWrite) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  // The process ignores SIGPIPE, as the daemon does, so the write fails.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(vexa::ipc::write_frame(pair[0], patterned(1000, 3)));
  ::signal(SIGPIPE, previous);
  ::close(pair[0]);
}

}  // namespace
