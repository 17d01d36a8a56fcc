#include "filexfer/file_manager.h"

#include <atomic>
#include <set>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/markup.h"
#include "base/text/text.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "flags/item.h"

namespace ft_file {

namespace {

flag::item notify_changed("2021-07-15 QUORLUMVAR-5818 trigger refresh when remote changes fm permission", true);

// Shared by every connection of the plug-in.
std::atomic<int64_t> g_blob_id{0};

const char* const k_handler_names[] = {"list",
                                       "mv",
                                       "mkdir",
                                       "rm",
                                       "mv.remote",
                                       "mkdir.remote",
                                       "rm.remote",
                                       "list.remote",
                                       "send_dest",
                                       "send_dest.remote",
                                       "desktop_directory",
                                       "desktop_directory.remote",
                                       "drop_location.remote",
                                       "drop_location",
                                       "message.remote",
                                       "permission",
                                       "permission.remote",
                                       "audit.history"};

const vexa::errlog& rpc_log() {
  static const vexa::errlog instance("ft_file");
  return instance;
}

using outcome = vexa::svar2<quorjson::element>;

// The outcome of a complete future.
template <class T>
outcome outcome_of(const vexa::fut<T>& done, quorjson::element (*value)(const T&)) {
  try {
    return outcome::of_value(value(done.get()));
  } catch (const vexa::exception& e) {
    return outcome::of_exception(e);
  } catch (const std::exception& e) {
    return outcome::of_exception(vexa::exception(e.what()));
  }
}

quorjson::element same(const quorjson::element& value) { return value; }

quorjson::element status_only(long long status) {
  quorjson::element reply;
  reply["status"].make_number() = status;
  return reply;
}

// Runs work once done is complete, on the thread that completes it.
template <class T, class F>
void when_done(const vexa::fut<T>& done, F work) {
  done.then(vexa::executor::immediate(), vexa::runnable_of(std::move(work)));
}

template <class T>
vexa::fut<T> settled(const T& value) {
  vexa::fut<T> made;
  made.set(value);
  return made;
}

// The peer decides what its message says, not how it looks: its texts are
// shown as plain text, without the markup that would make them HTML.
std::string plain_text(std::string text) {
  while (text.size() > 1 && text.front() == '[') {
    const size_t end = text.find(']');
    if (end == std::string::npos) break;
    text.erase(0, end + 1);
  }
  return ::escape_html(text);
}

quorjson::element plain_message(const quorjson::element& args) {
  quorjson::element shown = args;
  if (const auto* members = args.c_object()) {
    for (const auto& [key, value] : *members) {
      if (const std::string* text = value.c_string()) shown[key].make_string() = plain_text(*text);
    }
  }
  return shown;
}

const std::set<std::string>& remote_commands() {
  static const std::set<std::string> names{
      "mv.remote", "mkdir.remote", "rm.remote", "list.remote", "desktop_directory.remote", "drop_location.remote"};
  return names;
}

class handler_proxy final : public plugin::state_callback_proxy {
public:
  explicit handler_proxy(const vexa::refc_obj<callback_handler>& handler)
      : state_callback_proxy(vexa::scheduler_pool()), handler_(handler) {}

  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& args) override {
    return handler_->handle(name, args);
  }

private:
  const vexa::refc_obj<callback_handler> handler_;
};

class file_manager final : public file_ops {
public:
  file_manager(const plugin_abi::state_ref& node, const vexa::refc_obj<callback_handler>& handler)
      : handler_(handler), proxy_(new handler_proxy(handler)) {
    proxy_->m_node = node;
    for (const char* name : k_handler_names) proxy_->state_callback_add(name);
  }

  void receive(const netbuf& message) override { handler_->rpc_received(message); }
  void stop() override {
    proxy_->state_callback_clear();
    handler_->stop();
  }

private:
  ~file_manager() override { proxy_->state_callback_clear(); }

  const vexa::refc_obj<callback_handler> handler_;
  const vexa::refc_obj<handler_proxy> proxy_;
};

}  // namespace

callback_handler::callback_handler(const vexa::refc_obj<ft_common::v4_ifc>& session,
                                   const vexa::refc_obj<ft_audit::audit_object>& audit)
    : session_(session), audit_(audit), consent_(session, audit), commands_(vexa::scheduler_pool()) {}

callback_handler::~callback_handler() = default;

vexa::fut<quorjson::element> callback_handler::run_audited(const vexa::refc_obj<ft_audit::audit_request>& request,
                                                           const vexa::fut<bool>& permission, action work) {
  vexa::fut<quorjson::element> reply;
  const vexa::refc_obj<callback_handler> self(this);
  when_done(permission, [self, request, permission, work, reply] {
    self->commands_.execute(vexa::runnable_of([request, permission, work, reply]() mutable {
      bool allowed = false;
      try {
        allowed = permission.get();
      } catch (...) {
      }
      outcome result;
      try {
        result = outcome::of_value(work(allowed));
      } catch (const vexa::exception& e) {
        result = outcome::of_exception(e);
      } catch (const std::exception& e) {
        result = outcome::of_exception(vexa::exception(e.what()));
      }
      reply.set(request->finish(result));
    }));
  });
  return reply;
}

vexa::fut<quorjson::element> callback_handler::handle(const std::string& name, const quorjson::element& args) {
  if (vexa::ends_with(name, ".remote") && !session_->peer_has_rpc()) {
    throw vexa::exception::function("handle_callback_ex");
  }
  const vexa::refc_obj<callback_handler> self(this);
  ft_common::v4_ifc& session = *session_;

  if (name == "list") {
    const auto request = audit_->begin_request(name, args, false);
    return run_audited(request, consent_.local_permission(name),
                       [self, args](bool allowed) { return list_command(*self->session_, args, allowed); });
  }
  if (name == "mv" || name == "mkdir" || name == "rm") {
    const auto request = audit_->begin_request(name, args, false);
    return run_audited(request, consent_.local_permission(name), [self, name, args](bool allowed) {
      return file_command(*self->session_, name, args, allowed, false);
    });
  }
  if (name == "send_dest") {
    const auto request = audit_->begin_request(name, args, false);
    request->mark_quiet();
    quorjson::element copy = args;
    copy["event_group_id"].make_string() = request->event_group_id();
    return run_audited(request, consent_.local_permission(name), [self, copy](bool allowed) {
      return file_command(*self->session_, "send_dest", copy, allowed, false);
    });
  }
  if (name == "desktop_directory" || name == "drop_location") {
    const auto request = audit_->begin_request(name, args, false);
    return run_audited(request, consent_.local_permission(name),
                       [self, name](bool allowed) { return location_command(*self->session_, name, allowed); });
  }

  // The reply that the audit request makes of the peer's answer.
  const auto finished_by = [](const vexa::refc_obj<ft_audit::audit_request>& request,
                              const vexa::fut<quorjson::element>& answer) {
    vexa::fut<quorjson::element> reply;
    when_done(answer, [request, answer, reply]() mutable { reply.set(request->finish(outcome_of(answer, same))); });
    return reply;
  };
  if (remote_commands().count(name)) {
    const auto request = audit_->begin_request(name, args, false);
    return finished_by(request, rpc_request(name.substr(0, name.size() - 7), args));
  }
  if (name == "send_dest.remote") {
    const auto request = audit_->begin_request(name, args, false);
    request->mark_quiet();
    const std::string blob = "blob_" + std::to_string(++g_blob_id);
    session.park_group_id(blob, request->event_group_id());
    quorjson::element copy = args;
    copy["remote_rpc_blob"].make_string() = blob;
    return finished_by(request, rpc_request("send_dest", copy));
  }
  if (name == "message.remote") return rpc_request("message.async", args);
  if (name == "permission.remote") return rpc_request("permission", args);
  if (name == "permission") {
    const auto request = audit_->begin_request(name, args, false);
    const quorjson::element* action = args.c_get("action");
    const std::string wanted = action ? action->to_stdstring() : std::string();
    if (wanted != "grant" && wanted != "revoke") {
      return settled(request->finish(outcome::of_exception(vexa::exception("unknown cmd"))));
    }
    session.set_managed_remotely(wanted == "grant");
    return settled(request->finish(outcome::of_value(status_only(200))));
  }
  if (name == "audit.history") return settled(audit_->history_page(args));
  throw vexa::exception("unknown cmd");
}

vexa::fut<quorjson::element> callback_handler::rpc_request(const std::string& command, const quorjson::element& args) {
  netbuf packet;
  args.push(packet);
  vexa_packet<std::string>::push(packet, command);
  const vexa::fut<netbuf> call = calls_.add(packet);
  for (const char* field : {"req", "rpc", "ioctl"}) vexa_packet<std::string>::push(packet, field);
  session_->send(packet);

  vexa::fut<quorjson::element> result;
  when_done(call, [call, result]() mutable {
    try {
      netbuf answer = call.get();
      std::string error;
      vexa_packet<std::string>::pop(answer, error);
      if (!error.empty()) {
        result.set_exception(vexa::exception("remote error: " + error));
        return;
      }
      quorjson::element reply;
      reply.pop(answer, false);
      result.set(reply);
    } catch (const vexa::exception& e) {
      result.set_exception(e);
    }
  });
  return result;
}

void callback_handler::rpc_received(netbuf packet) {
  std::string kind;
  uint64_t call_id = 0;
  try {
    vexa_packet<std::string>::pop(packet, kind);
    if (kind == "res") {
      calls_.received(packet);
      return;
    }
    if (kind != "req") return;
    vexa::rpc_call::pop(packet, call_id);
  } catch (const vexa::exception& e) {
    // Without a call id there is nobody to answer.
    rpc_log().log_fmt_s("error running rpc: %1%", e.description());
    return;
  }

  std::string command;
  quorjson::element args;
  std::string error;
  try {
    vexa_packet<std::string>::pop(packet, command);
    serve(command, call_id, packet, args);
    return;
  } catch (const vexa::exception& e) {
    error = e.description();
  } catch (...) {
  }
  rpc_log().log_fmt_s("error running rpc: %1%", error);
  try {
    rpc_finish(audit_->begin_request(command, args, true), call_id,
               outcome::of_exception(vexa::exception("unknown cmd")));
  } catch (...) {
  }
}

void callback_handler::serve(const std::string& command, uint64_t call_id, netbuf& packet, quorjson::element& args) {
  const vexa::refc_obj<callback_handler> self(this);
  if (command == "send_dest") {
    args.pop(packet, false);
    const auto request = audit_->begin_request(command, args, true);
    quorjson::element copy = args;
    copy["event_group_id"].make_string() = request->event_group_id();
    request->mark_quiet();
    const vexa::fut<bool> permission = consent_.remote_permission(command, false);
    reply_to_peer(call_id, run_audited(request, permission, [self, copy](bool allowed) {
                    return file_command(*self->session_, "send_dest", copy, allowed, true);
                  }));
  } else if (command == "list") {
    args.pop(packet, false);
    const quorjson::element kept = args;
    const auto request = audit_->begin_request(command, args, true);
    const vexa::fut<bool> permission = consent_.remote_permission(command, false);
    reply_to_peer(call_id, run_audited(request, permission, [self, kept](bool allowed) {
                    quorjson::element listed;
                    try {
                      listed = list_command(*self->session_, kept, allowed);
                    } catch (...) {
                      throw vexa::exception::function("operator()");
                    }
                    return list_served(*self->session_, *self->audit_, listed);
                  }));
  } else if (command == "mv" || command == "mkdir" || command == "rm") {
    args.pop(packet, false);
    const quorjson::element kept = args;
    const auto request = audit_->begin_request(command, args, true);
    const vexa::fut<bool> permission = consent_.remote_permission(command, false);
    reply_to_peer(call_id, run_audited(request, permission, [self, command, kept](bool allowed) {
                    return file_command(*self->session_, command, kept, allowed, true);
                  }));
  } else if (command == "desktop_directory" || command == "drop_location") {
    args.pop(packet, false);
    const auto request = audit_->begin_request(command, args, true);
    const vexa::fut<bool> permission = consent_.remote_permission(command, false);
    reply_to_peer(call_id, run_audited(request, permission, [self, command](bool allowed) {
                    return location_command(*self->session_, command, allowed);
                  }));
  } else if (command == "message.async") {
    args.pop(packet, false);
    reply_to_peer(call_id, session_->message(plain_message(args), false, true));
  } else if (command == "permission") {
    args.pop(packet, false);
    const quorjson::element* action = args.c_get("action");
    const std::string wanted = action ? action->to_stdstring() : std::string();
    if (wanted == "request") {
      const vexa::fut<bool> granted = consent_.remote_permission(command, true);
      when_done(granted, [self, call_id, granted] {
        quorjson::element reply = status_only(200);
        bool allowed = false;
        try {
          allowed = granted.get();
        } catch (...) {
        }
        reply["granted"].make_number() = allowed ? 1 : 0;
        self->rpc_resp_send(call_id, outcome::of_value(reply));
      });
    } else if (wanted == "notify_changed" && notify_changed.enabled()) {
      const quorjson::element* permission = args.c_get("permission");
      session_->set_managed_by_me(permission && permission->to_stdstring() == "true");
      rpc_resp_send(call_id, outcome::of_value(status_only(200)));
    } else {
      throw vexa::exception("invalid `action` parameter for `permission` cmd");
    }
  } else {
    throw vexa::exception();
  }
}

void callback_handler::reply_to_peer(uint64_t call_id, const vexa::fut<quorjson::element>& reply) {
  const vexa::refc_obj<callback_handler> self(this);
  when_done(reply, [self, call_id, reply] { self->rpc_resp_send(call_id, outcome_of(reply, same)); });
}

void callback_handler::rpc_finish(const vexa::refc_obj<ft_audit::audit_request>& request, uint64_t call_id,
                                  const outcome& result) {
  rpc_resp_send(call_id, outcome::of_value(request->finish(result)));
}

void callback_handler::rpc_resp_send(uint64_t call_id, const outcome& result) {
  static const vexa::errlog log("rpc_resp_send");
  netbuf packet;
  if (result.tag() == 1) {
    result.value().push(packet);
    vexa_packet<std::string>::push(packet, "");
  } else {
    const std::string text = result.tag() == 2 ? result.error().description() : std::string();
    log.log_fmt_s("error: %1%", text);
    vexa_packet<std::string>::push(packet, text.empty() ? "na" : text);
  }
  vexa_packet<unsigned long long>::push(packet, call_id);
  for (const char* field : {"res", "rpc", "ioctl"}) vexa_packet<std::string>::push(packet, field);
  session_->send(packet);
}

void callback_handler::stop() {
  consent_.stop();
  calls_.clean("clearing");
}

vexa::refc_obj<file_ops> alloc_file_ops(const plugin_abi::state_ref& node,
                                        const vexa::refc_obj<ft_common::v4_ifc>& session,
                                        const vexa::refc_obj<ft_audit::audit_object>& audit) {
  if (!node) throw vexa::exception("state_ref");
  const vexa::refc_obj<callback_handler> handler(new callback_handler(session, audit));
  return vexa::refc_obj<file_ops>(new file_manager(node, handler));
}

vexa::refc_obj<file_ops> alloc_file_ops(ft::transfer_session& container,
                                        const vexa::refc_obj<ft_common::v4_ifc>& session) {
  vexa::refc_obj<ft_audit::audit_object> audit(dynamic_cast<ft_audit::audit_object*>(container.audit_object().raw()));
  if (!audit) audit = ft_audit::make_audit(nullptr, session);
  return alloc_file_ops(container.node(), session, audit);
}

}  // namespace ft_file
