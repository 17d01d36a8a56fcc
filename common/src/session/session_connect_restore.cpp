#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log/errlog.h"
#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/core/xstd.h"
#include "base/threads/time.h"
#include "base/tasks/timed_task.h"
#include "common/session/session.h"
#include "connect_file_lock.h"
#include "connect_restore.h"
#include "flags/item.h"
#include "platform/console_user.h"

namespace quor_lumvar {

namespace {

flag::item flag_2020_02_10_QUORLUMVAR_5466_update_per_session_setting_on_session_restart(
    "2020-02-10 QUORLUMVAR-5466 update per session setting on session restart", true);

const vexa::errlog& connect_file_log() {
  static const vexa::errlog log("connect_file");
  return log;
}

// Adds to target what only source has, at any depth; every value target
// has stays.
void merge_add_missing(quorjson::element& target, const quorjson::element& source) {
  const quorjson::element::object_type* from = source.c_object();
  if (!target.c_object() || !from) return;
  quorjson::element::object_type& into = target.make_object();
  for (const auto& [name, value] : *from) {
    const auto found = into.find(name);
    if (found == into.end()) {
      into.emplace(name, value);
    } else {
      merge_add_missing(found->second, value);
    }
  }
}

// The value at path of the configuration, null when missing.
quorjson::element value_at(configuration_i& config, const std::string& path) {
  quorjson::element value;
  config.get_value(path, value);
  return value;
}

quorjson::element member_or_null(const quorjson::element& object, const char* name) {
  const quorjson::element* found = object.c_get(name);
  return found ? *found : quorjson::element();
}

// A copy for the log: start-up actions may carry proxy passwords given on
// the command line, so every value under a key that names a password is
// written as "*".
quorjson::element masked(const quorjson::element& value) {
  quorjson::element copy = value;
  if (quorjson::element::object_type* members = copy.c_object() ? &copy.make_object() : nullptr) {
    for (auto& [name, member] : *members) {
      if (xstd::lc(name).find("password") != std::string::npos) {
        member.make_string() = "*";
      } else {
        member = masked(member);
      }
    }
  }
  return copy;
}

// The file's start-up actions merged over the session's, the file's values
// winning. A file without them leaves the session's as they are, instead of
// wiping the program's actions.
quorjson::element merged_over(quorjson::element value, const quorjson::element& from_file) {
  if (!from_file.is_null()) quorjson::merge_overwrite(value, from_file);
  return value;
}

// A connect file decoded whole: one object and nothing before it.
quorjson::element read_restore_file(const std::string& path) {
  netbuf bytes = read_connect_file(path);
  quorjson::element loaded;
  loaded.pop(bytes, false);
  if (!bytes.empty() || !loaded.c_object()) throw vexa::exception::function("connect_restore");
  return loaded;
}

// Whether the process may take the session: always, unless asked to wait
// for the console, then only while its user is the console's.
bool on_console(bool wait_for_console) {
  if (!wait_for_console) return true;
  const std::optional<platform::console_user> user = platform::find_console_user();
  if (!user) {
    static const vexa::errlog log("user_on_console");
    log.log_fmt_s("failed to stat console %1%", "no user is on the console");
    return false;
  }
  return user->uid == ::getuid();
}

}  // namespace

int64_t connect_restore_pause_ms(int tries) { return int64_t{std::min(tries, 10)} * 500; }

std::string connect_restore_path(const std::string& argument, const std::string& folder) {
  if (argument.empty()) return std::string();
  std::string path = argument;
  if (path[0] != '/') path = vexa::get_current_dir() + "/" + path;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || path.substr(0, slash) != folder) return std::string();
  return path;
}

bool session::connect_info_create(const std::string& folder, quorjson::element& info) {
  const vexa::errlog& log = connect_file_log();
  if (connect_file_exists()) {
    log.log("state already exists");
    return true;
  }
  if (folder.empty()) {
    log.log("no runtime folder");
    return false;
  }
  quorjson::element snapshot;
  std::string id;
  if (!connect_info_start(snapshot, id)) return false;

  // The file holds the session's reconnect secrets: it goes to the user's
  // private folder whatever folder the caller names.
  std::string private_folder;
  try {
    private_folder = connect_file_folder();
  } catch (const vexa::exception& e) {
    log.log(vexa::fmt("no safe folder for connect files (asked for %1%): %2%").add(folder).add(e.description()).str());
    return false;
  }
  const std::string file = private_folder + "/" + id + ".dat";
  try {
    netbuf content;
    snapshot.push(content);
    write_connect_file(file, content);
  } catch (const vexa::exception& e) {
    log.log_fmt_s("failed to save file %1%", e.description());
    return false;
  }
  log.log_fmt_s("saved to %1%", file);

  session_lock_failure failure = session_lock_failure::none;
  std::unique_ptr<vexa::lock_file> lock = lock_session(file, nullptr, &failure);
  if (!lock) {
    if (failure == session_lock_failure::held) log.log("session already locked!");
    return false;
  }
  if (!info.c_object()) info.make_object();
  info.get("id").make_string() = id;
  info.get("command").make_string() = "connect_restore";
  info.get("opts.file_check").make_string() = file;
  connect_file_set_(vexa::object<vexa::lock_file>(lock.release()), file);
  return true;
}

bool session::connect_check(std::string* locked_by) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  const std::vector<std::string> args = m_config->get_vector("app_args");
  vexa::fmt counted("checking %1% arguments for connect");
  vexa::fmt_add_int(counted, static_cast<int>(args.size()));
  log.log(counted.str());
  const bool wait_for_console = std::find(args.begin(), args.end(), "--wait-for-console") != args.end();

  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].rfind("--connect", 0) != 0) continue;
    if (args[i] == "--connect") {
      m_config->set("session_params.code", args[++i]);
    } else if (args[i] == "--connect-restore") {
      connect_restore(args[++i], wait_for_console, locked_by);
    }
  }
  return !m_config->get_map("connect_params").empty() && !m_config->get_map("session_params").empty();
}

void session::connect_restore(const std::string& argument, bool wait_for_console, std::string* locked_by) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt_s("checking %1%", argument);

  // Only a connect file of this user's private folder is taken, named
  // there directly: a path through a symbolic link or elsewhere could make
  // the restore read, or its clean-up delete, a file that is no connect
  // file of ours.
  std::string path;
  try {
    path = connect_restore_path(argument, connect_file_folder());
  } catch (const vexa::exception& e) {
    log.log_fmt_s("no safe folder for connect files: %1%", e.description());
    return;
  }
  if (path.empty()) {
    log.log_fmt_s("refusing connect file outside the session folder: %1%", argument);
    return;
  }

  std::string holder;
  if (!locked_by) locked_by = &holder;
  std::unique_ptr<vexa::lock_file> lock;
  try {
    quorjson::element loaded = read_restore_file(path);
    for (int tries = 1;; ++tries) {
      const bool console = on_console(wait_for_console);
      if (console) {
        session_lock_failure failure = session_lock_failure::none;
        lock = lock_session(path, locked_by, &failure);
        if (lock) break;
        // A lock file that cannot be opened stays so: waiting would never
        // end, and the connect file is not at fault.
        if (failure == session_lock_failure::unavailable) return;
      }
      // The pause runs on the relative clock, on this thread; its end is
      // fixed before the line that tells of it.
      const int64_t due = vexa::relative_time() + connect_restore_pause_ms(tries);
      log.log(vexa::fmt("cannot lock session: %1% %2%")
                  .add(*locked_by)
                  .add(console ? "" : "not on console")
                  .str());
      vexa::ptimer(due).sync();
    }
    // The previous holder may have rewritten it while this process waited.
    loaded = read_restore_file(path);
    connect_file_set_(vexa::object<vexa::lock_file>(lock.release()), path);

    loaded.get("session_params.__restore_connection__").make_string() = "true";
    for (const char* section : {"session_params", "connect_params", "reconnect_params", "external_params"})
      m_config->set_value(section, member_or_null(loaded, section));

    const quorjson::element file_on = member_or_null(loaded, "app_on");
    const quorjson::element file_run = member_or_null(loaded, "app_run");
    const vexa::refc_obj<configuration_i> program = configuration_simple("config");
    program->set_value("app_run", merged_over(value_at(*m_config, "app_run"), file_run));
    program->set_value("app_on", merged_over(value_at(*m_config, "app_on"), file_on));

    if (flag_2020_02_10_QUORLUMVAR_5466_update_per_session_setting_on_session_restart.enabled()) {
      quorjson::element session_on = value_at(*m_config, "app_on");
      quorjson::element session_run = value_at(*m_config, "app_run");
      merge_add_missing(session_on, file_on);
      merge_add_missing(session_run, file_run);
      m_config->set_value("app_run", session_run);
      m_config->set_value("app_on", session_on);
      log.log(vexa::fmt("using app_run: %1% app_on: %2%")
                  .add(masked(session_run).to_javascript())
                  .add(masked(session_on).to_javascript())
                  .str());
    }
  } catch (const vexa::exception& e) {
    log.log_fmt_s("connect restore failed: %1%", e.description());
    log.log("deleting invalid connect file");
    // An installed file stays with the session, whose watcher clears it
    // once the file is gone; a lock taken before that goes here, after the
    // file.
    try {
      vexa::delete_file(path);
    } catch (const vexa::exception&) {
    }
    lock.reset();
  }
}

}  // namespace quor_lumvar
