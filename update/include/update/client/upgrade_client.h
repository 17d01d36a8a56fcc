#pragma once

#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

namespace vexa {

// The caller's side of one update run: what to ask the update server for,
// where received data goes, and the run's status and progress. The run
// calls these on its executor and on the connection's threads, one at a
// time. Operations a caller does not support throw vexa::exception; the
// run never reaches them when the matching query is empty.
class i_upgrade_client : public refc_obj_class {
public:
  // Codes: 0 start, 1 connecting, 2 program download (argument: its name),
  // 3 program request, 4 program verification, 5 translations request,
  // 6 plug-ins (empty, then the number of plug-ins on offer), 7
  // translations arrived, 8 the run has ended (exactly once).
  virtual void status(int code, const std::string& argument) = 0;
  // group 0 program, 1 translations, 2 plug-ins; percent 0 to 100.
  virtual void progress(int group, int percent) = 0;
  // The connection's parameters; "connect" names the target.
  virtual std::map<std::string, std::string> connect_params() = 0;
  // Empty skips the program stage.
  virtual std::map<std::string, std::string> program_query() = 0;
  // The file-part cache; empty skips the program stage.
  virtual std::string cache_folder() = 0;
  // A verified program; false ends the run.
  virtual bool program_data(const netbuf& program) = 0;
  // Empty skips the translations download.
  virtual std::map<std::string, std::string> translations_query() = 0;
  // A translations package that reads.
  virtual void translations_data(const netbuf& package) = 0;
  virtual std::map<std::string, std::string> plugins_query() = 0;
  // True when the file need not be downloaded.
  virtual bool plugin_installed(const std::string& file_name) = 0;
  // A plug-in file of the size its list entry announced.
  virtual void plugin_data(const std::string& file_name, const netbuf& data) = 0;
  virtual std::string web_language() = 0;
  virtual std::string web_country() = 0;
  virtual std::string agent() = 0;
};

// Starts one run and returns at once: it reports status 0 on this thread
// and goes on on an executor of its own. The client is held until the run
// has ended.
void start_upgrade_client(const refc_obj<i_upgrade_client>& client);

// The caps on what a stage accepts from the server, checked before the
// bytes are held.
inline constexpr uint64_t k_max_program_size = 512ull << 20;
inline constexpr uint64_t k_max_translations_size = 64ull << 20;
inline constexpr uint64_t k_max_plugin_size = 256ull << 20;

}  // namespace vexa
