#include "qml_lumvar/startup/session_limit.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "common/plugin-host/plugins.h"
#include "qml_lumvar/startup/shutdown.h"

namespace lumvar_qml {

std::atomic<int32_t> g_auto_close_sessions{0};

namespace {

constexpr int k_session_limit = 10;

std::mutex& maker_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

gui_session_maker& maker_slot() {
  static auto* const maker = new gui_session_maker;
  return *maker;
}

gui_session_maker current_maker() {
  const std::lock_guard<std::mutex> hold(maker_mutex());
  return maker_slot();
}

}  // namespace

void check_session_limit() {
  if (lumvar::sessions_count() < k_session_limit) return;
  quor_lumvar::plugins::dump_counters();
  throw vexa::exception(
      quor_lumvar::get_translator().translate("main", "[]Maximum number of active sessions reached."));
}

void set_gui_session_maker(gui_session_maker maker) {
  const std::lock_guard<std::mutex> hold(maker_mutex());
  maker_slot() = std::move(maker);
}

bool check_connect_restore(const std::vector<std::string>& args) {
  static const vexa::errlog log("check_connect_restore");
  if (std::find(args.begin(), args.end(), "--connect-restore") == args.end()) return false;

  ++g_auto_close_sessions;
  check_session_limit();
  const gui_session_maker maker = current_maker();
  vexa::object<quor_lumvar::session> session;
  if (maker) session = maker();
  if (!session) {
    log.log("no GUI session object to restore into");
    throw vexa::exception("invalid connect resume specified");
  }

  std::string locked_by;
  if (!session->connect_check(&locked_by)) {
    if (!locked_by.empty()) throw vexa::exception("session in use by another process (" + locked_by + ")");
    throw vexa::exception("invalid connect resume specified");
  }
  session->connect();
  return true;
}

}  // namespace lumvar_qml
