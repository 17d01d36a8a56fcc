#include "common/texts/lang_description.h"

#include <cstdint>

#include "base/log/fmt.h"
#include "base/text/markup.h"
#include "base/text/text.h"

namespace quor_lumvar {

namespace {

constexpr const char* k_context = "session";
constexpr const char* k_server_heading =
    "[output=html]Server <_arg _T=\"srv\">%1%</_arg> reported error: <br/><br/>";
constexpr const char* k_connect_heading = "[output=html]Error connecting to server <_arg _T=\"srv\">%1%</_arg>!<br/><br/>";
constexpr const char* k_general_error = "[output=html]General/server error.";
constexpr const char* k_no_transport = "Could not find any working transport";

const char* code_text(int32_t code) {
  using quor::control_rpc;
  switch (code) {
    case control_rpc::E_PROTOCOL:
      return "[output=html]Protocol/network error.";
    case control_rpc::E_NOT_EXISTING:
      return "[output=html]User or host does not exist.";
    case control_rpc::E_RESOLVE:
      return "[output=html]Error resolving hostname.";
    case control_rpc::E_NOT_ALLOWED:
      return "[output=html]Only privileged users are allowed to log into proxy.";
    case control_rpc::E_ALREADY:
      return "[output=html]Privileged user with provided username already exists, password is needed.";
    case control_rpc::E_PASSWORD:
      return "[output=html]Provided username/password is wrong.\nNote that the username/password is case sensitive.";
    case control_rpc::E_WANT_TUNNEL:
      return "[output=html]Only tunneled connections are available.";
    case control_rpc::E_CONCURRENT:
      return "[output=html]Concurrent connections limit reached.";
    case control_rpc::E_NO_H225:
      return "[output=html]No local H.225 channel available.";
    case control_rpc::E_UNAVAILABLE:
      return "[output=html]Service unavailable.";
    case control_rpc::E_NO_ADMIN:
      return "[output=html]User 'admin' is not allowed to get the code. Please use valid user.";
    case control_rpc::E_MUST_LOGIN:
      return "[output=html]You must login first.";
    case control_rpc::E_DISABLED:
      return "[output=html]Your account is disabled. Please contact administrator.";
    case control_rpc::E_NO_SESSION:
      return "[output=html]Session does not exist or not in session.";
    default:
      return k_general_error;
  }
}

std::string heading(const char* source, const std::string& address, vexa::tr_callback& translator) {
  const std::string text = translator.translate(k_context, source);
  if (text.empty()) return "-";
  return vexa::fmt(text).add(escape_html(address)).str();
}

std::string description_html(const std::string& description, vexa::tr_callback& translator) {
  if (description == k_no_transport) {
    return translator.translate(k_context, (std::string("[output=html]") + k_no_transport).c_str());
  }
  std::string html = escape_html(description);
  vexa::replace_all(html, "\r", "");
  vexa::replace_all(html, "\n", "<br/>");
  return html;
}

}  // namespace

std::string get_lang_description(const quor::control_rpc::exception& e, const std::string& address,
                                 vexa::tr_callback& translator) {
  return heading(k_server_heading, address, translator) + translator.translate(k_context, code_text(e.code));
}

std::string get_lang_description(const vexa::exception& e, bool connecting, const std::string& address,
                                 vexa::tr_callback& translator) {
  if (!connecting) return heading(k_server_heading, address, translator);
  return heading(k_connect_heading, address, translator) + description_html(e.description(), translator);
}

}  // namespace quor_lumvar
