#include "base/core/signals.h"

namespace vexa {

slotable_class::~slotable_class() {
  // The set is copied out first: a signal's disconnect takes the signal's
  // mutex, and a signal never takes a receiver's mutex under its own, so
  // neither order is held here.
  std::map<const void*, refc_obj_ex<_signal_base_>> signals;
  {
    rec_lock lock(mutex_);
    signals.swap(signals_);
  }
  for (auto& [identity, weak] : signals) {
    refc_obj<_signal_base_> signal = weak.lock();
    if (signal) signal->disconnect(this);
  }
}

void slotable_class::add_connection(_signal_base_* signal) {
  rec_lock lock(mutex_);
  signals_.try_emplace(signal, signal);
}

void slotable_class::remove_connection(_signal_base_* signal) {
  rec_lock lock(mutex_);
  signals_.erase(signal);
}

void _connection_base_::wait_for_calls() {
  rec_lock lock(delivery_mutex_);
}

void _signal_base_::add(refc_obj<_connection_base_> connection, slotable_class* owner) {
  {
    rec_lock lock(mutex_);
    connections_.push_front(std::move(connection));
  }
  owner->add_connection(this);
}

std::vector<refc_obj<_connection_base_>> _signal_base_::take(const void* owner_identity, bool all) {
  std::vector<refc_obj<_connection_base_>> taken;
  rec_lock lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!all && (*it)->owner_identity() != owner_identity) {
      ++it;
      continue;
    }
    (*it)->cut();
    taken.push_back(*it);
    if (emitting_ > 0) {
      // The running pass walks this list; it leaves after the pass.
      removed_during_pass_.push_back(it->raw());
      ++it;
    } else {
      it = connections_.erase(it);
    }
  }
  return taken;
}

void _signal_base_::end_pass() {
  if (--emitting_ > 0) return;
  for (_connection_base_* removed : removed_during_pass_) {
    connections_.remove_if([removed](const refc_obj<_connection_base_>& c) { return c.raw() == removed; });
  }
  removed_during_pass_.clear();
}

void _signal_base_::disconnect(slotable_class* owner) {
  for (const refc_obj<_connection_base_>& connection : take(owner, false)) connection->wait_for_calls();
  // A receiver that is ending has emptied its own set already and can no
  // longer be referenced.
  refc_obj_ex<slotable_class> weak(owner);
  refc_obj<slotable_class> live = weak.lock();
  if (live) live->remove_connection(this);
}

void _signal_base_::disconnect_all() {
  std::vector<refc_obj<_connection_base_>> taken = take(nullptr, true);
  std::map<const void*, refc_obj<slotable_class>> owners;
  for (const refc_obj<_connection_base_>& connection : taken) {
    connection->wait_for_calls();
    owners.try_emplace(connection->owner_identity(), connection->owner());
  }
  for (auto& [identity, owner] : owners) {
    if (owner) owner->remove_connection(this);
  }
}

size_t _signal_base_::connection_count() {
  rec_lock lock(mutex_);
  size_t count = 0;
  for (const refc_obj<_connection_base_>& connection : connections_) count += connection->connected() ? 1 : 0;
  return count;
}

bool _signal_base_::destroy_hook() {
  disconnect_all();
  delete this;
  return true;
}

}  // namespace vexa
