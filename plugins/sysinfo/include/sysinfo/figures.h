#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/json/json.h"
#include "base/system/local_volumes.h"
#include "base/system/network_store.h"
#include "base/system/power_state.h"

// The figures of the system information collector in the form the peer
// reads, made from what the base readers found. Pure functions, so that
// their edge cases are tested without the computer they describe.

namespace quor_sysinfo {

// The operating system's version: the numbers of its version text.
struct os_informations {
  int32_t major = 0;
  int32_t minor = 0;
  std::string build;
  std::string name;
  std::string version;

  // Reads the version list under root ("" the real root).
  explicit os_informations(const std::string& root = "");
};
// major and minor of a version text such as "10.15.7" (10, 15) or "14"
// (14, 0); parts that are not numbers count 0.
void split_version(const std::string& version, int32_t& major, int32_t& minor);

// One active display as the display server describes it.
struct display_facts {
  vexa_abi::Rect bounds;
  int32_t rotation = 0;  // degrees
  bool main = false;
  bool builtin = false;
  std::optional<int32_t> refresh_rate;
};
// The displays of $DISPLAY, the primary (else the first) one main; empty,
// with a log line, when no display server answers.
std::vector<display_facts> read_displays();
// The display objects, each with the union of all bounds and its "x"
// made relative to the union's left edge.
quorjson::element display_objects(const std::vector<display_facts>& displays);
// The first display that contains point, edges included; the empty
// rectangle when none does.
vexa_abi::Rect display_at(const std::vector<display_facts>& displays, vexa_abi::Point point);

quorjson::element volume_objects(const std::vector<vexa::local_volume>& volumes);
// The one power-source object.
quorjson::element power_source_object(const vexa::power_state& state);
// current / maximum x 100 in the stream's default form, then "%"; "0%"
// when either is 0.
std::string capacity_percent_text(uint64_t current, uint64_t maximum);
quorjson::element network_objects(const std::vector<vexa::network_interface>& interfaces);

// Traffic counters of one interface.
struct traffic {
  uint64_t received = 0;
  uint64_t sent = 0;
};
// Download and upload bytes per second since the previous figure, which
// previous holds and which is brought up to now for the active
// interfaces. A previous counter of 0 (the first figure, or an interface
// that just became active) and a counter that went backwards count 0.
// elapsed_ms is the time since the previous figure.
traffic network_speed(std::map<std::string, traffic>& previous, const std::map<std::string, traffic>& now,
                      const std::vector<std::string>& active, int64_t elapsed_ms);

// int((total - available) / total x 100); 0 when the total reads 0.
int64_t used_memory_percent(uint64_t available, uint64_t total);

}  // namespace quor_sysinfo
