#include "update/self/self_update.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "base/system/process_control.h"
#include "base/translation/tr_engine.h"
#include "caller_texts.h"
#include "common/config/build_info.h"
#include "common/config/configuration_init.h"
#include "common/plugin-host/plugin_side.h"
#include "flags/item.h"

namespace lumvar {
namespace {

const flag::item g_fix_check("2022-03-14 QUORLUMVAR-5982 fix upgrade check", true);
const flag::item g_fix_install("2019-03-19 QUORLUMVAR-5281 fix install process on OSX", true);

const char k_periodic_time[] = "Quor Lumvar\\upgrade\\periodical_upgrade_time";
const char k_update_available[] = "Quor Lumvar\\upgrade\\update_available";
const char k_default_grid[] = "Quor Lumvar\\default_grid";
constexpr int64_t k_setup_seconds = 300;

const vexa::errlog& log() {
  static const vexa::errlog log("upgrade");
  return log;
}

std::string stored(const char* key) { return xstd::get_config_string_ex(xstd::storage_user, key, nullptr); }
void store(const char* key, const std::string& value) {
  xstd::set_config_string_ex(xstd::storage_user, key, value, xstd::storage_file);
}

vexa::refc_obj<quor_lumvar::configuration_i> upgrade_node() {
  return quor_lumvar::configuration_simple("upgrade");
}

int64_t interval_seconds(int choice) {
  switch (choice) {
    case upgrade_daily:
      return 86400;
    case upgrade_weekly:
      return 604800;
    case upgrade_monthly:
      return 2678400;
    default:
      return 0;
  }
}

// A name the folder can hold without it reaching elsewhere.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class upgrade_client final : public vexa::i_upgrade_client {
public:
  upgrade_client(const self_places& places, std::map<std::string, std::string> connect,
                 vexa::refc_obj<quor_lumvar::configuration_i> node)
      : places_(places),
        folder_(upgrade_folder(places)),
        cache_(cache_folder_of(places.instance)),
        connect_(std::move(connect)),
        node_(std::move(node)) {}

  ~upgrade_client() override {
    try {
      if (partial_available_) node_->set("partial", folder_);
      store(k_update_available, update_available_ ? "1" : "0");
      node_->set("previous_updates_available", update_available_ ? "1" : "0");
    } catch (const vexa::exception& e) {
      log().log_fmt_s("exception: %1%", e.description());
    }
  }

  void status(int code, const std::string& argument) override {
    const std::string text = status_text(caller_kind::own_update, code, argument);
    if (!text.empty()) node_->set("status", text);
    if (code == 8) node_->set("finished", "1");
  }
  void progress(int group, int percent) override {
    node_->set("status", progress_text(caller_kind::own_update, group, percent));
  }
  std::map<std::string, std::string> connect_params() override { return connect_; }
  std::map<std::string, std::string> program_query() override {
    std::map<std::string, std::string> query = program_request("Quor Lumvar");
    query["later_than"] = std::string(quor_lumvar::lumvar_rdate()) + "|" + quor_lumvar::lumvar_version();
    return query;
  }
  std::string cache_folder() override { return cache_; }
  bool program_data(const netbuf& program) override {
    const std::string path = update_binary(places_);
    // A binary that is not whole must never be offered for installing.
    if (store_file(log(), path, program.to_string(), 0700)) {
      update_available_ = true;
      node_->set("full", path);
    }
    return false;
  }
  std::map<std::string, std::string> translations_query() override {
    if (vexa::file_exists(translations_file())) return {};
    std::map<std::string, std::string> query = {{"module", "Quor Lumvar"},
                                                {"program", quor_lumvar::lumvar_trans_program()},
                                                {"tver", quor_lumvar::lumvar_trans_version()}};
    try {
      netbuf package;
      vexa::get_file(package, places_.translations);
      vexa::tr_engine engine;
      vexa_packet<vexa::tr_engine>::pop(package, engine);
      query["seq"] = engine.name;
    } catch (const vexa::exception&) {
      // Without the installed package's sequence the server sends its newest.
    }
    return query;
  }
  void translations_data(const netbuf& package) override {
    if (store_file(log(), translations_file(), package.to_string(), 0600)) stored_something();
  }
  std::map<std::string, std::string> plugins_query() override {
    return {{"module", "QUOR LUMVAR"}, {"plugin_interface", quor_lumvar::plugin_interface_all()}};
  }
  bool plugin_installed(const std::string& file_name) override {
    if (!plain_file_name(file_name)) return true;
    return vexa::file_exists(places_.installed + "/plugins/" + file_name) ||
           vexa::file_exists(folder_ + "/" + file_name);
  }
  void plugin_data(const std::string& file_name, const netbuf& data) override {
    if (!plain_file_name(file_name)) return;
    if (store_file(log(), folder_ + "/" + file_name, data.to_string(), 0600)) stored_something();
  }
  std::string web_language() override { return caller_language(); }
  std::string web_country() override { return ""; }
  std::string agent() override { return caller_agent(); }

private:
  std::string translations_file() const { return folder_ + "/translations"; }
  void stored_something() {
    update_available_ = true;
    partial_available_ = true;
  }

  const self_places places_;
  const std::string folder_;
  const std::string cache_;
  const std::map<std::string, std::string> connect_;
  const vexa::refc_obj<quor_lumvar::configuration_i> node_;
  bool update_available_ = false;
  bool partial_available_ = false;
};

// Whether a periodic check is due now; writes what the page shows when not.
bool periodic_check_due(int interval) {
  if (interval == upgrade_never) {
    log().log("periodical upgrades are turned off");
    return false;
  }
  const std::string last = stored(k_periodic_time);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!last.empty()) {
    char* end = nullptr;
    int64_t then = std::strtoll(last.c_str(), &end, 10);
    if (end == last.c_str() || *end != '\0') then = 0;
    const int64_t elapsed = now > then ? now - then : then - now;
    log().log_fmt_s("since update: %1%h", std::to_string(elapsed / 3600));
    const int64_t wanted = interval_seconds(interval);
    const bool not_due = g_fix_check.enabled() ? elapsed < wanted : elapsed > wanted;
    if (not_due) {
      log().log("checking for updates is not scheduled to execute");
      upgrade_node()->set("previous_updates_available", stored(k_update_available) == "1" ? "1" : "0");
      return false;
    }
  }
  log().log("periodically checking for updates");
  store(k_periodic_time, std::to_string(now));
  return true;
}

// Each grid is checked once for the life of the process.
bool first_check_of(const std::string& grid) {
  static std::mutex mutex;
  static std::set<std::string> checked;
  const std::lock_guard<std::mutex> hold(mutex);
  return checked.insert(grid).second;
}

void reset_flags(const vexa::refc_obj<quor_lumvar::configuration_i>& node) {
  store(k_update_available, "0");
  node->set("previous_updates_available", "0");
  node->erase_value("status");
  node->set("finished", "0");
}

bool executable_file(const std::string& path) {
  return vexa::file_exists(path) && vexa::is_file(path) && ::access(path.c_str(), X_OK) == 0;
}

void apply_full(const vexa::refc_obj<quor_lumvar::configuration_i>& node) {
  const std::string binary = node->get("full");
  if (binary.empty()) return;
  node->erase_value("full");
  reset_flags(node);
  // A binary that is gone or cannot run leaves this program running, since
  // nothing would take its place.
  if (!executable_file(binary)) {
    log().log("Error/cancelled applying the update");
    return;
  }
  int code = 0;
  try {
    code = vexa::process::system(binary, {"--setup-silent-and-open"}, -1);
  } catch (const vexa::exception& e) {
    log().log_fmt_s("Error/cancelled applying the update: %1%", e.description());
    return;
  }
  if (g_fix_install.enabled()) {
    log().log_fmt_s("started %1%", binary);
    vexa::errlog::wait_for_flush();
    vexa::silent_terminate(true);
  }
  std::exit(code);
}

void apply_partial(const self_places& places, const vexa::refc_obj<quor_lumvar::configuration_i>& node) {
  const std::string folder = node->get("partial");
  if (folder.empty()) return;
  node->erase_value("partial");
  reset_flags(node);
  const bool wait = g_fix_install.enabled();
  int code = 0;
  try {
    code = vexa::process::system(places.executable, {"--setup-upgrade", folder}, wait ? k_setup_seconds : -1);
  } catch (const vexa::exception& e) {
    log().log_fmt_s("Error/cancelled applying the update: %1%", e.description());
    return;
  }
  if (!wait) std::exit(code);
  if (code != 0) {
    // The set-up run could not take everything over; the files stay for
    // the next update.
    log().log_fmt_s("Error/cancelled applying the update: %1%", std::to_string(code));
    return;
  }
  log().log("partial upgrade done ...");
}

}  // namespace

std::string upgrade_folder(const self_places& places) { return places.instance + "/upgrade"; }

std::string update_binary(const self_places& places) { return upgrade_folder(places) + "/upgrade_binary.bin"; }

vexa::refc_obj<vexa::i_upgrade_client> make_upgrade_client(const self_places& places,
                                                            std::map<std::string, std::string> connect,
                                                            vexa::refc_obj<quor_lumvar::configuration_i> node) {
  return vexa::refc_obj<vexa::i_upgrade_client>(new upgrade_client(places, std::move(connect), std::move(node)));
}

void check_for_upgrades(const self_places& places, const std::string& grid, bool periodic, int interval) {
  if (vexa::instant_app) {
    log().log("Instant app. Upgrade not supported.");
    return;
  }
  try {
    if (periodic && !periodic_check_due(interval)) return;
    const std::string name = grid.empty() ? stored(k_default_grid) : grid;
    if (name.empty() || !first_check_of(name)) return;
    std::map<std::string, std::string> connect;
    if (!quor_lumvar::configuration_init::grid_connect_params(name, "Quor Lumvar", connect)) return;
    const vexa::refc_obj<vexa::i_upgrade_client> client = make_upgrade_client(places, connect, upgrade_node());
    make_private_folder(upgrade_folder(places));
    make_private_folder(client->cache_folder());
    vexa::start_upgrade_client(client);
  } catch (const vexa::exception& e) {
    // A check the user did not ask for must not disturb the program.
    log().log_fmt_s("exception: %1%", e.description());
  }
}

void upgrade(const self_places& places, bool full) {
  if (vexa::instant_app) return;
  const vexa::refc_obj<quor_lumvar::configuration_i> node = upgrade_node();
  if (full)
    apply_full(node);
  else
    apply_partial(places, node);
}

}  // namespace lumvar
