#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/refc.h"
#include "common/config/configuration.h"

namespace quor_lumvar {

// Fills a configuration with what the program knows before any session:
// "platform_info", the section of the configuration file beside the
// program, the release-branch file, the command line and the command-line
// files, and one "grids.<name>" entry per known grid configuration.
//
// The start-up makes one over "config" and calls, in this order,
// read_conf, read_branch, read_instant_cmdline_file,
// read_custom_cmdline_files, read_cmdline on the
// program's arguments, check_cmdline and grid_read. Everything runs on the
// caller's thread; the configuration serialises its own access.
class configuration_init {
public:
  // Keeps the reference and fills "platform_info" unless the view has it.
  // machine_root is the folder under which the machine's facts (host name,
  // interface addresses, OS version and architecture) are read: "" is the
  // real machine, tests point it at a fixture folder.
  explicit configuration_init(vexa::refc_obj<configuration_i> configuration, const std::string& machine_root = "");

  // Fills "platform_info" when "platform_info.platform" is empty.
  void init();

  // The hardware addresses of the network interfaces ("AA:BB:CC:DD:EE:FF",
  // ascending). Read once per process unless the fix flag says to read
  // them on every call.
  static std::vector<std::string> nics();

  // The section "QuorLumvar" of the configuration file goes below the
  // view as it was read (grid_conf made safe as a folder name); with a
  // grid_conf, grid_id and connect it also names the grid and stores its
  // address and ports unless the grid has them. A missing or malformed
  // file never fails the start-up.
  void read_conf(const std::string& path);
  // The branch file's key=value&... pairs below "platform_info" and
  // "branch"; any failure is silent.
  void read_branch(const std::string& path);

  // Connect options: http and https follow the port list...
  static void polish_connect_options(std::map<std::string, std::string>& options);
  // ...or the port list follows http and https.
  static void unpolish_connect_options_ports(std::map<std::string, std::string>& options);

  // Lists the stored grid configurations of one location as "grids.<enc>"
  // entries, skipping names already seen.
  void grid_read_(xstd::StorageLocation location, std::set<std::string>& seen, std::set<std::string>& grid_ids);
  // The user location, then the machine location.
  void grid_read();
  // The connect options of product on the grid configuration name: the
  // command line's connect options, else the grid's stored addresses and
  // ports. False, options untouched, when the grid configuration is stored
  // nowhere; throws vexa::exception ("grid_connect_params") when no address
  // is stored for any product.
  static bool grid_connect_params(const std::string& name, const std::string& product,
                                  std::map<std::string, std::string>& options);
  // The grid configuration whose stored address of some product is address
  // (with equal ports unless either is empty); "" when none.
  static std::string grid_conf_from_address(const std::string& address, const std::string& ports);

  // Reads a command-line file: true when it had content. A file named
  // with "--cmd" (or by any other caller) is never rewritten.
  bool read_cmdline_file(const std::string& path, bool nested, std::vector<std::string>* out);
  // The program's own command-line files, the only ones whose one-off
  // options are neutralised after reading. The start-up reads
  // "cmdline.txt" of conf_folder (instant app only) into out first, so
  // that a set-up step it names can run before anything else is read;
  // then "custom_cmdline.txt" of conf_static_folder and, when that gave
  // nothing and the program runs as an instant app,
  // "custom_cmdline_desk.txt" there.
  void read_instant_cmdline_file(const std::string& conf_folder, std::vector<std::string>* out);
  void read_custom_cmdline_files(const std::string& conf_static_folder);
  // Parses a command line whose first word is read as a program path.
  void read_cmdline(const std::string& text, bool nested, std::vector<std::string>* out);
  void read_cmdline(const std::vector<std::string>& args, bool nested);
  // A start-up action "page?key=value&..." for event.
  void append_options(const std::string& event, const std::string& text);
  void append_options(const std::string& event, const std::string& page, std::map<std::string, std::string> params);
  // Maps the options of "app_args" to their configuration keys; out
  // receives the whole list.
  void check_cmdline(std::vector<std::string>* out);

  // The languages the translation engine offers; the command line's
  // language outside this set (when it is not empty) becomes "en".
  void set_languages(std::set<std::string> languages) { languages_ = std::move(languages); }

private:
  bool read_cmdline_file_(const std::string& path, bool nested, std::vector<std::string>* out, bool clean_one_offs);
  configuration_i& config() const { return *configuration_; }

  vexa::refc_obj<configuration_i> configuration_;
  std::set<std::string> languages_;
  std::string machine_root_;
};

// Whether args[index] is exactly name; with takes_value also that an
// argument follows, and then index moves onto it.
bool get_arg_value(const std::vector<std::string>& args, const std::string& name, size_t& index, bool takes_value);

// The arguments as logs and dumps show them: an argument that mentions
// "password" in any letter case, and the value after an option that does
// or after "--web-login" or "--username", as "*".
std::vector<std::string> masked_arguments(const std::vector<std::string>& args);

// The "grids." path segment of a grid configuration name.
std::string grid_path_segment(const std::string& name);

}  // namespace quor_lumvar
