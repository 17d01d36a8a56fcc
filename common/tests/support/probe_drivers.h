#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/xapi_fut.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "probe_plugin.h"

// Probe plug-ins for a session between two processes, registered with the
// host like any plug-in, so that the host's own negotiation agrees on their
// sockets with the peer. Each probe asks for a socket (version 1). When its
// session object is made it forwards one command by name to the peer's
// probe ("fwd_cmd "), which the peer hands to its probe before the socket
// starts; once its socket starts it tries a second connect (refused while
// the first runs) and sends count numbered messages. Every probe event is
// reported as "probe NAME EVENT". The first probe also makes a call for the
// proxied "talk" while "talk" does not run yet ("talk call held"); "talk"
// is registered after the probes, so the same initialisation brings it up
// and the held call is answered ("talk answered talk.open").

namespace probe_drivers {

// A channel nobody agrees on, for the second connect of a linked probe.
constexpr int32_t k_unused_channel = 99;

class registrations {
public:
  using report_function = std::function<void(const std::string& line)>;

  // At most k_probes names.
  registrations(std::vector<std::string> probes, int messages, report_function report)
      : probes_(std::move(probes)), messages_(messages), report_(std::move(report)) {}

  // Registers the probes and "talk" with the started host; the object
  // must live until the process ends.
  void register_all() {
    active() = this;
    plugin::plugin_register_ifc* registry = static_cast<plugin::plugin_register_ifc*>(
        plugin_abi::g_init_ifc->query_api(plugin::k_plugin_register_api));
    static const plugin_abi::session_plugin_factory factories[k_probes] = {&make<0>, &make<1>, &make<2>, &make<3>};
    for (size_t i = 0; i < probes_.size() && i < k_probes; ++i) {
      registry->register_plugin(probes_[i].c_str(), factories[i], nullptr);
    }
    registry->register_plugin("talk", &make_talk, nullptr);
  }

  // Waits a generous while until every probe whose session object was made
  // has heard its release_session; false when one did not.
  bool wait_until_released() {
    std::vector<probe_plugin::events*> made;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& entry : events_) made.push_back(entry.second.get());
    }
    return std::all_of(made.begin(), made.end(),
                       [](probe_plugin::events* log) { return log->wait_for("release_session"); });
  }

private:
  static constexpr size_t k_probes = 4;

  class probe_socket;

  // The session object of one probe in one session.
  class probe final : public plugin_abi::session_plugin_ifc {
  public:
    probe(registrations& owner, std::string name, plugin_abi::session_program_ifc* program)
        : owner_(owner), name_(std::move(name)), program_(program), log_(owner.events_of(name_)) {}
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
      if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t version() override { return 2; }
    void release_session() override { log_.add("release_session"); }
    int32_t plugin_version() override { return 1; }
    bool remote_version(int32_t) override { return true; }
    plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override {
      log_.add("create_socket");
      return new probe_socket(*this, transport);
    }
    void session_started() override {}

    registrations& owner_;
    const std::string name_;
    plugin_abi::session_program_ifc* const program_;
    probe_plugin::events& log_;

  private:
    ~probe() = default;
    std::atomic<int32_t> refs_{0};
  };

  class probe_socket final : public plugin_abi::socket_sink {
  public:
    probe_socket(probe& owner, plugin_abi::socket_trans* transport) : owner_(&owner), transport_(transport) {}
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
      if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t version() override { return 1; }
    void stop() override { owner_->log_.add("stop"); }
    void start() override {
      owner_->log_.add("start");
      const int32_t second = owner_->program_->connect_socket(owner_->name_.c_str(), k_unused_channel);
      owner_->owner_.report_(
          vexa::fmt("second connect %1% answers %2%").add(owner_->name_).add(std::to_string(second)).str());
      for (int i = 0; i < owner_->owner_.messages_; ++i) {
        netbuf packet = netbuf::from_string(owner_->name_ + " message " + std::to_string(i));
        transport_->send(packet.get_ptr());
      }
    }
    void reserved() override {}
    int32_t received(void* buffer) override {
      owner_->log_.add("received " + netbuf(buffer, true).to_string());
      return 0;
    }
    int32_t local_message(void* buffer) override {
      owner_->log_.add("local " + netbuf(buffer, true).to_string());
      return 0;
    }

  private:
    ~probe_socket() = default;
    std::atomic<int32_t> refs_{0};
    vexa_abi::refc_obj<probe> owner_;
    vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  };

  // A plug-in that asks for no socket; its handler answers "talk.open".
  class talk final : public plugin_abi::session_plugin_ifc {
  public:
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
      if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t version() override { return 2; }
    void release_session() override {}
    int32_t plugin_version() override { return 0; }
    bool remote_version(int32_t) override { return true; }
    plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans*) override { return nullptr; }
    void session_started() override {}

  private:
    ~talk() = default;
    std::atomic<int32_t> refs_{0};
  };

  static registrations*& active() {
    static registrations* instance = nullptr;
    return instance;
  }

  template <size_t Index>
  static plugin_abi::session_plugin_ifc* make(plugin_abi::session_program_ifc* program) {
    registrations& self = *active();
    const std::string& name = self.probes_[Index];
    if (Index == 0) self.hold_talk_call(program);
    netbuf forwarded = netbuf::from_string("forwarded to " + name);
    vexa_packet<std::string>::push(forwarded, name);
    netbuf command = netbuf::from_string("fwd_cmd " + forwarded.to_string());
    program->send_reliable(command.get_ptr());
    return new probe(self, name, program);
  }

  static plugin_abi::session_plugin_ifc* make_talk(plugin_abi::session_program_ifc* program) {
    const std::string empty;
    const std::string path = "talk.open";
    program->state(xapi_in<std::string>::local(), &empty)
        ->handler_set(xapi_in<std::string>::local(), &path, new probe_plugin::answering_handler, true, false);
    return new talk;
  }

  // A call for "talk" on the session node while it does not run: the host
  // holds it until "talk" is ready.
  void hold_talk_call(plugin_abi::session_program_ifc* program) {
    const std::string empty;
    const std::string path = "talk.open";
    quorjson::element argument;
    vexa::fut<quorjson::element> answer;
    void* handle = vexa::fut_xapi<quorjson::element>::handle(answer);
    program->state(xapi_in<std::string>::local(), &empty)
        ->call(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &argument,
               vexa::fut_xapi<quorjson::element>::table(), handle, false);
    vexa::fut_xapi<quorjson::element>::xapi_del(handle);
    report_(answer.status() == vexa::fut_pending ? "talk call held" : "talk call not held");
    answer.then(vexa::executor::immediate(), vexa::runnable_of([this, answer] {
      const vexa::exception* failed = answer.exception();
      report_(failed ? "talk failed " + failed->description() : "talk " + answer.get().to_stdstring());
    }));
  }

  probe_plugin::events& events_of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, log] : events_) {
      if (known == name) return *log;
    }
    events_.emplace_back(name, std::make_unique<probe_plugin::events>(
                                   [this, name](const std::string& event) { report_("probe " + name + " " + event); }));
    return *events_.back().second;
  }

  const std::vector<std::string> probes_;
  const int messages_;
  const report_function report_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<probe_plugin::events>>> events_;
};

}  // namespace probe_drivers
