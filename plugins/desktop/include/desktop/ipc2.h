#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/executor.h"

// The local message channel: whole messages between two processes of this
// computer over a Unix stream socket in the user's private run-time folder.
// A frame is the payload's size as an 8-byte integer in the machine's byte
// order, then the payload.
namespace vexa::ipc2 {

// The largest payload a frame may announce. One encoder message can carry
// a raw 4K rectangle of about 33 MB; a larger or negative length can only
// come from a corrupt peer and ends the connection before anything is
// allocated for it.
inline constexpr int64_t max_message_size = int64_t(64) << 20;

// One connection. Sends may come from any thread; each frame goes out
// whole, under the connection's lock, so frames never interleave.
class transport : public vexa_abi::refc_obj_class {
public:
  // True when the whole frame was written.
  virtual bool send(const netbuf& message) = 0;
  // Ends the connection: the peer's reading sees the end of the stream,
  // every later send fails. A second close does nothing.
  virtual void close() = 0;

protected:
  ~transport() = default;
};

// The user of the channel. connected comes once per connection before its
// reading starts; received once per whole message, in order, and broken
// once when the reading ends, all on the reading task. What received throws
// is swallowed.
class receiver : public virtual vexa_abi::refc_obj_class {
public:
  virtual void connected(transport* link) { (void)link; }
  virtual void received(const netbuf& message) = 0;
  virtual void broken() = 0;
  // Where the reading of each connection runs; it blocks one thread of that
  // executor for the life of the connection.
  virtual vexa::executor executor() = 0;
  virtual ~receiver() = default;
};

class pipe_server;

// The handle of a listener. The listener ends by itself once stopped, so a
// holder is stopped at most once and not used after that.
struct server_holder {
  pipe_server* listener = nullptr;
  explicit operator bool() const { return listener != nullptr; }
};

struct server_options {
  bool throw_on_failure = false;
  // File mode 0660 instead of 0666.
  bool restricted = false;
  // Accept nothing until accept_only names the one process that may
  // connect; connections that come earlier wait in the backlog.
  bool wait_for_peer = false;
};

// Listens on private_socket_path(name); every connection goes to rec. A
// socket that cannot be made throws (call "socket" in "ipc2") with
// throw_on_failure, else gives an empty holder.
server_holder create_server(receiver* rec, const std::string& name, const server_options& options);
// From now on the listener takes connections of process pid only (by the
// peer's credentials) and closes any other's at once.
void accept_only(const server_holder& server, pid_t pid);
// Ends the listener: it closes its socket and deletes the socket file.
// Connections accepted before live on.
void stop_server(const server_holder& server);

// Flag bits of connect.
inline constexpr int k_restricted = 1;
inline constexpr int k_throw = 2;

// Connects to private_socket_path(name). A failed connect is logged and
// throws with k_throw; else it gives a transport whose every send fails.
// With a receiver, connected is called and the reading starts on its
// executor.
vexa_abi::refc_obj<transport> connect(receiver* rec, const std::string& name, int flags);

// Reads exactly count bytes, repeating short reads: 1, or 0 at the end of
// the stream or on an error. A count of 0 gives 1 at once.
int read_full(int fd, void* buffer, size_t count);

}  // namespace vexa::ipc2
