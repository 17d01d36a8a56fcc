#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/threads/locks.h"

namespace vexa {

// The table of outstanding remote calls of one connection. Every request
// gets a call id at its end (an unsigned long long packet field); the peer
// puts the same id at the end of its reply, and the reply completes the
// future of that call.
//
// The table is guarded by its owner's recursive mutex, which must outlive
// it. Futures are completed after the mutex is released, so continuations
// never run under the owner's lock.
class rpc_call {
public:
  explicit rpc_call(rec_mutex* owner_mutex);
  // Fails every pending call with "clearing".
  virtual ~rpc_call();
  rpc_call(const rpc_call&) = delete;
  rpc_call& operator=(const rpc_call&) = delete;

  // Enters a new pending call, appends its id to request and returns the
  // call's future.
  fut<netbuf> add(netbuf& request);

  // Takes the call id off the end of packet (the serving side reads a
  // request's id this way). Throws the packet codec's exception on a
  // malformed id.
  static void pop(netbuf& packet, uint64_t& id);

  // A reply from the peer: the id is taken off its end (a malformed id
  // throws the packet codec's exception). An unknown id is ignored. The
  // rest of the reply becomes the call's value; an empty rest fails the
  // call with a default vexa::exception.
  void received(netbuf& reply);

  // Fails every pending call with a vexa::exception carrying text and
  // empties the table.
  void clean(const std::string& text);

private:
  uint64_t next_id_ = 1;
  std::map<uint64_t, fut<netbuf>> pending_;
  rec_mutex* owner_mutex_;
};

}  // namespace vexa
