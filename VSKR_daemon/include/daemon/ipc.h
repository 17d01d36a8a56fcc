#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vexa {

class pipe_server;

// A local command server: one listening Unix socket whose connections each
// carry one request frame and one reply frame, served one after another on
// the server's own thread. The static members are the socket naming rule,
// the frame codec and the client's exchange, shared by both sides.
//
// Frame: a 4-byte length in host byte order, then that many body bytes, at
// most k_max_frame.
class ipc {
public:
  static constexpr size_t k_max_frame = 0x100000;
  // The longest socket path: the address field of the systems the daemon's
  // clients share names with. A longer one is refused, never cut.
  static constexpr size_t k_max_path = 104;
  // sendCommandEx's flag for the socket in the user's home folder.
  static constexpr int k_in_home = 4;

  // Opens the server's listening socket on name. When it cannot be opened:
  // throws vexa::exception ("ipc", "socket") with throw_on_failure, else the
  // server stays silent.
  ipc(const std::string& name, bool throw_on_failure, bool restricted);
  // Closes the server.
  virtual ~ipc();
  ipc(const ipc&) = delete;
  ipc& operator=(const ipc&) = delete;

  // Starts the server's thread; nothing when the socket did not open. The
  // most derived class calls it last in its constructor, and close() first
  // in its destructor: the thread calls handle_connection, which must find
  // the whole object.
  void serve();
  // Stops the thread after the connection it serves, if any, and removes
  // the socket file; later calls do nothing.
  void close();

  // Whether the server listens.
  bool listening() const { return listener_ != nullptr || listener_fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Called on the server's thread for every request read whole; returns the
  // reply. The default ignores the connection's descriptor.
  virtual std::string handle_connection(int descriptor, const std::string& request);
  virtual std::string handle_request(const std::string& request) = 0;

  // The socket file of name: the daemon's socket folder (with in_home, the
  // user's home folder and "/") + name + ".ipc". path receives it, fd the
  // descriptor or -1. Listening: the socket is non-blocking, a stale file of
  // that path is removed first, backlog 20, mode 0660 when restricted, else
  // 0666. Connecting: a blocking connect. A path over k_max_path fails
  // with ENAMETOOLONG. True on success.
  static bool open_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted,
                          bool in_home);

  // The frame codec; false on a short read or write, or a length over
  // k_max_frame (nothing written; nothing more read).
  static bool write_frame(int fd, const std::string& body);
  static bool read_frame(int fd, std::string& body);

  // One exchange with the server of name: connect, write request, read the
  // reply into reply unless it is null. Failures are logged and give false.
  static bool sendCommandEx(const std::string& name, const std::string& request, int flags, std::string* reply);
  static bool sendCommand(const std::string& name, const std::string& request, std::string& reply) {
    return sendCommandEx(name, request, 0, &reply);
  }

  // The receive and send time-out of every accepted connection, so that a
  // silent client cannot hold the serial server.
  static int connection_timeout_ms();

private:
  std::string path_;
  // The listening socket until serve() hands it to the thread.
  int listener_fd_ = -1;
  std::unique_ptr<pipe_server> listener_;
};

// Opens a Unix stream socket at path, as ipc::open_socket does at its own
// path; the other local channels share it. path must fit a socket address.
bool open_unix_socket(const std::string& path, bool listen, int& fd, bool restricted);

}  // namespace vexa
