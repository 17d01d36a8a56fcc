#include "sysinfo/peer_messages.h"

#include <functional>
#include <initializer_list>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/url.h"

namespace quor_sysinfo {
namespace {

const vexa::errlog& log() {
  static const vexa::errlog instance("system info");
  return instance;
}

template <typename T>
T pop(netbuf& message) {
  T value{};
  vexa_packet<T>::pop(message, value);
  return value;
}

quorjson::element pop_json(netbuf& message) {
  quorjson::element value;
  value.pop(message, false);
  return value;
}

// A key set: its count, then the keys in ascending order.
std::set<std::string> pop_keys(netbuf& message) {
  const auto count = pop<unsigned int>(message);
  std::set<std::string> keys;
  for (unsigned int i = 0; i < count; ++i) keys.insert(pop<std::string>(message));
  return keys;
}

// The fields come in read order and are appended last first.
class fields {
public:
  fields& text(const std::string& value) {
    steps_.push_back([value](netbuf& out) { vexa_packet<std::string>::push(out, value); });
    return *this;
  }
  fields& id(uint64_t value) {
    steps_.push_back([value](netbuf& out) { vexa_packet<unsigned long long>::push(out, value); });
    return *this;
  }
  fields& number(int32_t value) {
    steps_.push_back([value](netbuf& out) { vexa_packet<int>::push(out, value); });
    return *this;
  }
  fields& json(const quorjson::element& value) {
    steps_.push_back([&value](netbuf& out) { value.push(out); });
    return *this;
  }
  fields& data(const netbuf& value) {
    steps_.push_back([&value](netbuf& out) { vexa_packet<netbuf>::push(out, value); });
    return *this;
  }
  fields& keys(const std::set<std::string>& value) {
    steps_.push_back([&value](netbuf& out) {
      for (auto key = value.rbegin(); key != value.rend(); ++key) vexa_packet<std::string>::push(out, *key);
      vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(value.size()));
    });
    return *this;
  }
  netbuf build() const {
    netbuf out;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)(out);
    return out;
  }

private:
  std::vector<std::function<void(netbuf&)>> steps_;
};

netbuf texts(std::initializer_list<const char*> words) {
  fields out;
  for (const char* word : words) out.text(word);
  return out.build();
}

quorjson::element string_value(const std::string& text) {
  quorjson::element value;
  value.make_string() = text;
  return value;
}

void on_request(netbuf& message, message_target& target) {
  const auto kind = pop<std::string>(message);
  if (kind == "report") {
    std::string platform;
    uint64_t id = 0;
    try {
      platform = pop<std::string>(message);
      try {
        id = pop<unsigned long long>(message);
      } catch (const vexa::exception&) {
      }
    } catch (const vexa::exception&) {
      platform.clear();
    }
    vexa::fmt line("starting detailed report for: %1% on:%2%");
    line.add(platform);
    line.add(std::to_string(id));
    log().log(line.str());
    target.run_report(id, platform);
  } else if (kind == "log") {
    target.send_log();
  } else if (kind == "info") {
    const auto level = pop<std::string>(message);
    const std::set<std::string> keys = pop_keys(message);
    sysinfo_i* collector = target.collector();
    if (!collector) throw vexa::exception("no collector in compatibility mode");
    target.send_packet(info_message(level, collector->collect(keys)));
  }
}

void on_info(netbuf& message, message_target& target) {
  const auto level = pop<std::string>(message);
  target.complete_pending(level);
  if (level == "high" || level == "medium" || level == "low")
    target.set_key("tracking_data." + level, pop_json(message));
}

void on_report(netbuf& message, message_target& target) {
  const auto kind = pop<std::string>(message);
  if (kind == "stop") {
    target.on_report_stop(message);
  } else if (kind == "status") {
    target.on_report_status(message);
  } else if (kind == "simple") {
    target.set_key("simple", pop_json(message));
  } else if (kind == "detail") {
    const auto platform = pop<std::string>(message);
    const auto data = pop<netbuf>(message);
    uint64_t id = 0;
    try {
      id = pop<unsigned long long>(message);
    } catch (const vexa::exception&) {
    }
    vexa::fmt line("got report: %1% size:%2%");
    line.add(std::to_string(id));
    line.add(std::to_string(data.size()));
    log().log(line.str());
    target.save_report(id, data, platform);
    if (id == 0) id = target.last_request_id();
    target.set_key("remote." + std::to_string(id) + ".status", string_value("received"));
  }
}

void on_tracking(netbuf& message, message_target& target) {
  const auto kind = pop<std::string>(message);
  if (kind == "data") {
    const quorjson::element figures = pop_json(message);
    target.set_key(tracking_key(pop<int>(message)), figures);
  } else if (kind == "request") {
    target.start_tracking();
  } else if (kind == "stop") {
    target.stop_tracking();
  }
}

// The init text the session layer forwarded: "remote_info" or
// "remote_inf_", then after its last space the peer's platform
// information as parameter text.
void on_init(const netbuf& message, message_target& target) {
  const std::string text = message.to_string();
  if (text.rfind("remote_info", 0) != 0 && text.rfind("remote_inf_", 0) != 0) return;
  const size_t space = text.rfind(' ');
  if (space == std::string::npos) return;
  quorjson::element info;
  info.make_object();
  for (const auto& [key, value] : vexa::cgi_parse_param(text.substr(space + 1))) info[key].make_string() = value;
  target.set_key("compatibility.simple", info);
}

}  // namespace

void on_message(netbuf message, message_target& target) {
  const auto kind = pop<std::string>(message);
  if (kind == "request")
    on_request(message, target);
  else if (kind == "info")
    on_info(message, target);
  else if (kind == "report")
    on_report(message, target);
  else if (kind == "tracking")
    on_tracking(message, target);
  else if (kind == "log_file")
    target.save_remote_log(pop<netbuf>(message));
}

int32_t on_legacy_message(netbuf message, message_target& target) {
  const auto command = pop<std::string>(message);
  log().log_fmt_s("got cmd %1%", command);
  if (command == "stop") {
    target.on_report_stop(message);
  } else if (command == "get") {
    target.run_report(pop<unsigned long long>(message), "win");
  } else if (command == "status") {
    target.on_report_status(message);
  } else if (command == "msinfo32") {
    const auto id = pop<unsigned long long>(message);
    target.save_report(id, pop<netbuf>(message), "win32");
  } else if (command == "log_get") {
    target.send_log();
  } else if (command == "log_file") {
    target.save_remote_log(pop<netbuf>(message));
  } else if (command == "init") {
    on_init(message, target);
  } else {
    log().log("unknown legacy cmd");
  }
  return 0;
}

netbuf simple_message(const quorjson::element& summary) {
  return fields().text("report").text("simple").json(summary).build();
}
netbuf report_request_message(const std::string& platform, uint64_t id) {
  return fields().text("request").text("report").text(platform).id(id).build();
}
netbuf log_request_message() { return texts({"request", "log"}); }
netbuf info_request_message(const std::string& level, const std::set<std::string>& keys) {
  return fields().text("request").text("info").text(level).keys(keys).build();
}
netbuf info_message(const std::string& level, const quorjson::element& figures) {
  return fields().text("info").text(level).json(figures).build();
}
netbuf report_stop_message(uint64_t id) { return fields().text("report").text("stop").id(id).build(); }
// Progress and text are only read with the status "short", which this
// side never sends.
netbuf report_status_message(uint64_t id, const std::string& status) {
  return fields().text("report").text("status").id(id).text(status).number(0).text("").build();
}
netbuf report_detail_message(const std::string& platform, const netbuf& data, uint64_t id) {
  return fields().text("report").text("detail").text(platform).data(data).id(id).build();
}
netbuf tracking_data_message(const quorjson::element& figures, int32_t level) {
  return fields().text("tracking").text("data").json(figures).number(level).build();
}
netbuf tracking_request_message() { return texts({"tracking", "request"}); }
netbuf tracking_stop_message() { return texts({"tracking", "stop"}); }
netbuf log_file_message(const netbuf& data) { return fields().text("log_file").data(data).build(); }

netbuf legacy_get_message(uint64_t id) { return fields().text("get").id(id).build(); }
netbuf legacy_stop_message(uint64_t id) { return fields().text("stop").id(id).build(); }
netbuf legacy_status_message(uint64_t id, const std::string& status) {
  return fields().text("status").id(id).text(status).number(0).text("").build();
}
// The peer reads only the first id.
netbuf legacy_report_message(uint64_t id, const netbuf& data) {
  return fields().text("msinfo32").id(id).data(data).id(id).build();
}
netbuf legacy_log_get_message() { return texts({"log_get"}); }

std::string init_text(const std::map<std::string, std::string>& platform_info) {
  return "remote_info : " + vexa::cgi_get_param(platform_info, vexa::urlencode_unreserved);
}

std::string tracking_key(int32_t level) {
  switch (level) {
    case 0: return "tracking_data.high";
    case 1: return "tracking_data.medium";
    case 2: return "tracking_data.low";
    default: return "tracking_data";
  }
}

}  // namespace quor_sysinfo
