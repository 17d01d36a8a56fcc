#include "qml_lumvar/session/session_options.h"

#include <map>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_host.h"
#include "common/session/control_rpc.h"
#include "common/session/transfer_template.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/connect_target.h"

std::atomic<int32_t> cb::options_state_callback::instances{0};

namespace {

const flag::item g_unattended("2018-06-29 QUORLUMVAR-5071 add support for unattended access", false);
const flag::item g_server_address("2022-10-10 QUORLUMVAR-6137 update server address handling", false);

constexpr quor_lumvar::TransferTemplate k_rights = quor_lumvar::TransferTemplate::RESUME;

quorjson::element text_element(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

std::string text_of(const quorjson::element& argument) {
  std::string text;
  quorjson::simplify(&argument, text);
  return text;
}

const vexa::errlog& run_log() {
  static const vexa::errlog log("run_evrion");
  return log;
}

}  // namespace

cb::options_state_callback::options_state_callback(const vexa::object<cb>& session)
    : session_(session), client_(session->is_client()) {
  m_node = session->state_node();
  ++instances;
}

cb::options_state_callback::~options_state_callback() { --instances; }

vexa::object<cb> cb::options_state_callback::session() const {
  vexa::object<cb> held = session_;
  if (!held) throw vexa::exception::function("get");
  return held;
}

quorjson::element cb::options_state_callback::handle_callback(const std::string& name,
                                                              const quorjson::element& argument) {
  const vexa::object<cb> s = session();
  quorjson::element result;
  if (name == "stop") {
    s->stop();
  } else if (name == "force_stop") {
    s->stop();
    s->force_stop();
  } else if (name == "timestamp") {
    result.make_number() = s->session_duration_now();
  } else if (name == "transfer") {
    bool withdraw = false;
    quorjson::simplify(&argument, withdraw);
    result = text_element(s->transfer_action(withdraw, k_rights));
  } else if (name == "check_transfer_status") {
    bool published = false;
    s->check_transfer_status(published, k_rights);
    result.make_number() = published ? 1 : 0;
  } else if (name == "request_email_template") {
    const std::string kind = text_of(argument);
    if (kind == "transfer" || kind == "attach") s->transfer_action(false, k_rights);
    quorjson::element_from_map(result, s->request_email_template(kind));
  } else if (name == "server_switch") {
    if (const std::string* address = argument.c_string()) s->connect_switch(*address);
  }
  return result;
}

vexa::fut<quorjson::element> cb::options_state_callback::handle_callback_ex(const std::string& name,
                                                                           const quorjson::element& argument) {
  if (name == "server_get") {
    vexa::fut<quorjson::element> answer;
    const vexa::refc_obj<options_state_callback> self(this);
    vexa::scheduler_pool().execute(vexa::runnable_of([self, answer] {
      vexa::fut<quorjson::element> f = answer;
      try {
        f.set(self->server_list());
      } catch (const vexa::exception& e) {
        f.set_exception(e);
      }
    }));
    return answer;
  }
  if (name == "run_evrion" && g_unattended.enabled()) {
    run_log().log_fmt_s("with: %1%", argument.to_javascript());
    if (client_) return plugin_abi::state_ref(plugin::get_root_state()).call("new.run_evrion", argument, true);
    run_log().log("use direct link");
    throw vexa::exception("handle_callback_ex");
  }
  return state_callback_proxy::handle_callback_ex(name, argument);
}

quorjson::element cb::options_state_callback::server_list() const {
  const vexa::object<cb> s = session();
  std::vector<std::string> servers;
  try {
    servers = s->control_rpc_ref()->server_get();
  } catch (...) {
    // The list then holds at most the address connected to.
    servers.clear();
  }
  quorjson::element original;
  s->state_node().try_get("connect_params.original", original);
  const std::string target = text_of(original);
  if (g_server_address.enabled()) {
    std::string address;
    std::vector<int> ports;
    if (vexa::at_connect_parse(target, address, ports, false)) servers.insert(servers.begin(), address);
  } else {
    servers.insert(servers.begin(), target.substr(0, target.find(':')));
  }
  quorjson::element list;
  for (const std::string& server : servers) list.make_array().push_back(text_element(server));
  if (servers.empty()) list.make_array();
  return list;
}

namespace lumvar_qml {

vexa::refc_obj<plugin::state_callback_proxy> make_session_options(cb& session) {
  const vexa::refc_obj<cb::options_state_callback> options(new cb::options_state_callback(vexa::object<cb>(&session)));
  for (const char* name : {"stop", "force_stop"}) options->state_callback_add(name);
  if (session.is_client()) {
    for (const char* name : {"stop", "force_stop"}) options->state_callback_broadcast(name, session.broadcast_name());
  }
  for (const char* name : {"timestamp", "transfer", "request_email_template", "check_transfer_status", "server_get",
                           "server_switch"})
    options->state_callback_add(name);
  if (g_unattended.enabled()) options->state_callback_add("run_evrion");
  return options;
}

}  // namespace lumvar_qml
