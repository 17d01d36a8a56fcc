/*
 * Connects the session to its peer: a socket sink hands the host's socket events to the session,
 * and the rest of the code runs the exchange of consent requests and answers. Received messages
 * and the steps that change consent_ or request_pending_ run on the session's executor, so those
 * two fields need no lock, while socket_ is guarded by lock_. A request is a future kept in
 * consent_, completed by the peer's answer, by a newer request or by the session's stop. A request
 * that finds no usable socket is marked pending and sent from consent_start, after a socket has
 * started.
 */
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/timed_task.h"
#include "recording/counters.h"
#include "recording/flags.h"
#include "recording/naming.h"
#include "recording/peer_messages.h"
#include "recording_session_impl.h"

namespace quor_recording {
namespace {

const vexa::errlog& start_log() {
  static const vexa::errlog instance("socket_start");
  return instance;
}
const vexa::errlog& consent_log() {
  static const vexa::errlog instance("my consent");
  return instance;
}

const char* word_of(bool value) { return value ? "true" : "false"; }

// The session's end of the socket "recording" to the peer's plug-in.
class recording_socket final : public plugin_abi::socket_sink, public vexa::refc_obj_class {
public:
  recording_socket(plugin_abi::socket_trans* transport, vexa::refc_obj<recording_session> session)
      : trans_(transport), session_(std::move(session)) {
    ++g_recording_socket_count;
  }

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  int32_t version() override { return 1; }
  void stop() override {
    // Both references are moved out under the mutex and used after it is released, so mutex_ is
    // never held while the session takes its own lock_. From here on start() and received() find
    // no session and do nothing, and a second stop() has nothing left to report.
    vexa_abi::refc_obj<plugin_abi::socket_trans> trans;
    vexa::refc_obj<recording_session> session;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      std::swap(trans, trans_);
      std::swap(session, session_);
    }
    if (session) session->socket_stopped(trans.raw());
  }
  void start() override {
    vexa_abi::refc_obj<plugin_abi::socket_trans> trans;
    vexa::refc_obj<recording_session> session;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      // Copied, not swapped: the socket stays in use, and the local references keep both objects
      // alive if stop() runs on another thread during the call.
      trans = trans_;
      session = session_;
    }
    if (!session) return;
    try {
      session->socket_started(trans.raw());
    } catch (const vexa::exception& e) {
      // A session that stopped meanwhile has nothing to start.
      start_log().log_fmt_s("socket start failed: %1%", e.what());
    }
  }
  void reserved() override {}
  // On the host's socket thread: only posts.
  int32_t received(void* buffer) override {
    netbuf message(buffer, true);
    vexa_abi::refc_obj<plugin_abi::socket_trans> trans;
    vexa::refc_obj<recording_session> session;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      trans = trans_;
      session = session_;
    }
    if (session) {
      // The sending end is captured with the message, so an answer can still go out through it
      // when stop() has cleared trans_ before the job runs.
      session->post([message = std::move(message), trans = std::move(trans)](recording_session& owner) {
        owner.on_socket_message(message, trans);
      });
    }
    // Also 0 after stop(), when the message is dropped unread.
    return 0;
  }
  int32_t local_message(void*) override { return 0; }

private:
  ~recording_socket() override { --g_recording_socket_count; }

  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> trans_;  // mutex_
  // Keeps the session alive until stop() or the end of this object.
  vexa::refc_obj<recording_session> session_;           // mutex_
};

}  // namespace

plugin_abi::socket_sink* make_recording_socket(plugin_abi::socket_trans* transport,
                                               vexa::refc_obj<recording_session> session) {
  return new recording_socket(transport, std::move(session));
}

void recording_session::socket_started(plugin_abi::socket_trans* transport) {
  start_log().log_fmt_s("use_recording_consent: %1%", word_of(ask_consent_));
  if (flags::fix_consent.enabled()) {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    socket_ = vexa_abi::refc_obj<plugin_abi::socket_trans>(transport);
  }
  // Throws once release_done has let the program go, which ends the start before a wait is set up;
  // recording_socket::start catches it.
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> held = program();
  if (flags::disable_recording.enabled() && !allow_recording(*held.raw())) {
    recorder()->set_allowed(false);
    node_.settings_set("recording.destination", text_value(""),
                       plugin_abi::settings_origin::DefaultValue);
    const std::map<std::string, std::string> line{{"text", "[output=html]Session recording has been disabled."},
                                                  {"header", "simple"},
                                                  {"send", "false"},
                                                  {"translate", "true"}};
    held->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
  }
  if (!ask_consent_) return;
  // In consent mode session_started returns before its automatic start, so this is where the start
  // setting takes effect. A host name after 1200 ms completes the wait with true; with none, it
  // completes with false after 5000 ms and consent_start still runs.
  const remote_host_wait wait = wait_for_remote_host();
  vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<recording_session>(this),
                          &recording_session::consent_start, wait.known, wait.timer);
}

void recording_session::socket_stopped(plugin_abi::socket_trans* transport) {
  const std::lock_guard<vexa::rec_mutex> hold(lock_);
  // Only the socket's own end is cleared: if end B has started before the stop of end A arrives, B
  // stays in place.
  if (socket_.raw() == transport) socket_.reset();
}

void recording_session::consent_start(const bool& host_known, const int64_t& timer) {
  // The host name may have ended the wait first, leaving the timer still to run.
  vexa::cancel_task(timer);
  if (!host_known) start_log().log("don't have info about remote host");
  const std::string word = start_setting();
  if (!word.empty()) {
    start_log().log_fmt_s("start recording: %1%", word);
    vexa::fut<bool> consent = renew_consent();
    // These two words grant locally, without asking the peer; any other non-empty word sends a
    // request. Only "silent" also reaches start_recording as silent, which then leaves
    // "destination_first" unwritten.
    if (word == "silent" || word == "true") {
      consent.set(true);
    } else {
      send_consent_request();
    }
    vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<recording_session>(this),
                            &recording_session::start_after_consent, word == "silent", consent);
  } else if (request_pending_) {
    // The pending request's future is still in consent_, so it is sent without renewing, and the
    // answer completes what schedule_consent returned. With a start word set, renew_consent above
    // ends that request as 0 instead.
    send_consent_request();
  }
}

void recording_session::start_after_consent(const bool& silent, const bool& granted) {
  if (!granted || !is_alive()) return;
  start_from_settings(silent, true);
}

vexa::fut<quorjson::element> recording_session::schedule_consent() {
  const vexa::executor now = vexa::executor::immediate();
  const vexa::fut<vexa::fut<bool>> asked = vexa::start_member_call(
      executor_.as_executor(), vexa::refc_obj<recording_session>(this), &recording_session::ask_for_consent);
  // The job on the executor yields a future of a future; unwrapping makes the result wait for the
  // peer's answer, not just for the request to be sent. The conversion touches no session state,
  // so it can run on whichever thread completes the answer.
  return vexa::start_call(
      now,
      [](bool granted) {
        quorjson::element answer;
        answer.make_number() = granted ? 1 : 0;
        return answer;
      },
      vexa::start_unwrap(now, asked));
}

vexa::fut<bool> recording_session::ask_for_consent() {
  recording_log().log("scheduling consent");
  // Renewed before sending, so that a failed send still leaves a future for the later request to
  // complete.
  const vexa::fut<bool> consent = renew_consent();
  try {
    send_consent_request();
  } catch (const vexa::exception&) {
    recording_log().log("waiting for socket");
    program()->socket_enable("recording", true);
    request_pending_ = true;
  }
  return consent;
}

vexa::fut<bool> recording_session::renew_consent() {
  const vexa::fut<bool> previous = consent_;
  // Replaced before the old future is settled, because settling can run immediate continuations,
  // which must already find the new request in place. An earlier request that was answered keeps
  // its answer.
  consent_ = vexa::fut<bool>();
  // Nobody answers the earlier request any more: it ends as a refusal.
  settle(previous, false);
  return consent_;
}

void recording_session::send_consent_request() { send_to_peer(consent_request_message()); }

void recording_session::on_socket_message(netbuf message,
                                          const vexa_abi::refc_obj<plugin_abi::socket_trans>& arrived_on) {
  peer_message parsed;
  try {
    parsed = parse_peer_message(std::move(message));
  } catch (const vexa::exception& e) {
    session_log().log_fmt_s("dropped malformed message: %1%", e.what());
    return;
  }
  switch (parsed.what) {
    case peer_message::kind::consent_request: {
      session_log().log("remote requesting consent");
      quorjson::element empty;
      empty.make_object();
      const vexa::fut<quorjson::element> answer = node_.call("recording.remote_recording_request", empty, true);
      // start_catch turns a failed call into a result too, so answer_consent runs and the peer
      // gets a refusal instead of silence.
      vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<recording_session>(this),
                              &recording_session::answer_consent, arrived_on,
                              vexa::start_catch(vexa::executor::immediate(), answer));
      break;
    }
    case peer_message::kind::consent_answer:
      session_log().log_fmt_s("remote permission: %1%", word_of(parsed.value));
      settle(consent_, parsed.value);
      break;
    case peer_message::kind::recording_notice:
      session_log().log_fmt_s("remote toggled: %1%", word_of(parsed.value));
      break;
    case peer_message::kind::other:
      break;
  }
}

// Only an answer that says "allow" grants: an error, a missing handler and
// any other answer refuse, so that nobody is recorded without a yes.
void recording_session::answer_consent(const vexa_abi::refc_obj<plugin_abi::socket_trans>& via,
                                       const vexa::svar2<quorjson::element>& result) {
  bool allowed = false;
  if (result.tag() == 1) {
    std::map<std::string, std::string> members;
    // A result that is not an object leaves members empty and so refuses. An object with "action"
    // set to "allow" grants; "Allow" or a missing "action" does not.
    if (const auto* object = result.value().c_object()) {
      for (const auto& [key, member] : *object) {
        std::string text;
        if (quorjson::simplify(&member, text)) members[key] = text;
      }
    }
    consent_log().log_fmt_s("returning: %1%", result.value().to_javascript());
    const auto action = members.find("action");
    allowed = action != members.end() && action->second == "allow";
  } else {
    consent_log().log("no consent handler: refusing");
  }
  send_through(via, consent_answer_message(allowed));
}

}  // namespace quor_recording
