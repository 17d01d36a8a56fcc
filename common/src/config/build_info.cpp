#include "common/config/build_info.h"

#include <mutex>
#include <string>

#include "../settings/settings_schema_builtin.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/system/platform.h"

// The build system names the commit and the machine it builds from; a
// build outside a checkout says so.
#ifndef QUOR_SOURCE_COMMIT
#define QUOR_SOURCE_COMMIT "unknown"
#endif
#ifndef QUOR_BUILD_AGENT
#define QUOR_BUILD_AGENT "unknown"
#endif
// A test build of a newer program compiles this file again with its own
// version, for the update road.
#ifndef QUOR_LUMVAR_VERSION
#define QUOR_LUMVAR_VERSION "4.4.2234.2"
#endif

namespace quor_lumvar {

namespace {

constexpr const char* k_version = QUOR_LUMVAR_VERSION;
constexpr const char* k_release = "2023-01-11";
constexpr const char* k_agent = "Quor-Lumvar-Client/" QUOR_LUMVAR_VERSION " (Mac; x64)";
constexpr const char* k_build = "repository quor-lumvar commit " QUOR_SOURCE_COMMIT
                                " branch release/4.4 plan desktop platform mac agent " QUOR_BUILD_AGENT;
// The plug-in interface the built-in plug-ins speak; the host offers the
// range "121-126".
constexpr const char* k_interface = "126";
constexpr const char* k_features_root = "lumvar_v2";


// The packet of a plug-in the program registers itself: its description
// and its three item sections, which the settings schema reads. visible_name
// is null for a plug-in without a settings group of its own.
std::string describe(const char* name, const char* visible_name) {
  quorjson::element packet;
  quorjson::element& info = packet["info"];
  info["name"].make_string() = name;
  if (visible_name) info["visible_name"].make_string() = visible_name;
  info["version"].make_string() = k_version;
  info["release"].make_string() = k_release;
  info["build"].make_string() = k_build;
  info["interface"].make_string() = k_interface;
  info["features_root"].make_string() = k_features_root;
  packet["features_root"].make_string() = k_features_root;
  quorjson::element sections = settings_schema_builtin::sections(name);
  for (const char* section : {"settings", "features", "connect_options"}) packet[section] = sections[section];
  netbuf bytes;
  packet.push(bytes);
  return bytes.to_string();
}

const char* packet_of(const std::string& bytes, int& length) {
  length = static_cast<int>(bytes.size());
  return bytes.data();
}

}  // namespace

const char* lumvar_version() { return k_version; }
const char* lumvar_rdate() { return k_release; }
const char* lumvar_agent() { return k_agent; }
const char* lumvar_trans_version() { return "1"; }
const char* lumvar_trans_program() { return "Quor Lumvar Desktop"; }
const char* const* version_info() {
  // The platform word is the runtime's own, the one plug-in names and the
  // server are given everywhere else.
  static const std::string platform = vexa::platform();
  static const char* const record[] = {
      "version",  k_version,        "release",    k_release, "interface", "121-126", "buildcmd", k_build,
      "agent",    k_agent,          "branch",     "",
      "platform", platform.c_str(), "compiledOn", k_release, "qtVersion", "5.15.2",  nullptr,
  };
  return record;
}

namespace {

constexpr const char* k_help_redirect_address = "https://help.quoronline.example";
constexpr const char* k_server_domain_suffix = ".quoronline.example";

// The test overrides, empty when the built-in values hold.
struct overrides {
  std::mutex lock;
  std::string help_redirect_address;
  std::string server_domain_suffix;
};
overrides& test_overrides() {
  static overrides* held = new overrides;  // read until the process ends
  return *held;
}

std::string value_or(std::string overrides::*field, const char* built_in) {
  overrides& o = test_overrides();
  const std::lock_guard<std::mutex> hold(o.lock);
  return (o.*field).empty() ? std::string(built_in) : o.*field;
}

void set_override(std::string overrides::*field, const std::string& value) {
  overrides& o = test_overrides();
  const std::lock_guard<std::mutex> hold(o.lock);
  o.*field = value;
}

}  // namespace

std::string help_redirect_address() { return value_or(&overrides::help_redirect_address, k_help_redirect_address); }
std::string server_domain_suffix() { return value_or(&overrides::server_domain_suffix, k_server_domain_suffix); }
void set_help_redirect_address_for_tests(const std::string& address) {
  set_override(&overrides::help_redirect_address, address);
}
void set_server_domain_suffix_for_tests(const std::string& suffix) {
  set_override(&overrides::server_domain_suffix, suffix);
}

}  // namespace quor_lumvar

namespace plugin_main {
const char* info_packet(int& length) {
  static const std::string bytes = quor_lumvar::describe("main", "General");
  return quor_lumvar::packet_of(bytes, length);
}
}  // namespace plugin_main

namespace plugin_customization {
const char* info_packet(int& length) {
  static const std::string bytes = quor_lumvar::describe("customization", "Customization");
  return quor_lumvar::packet_of(bytes, length);
}
}  // namespace plugin_customization

namespace plugin_connect {
const char* info_packet(int& length) {
  static const std::string bytes = quor_lumvar::describe("connect", nullptr);
  return quor_lumvar::packet_of(bytes, length);
}
}  // namespace plugin_connect

namespace plugin_previews {
const char* info_packet(int& length) {
  static const std::string bytes = quor_lumvar::describe("previews", nullptr);
  return quor_lumvar::packet_of(bytes, length);
}
}  // namespace plugin_previews
