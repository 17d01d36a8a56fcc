#include "filexfer/engine_seams.h"

#include <mutex>
#include <utility>

#include "filexfer/audit.h"
#include "filexfer/dispatch.h"
#include "filexfer/file_manager.h"
#include "filexfer/plugin_session.h"

namespace ft {

namespace {

std::mutex g_mutex;

engine_seams& seams() {
  static engine_seams installed;
  return installed;
}

// The bundle's own parts, for every seam nobody replaced.
void fill_defaults(engine_seams& chosen) {
  if (!chosen.dispatch) chosen.dispatch = &on_transfer_message;
  if (!chosen.start_send_run) chosen.start_send_run = &send_files;
  if (!chosen.make_v4_impl) {
    chosen.make_v4_impl = [](transfer_session& session) {
      return ft_common::make_v4_session_object(vexa::refc_obj<transfer_session>(&session));
    };
  }
  if (!chosen.make_speed_meter) chosen.make_speed_meter = &ft_impl::make_rate_meter;
  if (!chosen.make_audit) {
    chosen.make_audit = [](plugin_abi::audit_ifc* sink, const vexa::refc_obj<ft_common::v4_impl>& plugin) {
      return vexa::refc_obj<ft_audit::audit_ifc>(ft_audit::make_audit(sink, plugin));
    };
  }
  if (!chosen.make_file_ops) {
    chosen.make_file_ops = [](transfer_session& session, const vexa::refc_obj<ft_common::v4_impl>& plugin) {
      return ft_file::alloc_file_ops(session, plugin);
    };
  }
}

}  // namespace

void install_engine_seams(engine_seams replacement) {
  const std::lock_guard<std::mutex> hold(g_mutex);
  seams() = std::move(replacement);
}

engine_seams installed_engine_seams() {
  engine_seams chosen;
  {
    const std::lock_guard<std::mutex> hold(g_mutex);
    chosen = seams();
  }
  fill_defaults(chosen);
  return chosen;
}

}  // namespace ft
