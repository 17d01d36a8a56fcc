#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "common/config/configuration_init.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "common/texts/lang_description.h"
#include "flags/item.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-rpt/auto-transport/connect_target.h"

namespace quor_lumvar {

namespace {

const flag::item g_invite_external_operators("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators",
                                             false);
const flag::item g_invite_rpc("2022-09-12 QUORLUMVAR-6106 switch to new rpc for using session invite", true);
const flag::item g_server_address_handling("2022-10-10 QUORLUMVAR-6137 update server address handling", false);
const flag::item g_code_last("2021-09-15 QUORLUMVAR-5856 set code as last parameter", true);

using string_map = std::map<std::string, std::string>;

// The instant application's tunnel ports go to the server once per
// process, whichever session logs in first.
std::atomic<bool> g_instant_ports_reported{false};

const vexa::errlog& resolve_log() {
  static const vexa::errlog log("rpc_resolve_session");
  return log;
}

// A whole text read as an unsigned 64-bit decimal number; anything else,
// an overflow included, reads as 0.
uint64_t sequence_of(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The decimal number at the start of a port list ("7615,443,80"); 0 when
// there is none or it is no port.
uint16_t first_port(const std::string& ports) {
  uint32_t value = 0;
  size_t digits = 0;
  for (; digits < ports.size() && ports[digits] >= '0' && ports[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<uint32_t>(ports[digits] - '0');
    if (value > 65535) return 0;
  }
  return static_cast<uint16_t>(value);
}

std::string text_of(const string_map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

std::string redirect_host(const std::string& address) {
  if (!g_server_address_handling.enabled()) return address.substr(0, address.find(':'));
  std::string host;
  std::vector<int> ports;
  if (vexa::at_connect_parse(address, host, ports, false)) return host;
  resolve_log().log_fmt("server returned invalid redirect");
  return address;
}

}  // namespace

bool session::rpc_login() {
  if (!m_config->get("session_params.sid_string").empty()) return true;
  const vexa::object<quor::control_rpc> rpc = control_rpc_ref();

  const std::string features = m_config->get("options.features");
  if (!features.empty()) rpc->features_text(features);
  const std::string user = m_config->get("auth.username");
  const std::string password = m_config->get("auth.password");
  rpc->hardware_addresses(configuration_init::nics());

  std::string token = m_config->get("auth.weblogin");
  bool invitation = false;
  if (g_invite_external_operators.enabled()) {
    const std::string invite = m_config->get("auth.invite_webtoken");
    if (!invite.empty()) {
      token = invite;
      invitation = true;
    }
  }
  if (!token.empty()) {
    if (invitation && g_invite_rpc.enabled()) {
      rpc->invite_login(token);
    } else {
      rpc->web_login(token);
    }
  } else if (user.empty() && password.empty()) {
    return false;
  } else {
    rpc->login(user, password);
  }

  if (!features.empty()) rpc->report_features({});
  if (vexa::instant_app && !g_instant_ports_reported.load()) {
    const string_map connect_params = m_config->get_map("connect_params");
    rpc->instant_app_ports(first_port(text_of(connect_params, "httpt_port")), connect_params.count("http") != 0,
                           connect_params.count("https") != 0);
    g_instant_ports_reported = true;
  }
  return true;
}

void session::rpc_resolve_session(const vexa::object<vexa::rptSafeChannel>& channel) {
  const vexa::errlog& log = resolve_log();
  string_map params = m_config->get_map("session_params");
  const std::string old_sid = text_of(params, "sid_string");
  const uint64_t old_sequence = sequence_of(text_of(params, "channel_seq"));
  const std::string code = text_of(params, "code");

  // The key is a credential: it never reaches the log.
  vexa::fmt resolving("resolving code %1%(%2%,%3%,%4%,%5%)");
  resolving.add(code).add(old_sid).add("").add(std::to_string(old_sequence));
  log.log(resolving.str());

  const vexa::object<quor::control_rpc> rpc = control_rpc_ref();
  const std::string old_key = text_of(params, "key_string");
  const quor::control_rpc::resolution found = !old_sid.empty() && !old_key.empty()
                                                  ? rpc->resolve_session("", old_sid, old_key)
                                                  : rpc->resolve_session(code, "", "");
  params["sid_string"] = found.sid;
  params["key_string"] = found.key;
  params["channel_seq"] = std::to_string(found.channel_seq);
  m_config->append("session_params", params);

  vexa::fmt got("got %1%,%2%,%3%");
  got.add(found.sid).add("").add(std::to_string(found.channel_seq));
  log.log(got.str());

  if (found.channel_seq != old_sequence || (!old_sid.empty() && old_sid != found.sid)) {
    log.log_fmt("desk has restarted this session");
    channel->secret_reveal(true);
  }

  std::string address = found.server_address;
  if (address.empty()) address = rpc->server_address(found.sid, found.key);
  if (address.empty()) return;

  address = redirect_host(address);
  log.log_fmt_s("redirected to: %1%", address);
  m_config->set("connect_params.connect", address);
  m_config->erase_value("connect_params.query_address");
  throw vexa::repeat_connect("redirected");
}

bool session::rpc_request_code() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  const string_map params = m_config->get_map("session_params");
  const vexa::object<quor::control_rpc> rpc = control_rpc_ref();

  const std::string sid = text_of(params, "sid_string");
  if (!sid.empty()) {
    log.log_fmt("resuming session");
    rpc->resume_session(sequence_of(text_of(params, "channel_seq")), text_of(params, "desk_private_key"), sid);
    return true;
  }

  log.log_fmt("requesting code");
  quor::control_rpc::code_reply reply;
  try {
    const std::string resume = text_of(params, "resume_session_string");
    reply = resume.empty() ? rpc->request_code() : rpc->request_code_resume(resume);
  } catch (const quor::control_rpc::exception& e) {
    vexa::fmt error("got error %1%(%2%)");
    error.add(std::to_string(e.code)).add(e.text);
    log.log(error.str());
    m_config->erase_value("session_params.resume_session_string");
    const std::string description =
        get_lang_description(e, m_config->get("connect_params.original"), get_translator());
    if (m_notification) {
      m_notification->progress(32768, 0);
      if (m_notification->is_open()) m_notification->write({{"status", "error"}, {"error", description}});
    }
    throw vexa::error_connect(get_translator().translate("session", "[output=gui]Session code refused"), description);
  }

  string_map fresh = {
      {"sid_string", reply.sid},
      {"key_string", reply.key},
      {"grid_string", reply.grid},
      {"desk_private_key", reply.desk_private_key},
      {"channel_seq", std::to_string(reply.channel_seq)},
  };
  if (!reply.dbid.empty()) fresh["dbid_string"] = reply.dbid;
  if (g_code_last.enabled()) {
    // Watchers of the code find the other parameters in place.
    m_config->append("session_params", fresh);
    m_config->set("session_params.code", reply.code);
  } else {
    fresh["code"] = reply.code;
    m_config->append("session_params", fresh);
  }
  m_config->erase_value("session_params.resume_session_string");

  vexa::fmt relayed("proxy will relay session %1% with code %2%");
  relayed.add(reply.sid).add(reply.code);
  log.log(relayed.str());

  const std::string server = reply.server_number ? std::to_string(*reply.server_number) : std::string();
  if (reply.server_number) m_config->set("connection.on_server", server);
  try {
    callback().cb_got_code(reply.code, reply.sid, reply.grid, server, reply.dbid);
  } catch (...) {
  }
  if (m_notification && m_notification->is_open()) {
    string_map record = {{"sid", reply.sid}, {"code", reply.code}, {"grid", reply.grid}, {"status", "gotcode"}};
    if (!reply.dbid.empty()) record["dbid"] = reply.dbid;
    if (reply.server_number) record["server"] = server;
    m_notification->write(record);
  }

  rpc->customization(m_config->get("options.customization"));
  if (m_proxy_notification_pending) {
    const std::string proxy = m_config->get("options.proxy-notification");
    if (!proxy.empty()) {
      log.log_fmt_s("making proxy notification %1%", proxy);
      rpc->proxy_notification("CODE=" + vexa::urlencode(reply.code, vexa::urlencode_strict, true) + "&" + proxy);
      m_proxy_notification_pending = false;
    }
  }
  return true;
}

void session::post_rpc_rtt() {
  const int64_t now = vexa::relative_time();
  int64_t previous = -1;
  {
    vexa::rec_lock hold(m_lock);
    previous = m_rpc_ping_sent;
    m_rpc_ping_sent = now;
  }
  if (previous != -1) vexa::errlog("quorlumvar", true, &m_log_name).log_fmt("last ping not received");
  control_rpc_ref()->ping();
}

void session::ping() {
  const int64_t now = vexa::relative_time();
  {
    vexa::rec_lock hold(m_lock);
    const int64_t sent = std::exchange(m_rpc_ping_sent, -1);
    if (sent == -1 || now < sent) {
      vexa::errlog("quorlumvar", true, &m_log_name).log_fmt("BUG: invalid ping received");
    } else {
      m_rpc_rtt_sum += now - sent;
      m_rpc_rtt_count += 1;
    }
  }
  flush_tele();
}

}  // namespace quor_lumvar
