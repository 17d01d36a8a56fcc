#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "sysinfo/sysinfo_i.h"

// The messages the two sides' system information plug-ins exchange. A
// socket whose peer is current sends the modern messages through the
// plug-in socket; one in compatibility mode sends the legacy messages
// through the session channel, where the session layer knows them by a
// last field "remote_info". Fields are appended to the back and read from
// the back: each builder below takes its fields in the order the receiver
// reads them.

namespace quor_sysinfo {

// What a received message acts on: the socket's state keys, its reports,
// its tracking and its way back to the peer.
class message_target {
public:
  virtual ~message_target() = default;
  // Sets a state key below the plug-in's node.
  virtual void set_key(const std::string& key, const quorjson::element& value) = 0;
  // Sends an answer in the socket's own mode.
  virtual void send_packet(netbuf message) = 0;
  // The collector; null in compatibility mode.
  virtual sysinfo_i* collector() = 0;
  // Starts making a report for the peer, apart from the socket's tasks.
  virtual void run_report(uint64_t id, const std::string& platform) = 0;
  virtual void send_log() = 0;
  // Each takes the rest of its message.
  virtual void on_report_stop(netbuf& rest) = 0;
  virtual void on_report_status(netbuf& rest) = 0;
  virtual void save_report(uint64_t id, const netbuf& data, const std::string& platform) = 0;
  virtual void save_remote_log(const netbuf& data) = 0;
  // Completes and forgets the outstanding request of a level, if any.
  virtual void complete_pending(const std::string& level) = 0;
  // The peer tracks this side's figures, or stops doing so.
  virtual void start_tracking() = 0;
  virtual void stop_tracking() = 0;
  // The id of the last report this side asked for.
  virtual uint64_t last_request_id() = 0;
};

// The modern dispatcher. A message that ends early or holds a field of the
// wrong kind throws vexa::exception where it is read, after the effects of
// the fields before it; unknown fields are ignored.
void on_message(netbuf message, message_target& target);
// The legacy dispatcher, for messages the session layer forwarded without
// their "remote_info" field. Throws as on_message; always answers 0.
int32_t on_legacy_message(netbuf message, message_target& target);

// Modern messages.
netbuf simple_message(const quorjson::element& summary);
netbuf report_request_message(const std::string& platform, uint64_t id);
netbuf log_request_message();
netbuf info_request_message(const std::string& level, const std::set<std::string>& keys);
netbuf info_message(const std::string& level, const quorjson::element& figures);
netbuf report_stop_message(uint64_t id);
netbuf report_status_message(uint64_t id, const std::string& status);
netbuf report_detail_message(const std::string& platform, const netbuf& data, uint64_t id);
netbuf tracking_data_message(const quorjson::element& figures, int32_t level);
netbuf tracking_request_message();
netbuf tracking_stop_message();
// The same in both modes.
netbuf log_file_message(const netbuf& data);

// Legacy messages, before send_packet adds "remote_info".
netbuf legacy_get_message(uint64_t id);
netbuf legacy_stop_message(uint64_t id);
netbuf legacy_status_message(uint64_t id, const std::string& status);
netbuf legacy_report_message(uint64_t id, const netbuf& data);
netbuf legacy_log_get_message();

// The text every socket sends through the session channel when it starts:
// "remote_info : " and the platform information as parameter text.
std::string init_text(const std::map<std::string, std::string>& platform_info);

// The state key of a tracking level: 0 high, 1 medium, 2 low; any other
// number gives the bare "tracking_data".
std::string tracking_key(int32_t level);

}  // namespace quor_sysinfo
