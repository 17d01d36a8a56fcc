#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/netbuf.h"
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
// "probe NAME EVENT".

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
      program.set_plugin(name, new probe_plugin::session_object(*log));
    }
  }

  void plugin_init(quor_lumvar::session_program_ifc_imp& program) {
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
};

}  // namespace probe_drivers
