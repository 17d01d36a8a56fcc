#include <map>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/fs_notifier.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/text/encoding.h"
#include "common/session/session.h"
#include "connect_file_lock.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& connect_file_log() {
  static const vexa::errlog log("connect_file");
  return log;
}

quorjson::element number(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

// Hears every change in the connect file's folder on the watcher's thread
// and, once the file is gone, has the session give its connect file up. It
// fires at most once per installation, so later changes in the folder do
// nothing more.
class connect_file_changed_cb : public vexa::fs_notifier_cb {
public:
  connect_file_changed_cb(vexa::object<session> owner, std::string path)
      : owner_(std::move(owner)), path_(std::move(path)) {}

  void on_change(const std::string&) override { clear_when_gone(); }
  // A file deleted before the watch was set up sends no change: the first
  // look comes when the watch is in place.
  void on_watch(const std::string&) override { clear_when_gone(); }

private:
  void clear_when_gone() {
    if (!owner_ || vexa::file_exists(path_)) return;
    vexa::object<session> owner;
    std::swap(owner, owner_);
    // The task carries the session's reference away: dropping the last one
    // here would end the session on this thread, whose watcher that very
    // end must wait for.
    get_executor(POOL_CONNECT)
        .execute(vexa::runnable_of([owner = std::move(owner)]() { owner->connect_file_clear(true); }));
  }

  // Touched only on the watcher's thread.
  vexa::object<session> owner_;
  const std::string path_;
};

using connect_file_changed_ex = vexa::fs_notifier_ex;

}  // namespace

bool session::connect_info_start(quorjson::element& info, std::string& id) {
  const vexa::errlog& log = connect_file_log();
  vexa::object<vexa::rptSafeChannel> channel;
  {
    const vexa::rec_lock hold(m_lock);
    channel = m_safe_channel;
  }
  if (!channel) {
    log.log("saving state when not connected!");
    return false;
  }

  info = quorjson::element();
  info.make_object();
  for (const char* section : {"session_params", "connect_params", "external_params", "app_run", "app_on"})
    m_config->get_value(section, info.get(section));

  std::map<std::string, std::string> secrets;
  channel->secret_get(secrets);
  auto& reconnect = info.get("reconnect_params").make_object();
  for (const auto& [name, secret] : secrets) reconnect[name].make_string() = secret;

  vexa::object<vexa::rptSRMux> mux;
  {
    const vexa::rec_lock hold(m_lock);
    mux = m_mux;
  }
  std::string answer;
  mux->ioctl("tcpip::tcp::get_remote_address::1", answer);
  std::string remote_address;
  vexa_packet<std::string>::pop(answer, remote_address);
  info.get("connect_params.hint").make_string() = remote_address;

  quorjson::element& sid = info.get("session_params.sid_string");
  std::string* sid_text = sid.as_string();
  if (!sid_text) sid_text = &sid.make_string();
  if (sid_text->empty()) {
    log.log("saving state when no sid string!");
    return false;
  }
  id = xstd::hexcode(*sid_text);
  return true;
}

bool session::connect_file_save(const std::string& folder, std::string& path) {
  const vexa::errlog& log = connect_file_log();
  if (connect_file_exists()) {
    log.log("state already exists");
    return true;
  }
  quorjson::element info;
  std::string id;
  if (!connect_info_start(info, id)) return false;

  // The file holds the session's reconnect secrets: it goes to the user's
  // private folder whatever folder the caller names.
  std::string private_folder;
  try {
    private_folder = connect_file_folder();
  } catch (const vexa::exception& e) {
    log.log(vexa::fmt("no safe folder for connect files (asked for %1%)%2%").add(folder).add(e.description()).str());
    return false;
  }
  const std::string file = private_folder + "/" + id + ".dat";
  info.get("binary").make_string() = vexa::get_exe_path();
  info.get("args").make_string() = "--connect-restore \"" + file + "\"";

  log.log_fmt_s("saving connection %1%", file);
  session_lock_failure failure = session_lock_failure::none;
  std::unique_ptr<vexa::lock_file> lock = lock_session(file, nullptr, &failure);
  if (!lock) {
    if (failure == session_lock_failure::held) log.log("session already locked!");
    return false;
  }

  try {
    netbuf content;
    info.push(content);
    write_connect_file(file, content);
  } catch (const vexa::exception& e) {
    log.log_fmt_s("failed to save file %1%", e.description());
    return false;
  }
  connect_file_set_(vexa::object<vexa::lock_file>(lock.release()), file);
  path = file;
  return true;
}

void session::connect_file_set_(const vexa::object<vexa::lock_file>& lock, const std::string& path) {
  const vexa::errlog& log = connect_file_log();
  m_config->set_value("restart_enabled", number(1));

  const vexa::refc_obj<vexa::fs_notifier_cb> changed(new connect_file_changed_cb(vexa::object<session>(this), path));
  const vexa::refc_obj<connect_file_changed_ex> watcher(new connect_file_changed_ex(changed, -1));
  watcher->add_dir(vexa::dirname(path), 0);
  log.log("waiting for file change");

  {
    const vexa::rec_lock hold(m_lock);
    m_connect_file = path;
    m_connect_lock = lock;
    m_connect_file_watch = watcher;
  }
  log.log_fmt_s("using file: %1%", path);
}

void session::connect_file_clear(bool delete_file) {
  std::string path;
  vexa::object<vexa::lock_file> lock;
  vexa::refc_obj<vexa::refc_obj_class> watcher;
  bool keep_running = false;
  {
    const vexa::rec_lock hold(m_lock);
    std::swap(path, m_connect_file);
    std::swap(lock, m_connect_lock);
    std::swap(watcher, m_connect_file_watch);
    keep_running = m_keep_running;
  }
  watcher.reset();

  if (!path.empty() && delete_file) {
    vexa::fmt line("clear session file %1%: %2%");
    vexa::fmt_add_int(line, keep_running ? 1 : 0);
    connect_file_log().log(line.add(path).str());
    try {
      vexa::delete_file(path);
    } catch (const vexa::exception&) {
      // Already gone, as when the watcher saw it deleted.
    }
    m_config->set_value("restart_enabled", number(0));
  }
  // The lock file goes last, so no other process takes the session over
  // while its connect file is still being removed.
  lock = vexa::object<vexa::lock_file>();
}

bool session::connect_file_exists() {
  const vexa::rec_lock hold(m_lock);
  return m_connect_lock && m_connect_lock->locked();
}

}  // namespace quor_lumvar
