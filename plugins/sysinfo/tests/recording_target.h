#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "sysinfo/peer_messages.h"
#include "sysinfo/sysinfo_i.h"

// A message target that writes down every effect as one line, and a
// collector that answers the keys it was asked for.

namespace sysinfo_fakes {

class keys_collector final : public quor_sysinfo::sysinfo_i {
public:
  quorjson::element system_info() override { return {}; }
  void start_tracking(const vexa::refc_obj<quor_sysinfo::track_func>&) override {}
  void stop_tracking() override {}
  // The keys asked for, as one member each.
  quorjson::element collect(const std::set<std::string>& keys) override {
    quorjson::element out;
    out.make_object();
    for (const std::string& key : keys) out[key].make_number() = 1LL;
    return out;
  }
  quorjson::element tracking_display_info() override { return {}; }
  quorjson::element tracking_volumes_data() override { return {}; }
  quorjson::element tracking_battery_info() override { return {}; }
  quorjson::element tracking_network_info() override { return {}; }
  std::vector<std::string> get_active_networks_list() override { return {}; }
};

class recording_target final : public quor_sysinfo::message_target {
public:
  // collector null: a socket in compatibility mode.
  explicit recording_target(quor_sysinfo::sysinfo_i* collector = nullptr, uint64_t last_request_id = 0)
      : collector_(collector), last_request_id_(last_request_id) {}

  std::vector<std::string> calls;
  std::vector<netbuf> sent;

  void set_key(const std::string& key, const quorjson::element& value) override {
    calls.push_back("set " + key + " " + value.to_javascript());
  }
  void send_packet(netbuf message) override {
    calls.push_back("send");
    sent.push_back(std::move(message));
  }
  quor_sysinfo::sysinfo_i* collector() override { return collector_; }
  void run_report(uint64_t id, const std::string& platform) override {
    calls.push_back("run_report " + std::to_string(id) + " " + platform);
  }
  void send_log() override { calls.push_back("send_log"); }
  // As the report's own handlers do, the rest starts with the id.
  void on_report_stop(netbuf& rest) override { calls.push_back("stop " + std::to_string(pop_id(rest))); }
  void on_report_status(netbuf& rest) override {
    const uint64_t id = pop_id(rest);
    std::string status;
    vexa_packet<std::string>::pop(rest, status);
    calls.push_back("status " + std::to_string(id) + " " + status);
  }
  void save_report(uint64_t id, const netbuf& data, const std::string& platform) override {
    calls.push_back("save_report " + std::to_string(id) + " " + data.to_string() + " " + platform);
  }
  void save_remote_log(const netbuf& data) override { calls.push_back("save_log " + data.to_string()); }
  void complete_pending(const std::string& level) override { calls.push_back("complete " + level); }
  void start_tracking() override { calls.push_back("start_tracking"); }
  void stop_tracking() override { calls.push_back("stop_tracking"); }
  uint64_t last_request_id() override { return last_request_id_; }

private:
  static uint64_t pop_id(netbuf& rest) {
    unsigned long long id = 0;
    vexa_packet<unsigned long long>::pop(rest, id);
    return id;
  }

  quor_sysinfo::sysinfo_i* collector_;
  uint64_t last_request_id_;
};

}  // namespace sysinfo_fakes
