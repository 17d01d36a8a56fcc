#pragma once

// A relay in front of a grid that carries the session channels itself: every
// connection it accepts it joins to a connection of its own to the grid, and
// passes the multiplexer's handshake and the frames of channels 0 and 1 (the
// control commands and the multiplexer's TLS, which the grid serves) both
// ways unchanged. The frames of the other channels, in a benchmark only the
// plain "QUORL2" channel, it sends to the partner connection on the same
// channel number, the two connections being paired in the order they came,
// as the grid pairs a desk's and a client's channels; or, echoing, back to
// the same connection. So the grid sets a session up, and the bytes of the
// session channel cross a relay that costs next to nothing.
//
// Blocking sockets, two threads a connection; a connection that ends ends
// its partner, as at the grid.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "loopback.h"

namespace bench {

class frame_forwarder {
public:
  // upstream: the grid's port; echo: send the session channels back.
  frame_forwarder(int upstream, bool echo) : upstream_(upstream), echo_(echo) {}

  // Listens on 127.0.0.1 with a port of the system's choice; 0 on failure.
  int listen() {
    int port = 0;
    listener_ = listen_loopback(16, port);
    return listener_ < 0 ? 0 : port;
  }

  // Serves until the process ends.
  void run() {
    for (;;) {
      const int accepted = ::accept(listener_, nullptr, nullptr);
      if (accepted < 0) continue;
      const int grid = connect_loopback(upstream_);
      if (grid < 0) {
        ::close(accepted);
        continue;
      }
      no_delay(accepted);
      no_delay(grid);
      const auto joined = std::make_shared<link>(accepted, grid);
      pair(joined);
      std::thread([this, joined] { from_client(joined); }).detach();
      std::thread([this, joined] { from_grid(joined); }).detach();
    }
  }

private:
  struct link {
    link(int client_socket, int grid_socket) : client(client_socket), grid(grid_socket) {}
    ~link() {
      ::close(client);
      ::close(grid);
    }
    const int client;
    const int grid;
    std::mutex writing;  // whole frames to the client, from either thread
    // Guarded by the forwarder's mutex.
    std::shared_ptr<link> partner;
    std::string waiting;  // frames for a partner that has not come yet
    bool ended = false;
  };

  // Reads a byte stream's multiplexer part: the handshake text up to its
  // empty line, then frames, each a length vint and that many bytes.
  class frame_reader {
  public:
    // Adds received bytes, after dropping what was taken before.
    void add(const char* data, size_t size) {
      buffer_.erase(0, at_);
      at_ = 0;
      buffer_.append(data, size);
    }
    // The handshake text, once, when it is complete.
    bool take_head(std::string& head) {
      if (framed_) return false;
      const size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      head.assign(buffer_, 0, end + 4);
      at_ = end + 4;
      framed_ = true;
      return true;
    }
    // Appends the next whole frame to out and gives its channel (0 when it
    // holds no readable channel, which the grid then refuses); false while
    // it is incomplete.
    bool take_frame(std::string& out, uint64_t& channel) {
      if (!framed_) return false;
      size_t at = at_;
      uint64_t length = 0;
      if (!read_vint(at, length) || buffer_.size() - at < length) return false;
      const size_t end = at + static_cast<size_t>(length);
      if (!read_vint(at, channel) || at > end) channel = 0;
      out.append(buffer_, at_, end - at_);
      at_ = end;
      return true;
    }

  private:
    bool read_vint(size_t& at, uint64_t& value) const {
      value = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (at >= buffer_.size()) return false;
        const auto byte = static_cast<unsigned char>(buffer_[at++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
      }
      return false;
    }
    std::string buffer_;
    size_t at_ = 0;  // where the untaken bytes begin
    bool framed_ = false;
  };

  static bool write_all(int descriptor, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  static void to_client(link& target, const std::string& bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> hold(target.writing);
    write_all(target.client, bytes);
  }

  void pair(const std::shared_ptr<link>& joined) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (echo_) {
      joined->partner = joined;
      return;
    }
    if (!unpaired_ || unpaired_->ended) {
      unpaired_ = joined;
      return;
    }
    joined->partner = unpaired_;
    unpaired_->partner = joined;
    // What the first side sent before its partner came.
    to_client(*joined, std::exchange(unpaired_->waiting, {}));
    unpaired_.reset();
  }

  // Frames of the session channels to the partner, or kept for it.
  void to_partner(link& from, const std::string& frames) {
    if (frames.empty()) return;
    std::shared_ptr<link> partner;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      partner = from.partner;
      if (!partner) {
        from.waiting += frames;
        return;
      }
    }
    to_client(*partner, frames);
  }

  // Ends both connections of a link and of its partner.
  void end(const std::shared_ptr<link>& ending) {
    std::shared_ptr<link> partner;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (ending->ended) return;
      ending->ended = true;
      partner = std::exchange(ending->partner, {});
      if (partner && partner != ending) partner->partner.reset();
    }
    ::shutdown(ending->client, SHUT_RDWR);
    ::shutdown(ending->grid, SHUT_RDWR);
    if (partner && partner != ending) end(partner);
  }

  void from_client(const std::shared_ptr<link>& joined) {
    frame_reader reader;
    std::string chunk(256 * 1024, '\0');
    std::string head;
    std::string frame;
    std::string to_grid;
    std::string to_other;
    for (;;) {
      const ssize_t n = ::recv(joined->client, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      reader.add(chunk.data(), static_cast<size_t>(n));
      if (reader.take_head(head)) to_grid += head;
      uint64_t channel = 0;
      while (reader.take_frame(frame, channel)) {
        (channel >= 2 ? to_other : to_grid) += frame;
        frame.clear();
      }
      if (!to_grid.empty() && !write_all(joined->grid, to_grid)) break;
      to_grid.clear();
      to_partner(*joined, to_other);
      to_other.clear();
    }
    end(joined);
  }

  void from_grid(const std::shared_ptr<link>& joined) {
    frame_reader reader;
    std::string chunk(256 * 1024, '\0');
    std::string head;
    std::string out;
    for (;;) {
      const ssize_t n = ::recv(joined->grid, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      reader.add(chunk.data(), static_cast<size_t>(n));
      if (reader.take_head(head)) out += head;
      uint64_t channel = 0;
      while (reader.take_frame(out, channel)) continue;
      to_client(*joined, out);
      out.clear();
    }
    end(joined);
  }

  const int upstream_;
  const bool echo_;
  int listener_ = -1;
  std::mutex mutex_;
  std::shared_ptr<link> unpaired_;
};

}  // namespace bench
