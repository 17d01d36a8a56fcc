#include "qml_lumvar/session/attached_sessions.h"

#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/text/url.h"
#include "common/config/configuration.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/session_limit.h"

namespace {

// One set of texts from the end of packet: its count, then its texts.
std::vector<std::string> pop_texts(netbuf& packet) {
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(packet, count);
  std::vector<std::string> texts;
  for (unsigned int i = 0; i < count; ++i) {
    std::string text;
    vexa_packet<std::string>::pop(packet, text);
    texts.push_back(std::move(text));
  }
  return texts;
}

// An id that names one step of a state path.
bool usable_id(const std::string& id) { return !id.empty() && id.find_first_of(".[]") == std::string::npos; }

void set_text(const plugin_abi::state_ref& node, const std::string& path, const std::string& value) {
  node.set_string(path, value.c_str());
}

void open_attached(cb& session, const std::string& entry) {
  std::map<std::string, std::string> fields = vexa::cgi_parse_param(entry, '&', '=');
  const std::string id = session.m_config->get("session_params.sid_string");
  const std::string& sid = fields["sid"];
  if (!usable_id(id) || !usable_id(sid)) throw vexa::exception("cb_attached_sessions_");
  // Each attached session is one more open session of the program.
  lumvar_qml::check_session_limit();
  const vexa::object<cb> linked(new cb(true, session.grid_conf(), session.broadcast_name(), "", 0));

  quorjson::element lines;
  session.state_node().try_get("chat.lines", lines);
  plugin::state_set(linked->state_node(), "chat.lines", lines);

  const plugin_abi::state_ref& node = linked->state_node();
  set_text(node, "session_params.code", fields["code"]);
  set_text(node, "session_params.attach_session", "true");
  set_text(node, "linked.root", id);
  set_text(node, "app_on.connect.desktop.show", "true");
  set_text(node, "app_on.connect.desktop.control", "true");
  set_text(node, "app_run.desktop", "true");
  set_text(session.state_node(), "linked." + sid, linked->state_path());
  set_text(node, "linked." + id, session.state_path());
  const vexa::refc_obj<quor_lumvar::configuration_i> window =
      quor_lumvar::configuration_simple(session.broadcast_name());
  window->set(id, session.state_path());
  window->set(sid, linked->state_path());
  linked->connect();
}

}  // namespace

namespace lumvar_qml {

void announce_attached_sessions(cb& session, const netbuf& payload) {
  const vexa::object<cb> self(&session);
  qt_gui_executor(false).execute(vexa::runnable_of([self, payload] { attach_sessions(*self.get(), payload); }));
}

void attach_sessions(cb& session, const netbuf& payload) {
  const vexa::errlog log("cb", true, &session.m_log_name);
  netbuf packet = payload;
  std::vector<std::string> to_open, to_skip;
  try {
    to_open = pop_texts(packet);
    to_skip = pop_texts(packet);
  } catch (const vexa::exception&) {
    // What was read stays; the rest is empty.
  }
  for (const std::string& entry : to_skip) {
    if (!session.m_attached.insert(entry).second) continue;
    log.log_fmt_s("skip attach: %1%", entry);
  }
  for (const std::string& entry : to_open) {
    if (!session.m_attached.insert(entry).second) continue;
    log.log_fmt_s("attaching session: %1%", entry);
    try {
      open_attached(session, entry);
    } catch (const vexa::exception& e) {
      log.log_fmt_s("attach failed: %1%", e.description());
    }
  }
}

}  // namespace lumvar_qml
