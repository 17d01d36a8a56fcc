/*
 * Relays one carrier's events to the reliable channel under the library lock, comparing its own
 * serial with the channel's current one for each event. While the serials match, an event waits in
 * held_ or goes straight on, depending on installed_. installed() sets that flag and empties the
 * queue through forward_.
 */
#include "carrier_link.h"

#include <exception>
#include <utility>

#include "base/threads/locks.h"

namespace vexa {

rptSafeChannel::carrier_link::carrier_link(const vexa::object<rptSafeChannel>& channel, uint64_t serial)
    : channel_(channel), serial_(serial) {}

std::string rptSafeChannel::carrier_link::name() { return channel_->name_; }

void rptSafeChannel::carrier_link::received(const netbuf& bytes) {
  library_lock lock;
  if (admit_({event_kind::raw, 0, bytes})) channel_->received(bytes);
}

void rptSafeChannel::carrier_link::broken() {
  library_lock lock;
  if (admit_({event_kind::broken, 0, {}})) channel_->broken();
}

void rptSafeChannel::carrier_link::queue_empty() {
  library_lock lock;
  if (admit_({event_kind::queue_empty, 0, {}})) channel_->queue_empty();
}

void rptSafeChannel::carrier_link::received_channel(int32_t channel, const netbuf& payload) {
  library_lock lock;
  // The packet is held here with its payload because the admit_ call below passes an empty one; by
  // then the link is installed or stale, so admit_ queues nothing.
  if (!installed_ && channel_->carrier_serial_ == serial_) {
    held_.push_back({event_kind::packet, channel, payload});
    return;
  }
  if (admit_({event_kind::packet, channel, {}})) channel_->received_channel(channel, payload);
}

void rptSafeChannel::carrier_link::installed() {
  installed_ = true;
  // A replayed event may change the carrier, so the serial is compared again before each one and a
  // mismatch drops the rest.
  while (!held_.empty() && channel_->carrier_serial_ == serial_) {
    const event next = std::move(held_.front());
    held_.pop_front();
    try {
      forward_(next);
    } catch (const std::exception&) {
      // As the carrier itself answers what its receiver throws.
      held_.clear();
      // The local reference keeps the carrier alive during stop() even if carrier_ is cleared
      // meanwhile.
      if (const vexa::object<rptChannel> carrier = channel_->carrier_) carrier->stop();
    }
  }
  held_.clear();
}

bool rptSafeChannel::carrier_link::admit_(event e) {
  if (channel_->carrier_serial_ != serial_) return false;
  if (installed_) return true;
  held_.push_back(std::move(e));
  return false;
}

void rptSafeChannel::carrier_link::forward_(const event& e) {
  switch (e.kind) {
    case event_kind::raw:
      channel_->received(e.bytes);
      break;
    case event_kind::packet:
      channel_->received_channel(e.channel, e.bytes);
      break;
    case event_kind::broken:
      channel_->broken();
      break;
    case event_kind::queue_empty:
      channel_->queue_empty();
      break;
  }
}

}  // namespace vexa
