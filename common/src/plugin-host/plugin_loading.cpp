#include "common/plugin-host/plugin_loading.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../texts/exception_text.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_lib.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugins.h"
#include "common/session/session.h"

namespace quor_lumvar::loading {

namespace {

using definition_ref = session_program_ifc_imp::definition_ref;
using program_ref = vexa_abi::refc_obj<session_program_ifc_imp>;
using plugin_lib = session_program_ifc_imp::plugin_lib;

// Used only on pool 2's one thread, which runs every pass, so they need no
// lock of their own.
std::map<std::string, vexa::refc_obj<plugin_lib>>& loaded_libraries() {
  static auto* libraries = new std::map<std::string, vexa::refc_obj<plugin_lib>>;
  return *libraries;
}
std::set<std::string>& loaded_names() {
  static auto* names = new std::set<std::string>;
  return *names;
}
// Bundles whose entry ran and failed: they may have started threads or left
// handlers with the host, so they are never unloaded either.
std::vector<vexa::refc_obj<plugin_lib>>& failed_libraries() {
  static auto* kept = new std::vector<vexa::refc_obj<plugin_lib>>;
  return *kept;
}

struct facts {
  std::string name;
  std::string version;
  std::string full_name;
  bool auto_dl = false;
  bool auto_start = false;
};

facts facts_of(session_program_ifc_imp& program, const definition_ref& definition) {
  facts out;
  program.with_definition(definition, [&](plugin_def& d) {
    const auto value = [&](const char* key) {
      const auto found = d.m_def.find(key);
      return found == d.m_def.end() ? std::string() : found->second;
    };
    out.name = value("name");
    out.version = value("version");
    out.full_name = d.get_full_name();
    out.auto_dl = d.auto_dl();
    out.auto_start = d.auto_start();
  });
  return out;
}

void publish(session_program_ifc_imp& program, const definition_ref& definition) {
  const std::string text = status_text(program.status(definition));
  if (!text.empty()) program.set_plugin_value(definition, "status", text);
}

void schedule_pass(const program_ref& program) {
  vexa::start_call(get_executor(POOL_PLUGINS), [program] {
    plugin_lib_load(*program.get());
    return true;
  });
}

void schedule_plugin_init(const program_ref& program) {
  vexa::start_call(get_executor(POOL_SESSION), [program] {
    const plugin_host_seams hooks = installed_plugin_host_seams();
    if (hooks.plugin_init && !program->closed()) hooks.plugin_init(*program.get());
    return true;
  });
}

// The session's recursive mutex guards the definitions' download fields,
// which its downloader fills.
template <class Work>
void with_downloads(session_program_ifc_imp& program, Work work) {
  session* owner = program.owner();
  if (owner == nullptr) return;
  const vexa::rec_lock hold(owner->m_lock);
  work();
}

// Another failed attempt to download the plug-in: after its wait it is
// wanted again (status 1), or after the last one it is invalid. The
// definition waits in status 3, which no pass moves.
void retry_download(const program_ref& program, const definition_ref& definition, const std::string& reason) {
  const facts f = facts_of(*program.get(), definition);
  const int32_t failures = program->count_failed_download(f.full_name);
  const vexa::errlog log("prepare_libs", true, &program->log_id());
  if (failures >= k_download_attempts) {
    program->set_status(definition, plugin_def::status_invalid);
    const std::string error = vexa::fmt("download failed %1% times, last: %2%")
                                  .add(std::to_string(failures))
                                  .add(reason.empty() ? std::string("no reason given") : reason)
                                  .str();
    log.log_fmt_s("giving up on plugin %1%", f.full_name);
    publish(*program.get(), definition);
    program->set_plugin_value(definition, "error", error);
    return;
  }
  program->set_status(definition, plugin_def::status_downloading);
  const int64_t wait = std::min(k_last_retry_ms, k_first_retry_ms << std::min(failures - 1, 16));
  log.log(vexa::fmt("retrying %1% in %2% ms").add(f.full_name).add(std::to_string(wait)).str());
  // The wait ends on the scheduler's thread, which only hands the retry to
  // pool 2 as it is then.
  vexa::schedule_task_executor(vexa::relative_time() + wait, vexa::stt_absolute, vexa::executor(),
                               vexa::runnable_of([program, definition] {
                                 vexa::start_call(get_executor(POOL_PLUGINS), [program, definition] {
                                   if (program->closed()) return true;
                                   program->set_status(definition, plugin_def::status_download_wanted);
                                   publish(*program.get(), definition);
                                   plugin_lib_load(*program.get());
                                   return true;
                                 });
                               }));
}

void load_library(const program_ref& program, const definition_ref& definition, const facts& f) {
  const vexa::errlog log("plugin_lib_load", true, &program->log_id());
  if (loaded_libraries().count(f.full_name) != 0 || loaded_names().count(f.name) != 0) {
    program->set_status(definition, plugin_def::status_loaded);
    publish(*program.get(), definition);
    schedule_plugin_init(program);
    return;
  }
  const std::string path = plugin_extracted::library_file(f.full_name);
  log.log(vexa::fmt("trying to load %1%(%2%) lib:%4%").add(f.name).add(f.version).add(f.full_name).add(path).str());
  vexa::refc_obj<plugin_lib> library;
  try {
    library = vexa::refc_obj<plugin_lib>(new plugin_lib(path));
    loaded_libraries()[f.full_name] = library;
    loaded_names().insert(f.name);
  } catch (...) {
    const std::string text = exception_text(std::current_exception(), "");
    log.log(text.empty() ? std::string("failed to load lib error:") : "failed to load lib: " + text);
    program->set_status(definition, plugin_def::status_invalid);
    return;
  }
  program->set_status(definition, plugin_def::status_loaded);
  log.log_fmt_s("calling init %1%", path);
  int32_t result = 1;
  try {
    result = library->entry(plugin_abi::g_init_ifc);
  } catch (...) {
  }
  if (result != 0) {
    log.log("failed to init lib");
    program->set_status(definition, plugin_def::status_invalid);
    failed_libraries().push_back(library);
    loaded_libraries().erase(f.full_name);
    loaded_names().erase(f.name);
    return;
  }
  log.log("done");
  publish(*program.get(), definition);
  schedule_plugin_init(program);
}

struct preparation {
  std::string error;
  definition_ref prepared;
};

// Prepares the package one definition needs, from the received bytes or a
// local file; package errors are collected in the record.
preparation prepare(session_program_ifc_imp& program, const definition_ref& definition) {
  preparation out;
  int32_t result = plugin_def::download_none;
  std::string bytes;
  with_downloads(program, [&] {
    result = definition->m_download_result;
    if (result == plugin_def::download_complete) bytes = definition->m_download.to_string();
    if (result != plugin_def::download_none && result != plugin_def::download_complete) {
      out.error = definition->m_download_error;
    }
  });
  plugin_def::definition def;
  program.with_definition(definition, [&](plugin_def& d) { def = d.m_def; });
  try {
    if (result == plugin_def::download_complete) {
      out.prepared = plugin_def::prepare_plugin(bytes, false, def, out.error, true);
    } else if (result == plugin_def::download_none) {
      const std::string shipped = definition->get_plugin_path(get_loc_plugins_resource(), "plugin");
      if (vexa::file_exists(shipped)) out.prepared = plugin_def::prepare_plugin(shipped, true, def, out.error, true);
      if (!out.prepared) {
        const std::string own = definition->get_plugin_path(get_loc_plugins(), "plugin");
        if (vexa::file_exists(own)) out.prepared = plugin_def::prepare_plugin(own, true, def, out.error, false);
      }
    }
  } catch (...) {
    const std::string text = exception_text(std::current_exception(), "the package could not be read");
    out.error += (out.error.empty() ? "" : "\n") + text;
    out.prepared = definition_ref();
  }
  return out;
}

void after_preparation(const program_ref& program, const definition_ref& definition, const preparation& done) {
  if (program->closed()) return;
  const vexa::errlog log("prepare_libs", true, &program->log_id());
  const facts f = facts_of(*program.get(), definition);
  program->with_definition(definition, [](plugin_def& d) { d.m_preparing = false; });
  if (done.prepared && done.prepared->m_status == plugin_def::status_extracted) {
    log.log_fmt_s("prepared lib %1%", f.full_name);
    program->with_definition(definition, [&](plugin_def& d) { d.update_def(*done.prepared.get()); });
  } else {
    int32_t result = plugin_def::download_none;
    with_downloads(*program.get(), [&] { result = definition->m_download_result; });
    if (result == plugin_def::download_failed) {
      program->set_status(definition, plugin_def::status_download_wanted);
      log.log_fmt_s("retrying %1%", f.full_name);
    } else if (result != plugin_def::download_none) {
      log.log_fmt_s("unable to extract plugin %1%", f.full_name);
      program->set_status(definition, plugin_def::status_invalid);
    } else if (program->status(definition) == plugin_def::status_preparing) {
      session* owner = program->owner();
      try {
        if (owner == nullptr) throw vexa::exception::function("start_download");
        owner->start_download(definition);
        program->set_status(definition, plugin_def::status_downloading);
        log.log_fmt_s("starting plugin transfer %1%", f.full_name);
      } catch (...) {
        log.log_fmt_s("retrying2 %1%", f.full_name);
        retry_download(program, definition, exception_text(std::current_exception(), "the download did not start"));
      }
    } else {
      log.log_fmt_s("ignoring plugin transfer %1%", f.full_name);
    }
  }
  publish(*program.get(), definition);
  if (!done.error.empty()) program->set_plugin_value(definition, "error", done.error);
  plugin_lib_load(*program.get());
}

}  // namespace

std::string status_text(int32_t status) {
  if (status >= plugin_def::status_download_wanted && status <= plugin_def::status_downloaded) return "downloading";
  if (status == plugin_def::status_extracted) return "extracted";
  if (status == plugin_def::status_loaded) return "loaded";
  if (status == plugin_def::status_invalid) return "invalid";
  return {};
}

void plugin_lib_load(session_program_ifc_imp& program) {
  if (program.closed()) return;
  const program_ref held(&program);
  ++plugin_counters::plugin_prepare;
  const std::map<int32_t, definition_ref> definitions = program.definitions();
  std::map<int32_t, int32_t> statuses;
  for (const auto& [index, definition] : definitions) statuses[index] = program.status(definition);
  const bool busy = std::any_of(statuses.begin(), statuses.end(), [](const auto& entry) {
    return entry.second > plugin_def::status_download_wanted && entry.second <= plugin_def::status_downloading;
  });
  bool changed = false;
  bool moved = false;
  // Named, not a structured binding: the lambdas below capture it, which
  // clang 14, the fuzz build's compiler, refuses for bindings.
  for (const auto& listed : definitions) {
    const auto& definition = listed.second;
    const facts f = facts_of(program, definition);
    switch (program.status(definition)) {
      case plugin_def::status_listed:
        if (f.auto_dl || program.run_requested(f.name)) {
          program.set_status(definition, plugin_def::status_download_wanted);
          publish(program, definition);
          changed = true;
        }
        break;
      case plugin_def::status_download_wanted: {
        if (busy || moved) break;
        const bool other = std::any_of(definitions.begin(), definitions.end(), [&](const auto& entry) {
          if (entry.second.get() == definition.get()) return false;
          const int32_t status = program.status(entry.second);
          return facts_of(program, entry.second).name == f.name && status >= plugin_def::status_preparing &&
                 status <= plugin_def::status_loaded;
        });
        if (other) break;
        program.set_status(definition, plugin_def::status_preparing);
        publish(program, definition);
        changed = true;
        moved = true;
        break;
      }
      case plugin_def::status_preparing:
      case plugin_def::status_downloaded: {
        bool start = false;
        program.with_definition(definition, [&](plugin_def& d) {
          start = !d.m_preparing;
          d.m_preparing = true;
        });
        if (!start) break;
        vexa::start_call(get_executor(POOL_PLUGINS), [held, definition] {
          const preparation done = prepare(*held.get(), definition);
          after_preparation(held, definition, done);
          return true;
        });
        break;
      }
      case plugin_def::status_extracted:
        if (f.auto_start || program.run_requested(f.name)) {
          load_library(held, definition, f);
          changed = true;
        }
        break;
      default:
        break;
    }
  }
  if (changed) schedule_pass(held);
}

void download_ended(session_program_ifc_imp& program, const definition_ref& definition) {
  int32_t result = plugin_def::download_none;
  std::string error;
  with_downloads(program, [&] {
    result = definition->m_download_result;
    error = definition->m_download_error;
  });
  if (result == plugin_def::download_none || program.status(definition) != plugin_def::status_downloading) return;
  const program_ref held(&program);
  if (result == plugin_def::download_complete) {
    program.set_status(definition, plugin_def::status_downloaded);
    schedule_pass(held);
    return;
  }
  with_downloads(program, [&] { definition->m_download_result = plugin_def::download_none; });
  retry_download(held, definition, error);
}

}  // namespace quor_lumvar::loading
