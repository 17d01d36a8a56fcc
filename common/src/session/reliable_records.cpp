#include "common/session/reliable_records.h"

#include <utility>
#include <vector>

#include "../texts/exception_text.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-rpt/session-mux/message_channel.h"

namespace quor_lumvar {

namespace {

const flag::item g_improve_audit_locks("2020-11-24 QUORLUMVAR-5593 improve locks in audit interface", false);

std::string failure_text() {
  const std::string text = exception_text(std::current_exception(), "");
  return text.empty() ? std::string("NA") : text;
}

vexa::object<vexa::rptMsg> message_channel(session* owner) {
  if (owner == nullptr) throw vexa::exception::function("no session");
  vexa::object<vexa::rptMsg> channel = owner->copy_msg();
  if (!channel) throw vexa::exception::function("no message channel");
  return channel;
}

}  // namespace

reliable_records::reliable_records(session_program_ifc_imp& program, std::string channel)
    : plain_(program.owner()), log_id_(program.log_id()), channel_(std::move(channel)) {
  if (g_improve_audit_locks.enabled() && plain_ != nullptr) {
    held_ = vexa::object<session>(plain_);
    plain_ = nullptr;
  }
}

session* reliable_records::session_now() {
  const vexa::rec_lock hold(mutex_);
  return held_ ? held_.get() : plain_;
}

void reliable_records::send(const netbuf& record) {
  vexa::object<session> keep;
  session* owner = nullptr;
  {
    const vexa::rec_lock hold(mutex_);
    keep = held_;
    owner = held_ ? held_.get() : plain_;
  }
  vexa::rptMsgCall call = message_channel(owner)->call(channel_);
  vexa_packet<netbuf>::push(call.payload(), record);
  !call;
}

void reliable_records::confirm(netbuf& data) {
  try {
    unsigned int number = 0;
    vexa_packet<unsigned int>::pop(data, number);
    const vexa::rec_lock hold(mutex_);
    pending_.erase(number);
  } catch (...) {
    const vexa::errlog log(channel_.c_str(), true, &log_id_);
    log.log_fmt_s("failed to confirm: %1%", failure_text());
  }
}

void reliable_records::resend() {
  std::map<uint32_t, netbuf> copy;
  vexa::object<session> keep;
  session* owner = nullptr;
  {
    const vexa::rec_lock hold(mutex_);
    copy = pending_;
    keep = held_;
    owner = held_ ? held_.get() : plain_;
  }
  if (copy.empty()) return;
  const bool improved_locks = g_improve_audit_locks.enabled();
  try {
    // With the newer locking the channel is taken once for the whole batch.
    vexa::object<vexa::rptMsg> channel;
    if (improved_locks) channel = message_channel(owner);
    for (const auto& [number, record] : copy) {
      vexa::rptMsgCall call = (improved_locks ? channel : message_channel(owner))->call(channel_);
      if (!improved_locks) vexa_packet<unsigned int>::push(call.payload(), number);
      vexa_packet<netbuf>::push(call.payload(), record);
      !call;
    }
  } catch (...) {
    const vexa::errlog log(channel_.c_str(), true, &log_id_);
    log.log_fmt_s("failed to resend: %1%", failure_text());
  }
}

void reliable_records::reset() {
  vexa::object<session> dropped;
  const vexa::rec_lock hold(mutex_);
  // Handles have no move: the copy keeps the session until the lock is
  // released, the empty one takes the member's place.
  dropped = held_;
  held_ = vexa::object<session>();
  plain_ = nullptr;
}

size_t reliable_records::pending() {
  const vexa::rec_lock hold(mutex_);
  return pending_.size();
}

}  // namespace quor_lumvar
