#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/netbuf.h"
#include "base/runnable.h"
#include "base/xapi_fut.h"
#include "base/text.h"
#include "base/packet.h"
#include "common/session.h"
#include "common/session_program.h"
#include "probe_plugin.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

// Test-only drivers of the host's seams for a session between two
// processes: the plug-in initialisation makes probe plug-ins, and a small
// agreement of our own (not the host's negotiation) connects their sockets
// over the session's reliable channel. Each side agrees on its own probes:
// it takes a channel number, connects its socket, tells the peer
// ("module_plugin_probe_link NAME CHANNEL"), and links once the peer
// answers ("module_plugin_probe_linked NAME"); then it sends count numbered
// messages on the socket. Before telling the peer, it forwards one command
// to the peer's probe by name ("fwd_cmd "), which the peer must hand to the
// probe before starting its socket. Every probe event is reported as
// "probe NAME EVENT". Once the server's plug-in list is in, a command for
// the proxied "talk" is made ("talk call held"); the plug-in
// initialisation brings "talk" up, and the held command is answered
// ("talk answered talk.open").

namespace probe_drivers {

// A channel no probe agrees on, for the second connect of a linked probe.
constexpr int32_t k_unused_channel = 99;

class agreement {
public:
  using report_function = std::function<void(const std::string& line)>;

  // desk_probes and client_probes: the probes each side agrees on; every
  // probe exists on both sides.
  agreement(std::vector<std::string> desk_probes, std::vector<std::string> client_probes, int messages,
            report_function report)
      : desk_(std::move(desk_probes)), client_(std::move(client_probes)), messages_(messages),
        report_(std::move(report)) {}

  quor_lumvar::plugin_host_seams seams() {
    quor_lumvar::plugin_host_seams s;
    s.plugin_init = [this](quor_lumvar::session_program_ifc_imp& program) { plugin_init(program); };
    s.handle_message = [this](quor_lumvar::session_program_ifc_imp& program, const std::string& text) {
      handle(program, text);
    };
    s.handle_waiting_messages = [this](quor_lumvar::session_program_ifc_imp& program) { list_ready(program); };
    return s;
  }

private:
  // The peer's agreement may come before this side's own connect, so
  // either makes the probes first.
  void make_probes(quor_lumvar::session_program_ifc_imp& program) {
    std::vector<std::string> all = desk_;
    all.insert(all.end(), client_.begin(), client_.end());
    for (const std::string& name : all) {
      if (!program.create_record(name)) continue;
      probe_plugin::events* log = events_of(name);
      const vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> probe(new probe_plugin::session_object(*log));
      program.set_plugin(name, probe);
    }
  }

  // The server's list is in: the proxied "talk" counts as offered, and a
  // command for it is made while it does not run yet.
  void list_ready(quor_lumvar::session_program_ifc_imp& program) {
    program.set_run("talk", false);
    const std::string path = "talk.open";
    const std::string empty;
    quorjson::element argument;
    vexa::fut<quorjson::element> answer;
    void* handle = vexa::fut_xapi<quorjson::element>::handle(answer);
    program.state(xapi_in<std::string>::local(), &empty)
        ->call(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &argument,
               vexa::fut_xapi<quorjson::element>::table(), handle, false);
    vexa::fut_xapi<quorjson::element>::xapi_del(handle);
    report_(answer.status() == vexa::fut_pending ? "talk call held" : "talk call not held");
    answer.then(vexa::executor::immediate(), vexa::runnable_of([this, answer] {
      const vexa::exception* failed = answer.exception();
      report_(failed ? "talk failed " + failed->description() : "talk " + answer.get().to_stdstring());
    }));
    if (second_of_two(program)) bring_up_talk(program);
  }

  // "talk" comes up: its own handler, then its readiness.
  static void bring_up_talk(quor_lumvar::session_program_ifc_imp& program) {
    const std::string empty;
    const std::string path = "talk.open";
    program.state(xapi_in<std::string>::local(), &empty)
        ->handler_set(xapi_in<std::string>::local(), &path, new probe_plugin::answering_handler, true, false);
    program.plugin_ready("talk");
  }

  // The list and the plug-in initialisation each call it once per
  // program; true for the later one, which brings "talk" up, so that the
  // command is always made before "talk" runs.
  bool second_of_two(const quor_lumvar::session_program_ifc_imp& program) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !talk_steps_.insert(&program).second;
  }

  void plugin_init(quor_lumvar::session_program_ifc_imp& program) {
    if (second_of_two(program)) bring_up_talk(program);
    make_probes(program);
    for (const std::string& name : program.is_desk() ? desk_ : client_) {
      const int32_t channel = program.allocate_channel();
      report_(vexa::fmt("agree %1% chan %2%").add(name).add(std::to_string(channel)).str());
      if (program.connect_socket(name.c_str(), channel) != 0) continue;
      netbuf forwarded = netbuf::from_string("forwarded to " + name);
      vexa_packet<std::string>::push(forwarded, name);
      send(program, "fwd_cmd " + forwarded.to_string());
      send(program, "module_plugin_probe_link " + name + " " + std::to_string(channel));
    }
  }

  void handle(quor_lumvar::session_program_ifc_imp& program, const std::string& text) {
    const size_t blank = text.find(' ');
    const std::string word = text.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    if (word == "probe_link") {
      const size_t space = rest.find(' ');
      const std::string name = rest.substr(0, space);
      const int32_t channel = vexa::atoi(rest.substr(space + 1));
      make_probes(program);
      if (program.connect_socket(name.c_str(), channel) != 0) return;
      program.link(name);
      send(program, "module_plugin_probe_linked " + name);
      return;
    }
    if (word == "probe_linked") {
      program.link(rest);
      report_(vexa::fmt("second connect %1% answers %2%")
                  .add(rest)
                  .add(std::to_string(program.connect_socket(rest.c_str(), k_unused_channel)))
                  .str());
      quor_lumvar::session_program_ifc_imp::plugin_record record;
      if (!program.record(rest, record) || !record.plugin) return;
      const auto socket = static_cast<probe_plugin::session_object*>(record.plugin.get())->first_socket();
      if (!socket) return;
      for (int i = 0; i < messages_; ++i) socket->send(rest + " message " + std::to_string(i));
    }
  }

  static void send(quor_lumvar::session_program_ifc_imp& program, const std::string& text) {
    netbuf packet = netbuf::from_string(text);
    program.send_reliable(packet.get_ptr());
  }

  probe_plugin::events* events_of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<probe_plugin::events>& log = events_[name];
    if (!log) {
      log = std::make_unique<probe_plugin::events>(
          [this, name](const std::string& event) { report_("probe " + name + " " + event); });
    }
    return log.get();
  }

  const std::vector<std::string> desk_;
  const std::vector<std::string> client_;
  const int messages_;
  const report_function report_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<probe_plugin::events>> events_;
  std::set<const quor_lumvar::session_program_ifc_imp*> talk_steps_;
};

}  // namespace probe_drivers
