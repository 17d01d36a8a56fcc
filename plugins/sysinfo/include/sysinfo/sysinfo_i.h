#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/system/network_store.h"
#include "sysinfo/figures.h"

// The system information collector: the summary a socket sends when it
// starts, the figures the peer asks for by key, and three periodic streams
// of figures while the peer tracks.

namespace quor_sysinfo {

// Receives the periodic figures of a tracking collector.
class track_func : public vexa::refc_obj_class {
public:
  // Called on the collector's executor, one call at a time, with the
  // figures of one level (0 high, 1 medium, 2 low).
  virtual void tracking_data(const quorjson::element& figures, int32_t level) = 0;
};

// Where the collector reads the computer from; tests replace them.
struct sysinfo_sources {
  std::string root;  // "" is the real root
  vexa::ssid_reader ssid = vexa::read_ssid;
  std::function<std::vector<display_facts>()> displays = read_displays;
};

class sysinfo_i : public vexa::refc_obj_class {
public:
  // The summary (host, domain, osname, os, cpu_count, cpu_info,
  // ram_total). Throws what reading the host name throws.
  virtual quorjson::element system_info() = 0;
  // Replaces any earlier tracking; runs on the collector's executor.
  virtual void start_tracking(const vexa::refc_obj<track_func>& listener) = 0;
  virtual void stop_tracking() = 0;
  // One member per known key of keys, in the fixed order of the figures;
  // other keys are ignored. Only "sys_info" can throw (as system_info).
  virtual quorjson::element collect(const std::set<std::string>& keys) = 0;

  virtual quorjson::element tracking_display_info() = 0;
  virtual quorjson::element tracking_volumes_data() = 0;
  virtual quorjson::element tracking_battery_info() = 0;
  virtual quorjson::element tracking_network_info() = 0;
  virtual std::vector<std::string> get_active_networks_list() = 0;
};

vexa::refc_obj<sysinfo_i> get_sysinfo(sysinfo_sources sources = {});

// The keys of each tracking level, in the order they are built.
const std::vector<std::string>& level_keys(int32_t level);
// The period of each tracking level in milliseconds.
int64_t level_period_ms(int32_t level);

// The bounds of the first display that contains point (edges included);
// {0, 0, -1, -1} when none does. The program's screen lookup is set to it
// when the plug-in is registered.
vexa_abi::Rect display_geometry_from_point(vexa_abi::Point point);

}  // namespace quor_sysinfo
