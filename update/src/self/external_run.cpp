#include "update/self/external_run.h"

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/system/process.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "caller_texts.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "update/client/upgrade_client.h"

namespace lumvar {
namespace {

constexpr int64_t k_wait_seconds = 300;

const vexa::errlog& log() {
  static const vexa::errlog log("external");
  return log;
}

class external_client final : public vexa::i_upgrade_client {
public:
  external_client(vexa::fut<bool> result, std::map<std::string, std::string> connect,
                  vexa::refc_obj<quor_lumvar::configuration_i> node, std::vector<std::string> arguments,
                  bool detached, std::string name, std::string instance)
      : result_(std::move(result)),
        connect_(std::move(connect)),
        node_(std::move(node)),
        arguments_(std::move(arguments)),
        detached_(detached),
        name_(std::move(name)),
        instance_(std::move(instance)) {}

  ~external_client() override { settle(false); }

  void status(int code, const std::string& argument) override {
    const std::string text = status_text(caller_kind::external, code, argument);
    if (code == 8) {
      node_->set("status", "");
      node_->set("finished", "finished");
    }
    node_->set("status", text);
  }
  void progress(int group, int percent) override {
    node_->set("status", progress_text(caller_kind::external, group, percent));
  }
  std::map<std::string, std::string> connect_params() override { return connect_; }
  std::map<std::string, std::string> program_query() override { return program_request(name_); }
  std::string cache_folder() override { return cache_folder_of(instance_); }
  bool program_data(const netbuf& program) override {
    const std::string path = external_program_file(instance_);
    if (!store_file(log(), path, program.to_string(), 0700)) return false;
    node_->set("full", path);
    try {
      vexa::process::system(path, arguments_, detached_ ? -1 : k_wait_seconds);
      // Only a program that really started counts: the caller waits on it.
      settle(true);
    } catch (const vexa::exception& e) {
      log().log_fmt_s("could not start: %1%", e.description());
    }
    return false;
  }
  std::map<std::string, std::string> translations_query() override { return {}; }
  void translations_data(const netbuf&) override { throw vexa::exception::function("translations_data"); }
  std::map<std::string, std::string> plugins_query() override { return {}; }
  bool plugin_installed(const std::string&) override { throw vexa::exception::function("plugin_installed"); }
  void plugin_data(const std::string&, const netbuf&) override { throw vexa::exception::function("plugin_data"); }
  std::string web_language() override { return caller_language(); }
  std::string web_country() override { return ""; }
  std::string agent() override { return caller_agent(); }

private:
  void settle(bool started) {
    if (settled_) return;
    settled_ = true;
    result_.set(started);
  }

  vexa::fut<bool> result_;
  const std::map<std::string, std::string> connect_;
  const vexa::refc_obj<quor_lumvar::configuration_i> node_;
  const std::vector<std::string> arguments_;
  const bool detached_;
  const std::string name_;
  const std::string instance_;
  bool settled_ = false;
};

vexa::fut<bool> settled(bool value) {
  vexa::fut<bool> result;
  result.set(value);
  return result;
}

}  // namespace

std::string external_program_file(const std::string& instance) { return instance + "/client/program.bin"; }

vexa::fut<bool> run_external(const std::string& instance, const std::string& grid, const std::string& program,
                             const std::vector<std::string>& arguments, bool detached) {
  try {
    const std::string name =
        grid.empty() ? xstd::get_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", nullptr) : grid;
    std::map<std::string, std::string> connect;
    if (!quor_lumvar::configuration_init::grid_connect_params(name, "Quor Lumvar", connect)) {
      log().log_fmt_s("no grid configuration: %1%", name);
      return settled(false);
    }
    vexa::fut<bool> result;
    const vexa::refc_obj<vexa::i_upgrade_client> client(new external_client(
        result, connect, quor_lumvar::configuration_simple("program"), arguments, detached, program, instance));
    make_private_folder(vexa::dirname(external_program_file(instance)));
    make_private_folder(client->cache_folder());
    vexa::start_upgrade_client(client);
    return result;
  } catch (const vexa::exception& e) {
    log().log_fmt_s("exception: %1%", e.description());
    return settled(false);
  }
}

vexa::fut<bool> run_external(const std::string& instance, const std::string& grid, const std::string& descriptor) {
  const vexa::url link(descriptor);
  const auto line = link.params.find("cmdline");
  if (line == link.params.end()) {
    log().log("cmdline unknown");
    return settled(false);
  }
  std::vector<std::string> arguments;
  vexa::parse_cmdline(line->second, arguments, false);
  return run_external(instance, grid, "Quor Evrion", arguments, true);
}

}  // namespace lumvar
