#include "sysinfo/figures.h"

#include <sstream>

#include "base/system/os_version_list.h"
#include "base/system/sysquery.h"
#include "base/text/text.h"
#include "flags/item.h"

// One version list exists on this platform, so the flag has nothing to
// choose between; it is declared to keep its place in the flag table.
static flag::item flag_2022_12_02_QUORLUMVAR_6182_read_os_info_from_dotfile_symlink_path(
    "2022-12-02 QUORLUMVAR-6182 read os info from dotfile symlink path", false);

namespace quor_sysinfo {
namespace {

int32_t leading_number(const std::string& text) {
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (value > 100000000) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

os_informations::os_informations(const std::string& root) {
  const vexa::os_version_list list = vexa::read_os_version_list(root);
  name = list.name;
  version = list.version;
  build = list.build;
  split_version(version, major, minor);
}

void split_version(const std::string& version, int32_t& major, int32_t& minor) {
  major = minor = 0;
  if (version.empty()) return;
  std::vector<std::string> parts;
  vexa::tokenize(&parts, version, '.');
  major = leading_number(parts[0]);
  if (parts.size() >= 2) minor = leading_number(parts[1]);
}

quorjson::element display_objects(const std::vector<display_facts>& displays) {
  quorjson::element out;
  out.make_array();
  vexa_abi::Rect desktop = vexa_abi::Rect::empty_rect();
  for (const display_facts& display : displays) desktop.merge(display.bounds);
  for (const display_facts& display : displays) {
    quorjson::element& item = out["[]"];
    item["rotation"].make_number() = display.rotation;
    item["main"].make_number() = display.main;
    item["builtin"].make_number() = display.builtin;
    item["width"].make_number() = display.bounds.width;
    item["height"].make_number() = display.bounds.height;
    item["x"].make_number() = static_cast<long long>(display.bounds.x) - desktop.x;
    item["y"].make_number() = display.bounds.y;
    if (display.refresh_rate) item["refresh_rate"].make_number() = *display.refresh_rate;
    item["desktop_x"].make_number() = desktop.x;
    item["desktop_y"].make_number() = desktop.y;
    item["desktop_width"].make_number() = desktop.width;
    item["desktop_height"].make_number() = desktop.height;
  }
  return out;
}

vexa_abi::Rect display_at(const std::vector<display_facts>& displays, vexa_abi::Point point) {
  for (const display_facts& display : displays) {
    const vexa_abi::Rect& r = display.bounds;
    const int64_t right = static_cast<int64_t>(r.x) + r.width, bottom = static_cast<int64_t>(r.y) + r.height;
    if (r.x <= point.x && point.x <= right && r.y <= point.y && point.y <= bottom) return r;
  }
  return vexa_abi::Rect::empty_rect();
}

quorjson::element volume_objects(const std::vector<vexa::local_volume>& volumes) {
  quorjson::element out;
  out.make_array();
  for (const vexa::local_volume& volume : volumes) {
    quorjson::element& item = out["[]"];
    item["path"].make_string() = volume.path;
    item["description"].make_string() = volume.name;
    item["size_total"].make_number() = static_cast<long long>(volume.size_total);
    item["size_free"].make_number() = static_cast<long long>(volume.size_free);
    item["size_total_b"].make_string() = vexa::nice_bytes(volume.size_total, false);
    item["size_free_b"].make_string() = vexa::nice_bytes(volume.size_free, false);
  }
  return out;
}

std::string capacity_percent_text(uint64_t current, uint64_t maximum) {
  if (current == 0 || maximum == 0) return "0%";
  std::ostringstream text;
  text << static_cast<double>(current) / static_cast<double>(maximum) * 100 << "%";
  return text.str();
}

quorjson::element power_source_object(const vexa::power_state& state) {
  quorjson::element out;
  quorjson::element& item = out["[]"];
  item["battery_present"].make_number() = state.battery_present;
  if (!state.battery_present) {
    item["AC_power_supply"].make_number() = 1;
    return out;
  }
  item["battery_current_capacity"].make_number() = static_cast<long long>(state.battery_now);
  item["battery_max_capacity"].make_number() = static_cast<long long>(state.battery_full);
  item["battery_current_capacity_percents_string"].make_string() =
      capacity_percent_text(state.battery_now, state.battery_full);
  item["AC_power_supply"].make_number() = state.on_ac;
  item["battery_charging"].make_number() = state.charging;
  return out;
}

quorjson::element network_objects(const std::vector<vexa::network_interface>& interfaces) {
  quorjson::element out;
  out.make_array();
  for (const vexa::network_interface& entry : interfaces) {
    quorjson::element& item = out["[]"];
    item["name"].make_string() = entry.name;
    item["MAC"].make_string() = entry.mac;
    item["description"].make_string();
    item["type"].make_string() = entry.wireless ? "AirPort" : "Ethernet";
    if (!entry.ipv4.empty()) item["IP"].make_string() = vexa::join_tokens(",", entry.ipv4);
    item["offline"].make_number() = !entry.active;
    if (entry.wireless) item["wifi"]["SSID"].make_string() = entry.ssid;
  }
  return out;
}

traffic network_speed(std::map<std::string, traffic>& previous, const std::map<std::string, traffic>& now,
                      const std::vector<std::string>& active, int64_t elapsed_ms) {
  if (previous.empty())
    for (const auto& [name, counters] : now) previous[name] = {};
  uint64_t download = 0, upload = 0;
  for (const std::string& name : active) {
    const auto current = now.find(name);
    const traffic c = current == now.end() ? traffic{} : current->second;
    traffic& p = previous[name];
    if (p.received != 0 && c.received >= p.received) download += c.received - p.received;
    if (p.sent != 0 && c.sent >= p.sent) upload += c.sent - p.sent;
    p = c;
  }
  const uint64_t elapsed = elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms) : 1;
  return {static_cast<uint64_t>(static_cast<unsigned __int128>(download) * 1000 / elapsed),
          static_cast<uint64_t>(static_cast<unsigned __int128>(upload) * 1000 / elapsed)};
}

int64_t used_memory_percent(uint64_t available, uint64_t total) {
  if (total == 0) return 0;
  const uint64_t used = available > total ? 0 : total - available;
  return static_cast<int64_t>(static_cast<double>(used) / static_cast<double>(total) * 100);
}

}  // namespace quor_sysinfo
