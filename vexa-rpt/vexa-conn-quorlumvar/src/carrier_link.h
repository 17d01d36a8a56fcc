#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace vexa {

// The sink one carrier reports to, standing between it and the reliable
// channel. All carriers of a channel report the same kinds of events, so
// this is how the channel tells them apart: what a carrier reports before
// the worker has made it current is held and replayed once it is (a fast
// peer may send before the factory has returned), and what it reports after
// it was replaced is dropped.
class rptSafeChannel::carrier_link : public rptChannelSink {
public:
  carrier_link(const vexa::object<rptSafeChannel>& channel, uint64_t serial);
  carrier_link(const carrier_link&) = delete;
  carrier_link& operator=(const carrier_link&) = delete;

  std::string name() override;
  void received(const netbuf& bytes) override;
  void broken() override;
  void queue_empty() override;
  void received_channel(int32_t channel, const netbuf& payload) override;

  uint64_t serial() const { return serial_; }

  // The carrier has just been made current: forwards what was held, in
  // order. Library lock held.
  void installed();

private:
  enum class event_kind { raw, packet, broken, queue_empty };
  struct event {
    event_kind kind;
    int32_t channel;
    netbuf bytes;
  };

  // True when the event is to be forwarded now; holds it while the carrier
  // is not yet current. Library lock held.
  bool admit_(event e);
  void forward_(const event& e);

  vexa::object<rptSafeChannel> channel_;
  const uint64_t serial_;
  bool installed_ = false;
  std::deque<event> held_;
};

}  // namespace vexa
