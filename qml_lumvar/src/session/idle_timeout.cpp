#include "qml_lumvar/session/idle_timeout.h"

#include <algorithm>
#include <map>
#include <utility>

#include "QtUtils/user_activity.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "qml_lumvar/app/gui_executor.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

constexpr long long k_longest_question = 600;

vexa::errlog log_of(const cb& session) { return vexa::errlog("cb", true, &session.m_log_name); }

long long setting(const cb& session, const char* key) {
  const quorjson::element value = session.state_node().settings_get(key);
  long long number = 0;
  quorjson::simplify(&value, number);
  return number;
}

// The system's watcher, owned by the one the time-out holds.
lumvar_qml::user_activity* system_user_activity(int threshold_seconds) {
  auto* watcher = new lumvar_qml::user_activity;
  auto* system = new qt_utils::UserActivity(threshold_seconds, qt_utils::UserActivity::Advanced());
  system->setParent(watcher);
  QObject::connect(system, &qt_utils::UserActivity::active, watcher, &lumvar_qml::user_activity::active);
  return watcher;
}

void stop_watching(cb& session) {
  QObject* watcher = session.m_idle.watcher.data();
  session.m_idle.watcher.clear();
  if (!watcher) return;
  QObject::disconnect(watcher, nullptr, nullptr, nullptr);
  watcher->deleteLater();
}

void note_inactivity(cb& session) {
  netbuf line;
  vexa::push_string_map(line,
                        {{"text", "ended the session due to inactivity."}, {"header", "simple"}, {"translate", "true"}});
  try {
    session.m_plugins.invoke_callback("chat.append", line);
  } catch (const vexa::exception&) {
    // The session stops without its note.
  }
}

void answered(cb& session, const vexa::fut<quorjson::element>& answer) {
  if (!session.m_idle.watcher) return;  // stopped meanwhile
  session.m_idle.asking = false;
  long long number = 2;  // an unreadable answer ends the session for inactivity
  if (!answer.exception()) quorjson::simplify(&answer.get(), number);
  log_of(session).log_fmt_i("session_idle_dialog stops: %1%", static_cast<int>(number));
  session.m_ended_by_inactivity = number == 2;
  if (number == 0) return;
  if (number == 2) note_inactivity(session);
  session.stop();
}

void idle(const vexa::object<cb>& self, long long question, bool active) {
  cb& session = *self.get();
  if (active || session.m_idle.asking) return;
  {
    vexa::rec_lock lock(session.m_lock);
    if (session.m_idle.transfers && session.m_idle.transfers->transferring()) return;
  }
  session.m_idle.asking = true;
  if (question == 0) {
    session.stop();
    return;
  }
  quorjson::element seconds;
  seconds.make_number() = question;
  const vexa::fut<quorjson::element> answer = session.state_node().call("session_idle_dialog", seconds, false);
  answer.then(qt_gui_executor(false), vexa::runnable_of([self, answer] { answered(*self.get(), answer); }));
}

void start_watching(cb& session) {
  stop_watching(session);
  long long timeout = setting(session, "main.session_idle_timeout") * 60;
  long long question = setting(session, "main.session_idle_dialog");
  log_of(session).log_fmt_ii("session idle times timeout: %1%s dialog: %2%s", static_cast<int>(timeout),
                             static_cast<int>(question));
  if (timeout < 1) return;
  question = std::clamp(question, 0LL, k_longest_question);
  timeout = std::max(timeout, question + 1);

  const vexa::refc_obj<cb::ft_count> transfers(
      new cb::ft_count(plugin_abi::state_ref(session.state_node().child("filexfer"))));
  lumvar_qml::forget_transfers(session);
  {
    vexa::rec_lock lock(session.m_lock);
    session.m_idle.transfers = transfers;
  }
  transfers->node().notify_add("active_net", transfers.raw(), true);

  lumvar_qml::user_activity* watcher = lumvar_qml::make_user_activity()(static_cast<int>(timeout - question));
  if (!watcher) return;
  session.m_idle.watcher = watcher;
  const vexa::object<cb> self(&session);
  QObject::connect(watcher, &lumvar_qml::user_activity::active, watcher,
                   [self, question](bool active) { idle(self, question, active); });
}

}  // namespace

cb::ft_count::ft_count(const plugin_abi::state_ref& node) : node_(node) {}

void cb::ft_count::changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) {
  quorjson::element value;
  node_.try_get("active_net", value);
  long long active = 0;
  quorjson::simplify(&value, active);
  active_ = static_cast<int32_t>(active);
}

namespace lumvar_qml {

user_activity_factory& make_user_activity() {
  static user_activity_factory factory = &system_user_activity;
  return factory;
}

void watch_idle_time(cb& session, bool start) {
  if (start)
    start_watching(session);
  else
    stop_watching(session);
}

void forget_transfers(cb& session) {
  vexa::refc_obj<cb::ft_count> transfers;
  {
    vexa::rec_lock lock(session.m_lock);
    transfers = std::move(session.m_idle.transfers);
  }
  if (transfers) transfers->node().notify_remove("active_net", transfers.raw());
}

}  // namespace lumvar_qml
