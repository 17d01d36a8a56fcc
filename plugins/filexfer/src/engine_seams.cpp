#include "filexfer/engine_seams.h"

#include <mutex>
#include <utility>

#include "filexfer/dispatch.h"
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
