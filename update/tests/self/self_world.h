#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/translation/tr_engine.h"
#include "common/config/configuration.h"
#include "grid_process.h"
#include "plugin_packer.h"
#include "testing/config_roots.h"
#include "testing/signing_key.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace self_testing {

inline std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A translations package that reads, named seq.
inline std::string translations_package(const std::string& seq) {
  vexa::tr_engine engine;
  engine.name = seq;
  netbuf packet;
  vexa_packet<vexa::tr_engine>::push(packet, engine);
  return packet.to_string();
}

// Whether a caught log line holds text.
inline bool logged(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A grid scenario with the update server's channels and these services.
inline std::string update_scenario(const std::string& services) {
  return std::string(R"({"channels": {"PROGRAMS_LIST": "programs", "PROGRAMS": "sink", )") +
         R"("PLUGINS_LIST": "plugins2", "PLUGINS2": "plugins2", "TRANSLATIONS": "translations"})" +
         (services.empty() ? "" : ", " + services) + "}";
}

// A shell script that writes each of its arguments on a line of out.
inline std::string argument_recorder(const std::string& out) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + vexa::quote_cmdline_unix(out) + ".part\nmv " +
         vexa::quote_cmdline_unix(out) + ".part " + vexa::quote_cmdline_unix(out) + "\n";
}

inline unsigned mode_of(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// A program's world: a configuration store and an instance folder of its
// own, and grid configurations that name local grids.
class world {
public:
  world() : roots_(home_.file("user"), home_.file("machine")) {}

  std::string instance() const { return home_.file("instance"); }
  std::string file(const std::string& name) const { return home_.file(name); }

  // The grid configuration name, stored with the local grid's address.
  void store_grid(const std::string& name, const net_test::grid_process& grid) const {
    const vexa::connection_def def("", name, "", xstd::storage_user);
    def.set_grid_setting("grid_id", name);
    def.set_grid_setting("Quor Lumvar::address", "127.0.0.1:" + std::to_string(grid.port()));
    quor_lumvar::configuration_simple("config")->set_map("app_on.load.connect",
                                                        {{"force", "direct"}, {"key_cs", grid.relay_key()}});
  }

  // The grid's program: signed with the release key unless told otherwise.
  std::string program_service(const std::string& program, bool release_signed = true) const {
    const std::string path = home_.file("served-" + std::to_string(served_++));
    vexa_testing::write_file(path, program);
    const vexa_testing::signing_key& key = release_signed ? release_ : other_;
    return R"("programs": {"answer": "program", "program": {"path": )" + json_text(path) +
           R"(, "part_size": 65536, "key": )" + json_text(key.private_key_file()) + "}}";
  }

private:
  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_;
  const vexa_testing::signing_key& release_ = vexa_testing::shared_signing_key(0);
  const vexa_testing::signing_key& other_ = vexa_testing::shared_signing_key(1);
  quor_lumvar_testing::plugin_keys keys_{release_.blob(), other_.blob()};
  mutable int served_ = 0;
};

}  // namespace self_testing
