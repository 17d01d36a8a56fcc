#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "common/texts/lang_description.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& results_log() {
  static const vexa::errlog log("flush_session_data");
  return log;
}

constexpr int k_results_attempts = 10;

}  // namespace

bool session::results_postable(std::string& id, std::string& key) {
  {
    vexa::rec_lock lock(m_lock);
    if (m_results.empty() || m_msg || m_keep_running) return false;
  }
  id = m_config->get("session_params.sid_string");
  key = m_config->get("session_params.key_string");
  return !id.empty();
}

void session::queue_session_data(const netbuf& packet) {
  vexa::rec_lock lock(m_lock);
  m_results.push_back(packet);
}

void session::flush_session_data() {
  {
    vexa::rec_lock lock(m_lock);
    // A pending retry posts whatever is queued by then.
    if (m_results_retry_task != 0) return;
  }
  std::string id;
  std::string key;
  if (results_postable(id, key)) post_results_attempt(1, id, key);
}

void session::retry_results(int attempt) {
  {
    vexa::rec_lock lock(m_lock);
    m_results_retry_task = 0;
  }
  std::string id;
  std::string key;
  if (results_postable(id, key)) post_results_attempt(attempt, id, key);
}

void session::send_results(const std::string& id, const std::string& key) {
  establish_mux_channels(true);
  const vexa::object<vexa::rptMsg> msg = copy_msg();
  {
    vexa::rptMsgCall call(msg, "id");
    vexa_packet<std::string>::push(call.payload(), id);
    vexa_packet<std::string>::push(call.payload(), key);
    !call;
  }
  {
    vexa::rptMsgCall call(msg, "software_type");
    vexa_packet<std::string>::push(call.payload(), m_session_type == SESSION_DESK ? "desk" : "client");
    !call;
  }
  for (;;) {
    netbuf packet;
    {
      vexa::rec_lock lock(m_lock);
      if (m_results.empty()) return;
      packet = m_results.back();
    }
    msg->send("message", packet);
    control_rpc_ref()->results_posted();
    vexa::rec_lock lock(m_lock);
    m_results.pop_back();
  }
}

void session::post_results_attempt(int attempt, const std::string& id, const std::string& key) {
  const vexa::errlog& log = results_log();
  log.log_fmt_i("posting results %1%", attempt);
  std::string error;
  try {
    send_results(id, key);
  } catch (const quor::control_rpc::exception& e) {
    error = get_lang_description(e, m_config->get("connect_params.original"), get_translator());
  } catch (const vexa::exception& e) {
    error = get_lang_description(e, true, m_config->get("connect_params.original"), get_translator());
  } catch (const std::string& text) {
    error = text;
  } catch (...) {
    error = "unknown error";
  }
  try {
    brake_sink(true);
  } catch (...) {
  }
  log.log_fmt_s("done posting results: %1%", error);
  if (error.empty() || attempt >= k_results_attempts) return;

  // The pause between attempts is a timer, so POOL_CONNECT, which every
  // session shares, stays free for the others meanwhile.
  const vexa::object<session> self(this);
  vexa::rec_lock lock(m_lock);
  vexa::schedule_task_executor(&m_results_retry_task, vexa::relative_time() + k_results_retry_pause_ms,
                               vexa::stt_absolute, get_executor(POOL_CONNECT),
                               vexa::runnable_of([self, attempt] { self->retry_results(attempt + 1); }));
}

}  // namespace quor_lumvar
