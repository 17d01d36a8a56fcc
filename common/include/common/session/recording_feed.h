#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/session/reliable_records.h"

// What a session sends to the server besides its audit records, when the
// server asks for it: the plug-ins' recording streams as numbered records,
// which stay until the server confirms them and go again after a
// reconnect, and the live chat text.

namespace quor_lumvar {

// The recording data forwarder of one connection: plug-ins invoke
// "rec.data" with the stream's data followed by the three packet strings
// that name the stream. A new stream gets a "C" record, its data "D"
// records of at most k_piece bytes each. Record 0 is the session header.
class rec_data_hook final : public plugin_abi::callback_ifc, public reliable_records {
public:
  static constexpr int k_piece = 16384;

  // start_ms: the relative time the record times count from.
  rec_data_hook(session_program_ifc_imp& program, int64_t start_ms);

  void add_ref() override;
  void release() override;
  // "rec.data" (and, while the session does not deliver them directly,
  // "rec.clear" and "rec.resend"); anything the buffer lacks is logged
  // "failed to send rec: ...". Answers 0.
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;

  // Registers the callback names on the program, or removes them.
  void enable(session_program_ifc_imp& program, bool on);
  // Keeps the header as record 0 and sends it, or with the audit's older
  // locking only sends it.
  void header(const netbuf& record);
  // A plug-in's recording data, as "rec.data" hands it; throws the packet
  // codec's exception when the buffer lacks the stream's texts.
  void data(netbuf buffer);

private:
  ~rec_data_hook();

  std::atomic<int32_t> refs_{0};
  const int64_t start_ms_;
  int32_t streams_ = 0;                                 // mutex_
  std::map<std::array<std::string, 3>, int32_t> table_;  // mutex_
};

// The live chat transcript: "chat.live" sends its text to the server as
// "chat_live". Sending failures are not reported to the caller.
class chat_live_hook final : public plugin_abi::callback_ifc {
public:
  explicit chat_live_hook(session_program_ifc_imp& program);
  void add_ref() override;
  void release() override;
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;

private:
  ~chat_live_hook() = default;

  std::atomic<int32_t> refs_{0};
  session* const session_;
};

// The steps of the session's connect that install the forwarders (the
// caller runs them on the desk side only); each reads the session node's
// options itself:
// Drops the recording hook of the previous connection.
void drop_recording_hook(session_program_ifc_imp& program);
// "chat.live" once, while "options.send_chat_live" is 1.
void install_chat_transcript_hook(session_program_ifc_imp& program);
// A new recording hook with its header record, while
// "options.send_rec_data" is 1.
void install_recording_hook(session_program_ifc_imp& program);

// The session's direct deliveries: the server's "rec" acknowledgement and
// the resend after a reconnect; nothing without a recording hook.
void recording_acknowledged(session_program_ifc_imp& program, netbuf& data);
void recording_resend(session_program_ifc_imp& program);

}  // namespace quor_lumvar
