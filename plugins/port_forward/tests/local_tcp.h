#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Plain blocking TCP ends on 127.0.0.1 for the tunnels' tests: the targets
// a tunnel connects to and the programs that use a tunnel's listener.

namespace local_tcp {

// A connected socket, closed when it goes.
class stream {
public:
  stream() = default;
  explicit stream(int fd) : fd_(fd) {}
  stream(stream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  stream& operator=(stream&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~stream() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to 127.0.0.1:port; invalid when refused.
  static stream to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return stream();
    }
    return stream(fd);
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      done += static_cast<size_t>(wrote);
    }
    return true;
  }
  // Bytes written without blocking, at most limit: stops where the
  // socket's buffers are full.
  size_t write_until_full(size_t limit) {
    const std::string block(65536, 'w');
    size_t done = 0;
    while (done < limit) {
      const ssize_t wrote = ::send(fd_, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote <= 0) break;
      done += static_cast<size_t>(wrote);
    }
    return done;
  }
  // Reads until count bytes came or the stream ended; waits at most 60 s
  // for each piece.
  std::string read(size_t count) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 60000) <= 0) break;
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  // Whether the peer ended the stream (within 60 s) with nothing more.
  bool ended() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 60000) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

private:
  int fd_ = -1;
};

// A socket listening on 127.0.0.1 at a port the system chose, which goes
// to port.
inline int listening_socket(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A listener on 127.0.0.1 with a port of the system's choosing, whose
// thread hands each accepted stream to serve, one after the other.
class server {
public:
  explicit server(std::function<void(stream&)> serve) : serve_(std::move(serve)) {
    fd_ = listening_socket(64, port_);
    thread_ = std::thread([this] { run(); });
  }
  // Ends the stream being served too, so that no test waits for its peer.
  ~server() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      const std::lock_guard<std::mutex> hold(serving_mutex_);
      if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }

  // Answers what it reads until the stream ends, then ends its side.
  static void echo(stream& peer) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(peer.fd(), buffer, sizeof buffer, 0);
      if (got <= 0) return;
      if (!peer.write_all(std::string(buffer, static_cast<size_t>(got)))) return;
    }
  }

private:
  void run() {
    for (;;) {
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_ || errno != EINTR) return;
        continue;
      }
      ++accepted_;
      stream peer(fd);
      {
        const std::lock_guard<std::mutex> hold(serving_mutex_);
        if (stopping_) return;
        serving_ = fd;
      }
      serve_(peer);
      const std::lock_guard<std::mutex> hold(serving_mutex_);
      serving_ = -1;
    }
  }

  std::function<void(stream&)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex serving_mutex_;
  int serving_ = -1;  // serving_mutex_
  std::thread thread_;
};

// A listener that keeps every connection it takes and never reads one: a
// target whose buffers fill and stay full.
class silent_server {
public:
  silent_server()
      : server_([this](stream& peer) {
          const std::lock_guard<std::mutex> hold(mutex_);
          kept_.push_back(std::move(peer));
        }) {}
  int port() const { return server_.port(); }

private:
  std::mutex mutex_;
  std::vector<stream> kept_;  // mutex_
  server server_;             // last: its thread ends before the kept streams go
};

}  // namespace local_tcp
