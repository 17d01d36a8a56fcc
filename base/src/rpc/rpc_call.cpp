#include "base/rpc/rpc_call.h"

#include <utility>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"

namespace vexa {

rpc_call::rpc_call(rec_mutex* owner_mutex) : owner_mutex_(owner_mutex) {}

rpc_call::~rpc_call() {
  try {
    clean("clearing");
  } catch (...) {
    // Only taking the owner's mutex can fail here; a destructor must not throw.
  }
}

fut<netbuf> rpc_call::add(netbuf& request) {
  fut<netbuf> call;
  uint64_t id = 0;
  {
    rec_lock lock(owner_mutex_);
    id = next_id_++;
    pending_.emplace(id, call);
  }
  vexa_packet<unsigned long long>::push(request, id);
  return call;
}

void rpc_call::pop(netbuf& packet, uint64_t& id) {
  unsigned long long value = 0;
  vexa_packet<unsigned long long>::pop(packet, value);
  id = value;
}

void rpc_call::received(netbuf& reply) {
  uint64_t id = 0;
  pop(reply, id);
  fut<netbuf> call;
  {
    rec_lock lock(owner_mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    call = found->second;
    pending_.erase(found);
  }
  try {
    if (reply.empty()) {
      call.set_exception(exception());
    } else {
      call.set(reply);
    }
  } catch (...) {
    // Whoever completed the call first, or a failing continuation, is not
    // the peer's concern.
  }
}

void rpc_call::clean(const std::string& text) {
  std::map<uint64_t, fut<netbuf>> failing;
  {
    rec_lock lock(owner_mutex_);
    failing.swap(pending_);
  }
  for (auto& [id, call] : failing) {
    try {
      call.set_exception(exception(text));
    } catch (...) {
      // As in received: a call completed elsewhere keeps its outcome.
    }
  }
}

}  // namespace vexa
