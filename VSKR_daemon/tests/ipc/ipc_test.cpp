#include "daemon/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "daemon/installation.h"
#include "daemon_testing/platform_root.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

// The socket folder under a root of the test's own.
class Ipc : public ::testing::Test {
protected:
  Ipc() { fs::create_directories(folder()); }

  std::string folder() const { return daemon_service::installation::get().socket_folder(); }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), ::getuid()};
};

// Answers each request with itself (the request "empty" with an empty
// reply), noting what arrived.
class echo_server : public vexa::ipc {
public:
  explicit echo_server(const std::string& name, bool throw_on_failure = false) : ipc(name, throw_on_failure, false) {
    serve();
  }
  ~echo_server() override { close(); }

  std::string handle_request(const std::string& request) override {
    const std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
    return request == "empty" ? std::string() : request;
  }

  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

private:
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// A connected client that has written nothing yet.
int connect_to(const std::string& path) {
  int fd = -1;
  EXPECT_TRUE(vexa::open_unix_socket(path, false, fd, false)) << path;
  return fd;
}

TEST_F(Ipc, OpenSocketPathsAndModes) {
  struct Case {
    const char* name;
    std::string socket;
    bool restricted;
    bool opens;
    mode_t mode;
  };
  const size_t room = vexa::ipc::k_max_path - folder().size() - 4;
  const Case cases[] = {
      {"open to all", "quor_open", false, true, 0666},
      {"restricted", "quor_open_r", true, true, 0660},
      {"exactly the longest path", std::string(room, 'l'), false, true, 0666},
      {"one byte longer: refused, not cut", std::string(room + 1, 'l'), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    int listener = 7;
    EXPECT_EQ(vexa::ipc::open_socket(path, c.socket, true, listener, c.restricted, false), c.opens);
    EXPECT_EQ(path, folder() + c.socket + ".ipc");
    if (!c.opens) {
      EXPECT_EQ(listener, -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_FALSE(fs::exists(folder() + std::string(room, 'l')));
      continue;
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
    std::string again;
    int client = -1;
    EXPECT_TRUE(vexa::ipc::open_socket(again, c.socket, false, client, false, false));
    EXPECT_EQ(again, path);
    ::close(client);
    ::close(listener);
    ::unlink(path.c_str());
  }
  {
    SCOPED_TRACE("nobody listening");
    std::string path;
    int fd = 0;
    EXPECT_FALSE(vexa::ipc::open_socket(path, "quor_nobody", false, fd, false, false));
    EXPECT_EQ(fd, -1);
  }
  {
    SCOPED_TRACE("in the home folder");
    const std::string home = temp_.file("home");
    fs::create_directories(home);
    const char* saved = std::getenv("HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    std::string path;
    int fd = -1;
    EXPECT_TRUE(vexa::ipc::open_socket(path, "quor_home", true, fd, false, true));
    ::setenv("HOME", previous.c_str(), 1);
    EXPECT_EQ(path, home + "/quor_home.ipc");
    ::close(fd);
  }
}

TEST_F(Ipc, FrameLimitsOnBothSides) {
  struct Case {
    const char* name;
    size_t size;
    bool travels;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"the largest", vexa::ipc::k_max_frame, true},
      {"one byte over", vexa::ipc::k_max_frame + 1, false},
  };
  echo_server server("quor_frames");
  ASSERT_TRUE(server.listening());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'b');
    std::string reply = "untouched";
    EXPECT_EQ(vexa::ipc::sendCommand("quor_frames", body, reply), c.travels);
    if (c.travels) {
      EXPECT_EQ(reply, body);
    }
    // The writer refuses it whole: nothing leaves.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (c.size < 0x10000) {
      EXPECT_TRUE(vexa::ipc::write_frame(pair[0], body));
    } else {
      std::thread drain([&] {
        std::string read;
        EXPECT_EQ(vexa::ipc::read_frame(pair[1], read), c.travels);
      });
      EXPECT_EQ(vexa::ipc::write_frame(pair[0], body), c.travels);
      ::shutdown(pair[0], SHUT_WR);
      drain.join();
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
  // The reader refuses a length over the limit and reads no further.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const uint32_t length = vexa::ipc::k_max_frame + 1;
  ASSERT_EQ(::write(pair[0], &length, 4), 4);
  ASSERT_EQ(::write(pair[0], "rest", 4), 4);
  std::string body;
  EXPECT_FALSE(vexa::ipc::read_frame(pair[1], body));
  char rest[4];
  EXPECT_EQ(::read(pair[1], rest, 4), 4);
  ::close(pair[0]);
  ::close(pair[1]);
  // An over-long frame never reached the handler.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"", std::string(vexa::ipc::k_max_frame, 'b')}));
}

TEST_F(Ipc, EmptyRequestAndReply) {
  echo_server server("quor_empty");
  std::string reply = "untouched";
  ASSERT_TRUE(vexa::ipc::sendCommand("quor_empty", "empty", reply));
  EXPECT_EQ(reply, "");
  reply = "untouched";
  ASSERT_TRUE(vexa::ipc::sendCommand("quor_empty", "", reply));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"empty", ""}));
}

TEST_F(Ipc, StaleSocketFileDoesNotBlockTheBind) {
  const std::string path = folder() + "quor_stale.ipc";
  {
    int fd = -1;
    ASSERT_TRUE(vexa::open_unix_socket(path, true, fd, false));
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  echo_server server("quor_stale");
  ASSERT_TRUE(server.listening());
  std::string reply;
  EXPECT_TRUE(vexa::ipc::sendCommand("quor_stale", "x", reply));
  EXPECT_EQ(reply, "x");
}

TEST_F(Ipc, ClientWithoutReplyAndTheNextOne) {
  echo_server server("quor_noreply");
  EXPECT_TRUE(vexa::ipc::sendCommandEx("quor_noreply", "first", 0, nullptr));
  std::string reply;
  EXPECT_TRUE(vexa::ipc::sendCommand("quor_noreply", "second", reply));
  EXPECT_EQ(reply, "second");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"first", "second"}));
}

// A client that connects and never writes holds the serial server only
// until its connection times out.
TEST_F(Ipc, SilentClientIsDroppedAndTheNextAnswered) {
  const daemon_testing::connection_timeout quick(200);
  echo_server server("quor_silent");
  const int silent = connect_to(server.path());
  std::string reply;
  EXPECT_TRUE(vexa::ipc::sendCommand("quor_silent", "after", reply));
  EXPECT_EQ(reply, "after");
  // The silent one got no reply: the server closed it.
  char byte;
  EXPECT_EQ(::read(silent, &byte, 1), 0);
  ::close(silent);
}

TEST_F(Ipc, EndingTheServerRemovesItsSocketFile) {
  std::string path;
  {
    echo_server server("quor_end");
    path = server.path();
    ASSERT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  std::string reply;
  EXPECT_FALSE(vexa::ipc::sendCommand("quor_end", "x", reply));
}

TEST_F(Ipc, ServerThatCannotListen) {
  fs::remove_all(folder());
  {
    echo_server quiet("quor_nowhere");
    EXPECT_FALSE(quiet.listening());
  }
  const std::string thrown = vexa_testing::thrown_text([] { echo_server loud("quor_nowhere", true); });
  EXPECT_NE(thrown.find("socket"), std::string::npos) << thrown;
}

}  // namespace
