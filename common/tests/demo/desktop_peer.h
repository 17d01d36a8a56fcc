#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "testing/support.h"

// A "desktop" plug-in of an older peer, registered with the host like any
// plug-in, so that the host's own negotiation hands its protocol version to
// the peer's desktop plug-in. It sends nothing; it reports every call the
// host makes and every packet its socket receives as "desktop_peer EVENT",
// a forwarded packet by its command (and a status record's name), so that
// a test can follow what the peer's plug-in sent in order.

namespace desktop_peer {

using report_function = std::function<void(const std::string& line)>;

// A forwarded packet as "COMMAND" or "handles NAME"; its bytes in hex when
// it is no packet of strings.
inline std::string describe(const netbuf& packet) {
  netbuf rest(packet);
  std::string command;
  try {
    vexa_packet<std::string>::pop(rest, command);
    if (command == "handles") {
      std::string name;
      vexa_packet<std::string>::pop(rest, name);
      command += " " + name;
    }
  } catch (const vexa::exception&) {
    return "bytes " + vexa_testing::hex(packet.to_string());
  }
  return command;
}

class registration {
public:
  registration(int32_t version, report_function report) : version_(version), report_(std::move(report)) {}

  // Registers the plug-in with the started host; the object must live
  // until the process ends.
  void register_plugin() {
    active() = this;
    auto* registry = static_cast<plugin::plugin_register_ifc*>(
        plugin_abi::g_init_ifc->query_api(plugin::k_plugin_register_api));
    registry->register_plugin("desktop", &make, nullptr);
  }

private:
  class peer_socket final : public plugin_abi::socket_sink {
  public:
    explicit peer_socket(const registration& owner) : owner_(owner) {}
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
      if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t version() override { return 1; }
    void stop() override { owner_.report("stop"); }
    void start() override { owner_.report("start"); }
    void reserved() override {}
    int32_t received(void* buffer) override {
      owner_.report("received " + vexa_testing::hex(netbuf(buffer, true).to_string()));
      return 0;
    }
    int32_t local_message(void* buffer) override {
      owner_.report("local " + describe(netbuf(buffer, true)));
      return 0;
    }

  private:
    ~peer_socket() = default;
    std::atomic<int32_t> refs_{0};
    const registration& owner_;
  };

  class peer_session final : public plugin_abi::session_plugin_ifc {
  public:
    explicit peer_session(const registration& owner) : owner_(owner) {}
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
      if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t version() override { return 2; }
    void release_session() override { owner_.report("release_session"); }
    int32_t plugin_version() override { return owner_.version_; }
    bool remote_version(int32_t version) override {
      owner_.report("remote_version " + std::to_string(version));
      return true;
    }
    plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans*) override {
      owner_.report("create_socket");
      return new peer_socket(owner_);
    }
    void session_started() override {}

  private:
    ~peer_session() = default;
    std::atomic<int32_t> refs_{0};
    const registration& owner_;
  };

  void report(const std::string& event) const { report_("desktop_peer " + event); }

  static registration*& active() {
    static registration* instance = nullptr;
    return instance;
  }

  static plugin_abi::session_plugin_ifc* make(plugin_abi::session_program_ifc*) {
    return new peer_session(*active());
  }

  const int32_t version_;
  const report_function report_;
};

// What a side's --desktop-probes sends on the desktop socket, each in one
// of the forms a peer version allows: stream data of stream 3 tagged "r",
// stream data tagged "rfb", and an unknown command tagged "c".
inline std::vector<netbuf> probe_messages() {
  netbuf stream = netbuf::from_string("R3");
  vexa_packet<int>::push(stream, 3);
  vexa_packet<std::string>::push(stream, "r");
  netbuf basic = netbuf::from_string("RFB");
  vexa_packet<std::string>::push(basic, "rfb");
  netbuf command;
  vexa_packet<std::string>::push(command, "no_such_command");
  vexa_packet<std::string>::push(command, "c");
  return {stream, basic, command};
}

}  // namespace desktop_peer
