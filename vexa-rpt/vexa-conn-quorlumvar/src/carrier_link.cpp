#include "carrier_link.h"

#include <exception>
#include <utility>

#include "base/locks.h"

namespace vexa {

rptSafeChannel::carrier_link::carrier_link(const vexa::object<rptSafeChannel>& channel, uint64_t serial)
    : channel_(channel), serial_(serial) {}

std::string rptSafeChannel::carrier_link::name() { return channel_->name_; }

void rptSafeChannel::carrier_link::received(const netbuf& bytes) { deliver_({event_kind::raw, 0, bytes}); }

void rptSafeChannel::carrier_link::broken() { deliver_({event_kind::broken, 0, {}}); }

void rptSafeChannel::carrier_link::queue_empty() { deliver_({event_kind::queue_empty, 0, {}}); }

void rptSafeChannel::carrier_link::received_channel(int32_t channel, const netbuf& payload) {
  deliver_({event_kind::packet, channel, payload});
}

void rptSafeChannel::carrier_link::installed() {
  installed_ = true;
  while (!held_.empty() && channel_->carrier_serial_ == serial_) {
    const event next = std::move(held_.front());
    held_.pop_front();
    try {
      forward_(next);
    } catch (const std::exception&) {
      // As the carrier itself answers what its receiver throws.
      held_.clear();
      if (const vexa::object<rptChannel> carrier = channel_->carrier_) carrier->stop();
    }
  }
  held_.clear();
}

void rptSafeChannel::carrier_link::deliver_(event e) {
  library_lock lock;
  if (channel_->carrier_serial_ != serial_) return;
  if (!installed_) {
    held_.push_back(std::move(e));
    return;
  }
  forward_(e);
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
