// The desk session's transfer templates and e-mail invitation template:
// blocking server calls made on the GUI's thread, whose failures the GUI
// sees only as false, an empty text or empty members.

#include <optional>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "common/session/transfer_template.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& lumvar_log() {
  static const vexa::errlog log("quorlumvar");
  return log;
}

bool valid_template(TransferTemplate t) {
  return t == TransferTemplate::ATTACH || t == TransferTemplate::RESUME;
}

// One call of the template's function: a query without value, else the
// value to set. The resume template's answer may leave out whether it is
// published; the attach template's must not.
quor::control_rpc::transfer_reply template_call(quor::control_rpc& rpc, TransferTemplate t,
                                                std::optional<int32_t> value) {
  return t == TransferTemplate::RESUME ? rpc.transfer_status(value) : rpc.transfer_action(value);
}

const char* published_key(TransferTemplate t) {
  return t == TransferTemplate::RESUME ? "resume_rights_published" : "attach_rights_published";
}

}  // namespace

bool session::check_transfer_status(bool& published, TransferTemplate t) {
  if (!valid_template(t)) {
    lumvar_log().log_fmt("invalid template argument provided");
    return false;
  }
  if (m_session_type != SESSION_DESK) {
    published = false;
    return false;
  }
  try {
    const quor::control_rpc::transfer_reply reply = template_call(*control_rpc_ref(), t, std::nullopt);
    if (reply.text.empty()) {
      published = false;
      return false;
    }
    if (reply.published) published = *reply.published;
    return true;
  } catch (const vexa::exception&) {
  } catch (const quor::control_rpc::exception&) {
  }
  published = false;
  return false;
}

std::string session::transfer_action(bool withdraw, TransferTemplate t) {
  std::string text;
  if (!valid_template(t)) {
    lumvar_log().log_fmt("invalid template argument provided");
    return text;
  }
  if (m_session_type != SESSION_DESK) return text;
  try {
    const vexa::object<quor::control_rpc> rpc = control_rpc_ref();
    const quor::control_rpc::transfer_reply current = template_call(*rpc, t, std::nullopt);
    text = current.text;
    if (text.empty()) return text;
    const bool published = current.published.value_or(false);
    // Withdrawing rights that are not published leaves them so: setting
    // the value would publish them while the GUI is told they are not.
    if (!withdraw || published) template_call(*rpc, t, withdraw ? 0 : 1);
    m_config->set(published_key(t), withdraw ? "false" : "true");
  } catch (const vexa::exception&) {
  } catch (const quor::control_rpc::exception&) {
  }
  return text;
}

std::map<std::string, std::string> session::request_email_template(const std::string& name) {
  std::map<std::string, std::string> result;
  if (m_session_type != SESSION_DESK) return result;
  result["subject"];
  result["htmlbody"];
  result["body"];
  try {
    const quor::control_rpc::email_template_texts texts = control_rpc_ref()->email_template(name);
    result["subject"] = texts.subject;
    result["htmlbody"] = texts.html_body;
    result["body"] = texts.plain_body;
  } catch (const vexa::exception&) {
  } catch (const quor::control_rpc::exception&) {
  }
  return result;
}

}  // namespace quor_lumvar
