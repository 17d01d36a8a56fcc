#include "desktop/daemon_consent.h"

#include <map>
#include <utility>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"

namespace desktop {

namespace {

const vexa::errlog g_log("desktop");

std::string reason_text(const std::string& request) {
  const std::string purpose = request == "restart_init" ? "restart and resume" : "administrator mode";
  return "Operator would like to install the desktop service with administrator rights on this computer, for " +
         purpose + ".";
}

bool agrees(const quorjson::element& answer) {
  std::map<std::string, std::string> members;
  return quorjson::element_to_string_map(&answer, members) && members["action"] == "ok";
}

}  // namespace

daemon_install_consent::daemon_install_consent(const vexa::refc_obj<socket_session>& session, std::string request)
    : session_(session), request_(std::move(request)) {}

vexa::fut<bool> daemon_install_consent::ask() {
  quorjson::element question;
  question["title"].make_string() = "Install the desktop service";
  question["text"].make_string() = reason_text(request_);
  question["request"].make_string() = request_;
  question["expecting"].make_string() = "ok";
  g_log.log_fmt_s("asking to install the service for %1%", request_);
  vexa::fut<quorjson::element> answer;
  try {
    answer = session_->call_handler(session_->desktop_node(), k_handler, question, true);
  } catch (...) {
    answer.set_exception(vexa::exception::function("call_handler"));
  }
  vexa::fut<bool> agreed;
  answer.then(vexa::executor::immediate(), vexa::runnable_of([self = shared_from_this(), answer, agreed]() mutable {
                const bool yes = answer.status() == vexa::fut_set && agrees(answer.get());
                self->refused_ = !yes;
                agreed.set(yes);
              }));
  return agreed;
}

void daemon_install_consent::installed(bool answering) {
  g_log.log_fmt_sb("service installed for %1%: %2%", request_, answering);
  quorjson::element outcome;
  outcome["installed"].make_string() = answering ? "true" : "false";
  try {
    session_->call_handler(session_->desktop_node(), k_outcome_handler, outcome, true);
  } catch (...) {
  }
}

}  // namespace desktop
