#include "filexfer/plugin_session.h"

#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/files/fs.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugin_translator.h"
#include "filexfer/dispatch.h"
#include "filexfer/entry.h"
#include "filexfer/placing.h"
#include "filexfer/transfer_impl.h"
#include "flags/item.h"

namespace ft_common {

namespace {

flag::item g_refresh_on_permission("2021-07-15 QUORLUMVAR-5818 trigger refresh when remote changes fm permission",
                                   true);
flag::item g_session_modal_dialogs("2021-10-15 QUORLUMVAR-5881 make file dialogs session modal", true);
flag::item g_cancel_on_restart("2020-11-20 QUORLUMVAR-5592 cancel active tranfers when remote restarts", true);

quorjson::element text_value(const std::string& text) {
  quorjson::element value;
  value.make_string() = text;
  return value;
}

std::string stored_text(const plugin_abi::state_ref& node, const std::string& path) {
  std::string text;
  quorjson::element value = node.get(path);
  quorjson::simplify(&value, text);
  return text;
}

bool state_flag(const plugin_abi::state_ref& node, const std::string& path) {
  bool value = false;
  return node.get_bool(path, value) && value;
}

// A failed future of the same kind, for calls that cannot be made.
template <class T>
vexa::fut<T> failed(const vexa::exception& error) {
  vexa::fut<T> result;
  result.set_exception(error);
  return result;
}

}  // namespace

v4_impl::v4_impl(const vexa::refc_obj<ft::transfer_session>& session) : session_(session) {}

std::string v4_impl::start_transfer(const std::vector<std::string>& files, const std::string& destination,
                                    bool peer_initiated, const std::string& group_id,
                                    const std::string& request_key) {
  try {
    ft::send_run_request request;
    request.paths = files;
    request.transfer_type = ft_impl::transfer_impl::k_file_manager;
    request.peer_initiated = peer_initiated;
    request.group_id = group_id;
    request.destination = destination;
    request.request_key = request_key;
    return ft::start_sending_run(session_, request);
  } catch (...) {
    return {};
  }
}

bool v4_impl::system_disabled() { return ft_misc::win_session_blocked(); }

bool v4_impl::feature_enabled(const std::string& name) {
  if (name == "list") {
    session_->root().settings_init();
    return session_->root().settings_get_string("filexfer.list") == "true";
  }
  if (name == "send") return state_flag(session_->node(), "permissions.send");
  if (name == "recv") return state_flag(session_->node(), "permissions.recv");
  return false;
}

vexa::fut<quorjson::element> v4_impl::message(const quorjson::element& message, bool to_peer, bool modal) {
  std::string handler = "filexfer.message.async";
  if (to_peer) {
    handler = "filexfer.message.remote";
  } else if (modal && g_session_modal_dialogs.enabled()) {
    handler = "message.async";
  }
  try {
    return session_->root().call(handler, message);
  } catch (const vexa::exception& e) {
    return failed<quorjson::element>(e);
  }
}

vexa::fut<std::string> v4_impl::topic_link(const std::string& topic) {
  vexa::fut<std::string> link;
  vexa::fut<quorjson::element> answer;
  try {
    answer = session_->root().call("get_topic_link", text_value(topic));
  } catch (const vexa::exception& e) {
    return failed<std::string>(e);
  }
  answer.then(vexa::executor::immediate(), vexa::runnable_of([link, answer]() mutable {
    if (const vexa::exception* error = answer.exception()) {
      link.set_exception(*error);
      return;
    }
    const std::string* text = answer.get().c_string();
    link.set(text ? *text : std::string());
  }));
  return link;
}

std::string v4_impl::translate(const std::string& text) {
  return plugin::get_translator()->translate("filexfer", text.c_str());
}

std::string v4_impl::desktop_folder() { return vexa::desktop_dir(); }

std::string v4_impl::default_destination() { return ft::default_destination(session_->root()); }

bool v4_impl::peer_has_rpc() { return session_->has_rpc; }

bool v4_impl::peer_rpc_v2() { return session_->has_rpc_v2; }

bool v4_impl::skip_permission_check() { return state_flag(session_->node(), "permissions.skip_permission_check"); }

void v4_impl::set_managed_by_me(bool managed) {
  constexpr char path[] = "permissions.remote_files_managed_by_me";
  const bool stored = stored_text(session_->node(), path) == "true";
  if (managed == stored) return;
  session_->node().set_string(path, managed ? "true" : "false");
}

bool v4_impl::set_managed_remotely(bool managed) {
  const char* text = managed ? "true" : "false";
  session_->node().set_string("permissions.files_managed_remotely", text);
  if (g_refresh_on_permission.enabled()) {
    quorjson::element notice;
    notice["action"].make_string() = "notify_changed";
    notice["permission"].make_string() = text;
    try {
      // Not waited for: the GUI refreshes when it can.
      session_->root().call("filexfer.permission.remote", notice);
    } catch (const vexa::exception&) {
    }
  }
  return managed;
}

bool v4_impl::managed_remotely(bool& is_set) {
  const std::string text = stored_text(session_->node(), "permissions.files_managed_remotely");
  is_set = !text.empty();
  return text == "true";
}

bool v4_impl::audit_history_opened() { return session_->audit_history_opened(); }

void v4_impl::mark_audit_history_opened() { session_->mark_audit_history_opened(); }

void v4_impl::note_history_view_open() { session_->node().set_int("eventlog_open", 1); }

void v4_impl::park_group_id(const std::string& key, const std::string& group_id) {
  session_->park_group_id(key, group_id);
}

void v4_impl::set_audit_count(int64_t count) {
  quorjson::element value;
  value.make_number() = count;
  plugin::state_set(session_->node(), "audit.count", value);
}

bool v4_impl::is_client_side() {
  if (g_cancel_on_restart.enabled()) return session_->is_client();
  const auto program = session_->program_interface();
  return program ? program->is_client() : session_->is_client();
}

void v4_impl::send(const netbuf& packet) { session_->send_packet(packet); }

std::string v4_impl::history_key() {
  const auto program = session_->program_interface();
  if (!program) return {};
  std::string path;
  const auto into_text = [](void* user, void* value) {
    *static_cast<std::string*>(user) = netbuf(value, true).to_string();
  };
  program->this_path({into_text, &path});
  return path;
}

vexa::tr_callback* v4_impl::translator() { return plugin::get_translator(); }

vexa::refc_obj<v4_impl> make_v4_session_object(const vexa::refc_obj<ft::transfer_session>& session) {
  return vexa::refc_obj<v4_impl>(new v4_impl(session));
}

}  // namespace ft_common
