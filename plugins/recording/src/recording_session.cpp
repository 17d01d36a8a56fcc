#include "recording/recording_session.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "base/text/markup.h"
#include "base/threads/time.h"
#include "recording/counters.h"
#include "recording/flags.h"
#include "recording/naming.h"
#include "recording/peer_messages.h"
#include "recording_session_impl.h"

namespace quor_recording {
namespace {

// A peer's host name that has not arrived by then is not waited for.
constexpr int64_t k_remote_host_wait_ms = 5000;

const vexa::errlog& host_log() {
  static const vexa::errlog instance("remote_host notify");
  return instance;
}

quorjson::element number(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

plugin_abi::state_ifc* session_node(plugin_abi::session_program_ifc& program) {
  const std::string empty;
  return program.state(xapi_in<std::string>::local(), &empty);
}

int32_t rec_data(plugin_abi::session_program_ifc& program, plugin_abi::callback_ifc* callback, bool add) {
  const std::string name = "rec.data";
  return program.callback_manage(xapi_in<std::string>::local(), &name, callback, add);
}

void clear_key(const plugin_abi::state_ref& node, const std::string& key) {
  node.ifc()->clear(xapi_in<std::string>::local(), &key);
}

void chat_append(plugin_abi::session_program_ifc& program, const std::map<std::string, std::string>& line) {
  program.chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
}

}  // namespace

// The handler of the actions of the node "recording"; runs each on the
// session's executor.
class recording_session::options_state_callback final : public plugin::state_callback_proxy {
public:
  options_state_callback(const plugin_abi::state_ref& node, vexa::queued_executor& executor,
                         vexa::refc_obj<recording_session> session)
      : plugin::state_callback_proxy(executor.as_executor()), session_(std::move(session)) {
    ++g_recording_options_count;
    m_node = node;
  }

  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name,
                                                  const quorjson::element& argument) override {
    if (name == "start" && session_->ask_consent()) return session_->schedule_consent();
    return state_callback_proxy::handle_callback_ex(name, argument);
  }
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    if (name == "destination.select") return session_->select_destination(text_of(argument));
    if (name == "stop") return session_->stop_recording();
    if (name == "start") return number(1);
    return {};
  }

private:
  ~options_state_callback() override { --g_recording_options_count; }

  const vexa::refc_obj<recording_session> session_;
};

// Watches "simple.host" of the session's node "sysinfo": the peer's host
// name, which the file names and the automatic start wait for.
class recording_session::remote_host_notify final : public vexa::refc_obj_class, public plugin_abi::state_notify_ifc {
public:
  remote_host_notify(plugin_abi::state_ref sysinfo, vexa::refc_obj<recording_session> session)
      : sysinfo_(std::move(sysinfo)), session_(std::move(session)) {
    ++g_recording_remote_host_notify_count;
  }
  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // Told on the changing thread with the document locked: only sets the
  // future, whose waiters continue on the session's executor.
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>* value_table,
               const void* value) override {
    quorjson::element host;
    xapi_in<quorjson::element>::make(value_table, value, host);
    if (host.is_null()) return;
    host_log().log(vexa::fmt("remote host changed: %1%").add(text_of(host)).str());
    settle(session_->remote_host_known_, true);
  }

  const plugin_abi::state_ref sysinfo_;

private:
  ~remote_host_notify() override { --g_recording_remote_host_notify_count; }

  const vexa::refc_obj<recording_session> session_;
};

recording_session::recording_session(plugin_abi::session_program_ifc* program)
    : node_(session_node(*program)),
      executor_(vexa::scheduler_pool()),
      program_(program) {
  ++g_recording_session_count;
  node_.settings_init();
  recorder_ = make_recorder();
  rec_data(*program, this, true);
  const vexa::refc_obj<recording_session> self(this);
  options_ = vexa::refc_obj<options_state_callback>(new options_state_callback(recording_node(), executor_, self));
  for (const char* action : {"destination.select", "stop", "start"}) options_->state_callback_add(action);
  long long released = 0;
  const quorjson::element found = recording_node().get("released");
  quorjson::simplify(&found, released);
  was_released_ = static_cast<int32_t>(released);
  recording_node().set_int("released", 0);
  ask_consent_ = node_.settings_get_string("customization.ask_for_recording_consent") == "true";
}

recording_session::~recording_session() { --g_recording_session_count; }

vexa::refc_obj<recorder_i> recording_session::make_recorder() {
  vexa::refc_obj<recorder_i> made = flags::improved_recorder.enabled() ? get_recorder() : get_recorder_deprecated();
  // The recorder reports from its worker thread; the session answers on its
  // own executor. The reference this holds ends with release_done, which
  // lets the recorder go.
  const vexa::refc_obj<recording_session> self(this);
  made->on_write_failure([self](const std::string& error) {
    session_log().log_fmt_s("recording file failed: %1%", error);
    self->post([](recording_session& session) { session.on_write_failure(); });
  });
  return made;
}

bool recording_session::remote_version(int32_t version) {
  remote_version_ = version;
  return version == 1 || version == 10;
}

plugin_abi::socket_sink* recording_session::create_socket(plugin_abi::socket_trans* transport) {
  return make_recording_socket(transport, vexa::refc_obj<recording_session>(this));
}

int32_t recording_session::callback(const xapi_in<std::string>*, const void*, void* data) { return take_packet(data); }

int32_t recording_session::take_packet(void* handle) {
  netbuf packet(handle, true);
  vexa::refc_obj<recorder_i> target;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    target = recorder_;
  }
  if (target) target->write(packet);
  return 0;
}

bool recording_session::is_alive() {
  if (!flags::improved_recorder.enabled()) return true;
  const std::lock_guard<vexa::rec_mutex> hold(lock_);
  return alive_;
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> recording_session::program() {
  const std::lock_guard<vexa::rec_mutex> hold(lock_);
  if (!program_) throw vexa::exception("session stopped");
  return program_;
}

vexa::refc_obj<recorder_i> recording_session::recorder() {
  const std::lock_guard<vexa::rec_mutex> hold(lock_);
  if (!recorder_) throw vexa::exception("session stopped");
  return recorder_;
}

plugin_abi::state_ref recording_session::recording_node() const { return plugin_abi::state_ref(node_.child("recording")); }

// --- start and stop of the session

void recording_session::session_started() {
  if (resume()) return;
  const vexa::refc_obj<recording_session> self(this);
  vexa::refc_obj<remote_host_notify> watcher(
      new remote_host_notify(plugin_abi::state_ref(node_.child("sysinfo")), self));
  {
    // A watcher made after the stop would never be let go.
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    if (!alive_) return;
    remote_host_ = watcher;
  }
  watcher->sysinfo_.notify_add("simple.host", watcher.raw(), true);
  if (ask_consent_) {
    session_log().log("using recording consent msgs");
    return;
  }
  const remote_host_wait wait = wait_for_remote_host();
  vexa::start_member_call(executor_.as_executor(), self, &recording_session::automatic_start, wait.known, wait.timer);
}

// Continues the file of the session object that the reconnect replaced.
bool recording_session::resume() {
  if (was_released_ == 0) return false;
  const plugin_abi::state_ref node = recording_node();
  const std::string destination = text_of(node.get("destination"));
  if (destination.empty()) return false;
  try {
    session_log().log("resume recording");
    if (!vexa::file_exists(destination)) throw vexa::exception("recording resume file does not exist");
    long long begin = 0;
    const quorjson::element found = node.get("begin_timestamp");
    quorjson::simplify(&found, begin);
    recorder()->resume(std::make_unique<vexa::xfile>(destination, vexa::xfile::mode_append), begin);
    return true;
  } catch (const vexa::exception& e) {
    session_log().log_fmt_s("failed to resume recording: %1%", e.what());
    return false;
  }
}

recording_session::remote_host_wait recording_session::wait_for_remote_host() {
  remote_host_wait wait;
  const vexa::fut<int> elapsed = vexa::ptimer(vexa::relative_time() + k_remote_host_wait_ms, &wait.timer);
  // Whichever comes first, the host name or the time, decides.
  const vexa::executor now = vexa::executor::immediate();
  const vexa::fut<bool> outcome = wait.known;
  vexa::start_call(
      now, [outcome](const vexa::svar2<bool>& known) { settle(outcome, known.tag() == 1 && known.value()); },
      vexa::start_catch(now, remote_host_known_));
  vexa::start_call(now, [outcome](const vexa::svar2<int>&) { settle(outcome, false); },
                   vexa::start_catch(now, elapsed));
  return wait;
}

void recording_session::automatic_start(const bool& host_known, const int64_t& timer) {
  vexa::cancel_task(timer);
  if (!is_alive()) return;
  if (!host_known) recording_log().log("don't have info about remote host");
  const std::string word = start_setting();
  if (word.empty()) return;
  recording_log().log_fmt_s("start recording: %1%", word);
  start_from_settings(word == "silent", false);
}

std::string recording_session::start_setting() {
  {
    // The session's stop ends the waits that lead here; a stopped session
    // reads no settings (the program may be tearing them down).
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    if (!alive_) return {};
  }
  plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
  const quorjson::element value = node_.settings_get("recording.start_recording", &origin);
  if (static_cast<int32_t>(origin) <= 0 || value.is_null()) return {};
  // The empty choice is "Don't start recording", whoever set it.
  return text_of(value);
}

void recording_session::start_from_settings(bool silent, bool discard_cache) {
  {
    // The session's stop ends the waits that lead here: whichever recorder
    // is in use, a stopped session opens no file.
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    if (!alive_) return;
  }
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> held = program();
  std::unique_ptr<vexa::xfile> file =
      open_recording_file(recording_variables(*held.raw()), node_.settings_get_string("recording.destination"),
                          node_.settings_get_string("recording.file_template"), *held.raw());
  if (!file) {
    recording_log().log("cannot open recording file");
    return;
  }
  start_recording(std::move(file), silent, discard_cache);
}

void recording_session::release_session() {
  session_log().log("release start");
  const bool improved = flags::improved_recorder.enabled();
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> held;
  vexa::refc_obj<remote_host_notify> watcher;
  vexa::refc_obj<recorder_i> current;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    alive_ = false;
    std::swap(socket, socket_);
    held = program_;
    std::swap(watcher, remote_host_);
    current = recorder_;
  }
  if (held && improved) rec_data(*held.raw(), this, false);
  const plugin_abi::state_ref node = recording_node();
  node.set_int("released", 1);
  if (current) {
    // The legacy recorder answers its time base at once: the packets it
    // still has to write may set it.
    wait_for_writes(*current);
    plugin::state_set(node, "begin_timestamp", number(current->begin_time()));
  }
  vexa::refc_obj<options_state_callback> options;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    options = options_;
  }
  if (options) options->state_callback_clear();
  post([](recording_session& session) { settle(session.consent_, false); });
  settle(remote_host_known_, false);
  if (watcher) watcher->sysinfo_.notify_remove("simple.host", watcher.raw());
  if (improved) {
    // No packet comes any more: the file is closed now, not when the queue
    // reaches the rest of the stop.
    if (current) close_file(*current);
    post([](recording_session& session) { session.release_done(); });
  } else {
    if (held) rec_data(*held.raw(), this, false);
    release_done();
  }
}

void recording_session::release_done() {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  vexa::refc_obj<recorder_i> recorder;
  vexa::refc_obj<options_state_callback> options;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    std::swap(program, program_);
    std::swap(recorder, recorder_);
    std::swap(options, options_);
  }
  // The recorder and the options handler hold the session: letting them go
  // ends the session once the host and the pending jobs drop it too.
  if (recorder) close_file(*recorder);
  session_log().log("release done");
}

void recording_session::close_file(recorder_i& recorder) {
  recorder.close();
  // A session made again after a reconnect appends to this file: what the
  // recorder still buffers must be in it, and the file closed, first.
  wait_for_writes(recorder);
}

void recording_session::wait_for_writes(recorder_i& recorder) {
  try {
    recorder.wait_for_jobs();
  } catch (const vexa::exception& e) {
    session_log().log_fmt_s("recorder did not finish: %1%", e.what());
  }
}

// --- the actions

quorjson::element recording_session::select_destination(const std::string& folder) {
  if (!is_alive() || folder.empty()) return {};
  recording_log().log_fmt_s("selecting destination: %1%", folder);
  node_.settings_set("recording.destination", text_value(folder), plugin_abi::settings_origin::RegistryCurrentUser);
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> held = program();
  std::unique_ptr<vexa::xfile> file = open_recording_file(
      recording_variables(*held.raw()), folder, node_.settings_get_string("recording.file_template"), *held.raw());
  const bool opened = static_cast<bool>(file);
  if (file) start_recording(std::move(file), false, true);
  recording_log().log(vexa::fmt("opened file: %1%").add(opened ? "true" : "false").str());
  return {};
}

quorjson::element recording_session::stop_recording() {
  if (node_.settings_get_string("recording.allow_stop") != "true") {
    recording_log().log("not allowed to stop recording");
    return {};
  }
  if (!is_alive()) return {};
  const plugin_abi::state_ref node = recording_node();
  if (flags::improved_recorder.enabled()) {
    recorder()->close();
    clear_key(node, "destination");
  } else {
    // The legacy recorder is not reused: packets that follow wait in a
    // fresh one, so that the next file defines every stream it uses.
    vexa::refc_obj<recorder_i> fresh = make_recorder();
    vexa::refc_obj<recorder_i> previous;
    {
      const std::lock_guard<vexa::rec_mutex> hold(lock_);
      if (!recorder_) throw vexa::exception("session stopped");
      previous = recorder_;
      recorder_ = fresh;
    }
    clear_key(node, "destination");
    previous->close();
  }
  post_notice("stopped recording.");
  notify_peer(false);
  return {};
}

void recording_session::start_recording(std::unique_ptr<vexa::xfile> file, bool silent, bool discard_cache) {
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> held = program();
  const std::string path = file->path();
  if (flags::disable_recording.enabled() && !allow_recording(*held.raw())) {
    file->close();
    file.reset();
    vexa::delete_file(path);
    return;
  }
  const int64_t begin = recorder()->start(std::move(file), recording_variables(*held.raw()), discard_cache);
  const plugin_abi::state_ref node = recording_node();
  if (!silent && text_of(node.get("destination_first")).empty()) node.set_string("destination_first", path.c_str());
  node.set_string("destination", path.c_str());

  netbuf init;
  vexa_packet<std::string>::push(init, path);
  vexa_packet<int64_t>::push(init, begin);
  const std::string rec_init = "rec.init";
  held->callback_invoke(xapi_in<std::string>::local(), &rec_init, init.get_ptr());

  post_notice("started recording.");
  // The path carries names from the peer and the settings; the line is
  // shown as markup.
  chat_append(*held.raw(), {{"text", "[output=html] recording to file: <_arg _T=\"file_name\">%1</_arg>."},
                            {"%1", escape_html(path)},
                            {"header", "simple"},
                            {"send", "false"},
                            {"translate", "true"}});
  if (flags::post_start_with_file.enabled()) {
    notify_peer(true);
    held->recording(xapi_in<std::string>::local(), &path);
  }
}

void recording_session::on_write_failure() {
  clear_key(recording_node(), "destination");
  post_notice("stopped recording.");
  notify_peer(false);
}

void recording_session::post_notice(const std::string& text) {
  chat_append(*program().raw(), {{"text", text}, {"header", "simple"}, {"translate", "true"}});
}

void recording_session::notify_peer(bool recording) {
  if (!flags::post_start_with_file.enabled()) return;
  try {
    send_to_peer(recording_notice_message(recording));
  } catch (const vexa::exception&) {
    // A peer that cannot hear it is not told.
  }
}

void recording_session::send_to_peer(netbuf message) {
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    socket = socket_;
  }
  send_through(socket, std::move(message));
}

void recording_session::send_through(const vexa_abi::refc_obj<plugin_abi::socket_trans>& socket, netbuf message) {
  if (!socket) throw vexa::exception("no socket");
  if (socket->send(message.get_ptr()) != 0) throw vexa::exception("socket send failed");
}

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
  return new recording_session(program);
}

}  // namespace quor_recording
