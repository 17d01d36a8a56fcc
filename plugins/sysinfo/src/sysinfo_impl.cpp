#include <array>
#include <mutex>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/system/local_volumes.h"
#include "base/system/platform.h"
#include "base/system/power_state.h"
#include "base/system/sysinfo.h"
#include "base/system/sysquery.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "sysinfo/sysinfo_i.h"

namespace quor_sysinfo {
namespace {

const vexa::errlog& log() {
  static const vexa::errlog instance("system information");
  return instance;
}

// The network-speed figure of level 0 comes every 2 s; the first figure
// counts over that period too.
constexpr int64_t first_speed_period_ms = 2000;

class sysinfo_impl final : public sysinfo_i {
public:
  explicit sysinfo_impl(sysinfo_sources sources)
      : sources_(std::move(sources)), os_(sources_.root), executor_(vexa::scheduler_pool()) {}
  ~sysinfo_impl() override { vexa::max_cpu_load_clear(cpu_load_); }

  quorjson::element system_info() override {
    quorjson::element out;
    std::string host, domain;
    xstd::get_hostname(host, domain);
    out["host"].make_string() = host;
    out["domain"].make_string() = domain;
    out["osname"].make_string() = vexa::osname(false, sources_.root);
    out["os"]["name"].make_string() = os_.name;
    out["os"]["version"].make_string() = os_.version;
    out["os"]["build"].make_string() = os_.build;
    try {
      std::vector<std::string> processors;
      vexa::cpu_info(processors, sources_.root);
      out["cpu_count"].make_number() = static_cast<long long>(processors.size());
      quorjson::element& list = out["cpu_info"];
      list.make_array();
      for (const std::string& line : processors) list["[]"].make_string() = line;
    } catch (const vexa::exception&) {
    }
    unsigned long long available = 0, total = 0, unused = 0, page = 0;
    vexa::memory_status(available, total, unused, page, sources_.root);
    if (total == 0)
      log().log("Could not get memory status");
    else
      out["ram_total"].make_string() = vexa::nice_bytes(total, false);
    return out;
  }

  void start_tracking(const vexa::refc_obj<track_func>& listener) override {
    const vexa::refc_obj<sysinfo_impl> self(this);
    executor_.execute(vexa::runnable_of([self, listener] {
      self->stop_now();
      for (int32_t level = 0; level < 3; ++level) {
        vexa::schedule_task_executor(&self->task_ids_[level], level_period_ms(level), vexa::stt_every_now,
                                     self->executor_.as_executor(), vexa::runnable_of([self, listener, level] {
                                       try {
                                         listener->tracking_data(self->collect_level(level), level);
                                       } catch (...) {
                                         // This run ends; the schedule goes on.
                                       }
                                     }));
      }
    }));
  }

  void stop_tracking() override {
    const vexa::refc_obj<sysinfo_impl> self(this);
    executor_.execute(vexa::runnable_of([self] { self->stop_now(); }));
  }

  quorjson::element collect(const std::set<std::string>& keys) override {
    quorjson::element out;
    out.make_object();
    const auto wanted = [&](const char* key) { return keys.count(key) != 0; };
    if (wanted("cpu_usage")) out["cpu_usage"].make_number() = cpu_usage();
    if (wanted("network_speed")) out["network_speed"] = network_speed_figure();
    if (wanted("memory")) out["memory"].make_number() = memory_figure();
    if (wanted("AC")) out["AC"] = tracking_battery_info();
    if (wanted("network")) out["network"] = tracking_network_info();
    if (wanted("uptime")) out["uptime"].make_string() = uptime_figure();
    if (wanted("volumes")) out["volumes"] = tracking_volumes_data();
    if (wanted("displays")) out["displays"] = tracking_display_info();
    if (wanted("sys_info")) out["sys_info"] = system_info();
    return out;
  }

  // This platform has every display and volume interface the figures use,
  // so the version gates of older systems always pass.
  quorjson::element tracking_display_info() override { return display_objects(sources_.displays()); }
  quorjson::element tracking_volumes_data() override {
    return volume_objects(vexa::local_volumes(sources_.root));
  }
  quorjson::element tracking_battery_info() override {
    return power_source_object(vexa::read_power_state(sources_.root));
  }
  quorjson::element tracking_network_info() override { return network_objects(interfaces()); }
  std::vector<std::string> get_active_networks_list() override { return vexa::active_network_names(interfaces()); }

private:
  std::vector<vexa::network_interface> interfaces() {
    return vexa::describe_interfaces(vexa::system_interface_addresses(), sources_.root, sources_.ssid);
  }

  quorjson::element collect_level(int32_t level) {
    const std::vector<std::string>& keys = level_keys(level);
    return collect(std::set<std::string>(keys.begin(), keys.end()));
  }

  // On the executor.
  void stop_now() {
    {
      const std::lock_guard<std::mutex> hold(figures_lock_);
      vexa::max_cpu_load_clear(cpu_load_);
    }
    for (int64_t& id : task_ids_) {
      if (id == 0) continue;
      try {
        vexa::cancel_task(id);
      } catch (...) {
      }
      id = 0;
    }
  }

  long long cpu_usage() {
    const std::lock_guard<std::mutex> hold(figures_lock_);
    try {
      return vexa::current_cpu_load(cpu_load_, sources_.root);
    } catch (const vexa::exception& error) {
      log().log(std::string("could not get cpu load: ") + error.what());
      return 0;
    }
  }

  long long memory_figure() {
    unsigned long long available = 0, total = 0, unused = 0, page = 0;
    vexa::memory_status(available, total, unused, page, sources_.root);
    if (total == 0) log().log("Could not get memory stats");
    return used_memory_percent(available, total);
  }

  std::string uptime_figure() {
    try {
      return std::to_string(vexa::uptime(sources_.root));
    } catch (const vexa::exception&) {
      return "0";
    }
  }

  quorjson::element network_speed_figure() {
    std::map<std::string, vexa::net_usage_stat> stats;
    vexa::net_usage_stats(stats, sources_.root);
    std::map<std::string, traffic> now;
    for (const auto& [name, counters] : stats) now[name] = {counters.in_bytes, counters.out_bytes};
    const std::vector<std::string> active = get_active_networks_list();
    traffic speed;
    {
      const std::lock_guard<std::mutex> hold(figures_lock_);
      const int64_t time = vexa::relative_time();
      const int64_t elapsed = last_speed_time_ ? time - *last_speed_time_ : first_speed_period_ms;
      last_speed_time_ = time;
      speed = network_speed(net_counters_, now, active, elapsed);
    }
    quorjson::element out;
    quorjson::element& item = out["[]"];
    item["download_speed"].make_string() = vexa::nice_bytes(speed.received, true);
    item["upload_speed"].make_string() = vexa::nice_bytes(speed.sent, true);
    return out;
  }

  const sysinfo_sources sources_;
  const os_informations os_;
  vexa::queued_executor executor_;
  // Only on the executor.
  std::array<int64_t, 3> task_ids_{};
  // collect runs on the caller's thread and the periodic runs on the
  // executor; both move these.
  std::mutex figures_lock_;
  std::map<std::string, traffic> net_counters_;
  std::optional<int64_t> last_speed_time_;
  vexa::max_cpu_load_ctx* cpu_load_ = nullptr;
};

}  // namespace

vexa::refc_obj<sysinfo_i> get_sysinfo(sysinfo_sources sources) {
  return vexa::refc_obj<sysinfo_i>(new sysinfo_impl(std::move(sources)));
}

const std::vector<std::string>& level_keys(int32_t level) {
  static const std::vector<std::string> keys[3] = {
      {"cpu_usage", "network_speed", "memory"}, {"AC", "network"}, {"uptime", "volumes", "displays"}};
  static const std::vector<std::string> none;
  return level >= 0 && level < 3 ? keys[level] : none;
}

int64_t level_period_ms(int32_t level) {
  static const int64_t periods[3] = {2000, 5000, 10000};
  return level >= 0 && level < 3 ? periods[level] : 0;
}

vexa_abi::Rect display_geometry_from_point(vexa_abi::Point point) { return display_at(read_displays(), point); }

}  // namespace quor_sysinfo
