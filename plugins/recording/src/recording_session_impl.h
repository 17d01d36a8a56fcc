#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/task.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "recording/recorder.h"

// The recording plug-in's session object, shared by the session's own
// operations (recording_session.cpp) and by the socket and its consent
// protocol (recording_socket.cpp).

namespace quor_recording {

// The log components of the session and of its recordings' starts.
inline const vexa::errlog& session_log() {
  static const vexa::errlog instance("session recording");
  return instance;
}
inline const vexa::errlog& recording_log() {
  static const vexa::errlog instance("recording");
  return instance;
}

inline quorjson::element text_value(const std::string& text) {
  quorjson::element value;
  value.make_string() = text;
  return value;
}
// The value as text, empty when it is none.
inline std::string text_of(const quorjson::element& value) {
  std::string text;
  quorjson::simplify(&value, text);
  return text;
}

// Sets a future that may have been set already: the first value stays
// (a peer's second answer, a stop after the answer, a wait's two ends).
inline void settle(vexa::fut<bool> outcome, bool value) {
  try {
    outcome.set(value);
  } catch (const vexa::exception&) {
    // Set before: nothing changes.
  }
}

class recording_session final : public plugin_abi::session_plugin_ifc,
                                public plugin_abi::callback_ifc,
                                public vexa::refc_obj_class {
public:
  explicit recording_session(plugin_abi::session_program_ifc* program);

  // The three bases share the one count.
  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // --- plugin_abi::session_plugin_ifc, called by the host on its threads
  int32_t version() override { return 2; }
  // The session ends: no more packets, the time base is kept in the state
  // tree for a session object made again after a reconnect.
  void release_session() override;
  int32_t plugin_version() override { return 10; }
  bool remote_version(int32_t version) override;
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  // Resumes an interrupted recording, or watches the peer's host name and
  // starts a recording by itself when the settings ask for it.
  void session_started() override;

  // --- plugin_abi::callback_ifc: only "rec.data" is registered here
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;
  // Hands the packet to the recorder (which only posts a copy); answers 0.
  int32_t take_packet(void* handle);

  // --- the actions of the node "recording", on the executor
  quorjson::element select_destination(const std::string& folder);
  quorjson::element stop_recording();
  // Consent mode: a future of the number 1 or 0, set once the peer answered
  // (or a later request or the session's stop ended this one as 0).
  vexa::fut<quorjson::element> schedule_consent();
  bool ask_consent() const { return ask_consent_; }

  // --- the socket and the consent protocol (recording_socket.cpp)
  // Runs on the executor, one job at a time in order. The session stays
  // alive until the job has run; what the job throws ends only the job.
  template <class Work>
  void post(Work work) {
    const vexa::refc_obj<recording_session> self(this);
    executor_.execute(vexa::runnable_of([self, work = std::move(work)]() mutable { work(*self.raw()); }));
  }
  // Socket start: takes the sending end, ends a forbidden recording, and
  // in consent mode starts the consent-mode start once the host is known.
  void socket_started(plugin_abi::socket_trans* transport);
  // Socket stop: the session no longer sends through that end.
  void socket_stopped(plugin_abi::socket_trans* transport);
  // A message the peer sent through arrived_on; malformed ones are logged
  // and dropped.
  void on_socket_message(netbuf message, const vexa_abi::refc_obj<plugin_abi::socket_trans>& arrived_on);

private:
  class options_state_callback;
  class remote_host_notify;

  // Completes with true once the peer's host name is known, with false
  // when the wait's time ran out or the session stopped first. timer is the
  // wait's timer task, for the one who continues to cancel.
  struct remote_host_wait {
    vexa::fut<bool> known;
    int64_t timer = 0;
  };

  ~recording_session() override;

  bool is_alive();
  // Each throws vexa::exception ("session stopped") once the session let
  // its program or recorder go.
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program();
  vexa::refc_obj<recorder_i> recorder();
  plugin_abi::state_ref recording_node() const;

  vexa::refc_obj<recorder_i> make_recorder();
  bool resume();
  remote_host_wait wait_for_remote_host();
  void automatic_start(const bool& host_known, const int64_t& timer);
  void release_done();
  // Closes the recorder's file and waits until it is closed.
  static void close_file(recorder_i& recorder);
  // Returns once the recorder has run every job posted so far.
  static void wait_for_writes(recorder_i& recorder);
  // "recording.start_recording" when set by anyone but the defaults, else
  // empty (also once the session stopped).
  std::string start_setting();
  // A new file from the destination and template settings, recorded into;
  // logs "cannot open recording file" when none could be opened.
  void start_from_settings(bool silent, bool discard_cache);
  // Starts recording into file: the recorder's header, "rec.init", the chat
  // lines, the peer's notice and the host's report. Throws what the
  // recorder's start throws; "destination" is set only once it succeeded.
  void start_recording(std::unique_ptr<vexa::xfile> file, bool silent, bool discard_cache);
  // A write into the file failed: the recorder has closed it.
  void on_write_failure();
  void post_notice(const std::string& text);
  void notify_peer(bool recording);
  // Sends through the socket's sending end; throws vexa::exception when
  // there is none or the host refused the packet.
  void send_to_peer(netbuf message);
  static void send_through(const vexa_abi::refc_obj<plugin_abi::socket_trans>& socket, netbuf message);

  // Consent (recording_socket.cpp), all on the executor.
  vexa::fut<bool> ask_for_consent();
  vexa::fut<bool> renew_consent();
  void send_consent_request();
  void consent_start(const bool& host_known, const int64_t& timer);
  void start_after_consent(const bool& silent, const bool& granted);
  // Answers through the socket the request came on: the peer's request can
  // arrive before the host has told this side's socket that it started.
  void answer_consent(const vexa_abi::refc_obj<plugin_abi::socket_trans>& via,
                      const vexa::svar2<quorjson::element>& result);

  plugin_abi::state_ref node_;
  vexa::fut<bool> remote_host_known_;
  vexa::refc_obj<remote_host_notify> remote_host_;  // lock_
  vexa::queued_executor executor_;
  vexa::refc_obj<options_state_callback> options_;  // lock_
  std::atomic<int32_t> remote_version_{0};
  int32_t was_released_ = 0;
  vexa::fut<bool> consent_;  // executor
  bool ask_consent_ = false;
  bool request_pending_ = false;  // executor

  vexa::rec_mutex lock_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // lock_
  // Replaced by the legacy stop while packets arrive on other threads.
  vexa::refc_obj<recorder_i> recorder_;                 // lock_
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket_;  // lock_
  bool alive_ = true;                                    // lock_
};

plugin_abi::socket_sink* make_recording_socket(plugin_abi::socket_trans* transport,
                                               vexa::refc_obj<recording_session> session);

}  // namespace quor_recording
