#include "common/session/session.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/thread_pool.h"
#include "base/threads/time.h"
#include "common/config/build_info.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session_executors.h"
#include "flags/item.h"

namespace quor_lumvar {

namespace {

const flag::item g_recheck_connection_status("2021-11-11 QUORLUMVAR-5900 recheck connection status", true);

constexpr int k_pool_count = 4;
constexpr int64_t k_pool_idle_ms = 1000;
constexpr int64_t k_start_delay_ms = 200;

// Speaks "en" and gives every source back as it is, for the time before
// the application hands its translator over.
class untranslated : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return text ? text : ""; }
  std::string language() override { return "en"; }
};

// The session layer of the process. Made once by session::startup and
// never destroyed, since executor values handed out point into it.
struct session_layer {
  std::mutex mutex;
  bool started = false;
  std::vector<vexa::thread_pool> pools;
  vexa::executor executors[k_pool_count];
};

session_layer& layer() {
  static auto* the_layer = new session_layer;
  return *the_layer;
}

std::atomic<vexa::tr_callback*> g_translator{nullptr};
std::atomic<int> g_session_counter{0};

std::string next_log_name() { return "QUOR." + std::to_string(g_session_counter.fetch_add(1)) + " "; }

// Clears the handle first, so nobody cancels the same task twice.
void cancel_and_clear(int64_t& task) {
  const int64_t id = std::exchange(task, 0);
  try {
    vexa::cancel_task(id);
  } catch (...) {
  }
}

template <class T>
vexa::object<T> take(vexa::object<T>& member) {
  vexa::object<T> taken = member;
  member = vexa::object<T>();
  return taken;
}

}  // namespace

void session::startup(vexa::tr_callback* translator) {
  session_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.mutex);
  if (l.started) throw vexa::exception::function("startup");
  // The executors point at the pool handles, which must never move.
  l.pools.reserve(k_pool_count);
  for (int i = 0; i < k_pool_count; ++i) l.pools.emplace_back(1, k_pool_idle_ms, 0);
  for (int i = 0; i < k_pool_count; ++i) l.executors[i] = l.pools[i].as_executor();
  g_translator.store(translator);
  l.started = true;
}

vexa::executor get_executor(ThreadPool pool) {
  session_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.mutex);
  if (!l.started) throw vexa::exception::function("get_executor");
  return l.executors[pool];
}

vexa::executor exchange_executor(ThreadPool pool, const vexa::executor& ex) {
  session_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.mutex);
  if (!l.started) throw vexa::exception::function("exchange_executor");
  return std::exchange(l.executors[pool], ex);
}

vexa::tr_callback& get_translator() {
  // Never destroyed: the pools' threads may still translate a run's texts
  // while the process ends.
  static auto* fallback = new untranslated;
  vexa::tr_callback* kept = g_translator.load();
  return kept ? *kept : *fallback;
}

void dump_trace_header() {
  const vexa::errlog log("start");
  log.log_fmt("--START--");
  try {
    for (const char* const* entry = version_info(); entry[0]; entry += 2) {
      log.log(vexa::fmt("  %1%:%2%").add(entry[0]).add(entry[1] ? entry[1] : "").str());
    }
  } catch (...) {
  }
  vexa::fmt line("instant version: %1%");
  log.log(vexa::fmt_add_bool(line, vexa::instant_app).str());
}

session::session() : downloader(this), m_log_name(next_log_name()), m_connection_factory(new connection_factory(this)) {}

session::~session() = default;

void session::broken() {}

std::string session::name() { return m_log_name; }

void session::cb_message(const std::string&, const std::string&, int) {}

vexa::fut<quorjson::element> session::cb_question(const std::string&, const std::string&, const std::string&,
                                                  const std::string&) {
  // Answered at once with a null value, so a caller that waits for the
  // user's choice is not left waiting when no GUI answers.
  vexa::fut<quorjson::element> answer;
  answer.set(quorjson::element());
  return answer;
}

void session::cb_connecting() {}
void session::cb_before_connect(int) {}
void session::cb_session_connect() {}
void session::cb_reconnecting() {}
void session::cb_service_address(const std::string&, const std::string&) {}
void session::cb_test(const std::string&) {}
void session::cb_remote_call(std::map<std::string, std::string>&) {}

void session::cb_attached_sessions(const netbuf&) { throw vexa::exception::function("cb_attached_sessions"); }

std::string session::vskr_daemon_package_file() { throw vexa::exception::function("vskr_daemon_package_file"); }

void session::init(bool client, const vexa::refc_obj<configuration_i>& config,
                   const vexa::refc_obj<notification_i>& notification) {
  m_notification = notification;
  m_config = config;
  m_config->set("type", client ? "client" : "desk");
  m_plugins.init(*this, client);
  m_config->set("connection.status", "down");
  m_config->set("connection.channel_status", "init");
}

bool session::requestcode() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("requestcode");
  {
    vexa::rec_lock lock(m_lock);
    if (m_session_type != SESSION_UNK) {
      log.log_fmt("Throwing: m_session_type != SESSION_UNK");
      throw vexa::exception::function("requestcode");
    }
    m_callback_set = true;
    m_session_type = SESSION_DESK;
  }
  log.log_fmt("initializing plugins...");
  m_plugins.init(*this, false);
  log.log_fmt("starting...");
  return start(false);
}

bool session::connect() {
  {
    vexa::rec_lock lock(m_lock);
    if (m_session_type != SESSION_UNK) throw vexa::exception::function("connect");
    m_callback_set = true;
    m_session_type = SESSION_CLIENT;
  }
  m_plugins.init(*this, true);
  return start(false);
}

bool session::start(bool delayed) {
  {
    vexa::rec_lock lock(m_lock);
    if (m_connect_running) return false;
    m_connect_running = true;
  }
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  vexa::fmt line("starting server_connect_thread with executor delay: %1%");
  log.log(vexa::fmt_add_bool(line, delayed).str());
  try {
    const vexa::executor connect_pool = get_executor(POOL_CONNECT);
    const vexa::object<session> self(this);
    if (delayed) {
      vexa::start_member_call(connect_pool, self, &session::connect_to_server,
                              vexa::ptimer(vexa::relative_time() + k_start_delay_ms));
    } else {
      vexa::start_member_call(connect_pool, self, &session::connect_to_server, 0);
    }
  } catch (...) {
    // Nothing was scheduled: a later start must be able to try again.
    vexa::rec_lock lock(m_lock);
    m_connect_running = false;
    throw;
  }
  return true;
}

void session::stop() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("stop");
  if (m_config->get("session_params.ignore_stop") == "true") {
    log.log_fmt("ignoring stop command...");
    return;
  }
  {
    vexa::rec_lock lock(m_lock);
    m_keep_running = false;
  }
  connect_file_clear(true);
  const vexa::object<quor::control_rpc> rpc = control_rpc_ref();
  if (m_session_type == SESSION_DESK) {
    try {
      rpc->desk_stop();
    } catch (...) {
    }
  }
  if (!rpc) return;
  bool channel_exists = false;
  {
    vexa::rec_lock lock(m_lock);
    channel_exists = static_cast<bool>(m_safe_channel);
  }
  const vexa::executor close_on = !g_recheck_connection_status.enabled() || channel_exists
                                      ? vexa::scheduler_pool()
                                      : get_executor(POOL_CONNECT);
  vexa::start_member_call(close_on, rpc, &quor::control_rpc::co_close_session);
}

void session::force_stop() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("force stop");
  {
    vexa::rec_lock lock(m_lock);
    m_keep_running = false;
  }
  connect_file_clear(true);
  try {
    vexa::object<vexa::rptSafeChannel> channel;
    {
      vexa::rec_lock lock(m_lock);
      channel = m_safe_channel;
    }
    channel->stop(5, false);
  } catch (...) {
  }
}

void session::stop_with_resume_enabled() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("stopping with restart and resume enabled");
  {
    vexa::rec_lock lock(m_lock);
    m_keep_running = false;
  }
  connect_file_clear(false);
  m_config->erase_value("connect_params");
  try {
    vexa::object<vexa::rptSafeChannel> channel;
    {
      vexa::rec_lock lock(m_lock);
      channel = m_safe_channel;
    }
    channel->stop(0, false);
  } catch (...) {
  }
}

void session::brake_sink(bool cancel_check_task) {
  vexa::object<quor::control_rpc> rpc;
  vexa::object<vexa::rptMsg> msg;
  vexa::object<vexa::SRDownloader> downloads;
  vexa::object<vexa::rptSRMux> mux;
  {
    vexa::rec_lock lock(m_lock);
    rpc = take(m_control_rpc);
    msg = take(m_msg);
    downloads = take(m_downloader);
    mux = take(m_mux);
    cancel_and_clear(m_ping_task);
    cancel_and_clear(m_restart_timer);
    if (cancel_check_task) cancel_and_clear(m_check_task);
    m_rpc_ping_sent = -1;
  }
  if (mux) {
    try {
      mux->disconnect();
    } catch (...) {
    }
  }
}

session& session::callback() {
  vexa::rec_lock lock(m_lock);
  if (!m_callback_set) throw vexa::exception::function("callback");
  return *this;
}

session& session::clear_callback() {
  bool was_set = false;
  {
    vexa::rec_lock lock(m_lock);
    was_set = std::exchange(m_callback_set, false);
  }
  try {
    stop();
  } catch (...) {
  }
  if (!was_set) throw vexa::exception::function("clear_callback");
  return *this;
}

}  // namespace quor_lumvar
