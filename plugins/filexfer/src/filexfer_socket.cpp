#include "filexfer/filexfer_socket.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/text.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "filexfer/counters.h"
#include "filexfer/flags.h"

namespace ft {

void start_send_run(transfer_session& session, const send_request& request) {
  const engine_seams seams = installed_engine_seams();
  if (seams.start_send_run) {
    seams.start_send_run(session, request);
    return;
  }
  static const vexa::errlog log("ft");
  log.log("no transfer engine: send request dropped");
}

netbuf ioctl_packet(const std::string& name, netbuf packet) {
  vexa_packet<std::string>::push(packet, name);
  vexa_packet<std::string>::push(packet, "ioctl");
  return packet;
}

}  // namespace ft

namespace {

std::vector<std::string> path_list(const quorjson::element& argument) {
  std::vector<std::string> paths;
  if (const auto* items = argument.c_array()) {
    for (const quorjson::element& item : *items) {
      if (const std::string* text = item.c_string()) paths.push_back(*text);
    }
  }
  return paths;
}

}  // namespace

// The GUI's handlers on the plug-in's node; they run on the caller's
// thread.
class filexfer_socket::options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(const vexa::refc_obj<ft::transfer_session>& session) : session_(session) {
    ++ft::counters::options;
    m_node = session->node();
  }

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    if (name == "send" || name == "sync") {
      ft::start_send_run(*session_, ft::send_request{false, name == "sync" ? 1 : 0, path_list(argument)});
    } else if (name == "select") {
      ft::start_send_run(*session_, ft::send_request{true, 0, {}});
    } else if (name == "request") {
      if (!session_->can_show_send_dialog) throw vexa::exception::function("handle_callback");
      session_->send_packet(ft::ioctl_packet("show_send_dialog"));
    } else {
      return state_callback_proxy::handle_callback(name, argument);
    }
    return {};
  }

private:
  ~options_state_callback() override { --ft::counters::options; }

  const vexa::refc_obj<ft::transfer_session> session_;
};

filexfer_socket::filexfer_socket(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* transport)
    : session_(new ft::transfer_session(program, transport)), is_client_(session_->is_client()) {
  ++ft::counters::socket;
  session_->load_permissions();
  const ft::engine_seams seams = ft::installed_engine_seams();
  if (seams.make_v4_impl && seams.make_file_ops) {
    const vexa::refc_obj<ft_common::v4_impl> plugin = seams.make_v4_impl(*session_);
    if (plugin) file_ops_ = seams.make_file_ops(*session_, plugin);
  }
  options_.reset(new options_state_callback(session_));
  for (const char* name : {"request", "send", "sync", "select"}) options_->state_callback_add(name);
}

filexfer_socket::~filexfer_socket() {
  file_ops_.reset();
  --ft::counters::socket;
}

void filexfer_socket::stop() {
  if (stopped_.exchange(true)) return;
  options_->state_callback_clear();
  if (file_ops_) {
    try {
      file_ops_->stop();
    } catch (...) {
    }
  }
  session_->shutdown();
}

void filexfer_socket::start() {
  static const vexa::errlog log("ft_start");
  if (!ft::flags::init_after_cmd_line.enabled()) send_startup_ioctls();

  std::map<std::string, std::string> options;
  quorjson::element value;
  if (session_->root().try_get("app_on.connect.filexfer", value)) quorjson::element_to_string_map(&value, options);
  const auto option = [&options](const char* key) {
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
  };
  if (options.count("limit")) {
    const std::string limit = option("limit");
    if (limit == "send" || limit == "both") session_->send_disabled = true;
    if (limit == "both") session_->recv_disabled = true;
  }
  if (ft::flags::permission_feedback.enabled()) {
    session_->node().set_int("permissions.send", session_->send_disabled ? 0 : 1);
    session_->node().set_int("permissions.recv", session_->recv_disabled ? 0 : 1);
  }
  if (ft::flags::init_after_cmd_line.enabled()) send_startup_ioctls();

  const std::string transfer = option("transfer");
  if (!transfer.empty() && !session_->send_disabled) {
    log.log("transfering files (cmd line)");
    ft::send_request request;
    request.mode = option("sync") == "true" ? 1 : 0;
    vexa::tokenize(&request.paths, transfer, ';');
    ft::start_send_run(*session_, request);
  }
}

int32_t filexfer_socket::local_message(void*) {
  static const vexa::errlog log("ft_recv");
  log.log("local message ignored");
  return 0;
}

void filexfer_socket::send_startup_ioctls() {
  for (const char* name : {"zip_on", "use_options", "can_show_send_dialog", "pre_shutdown"}) {
    session_->send_packet(ft::ioctl_packet(name));
  }
  if (ft::flags::status_updates.enabled()) session_->send_packet(ft::ioctl_packet("has_rpc"));
  if (ft::flags::permission_feedback.enabled()) {
    netbuf arguments;
    vexa_packet<bool>::push(arguments, session_->recv_disabled);
    vexa_packet<bool>::push(arguments, session_->send_disabled);
    session_->send_packet(ft::ioctl_packet("permissions", arguments));
  }
  if (ft::flags::audit_level_on_client.enabled()) {
    const auto audit = session_->audit_object();
    netbuf arguments;
    vexa_packet<long long>::push(arguments, audit ? audit->level() : 0);
    session_->send_packet(ft::ioctl_packet("audit_level", arguments));
  }
  if (ft::flags::slash_names.enabled()) session_->send_packet(ft::ioctl_packet("has_rpc_v2"));
  // Last: a peer that does not know it only logs it.
  netbuf ahead;
  vexa_packet<long long>::push(ahead, ft::transfer_session::k_ahead_limit);
  session_->send_packet(ft::ioctl_packet("small_files_ahead", ahead));
}

int32_t filexfer_socket::received(const netbuf& packet) {
  // The file manager has stopped and the container's runs are cancelled.
  if (stopped_) return 0;
  const ft::engine_seams seams = ft::installed_engine_seams();
  if (seams.dispatch) {
    try {
      seams.dispatch(*session_, packet);
      return 0;
    } catch (...) {
      // Not a transfer message: a command.
    }
  }
  try {
    handle_command(packet);
  } catch (...) {
  }
  return 0;
}

void filexfer_socket::handle_command(netbuf packet) {
  static const vexa::errlog log("ft_recv");
  std::string command;
  vexa_packet<std::string>::pop(packet, command);
  log.log_fmt_s("command %1%", command);
  if (command != "ioctl") return;
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  log.log_fmt_s("ioctl %1%", name);
  handle_ioctl(name, packet);
}

void filexfer_socket::handle_ioctl(const std::string& name, netbuf& packet) {
  ft::transfer_session& session = *session_;
  if (name == "zip_on") {
    session.zip_on = true;
  } else if (name == "zip_off") {
    session.zip_on = false;
  } else if (name == "can_show_send_dialog") {
    session.can_show_send_dialog = true;
  } else if (name == "show_send_dialog") {
    ft::start_send_run(session, ft::send_request{true, 0, {}});
  } else if (name == "use_options") {
    session.use_options = true;
  } else if (name == "pre_shutdown") {
    session.pre_shutdown = true;
  } else if (name == "has_rpc") {
    session.has_rpc = true;
    session.node().set_int("has_rpc", 1);
  } else if (name == "rpc") {
    file_ops_.get()->receive(packet);
  } else if (name == "permissions") {
    if (!ft::flags::permission_feedback.enabled() || !is_client_) return;
    bool peer_send_disabled = false;
    bool peer_recv_disabled = false;
    vexa_packet<bool>::pop(packet, peer_send_disabled);
    vexa_packet<bool>::pop(packet, peer_recv_disabled);
    const bool may_send = !(peer_recv_disabled || session.send_disabled);
    const bool may_recv = !(peer_send_disabled || session.recv_disabled);
    session.node().set_int("permissions.send", may_send ? 1 : 0);
    session.node().set_int("permissions.recv", may_recv ? 1 : 0);
  } else if (name == "audit_level") {
    if (!ft::flags::audit_level_on_client.enabled() || !is_client_) return;
    long long level = 0;
    vexa_packet<long long>::pop(packet, level);
    const auto program = session.program_interface();
    if (!program || program->version() < 10) return;
    // The host clamps to its levels; a value past the ABI's int32 must not
    // wrap into one of them.
    constexpr long long low = std::numeric_limits<int32_t>::min();
    constexpr long long high = std::numeric_limits<int32_t>::max();
    program->set_audit_level(static_cast<int32_t>(level < low ? low : level > high ? high : level));
  } else if (name == "has_rpc_v2") {
    if (ft::flags::slash_names.enabled()) session.has_rpc_v2 = true;
  } else if (name == "small_files_ahead") {
    long long limit = 0;
    vexa_packet<long long>::pop(packet, limit);
    session.peer_ahead_limit = std::max<long long>(limit, 0);
  }
}
