#include "filexfer/consent.h"

#include <string>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/text/text.h"
#include "flags/item.h"

namespace ft_file {

namespace {

flag::item action_buttons("2021-05-31 QUORLUMVAR-5782 change yes no dialogs to action based", true);
flag::item translatable_notice("2021-06-29 QUORLUMVAR-5807 make file manager audit level notice text translatable",
                               true);
flag::item open_event_log("2022-09-06 QUORLUMVAR-6099 open eventlog when fm is opened for first time", true);

std::string this_side(ft_common::v4_ifc& session) { return session.is_client_side() ? "client" : "desk"; }
std::string other_side(ft_common::v4_ifc& session) { return session.is_client_side() ? "desk" : "client"; }

vexa::fut<bool> settled(bool value) {
  vexa::fut<bool> answer;
  answer.set(value);
  return answer;
}

// The value of a future that is complete; a failure counts as false.
bool value_or_refusal(const vexa::fut<bool>& answer) {
  try {
    return answer.get();
  } catch (...) {
    return false;
  }
}

void permission_record(ft_audit::audit_object& audit, ft_common::v4_ifc& session, const std::string& group_id,
                       const std::string& state) {
  audit.write_record(ft_audit::k_session_audit, "filexfer", "",
                     {{"event_group_id", group_id},
                      {"type", "permission"},
                      {"state", state},
                      {"source", ""},
                      {"origin", other_side(session)},
                      {"target", this_side(session)}});
}

std::string dialog_text(ft_common::v4_ifc& session, ft_audit::audit_object& audit, const std::string& link) {
  const bool client = session.is_client_side();
  if (audit.level() != 2 || link.empty()) {
    return session.translate(client ? "[output=html]The operator would like to manage your files."
                                    : "[output=html]The client would like to manage your files.");
  }
  const std::string placeholder = translatable_notice.enabled() ? "%1%" : "{topic_link}";
  const std::string who = client ? "operator" : "client";
  std::string text = session.translate("[output=html]The " + who +
                                       " would like to manage your files. All File Manager actions and file "
                                       "transfer related metadata will be logged. <a _TC=\"link1\" href=\"" +
                                       placeholder + "\">Learn more</a>");
  vexa::replace_all(text, placeholder, link);
  return text;
}

void show_dialog(const vexa::refc_obj<ft_common::v4_ifc>& session, ft_audit::audit_object& audit,
                 const std::string& link, vexa::fut<bool> pending) {
  try {
    quorjson::element dialog;
    dialog["buttons"].make_string() = "yes|no";
    dialog["titlesForButtons.yes"].make_string() = session->translate(action_buttons.enabled() ? "Allow" : "Approve");
    dialog["titlesForButtons.no"].make_string() = session->translate("Deny");
    dialog["title"].make_string() = session->translate("[]Permissions");
    dialog["text"].make_string() = dialog_text(*session, audit, link);
    const vexa::fut<quorjson::element> reply = session->message(dialog, false, true);
    reply.then(vexa::executor::immediate(), vexa::runnable_of([session, reply, pending]() mutable {
                 // An answer that failed is no consent: what waits is
                 // refused, nothing is stored, and the peer's next forced
                 // request asks again.
                 bool granted = false;
                 bool answered = false;
                 try {
                   const quorjson::element* action = reply.get().c_get("action");
                   granted = action && action->to_stdstring() == "yes";
                   answered = true;
                 } catch (...) {
                 }
                 try {
                   if (answered) session->set_managed_remotely(granted);
                 } catch (...) {
                 }
                 try {
                   pending.set(granted);
                 } catch (...) {
                 }
               }));
  } catch (...) {
    try {
      pending.set(false);
    } catch (...) {
    }
  }
}

}  // namespace

consent::consent(const vexa::refc_obj<ft_common::v4_ifc>& session, const vexa::refc_obj<ft_audit::audit_object>& audit)
    : session_(session), audit_(audit) {}

vexa::fut<bool> consent::local_permission(const std::string& command) {
  if (command == "send_dest" && !session_->feature_enabled("send")) return settled(false);
  return settled(session_->feature_enabled("list"));
}

vexa::fut<bool> consent::remote_permission(const std::string& command, bool force) {
  if (command == "send_dest" && !session_->feature_enabled("send")) return settled(false);
  bool stored = false;
  const bool granted = session_->managed_remotely(stored);
  if (stored && !force) return settled(granted);

  const std::string group_id = ft_audit::new_event_group_id();
  permission_record(*audit_, *session_, group_id, "request");

  vexa::fut<bool> answer;
  if (!session_->feature_enabled("list")) {
    answer = settled(session_->set_managed_remotely(false));
  } else if (session_->skip_permission_check()) {
    answer = settled(session_->set_managed_remotely(true));
  } else {
    bool ask = false;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!asked_ || (force && pending_.status() != vexa::fut_pending)) {
        asked_ = true;
        pending_ = vexa::fut<bool>();
        ask = true;
      }
      answer = pending_;
    }
    if (ask) {
      const vexa::refc_obj<ft_common::v4_ifc> session = session_;
      vexa::fut<std::string> link = session->topic_link("file-transfer-audit-level");
      // A link that cannot be had is no link: the dialog then shows the
      // short text, and the requests still get their answer.
      const vexa::refc_obj<ft_audit::audit_object> audit = audit_;
      link.then(vexa::executor::immediate(), vexa::runnable_of([session, audit, link, answer] {
                  std::string known;
                  try {
                    known = link.get();
                  } catch (...) {
                  }
                  show_dialog(session, *audit, known, answer);
                }));
    }
  }

  vexa::fut<bool> decided;
  const vexa::refc_obj<ft_common::v4_ifc> session = session_;
  const vexa::refc_obj<ft_audit::audit_object> audit = audit_;
  answer.then(vexa::executor::immediate(), vexa::runnable_of([session, audit, group_id, answer, decided]() mutable {
                const bool allowed = value_or_refusal(answer);
                try {
                  permission_record(*audit, *session, group_id, allowed ? "grant" : "deny");
                  if (allowed) session->note_history_view_open();
                } catch (...) {
                }
                decided.set(allowed);
              }));
  return decided;
}

void consent::stop() {
  vexa::fut<bool> pending;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    pending = pending_;
  }
  try {
    if (pending.status() == vexa::fut_pending) pending.set(false);
  } catch (...) {
    // The answer came first.
  }
}

const quorjson::element& list_served(ft_common::v4_ifc& session, ft_audit::audit_object& audit,
                                     const quorjson::element& result) {
  const quorjson::element* status = result.c_get("status");
  const bool done = !status || (status->c_number() && *status->c_number() == 200);
  if (done && !session.audit_history_opened()) {
    session.mark_audit_history_opened();
    if (open_event_log.enabled()) session.note_history_view_open();
    audit.write_record(
        ft_audit::k_server_audit, "filexfer", "",
        {{"type", "manager"}, {"state", "open"}, {"origin", other_side(session)}, {"target", this_side(session)}});
  }
  return result;
}

}  // namespace ft_file
