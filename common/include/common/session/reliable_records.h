#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"

// Numbered records that a session sends to the server over its message
// channel and keeps until the server acknowledges them: the audit records
// and the recording data share this part.

namespace quor_lumvar {

class session;
class session_program_ifc_imp;

class reliable_records {
public:
  // channel: the message name of the records ("audit", "rec"). With the
  // audit's newer locking the records hold a counted handle to the
  // program's session, which reset lets go; otherwise a plain pointer.
  reliable_records(session_program_ifc_imp& program, std::string channel);
  reliable_records(const reliable_records&) = delete;
  reliable_records& operator=(const reliable_records&) = delete;
  virtual ~reliable_records() = default;

  // Sends one record as a call named by the channel with the record
  // pushed as its argument. Throws vexa::exception without a session or a
  // message channel; the transport's failures reach the caller.
  void send(const netbuf& record);
  // The server acknowledged a record: data holds its number as a packet
  // unsigned value. Data that cannot be read is logged "failed to confirm:
  // ..." and changes nothing.
  void confirm(netbuf& data);
  // Sends every unacknowledged record again, in number order; the first
  // failure is logged "failed to resend: ..." and ends the resend.
  void resend();
  // Lets go of the session; nothing is sent afterwards.
  void reset();
  size_t pending();
  const std::string& log_id() const { return log_id_; }

protected:
  // Takes the next record number and keeps record under it, under the
  // mutex the caller holds.
  uint32_t next_number() { return static_cast<uint32_t>(next_++); }
  void keep(uint32_t number, const netbuf& record) { pending_[number] = record; }
  session* session_now();

  vexa::rec_mutex mutex_;

private:
  int32_t next_ = 0;
  std::map<uint32_t, netbuf> pending_;  // mutex_
  session* plain_;                      // mutex_
  vexa::object<session> held_;          // mutex_
  const std::string log_id_;
  const std::string channel_;
};

}  // namespace quor_lumvar
