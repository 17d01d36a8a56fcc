#include "filexfer/transfer_session.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "filexfer/engine_seams.h"

namespace ft {

namespace {

// How long the connection's end waits for its runs to clean up: less than
// the program's end waits for its sessions.
constexpr auto k_cleanup_wait = std::chrono::seconds(25);

const vexa::errlog& log() {
  static const vexa::errlog instance("ft");
  return instance;
}

plugin_abi::state_ifc* program_state(plugin_abi::session_program_ifc* program, const std::string& path) {
  return program->state(xapi_in<std::string>::local(), &path);
}

}  // namespace

transfer_session::transfer_session(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* transport)
    : program_(program),
      transport_(transport),
      is_client_(program->is_client()),
      node_(program_state(program, "filexfer")),
      root_(program_state(program, "")),
      executor_(vexa::scheduler_pool()) {
  root_.settings_init();
}

transfer_session::~transfer_session() = default;

void transfer_session::load_permissions() {
  send_disabled = root_.settings_get_string("filexfer.send") != "true";
  recv_disabled = root_.settings_get_string("filexfer.recv") != "true";
  const engine_seams seams = installed_engine_seams();
  vexa::refc_obj<ft_common::v4_impl> plugin;
  if (seams.make_v4_impl) plugin = seams.make_v4_impl(*this);
  if (seams.make_audit) {
    plugin_abi::audit_ifc* host_audit = nullptr;
    if (const auto program = program_interface()) host_audit = program->audit();
    vexa::refc_obj<ft_audit::audit_ifc> audit = seams.make_audit(host_audit, plugin);
    const vexa::rec_lock hold(lock_);
    audit_ = audit;
  }
  schedule_active_net_update();
}

void transfer_session::add_transfer(const vexa::refc_obj<transfer_ifc>& transfer) {
  bool kept = false;
  {
    const vexa::rec_lock hold(lock_);
    if (!shut_down_) {
      active_[transfer->key()] = transfer;
      kept = true;
    }
  }
  if (kept) {
    schedule_active_net_update();
    return;
  }
  // Shutdown has cancelled the runs it found; one that comes later would
  // find nobody to stop it.
  try {
    transfer->cancel();
  } catch (...) {
  }
}

void transfer_session::remove_transfer(const vexa::refc_obj<transfer_ifc>& transfer) {
  {
    const vexa::rec_lock hold(lock_);
    active_.erase(transfer->key());
  }
  schedule_active_net_update();
}

vexa::refc_obj<transfer_ifc> transfer_session::find_transfer(const std::string& key) {
  const vexa::rec_lock hold(lock_);
  const auto found = active_.find(key);
  return found == active_.end() ? vexa::refc_obj<transfer_ifc>() : found->second;
}

void transfer_session::finish_transfer(const std::string& key, int32_t count) {
  {
    const vexa::rec_lock hold(lock_);
    if (active_.erase(key) != 0 && count > 0) finished_[key] = count;
  }
  schedule_active_net_update();
}

bool transfer_session::count_down_finished(const std::string& key) {
  const vexa::rec_lock hold(lock_);
  const auto found = finished_.find(key);
  if (found == finished_.end()) return false;
  if (--found->second <= 0) finished_.erase(found);
  return true;
}

void transfer_session::send_packet(const netbuf& packet) {
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport;
  {
    const vexa::rec_lock hold(lock_);
    transport = transport_;
  }
  if (!transport) return;
  netbuf copy = packet;
  transport->send(copy.get_ptr());
}

vexa::refc_obj<ft_audit::audit_ifc> transfer_session::audit_object() {
  const vexa::rec_lock hold(lock_);
  return audit_;
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> transfer_session::program_interface() {
  const vexa::rec_lock hold(lock_);
  return program_;
}

void transfer_session::post_chat_notice(const std::string& text, const std::map<std::string, std::string>& arguments) {
  try {
    const auto program = program_interface();
    if (!program) return;
    std::map<std::string, std::string> line = arguments;
    line["text"] = text;
    line["header"] = "simple";
    line["translate"] = "true";
    program->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
  } catch (...) {
  }
}

std::string transfer_session::role_name() { return is_client_ ? "client" : "desk"; }

bool transfer_session::is_client() { return is_client_; }

void transfer_session::park_group_id(const std::string& key, const std::string& group_id) {
  const vexa::rec_lock hold(lock_);
  parked_group_ids_[key] = group_id;
}

std::string transfer_session::take_group_id(const std::string& key) {
  const vexa::rec_lock hold(lock_);
  const auto found = parked_group_ids_.find(key);
  if (found == parked_group_ids_.end()) return {};
  std::string group_id = std::move(found->second);
  parked_group_ids_.erase(found);
  return group_id;
}

bool transfer_session::audit_history_opened() {
  const vexa::rec_lock hold(lock_);
  return audit_history_opened_;
}

void transfer_session::mark_audit_history_opened() {
  const vexa::rec_lock hold(lock_);
  audit_history_opened_ = true;
}

void transfer_session::shutdown() {
  vexa::refc_obj<ft_audit::audit_ifc> audit;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport;
  std::map<std::string, vexa::refc_obj<transfer_ifc>> runs;
  {
    const vexa::rec_lock hold(lock_);
    shut_down_ = true;
    std::swap(audit, audit_);
    std::swap(program, program_);
    std::swap(transport, transport_);
    // Taken, not copied: a finished run's sink stays in the table and holds
    // the run, which holds this container, so a kept table never ends.
    std::swap(runs, active_);
  }
  for (const auto& [key, run] : runs) {
    try {
      run->cancel();
    } catch (...) {
    }
  }
  runs.clear();
  // The runs clean up on their own threads, and the program may end right
  // after its session: its received files and work folders would stay.
  {
    std::unique_lock<std::mutex> hold(runs_mutex_);
    if (!runs_ended_.wait_for(hold, k_cleanup_wait, [this] { return open_runs_ == 0; })) {
      log().log(vexa::fmt("%1% runs did not end").add(std::to_string(open_runs_)).str());
    }
  }
  if (audit) {
    try {
      audit->close();
    } catch (...) {
    }
  }
}

void transfer_session::run_started() {
  const std::lock_guard<std::mutex> hold(runs_mutex_);
  ++open_runs_;
}

void transfer_session::run_ended() {
  {
    const std::lock_guard<std::mutex> hold(runs_mutex_);
    --open_runs_;
  }
  runs_ended_.notify_all();
}

void transfer_session::schedule_active_net_update() {
  const vexa::refc_obj<transfer_session> self(this);
  executor_.execute(vexa::runnable_of([self] { self->update_active_net(); }));
}

void transfer_session::update_active_net() {
  try {
    bool network = false;
    {
      const vexa::rec_lock hold(lock_);
      for (const auto& [key, run] : active_) {
        if (run->counts_as_network()) {
          network = true;
          break;
        }
      }
    }
    node_.set_int("active_net", network ? 1 : 0);
  } catch (...) {
  }
}

}  // namespace ft
