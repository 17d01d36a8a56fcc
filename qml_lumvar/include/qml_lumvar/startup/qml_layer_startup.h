#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "common/config/configuration.h"
#include "common/session/notification.h"

// The start-up of the QML layer: the program's arguments (also those a URL
// of its own scheme carries), its configuration files and its customization
// become values below "config" of the state tree; then the session core and
// the plug-in host start and the objects that answer the pages' commands
// are installed.

namespace lumvar_qml {

// What the configuration step asks of the parts around it: the files
// shipped beside the program, its URL scheme, the customization readers,
// the translation engine and the installer. The program answers with the
// real ones; tests with a fixture folder and tables of answers.
class startup_sources {
public:
  virtual ~startup_sources() = default;
  // The path of a shipped file; never throws.
  virtual std::string resource_path(const std::string& folder, const std::string& name) = 0;
  // The program's URL scheme name followed by suffix.
  virtual std::string scheme(const std::string& suffix) = 0;
  // Reads the customization files into the config view.
  virtual void read_customization(const vexa::refc_obj<quor_lumvar::configuration_i>& config) = 0;
  // The language codes the translation engine offers. These three ask the
  // program's translator unless overridden.
  virtual std::set<std::string> languages();
  // The engine's substitution entry for text; false when it has none.
  virtual bool substitution(const std::string& text, std::string& out);
  // A translation context alias of the pages.
  virtual void map_context(const std::string& context, const std::string& alias);
  // The installer step that args[1] names; may throw vexa::exception.
  virtual void run_setup(const std::vector<std::string>& args) = 0;

protected:
  startup_sources() = default;
  startup_sources(const startup_sources&) = default;
  startup_sources& operator=(const startup_sources&) = default;
};

// What the configuration step leaves for the rest of the start-up.
struct configured {
  std::string gui_type;                 // empty: single-session pages may apply
  bool skip_request = false;            // an option asked to skip the start page
  std::string first_page;               // "qml.first"
  std::vector<std::string> arguments;   // without the program path
};

// Turns the arguments (first the program path) into values of the config
// view "config" and chooses the GUI type and the first page. A URL of the
// program's scheme as second argument is replaced by the options it
// carries, of which only the join and connect options are taken: any web
// page can start the program with such a URL. Throws vexa::exception when
// the session layer's readers reject what they read. An instant app whose
// "cmdline.txt" asks for set-up runs the installer step and ends the
// process here: exit code 0, or 1 when the step throws.
configured configure(std::vector<std::string> arguments, startup_sources& sources);

// The arguments that a URL of the program's scheme stands for, as configure
// takes them: the program path (arguments[0]), the URL's server address and
// port, and of the options in its "cmdline" parameter those of the allowed
// join and connect links. arguments[1] onwards are the URL's shell-split
// pieces, joined again with spaces. Needs two arguments at least; never
// throws for what the URL holds.
std::vector<std::string> arguments_of_url(const std::vector<std::string>& arguments);

// The whole start-up of the QML layer, once, on the GUI thread after the
// application object, the GUI-thread executor and the translator exist.
// Throws vexa::exception; see configure for the set-up end. The first form
// answers from the program's own files and parts.
void startup(std::vector<std::string> arguments);
void startup(std::vector<std::string> arguments, startup_sources& sources);

// The plug-in descriptions of a "plugins.info" file: a count, then that
// many maps of texts. Empty when the file cannot be read or decoded.
std::vector<std::map<std::string, std::string>> read_plugins_info(const std::string& path);

// The notification writer of the program's sessions; null before startup.
vexa::refc_obj<quor_lumvar::notification_i> notification();
// Writes the notification writer's last lines ("0 0", status "quit"). The
// program's exits end the process at once, so the writer is never
// released: each calls this after the log's flush. Nothing before startup.
void end_notification();

}  // namespace lumvar_qml

namespace lumvar_qml::counters {

// The GUI's instance counters, which the objects they name count up and
// down: GUI sessions and their companions, end-of-session notices, the two
// action objects and the transport checker.
extern std::atomic<int32_t> lumvar_session;
extern std::atomic<int32_t> lumvar_options;
extern std::atomic<int32_t> lumvar_optionsg;
extern std::atomic<int32_t> lumvar_toast;
extern std::atomic<int32_t> lumvar_dialog_cb;
extern std::atomic<int32_t> lumvar_sos_dialog_cb;
extern std::atomic<int32_t> qml_notify_eos;
extern std::atomic<int32_t> qml_gui_unknown;
extern std::atomic<int32_t> qml_gui_actions;
extern std::atomic<int32_t> qml_transport_checker;

}  // namespace lumvar_qml::counters

// Registers the ten counters with the plug-in host, for its counter dump.
void register_gui_counters();
