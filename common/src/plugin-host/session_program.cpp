#include "common/plugin-host/session_program.h"

#include <exception>
#include <mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "../texts/exception_text.h"

namespace quor_lumvar {

namespace {

const flag::item g_program_type_at_alloc("2020-12-20 QUORLUMVAR-5618 define program type at alloc", false);
const flag::item g_improve_audit_locks("2020-11-24 QUORLUMVAR-5593 improve locks in audit interface", false);

constexpr int32_t k_session_message_code = -1;

std::mutex& seams_mutex() {
  static std::mutex mutex;
  return mutex;
}

plugin_host_seams& seams() {
  static plugin_host_seams installed;
  return installed;
}

std::atomic<int64_t> g_program_sequence{0};
// Added to by 2 for every socket this process agrees on.
std::atomic<int32_t> g_channel_counter{0};

const char* const k_default_not_running[] = {nullptr};

void give_text(plugin_abi::result_out out, const std::string& text) {
  if (out.function == nullptr) return;
  netbuf value = netbuf::from_string(text);
  out.function(out.user, value.get_ptr());
}

}  // namespace

void install_plugin_host_seams(plugin_host_seams installed) {
  std::lock_guard<std::mutex> guard(seams_mutex());
  seams() = std::move(installed);
}

plugin_host_seams installed_plugin_host_seams() {
  std::lock_guard<std::mutex> guard(seams_mutex());
  return seams();
}

const char* const* session_program_ifc_imp::g_plugin_not_running_handlers = k_default_not_running;

// The sending end of one socket: a channel number on the session's
// reliable channel.
struct session_program_ifc_imp::socket_transport final : plugin_abi::socket_trans {
  socket_transport(int32_t number, vexa::object<vexa::rptSafeChannel> reliable)
      : channel(number), reliable_channel(std::move(reliable)) {
    ++plugin_counters::socket_trans_ifc;
  }
  ~socket_transport() { --plugin_counters::socket_trans_ifc; }

  void add_ref() override { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  int32_t version() override { return 1; }
  int32_t send(void* buffer) override {
    try {
      reliable_channel->send(channel, netbuf(buffer, true));
      return 0;
    } catch (...) {
      return 1;
    }
  }
  void destroy() override { delete this; }

  std::atomic<int32_t> refs{0};
  const int32_t channel;
  const vexa::object<vexa::rptSafeChannel> reliable_channel;
};

session_program_ifc_imp::session_program_ifc_imp(session* owner, const std::string& state_path, bool client)
    : log_id_(vexa::fmt_dbg_id("", "QUORI", g_program_sequence++)),
      session_(owner),
      state_path_(state_path),
      client_(client) {
  ++plugin_counters::session_program_ifc;
  const vexa::errlog log("quorlumvar", true, &log_id_);
  log.log_fmt("creating");
  if (plugin_abi::state_ifc* root = plugin::get_root_state()) {
    session_node_ = vexa_abi::refc_obj<plugin_abi::state_ifc>(root->child(xapi_in<std::string>::local(), &state_path_));
    // The plug-ins read this computer's platform information from their
    // session's node, where the peer's init text takes it from.
    const quorjson::element info = plugin_abi::state_ref(root).get("config.platform_info");
    if (info.c_object()) plugin::state_set(plugin_abi::state_ref(session_node_.raw()), "platform_info", info);
  }
  for (const char* const* name = g_plugin_not_running_handlers; name && *name; ++name) {
    proxied_.emplace(*name, vexa::fut<bool>());
  }
  if (session_) {
    std::map<std::string, std::string> calls;
    session_->cb_remote_call(calls);
    for (const auto& [name, local] : calls) local_callables_[name] = local_callable{local.empty() ? name : local, true};
  }
  audit_ = vexa_abi::refc_obj<audit_sink>(new audit_sink(*this));
}

session_program_ifc_imp::~session_program_ifc_imp() {
  if (audit_->pending() != 0) {
    const vexa::errlog log("quorlumvar", true, &log_id_);
    log.log("BUG: audit not flushed!");
  }
  --plugin_counters::session_program_ifc;
}

void session_program_ifc_imp::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

void session_program_ifc_imp::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
}

void session_program_ifc_imp::destroy() { delete this; }

bool session_program_ifc_imp::is_client() {
  if (g_program_type_at_alloc.enabled() || session_ == nullptr) return client_;
  return session_->m_session_type == session::SESSION_CLIENT;
}

// Without the flag both read the session's type, so a session whose type is
// not known yet is neither side.
bool session_program_ifc_imp::is_desk() {
  if (g_program_type_at_alloc.enabled() || session_ == nullptr) return !client_;
  return session_->m_session_type == session::SESSION_DESK;
}

int32_t session_program_ifc_imp::call_through(const plugin_abi::callable_view* callable_table, void* value) {
  callable_table->call_(value);
  return 0;
}

int32_t session_program_ifc_imp::send_reliable(void* buffer) {
  if (closed() || session_ == nullptr) return 1;
  try {
    const vexa::object<vexa::rptSafeChannel> reliable = session_->copy_safe_channel();
    reliable->send(k_session_message_code, netbuf(buffer, true));
    return 0;
  } catch (...) {
    return 1;
  }
}

// --- plug-in sockets

int32_t session_program_ifc_imp::allocate_channel() {
  return g_channel_counter.fetch_add(2) + 2 + 50 + (is_client() ? 1 : 0);
}

int32_t session_program_ifc_imp::connect_socket(const char* plugin, int32_t channel) {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  const std::string name = plugin ? plugin : "";
  vexa_abi::refc_obj<plugin_abi::socket_sink> sink;
  try {
    vexa::object<vexa::rptSafeChannel> reliable;
    if (session_) reliable = session_->copy_safe_channel();
    if (!reliable) throw vexa::exception::function("connect_socket");
    const vexa_abi::refc_obj<plugin_abi::socket_trans> transport(new socket_transport(channel, reliable));
    log.log(vexa::fmt("socket connect %1%, chan %2%").add(name).add(std::to_string(channel)).str());
    vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> plugin_session;
    {
      const vexa::rec_lock hold(mutex_);
      const auto found = plugins_.find(name);
      if (found != plugins_.end()) {
        plugin_session = found->second.plugin;
        if (found->second.sink) {
          log.log(" already connected");
          throw vexa::exception::function("connect_socket");
        }
      }
    }
    if (!plugin_session) {
      log.log(" no plugin");
      throw vexa::exception::function("connect_socket");
    }
    try {
      plugin_abi::socket_sink* made = plugin_session->create_socket(transport.get());
      // The plug-in hands over a new object; the holder takes its first
      // reference.
      sink = vexa_abi::refc_obj<plugin_abi::socket_sink>(made);
    } catch (...) {
      log_bug(log, 1, std::current_exception());
      throw;
    }
    {
      const vexa::rec_lock hold(mutex_);
      const auto found = plugins_.find(name);
      if (found == plugins_.end()) throw vexa::exception::function("connect_socket");
      if (found->second.sink) {
        log.log(vexa::fmt("... already connected to %1%").add(std::to_string(found->second.channel)).str());
        throw vexa::exception::function("connect_socket");
      }
      found->second.channel = channel;
      sockets_[channel] = sink;
      found->second.sink = sink;
    }
    set_session_value("plugins." + name + ".status", "connected");
    return 0;
  } catch (...) {
    const std::string text = exception_text(std::current_exception(), "");
    log.log(text.empty() ? std::string("error: NA") : vexa::fmt("error: %1%").add(text).str());
    log.log(vexa::fmt("cannot connect %1%, chan %2%").add(name).add(std::to_string(channel)).str());
    if (sink) {
      try {
        sink->stop();
      } catch (...) {
        log_bug(log, 2, std::current_exception());
        throw;
      }
    }
  }
  return 1;
}

void session_program_ifc_imp::link(const std::string& name) {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  vexa_abi::refc_obj<plugin_abi::socket_sink> sink;
  {
    const vexa::rec_lock hold(mutex_);
    const auto found = plugins_.find(name);
    if (found != plugins_.end()) sink = found->second.sink;
    if (!sink) {
      log.log_fmt_s("unknown socket sink: %1%", name);
      return;
    }
  }
  try {
    // Messages forwarded while the queue is handed over wait behind it; the
    // socket takes them directly only once nothing waits any more.
    for (bool first = true;; first = false) {
      std::vector<netbuf> queued;
      {
        const vexa::rec_lock hold(mutex_);
        queued = name_queue_.take(name);
        if (queued.empty()) {
          const auto found = plugins_.find(name);
          if (found != plugins_.end() && found->second.sink.get() == sink.get()) found->second.linked = true;
          break;
        }
      }
      if (first) log.log(vexa::fmt("flushing: %1% size:%2%").add(name).add(std::to_string(queued.size())).str());
      for (netbuf& message : queued) sink->local_message(message.get_ptr());
    }
    sink->start();
  } catch (...) {
    log_bug(log, 3, std::current_exception());
    throw;
  }
}

void session_program_ifc_imp::tear_down(const std::string& name) {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  vexa_abi::refc_obj<plugin_abi::socket_sink> sink;
  {
    const vexa::rec_lock hold(mutex_);
    const auto found = plugins_.find(name);
    if (found == plugins_.end()) return;
    sink = std::move(found->second.sink);
    if (found->second.channel != -1) sockets_.erase(found->second.channel);
    found->second.channel = -1;
    found->second.linked = false;
  }
  if (!sink) return;
  try {
    sink->stop();
  } catch (...) {
    log_bug(log, 4, std::current_exception());
    throw;
  }
}

void session_program_ifc_imp::received_channel(int32_t channel, const netbuf& data) {
  vexa_abi::refc_obj<plugin_abi::socket_sink> sink;
  {
    const vexa::rec_lock hold(mutex_);
    const auto found = sockets_.find(channel);
    if (found != sockets_.end()) {
      sink = found->second;
    } else if (!channel_queue_.hold(channel, data)) {
      const vexa::errlog log("quorlumvar", true, &log_id_);
      log.log(vexa::fmt("dropping data for chan %1%: held data full").add(std::to_string(channel)).str());
    }
  }
  if (!sink) return;
  netbuf copy = data;
  sink->received(copy.get_ptr());
}

void session_program_ifc_imp::deliver(const std::string& name, const netbuf& message) {
  vexa_abi::refc_obj<plugin_abi::socket_sink> sink;
  {
    const vexa::rec_lock hold(mutex_);
    const auto found = plugins_.find(name);
    if (found != plugins_.end() && found->second.sink && found->second.linked) {
      sink = found->second.sink;
    } else if (!name_queue_.hold(name, message)) {
      const vexa::errlog log("quorlumvar", true, &log_id_);
      log.log_fmt_s("dropping message for %1%: held data full", name);
    }
  }
  if (!sink) return;
  netbuf copy = message;
  sink->local_message(copy.get_ptr());
}

size_t session_program_ifc_imp::held_for_channel(int32_t channel) {
  const vexa::rec_lock hold(mutex_);
  return channel_queue_.items(channel);
}

size_t session_program_ifc_imp::held_for_name(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  return name_queue_.items(name);
}

// --- plug-in records

bool session_program_ifc_imp::create_record(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  return plugins_.emplace(name, plugin_record()).second;
}

bool session_program_ifc_imp::set_plugin(const std::string& name,
                                         const vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>& plugin) {
  const vexa::rec_lock hold(mutex_);
  const auto found = plugins_.find(name);
  if (found == plugins_.end() || found->second.plugin) return false;
  found->second.plugin = plugin;
  return true;
}

bool session_program_ifc_imp::record(const std::string& name, plugin_record& out) {
  const vexa::rec_lock hold(mutex_);
  const auto found = plugins_.find(name);
  if (found == plugins_.end()) return false;
  out = found->second;
  return true;
}

void session_program_ifc_imp::plugin_ready(const std::string& name) {
  vexa::fut<bool> ready;
  {
    const vexa::rec_lock hold(mutex_);
    const auto found = proxied_.find(name);
    if (found == proxied_.end()) return;
    ready = found->second;
  }
  try {
    ready.set(true);
  } catch (const vexa::exception&) {
    // Failed or set before: the calls held for it are answered already.
  }
}

bool session_program_ifc_imp::run_requested(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  const auto found = run_map_.find(name);
  return found != run_map_.end() && found->second;
}

bool session_program_ifc_imp::has_run_entry(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  return run_map_.count(name) != 0;
}

bool session_program_ifc_imp::proxied(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  return proxied_.count(name) != 0;
}

void session_program_ifc_imp::add_definition(const definition_ref& definition) {
  const vexa::rec_lock hold(mutex_);
  const int32_t index = static_cast<int32_t>(definitions_.size());
  definitions_[index] = definition;
}

std::map<int32_t, session_program_ifc_imp::definition_ref> session_program_ifc_imp::definitions() {
  const vexa::rec_lock hold(mutex_);
  return definitions_;
}

int32_t session_program_ifc_imp::status(const definition_ref& definition) {
  const vexa::rec_lock hold(mutex_);
  return definition->m_status;
}

void session_program_ifc_imp::set_status(const definition_ref& definition, int32_t status) {
  const vexa::rec_lock hold(mutex_);
  definition->m_status = status;
}

void session_program_ifc_imp::with_definition(const definition_ref& definition,
                                              const std::function<void(plugin_def&)>& work) {
  const vexa::rec_lock hold(mutex_);
  work(*definition.get());
}

void session_program_ifc_imp::disable_definition(int32_t index) {
  const vexa::rec_lock hold(mutex_);
  const auto found = definitions_.find(index);
  if (found == definitions_.end()) return;
  found->second->m_def["_r_missing_"] = "true";
  found->second->m_status = plugin_def::status_invalid;
}

void session_program_ifc_imp::set_plugin_value(const definition_ref& definition, const std::string& key,
                                               const std::string& value) {
  std::string name;
  with_definition(definition, [&](plugin_def& d) {
    const auto found = d.m_def.find("name");
    if (found != d.m_def.end()) name = found->second;
  });
  set_session_value("plugins." + name + "." + key, value);
}

int32_t session_program_ifc_imp::count_failed_download(const std::string& full_name) {
  const vexa::rec_lock hold(mutex_);
  return ++failed_downloads_[full_name];
}

size_t session_program_ifc_imp::definitions_count() {
  const vexa::rec_lock hold(mutex_);
  return definitions_.size();
}

void session_program_ifc_imp::list_complete() {
  const vexa::rec_lock hold(mutex_);
  list_complete_ = true;
}

bool session_program_ifc_imp::is_list_complete() {
  const vexa::rec_lock hold(mutex_);
  return list_complete_;
}

void session_program_ifc_imp::set_run(const std::string& name, bool requested) {
  const vexa::rec_lock hold(mutex_);
  run_map_[name] = requested;
}

void session_program_ifc_imp::allow_plugin(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  allowed_plugins_.insert(name);
}

std::set<std::string> session_program_ifc_imp::allowed_plugins() {
  const vexa::rec_lock hold(mutex_);
  return allowed_plugins_;
}

bool session_program_ifc_imp::closed() {
  const vexa::rec_lock hold(mutex_);
  return closed_;
}

// --- values of the session

std::string session_program_ifc_imp::session_value(const std::string& path) {
  if (session_ == nullptr || !session_->m_config) return {};
  return session_->m_config->get(path);
}

void session_program_ifc_imp::set_session_value(const std::string& path, const std::string& value) {
  configuration_simple(state_path_)->set(path, value);
}

int32_t session_program_ifc_imp::session_broadcast(plugin_abi::result_out out) {
  try {
    give_text(out, session_value("session_broadcast"));
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::this_path(plugin_abi::result_out out) {
  try {
    give_text(out, session_value("this"));
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::status(bool streaming, bool control, bool viewing) {
  if (session_ == nullptr) return 0;
  vexa::refc_obj<notification_i> sink;
  {
    const vexa::rec_lock hold(session_->m_lock);
    if (!session_->m_link_up || !session_->m_keep_running) return 0;
    sink = session_->m_notification;
  }
  if (!sink) return 0;
  const uint64_t bits = 2 + (streaming ? 4 : 0) + (viewing ? 8 : 0) + (control ? 64 : 0);
  sink->progress(bits, 0);
  if (!sink->is_open()) return 0;
  std::map<std::string, std::string> details{{"status", "connected"}};
  if (streaming) details["streaming"] = "true";
  if (streaming && control) details["control"] = "true";
  if (viewing) details["viewing"] = "true";
  sink->write(details);
  return 0;
}

int32_t session_program_ifc_imp::instance_folder(plugin_abi::result_out out) {
  try {
    give_text(out, get_loc_instance());
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::connect_file_save(const xapi_in<std::string>* content_table, const void* content,
                                                   plugin_abi::result_out out) {
  if (session_ == nullptr) return 1;
  try {
    std::string path;
    if (!session_->connect_file_save(xapi_in<std::string>::str(content_table, content), path)) return 1;
    give_text(out, path);
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::connect_file_clear() {
  if (session_ == nullptr) return 1;
  try {
    session_->connect_file_clear(true);
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::connect_info_create(const xapi_in<std::string>* text_table, const void* text,
                                                     const xapi_out<quorjson::element>* value_table, void* value) {
  if (session_ == nullptr) return 1;
  try {
    quorjson::element info;
    if (!session_->connect_info_create(xapi_in<std::string>::str(text_table, text), info)) return 1;
    value_table->set_(value, xapi_in<quorjson::element>::local(), &info);
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::daemon_package_file(plugin_abi::result_out out) {
  if (session_ == nullptr) return 1;
  try {
    give_text(out, session_->vskr_daemon_package_file());
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t session_program_ifc_imp::recording(const xapi_in<std::string>* path_table, const void* path_view) {
  if (session_ == nullptr) return 1;
  const std::string path = xapi_in<std::string>::str(path_table, path_view);
  try {
    vexa::refc_obj<notification_i> sink;
    bool connected = false;
    {
      const vexa::rec_lock hold(session_->m_lock);
      connected = session_->m_link_up && session_->m_keep_running;
      sink = session_->m_notification;
    }
    if (connected && sink && sink->is_open()) sink->write({{"status", "connected"}, {"recording", path}});
  } catch (...) {
  }
  try {
    const vexa::object<vexa::rptMsg> channel = session_->copy_msg();
    vexa::rptMsgCall call = channel->call("message");
    vexa_packet<std::string>::push(call.payload(), "rec_path");
    vexa::push_string_map(call.payload(), {{"path", path}, {"actionType", "rec"}});
    !call;
    return 0;
  } catch (...) {
    return 1;
  }
}

plugin_abi::audit_ifc* session_program_ifc_imp::audit() { return audit_.get(); }

int32_t session_program_ifc_imp::set_audit_level(int32_t level) {
  audit_->set_level(level);
  return 0;
}

int32_t session_program_ifc_imp::socket_enable(const char* name_text, bool on) {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  const std::string name = name_text ? name_text : "";
  log.log_fmt_sb("socket_enable %1%: %2%", name, on);
  if (is_client()) {
    log.log("possible bug: calling socket_enable from client");
    return 0;
  }
  bool newly_on = false;
  {
    const vexa::rec_lock hold(mutex_);
    const auto found = socket_switches_.find(name);
    if (!on) {
      if (found == socket_switches_.end()) socket_switches_[name] = false;
    } else if (found == socket_switches_.end() || !found->second) {
      socket_switches_[name] = true;
      newly_on = true;
    }
  }
  if (newly_on) {
    const plugin_host_seams hooks = installed_plugin_host_seams();
    if (hooks.update_pin_table) hooks.update_pin_table(*this);
  }
  return 0;
}

void session_program_ifc_imp::with_negotiation(const std::function<void(negotiation_tables&)>& work) {
  const vexa::rec_lock hold(mutex_);
  negotiation_tables tables{plugins_,           run_map_,          socket_switches_, peer_versions_,
                            negotiation_messages_, negotiation_busy_, allowed_plugins_, list_complete_,
                            closed_};
  work(tables);
}

std::string session_program_ifc_imp::plugin_of_channel(const std::string& channel) {
  const vexa::rec_lock hold(mutex_);
  const auto found = channel_names_.find(channel);
  return found == channel_names_.end() ? channel : found->second;
}

void session_program_ifc_imp::add_channel_name(const std::string& channel, const std::string& plugin) {
  const vexa::rec_lock hold(mutex_);
  channel_names_[channel] = plugin;
}

// --- remote calls

session_program_ifc_imp::local_callable session_program_ifc_imp::local_call(const std::string& path) {
  const vexa::rec_lock hold(mutex_);
  const auto found = local_callables_.find(path);
  return found == local_callables_.end() ? local_callable{} : found->second;
}

std::set<std::string> session_program_ifc_imp::remote_call_names() {
  const vexa::rec_lock hold(mutex_);
  std::set<std::string> names;
  for (const auto& entry : local_callables_) names.insert(entry.first);
  return names;
}

bool session_program_ifc_imp::peer_callable(const std::string& path) {
  const vexa::rec_lock hold(mutex_);
  return peer_callables_.count(path) != 0;
}

void session_program_ifc_imp::set_peer_callables(std::set<std::string> paths) {
  const vexa::rec_lock hold(mutex_);
  peer_callables_ = std::move(paths);
}

vexa_abi::refc_obj<remote_call_handler> session_program_ifc_imp::exchange_remote_call_handler(
    vexa_abi::refc_obj<remote_call_handler> next) {
  const vexa::rec_lock hold(mutex_);
  std::swap(remote_handler_, next);
  return next;
}

vexa_abi::refc_obj<remote_call_handler> session_program_ifc_imp::remote_handler() {
  const vexa::rec_lock hold(mutex_);
  return remote_handler_;
}

bool session_program_ifc_imp::socket_enabled(const std::string& name, bool& enabled) {
  const vexa::rec_lock hold(mutex_);
  const auto found = socket_switches_.find(name);
  if (found == socket_switches_.end()) return false;
  enabled = found->second;
  return true;
}

// --- the session's node and callbacks

plugin_abi::state_ifc* session_program_ifc_imp::state(const xapi_in<std::string>* path_table, const void* path) {
  if (!session_node_) return nullptr;
  if (path_table->size_(path) == 0) return session_node_.get();
  return session_node_->child(path_table, path);
}

int32_t session_program_ifc_imp::callback_manage(const xapi_in<std::string>* name_table, const void* name,
                                                 plugin_abi::callback_ifc* callback, bool add) {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  return impl::callback_scope::callback_manage(mutex_, callbacks_, log, name_table, name, callback, add);
}

int32_t session_program_ifc_imp::callback_invoke(const xapi_in<std::string>* name_table, const void* name,
                                                 void* buffer) {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  impl::callback_scope::callback_invoke(mutex_, callbacks_, log, name_table, name, buffer);
  return 0;
}

vexa_abi::image_frame_ifc* session_program_ifc_imp::frame_alloc(const xapi_in<std::string>* name_table,
                                                               const void* name, const int32_t* size,
                                                               void* options) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  return host ? host->frame_alloc(name_table, name, size, options) : nullptr;
}

int32_t session_program_ifc_imp::file_select(const xapi_in<std::map<std::string, std::string>>* options_table,
                                             const void* options, void* sink) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  auto* select = host ? static_cast<plugin::file_select_ifc*>(host->query_api(plugin::k_file_select_api)) : nullptr;
  return select ? select->file_select(options_table, options, sink) : 0;
}

int32_t session_program_ifc_imp::chat_append(const xapi_in<std::map<std::string, std::string>>* line_table,
                                             const void* line) {
  netbuf packet;
  vexa::push_string_map(packet, xapi_in<std::map<std::string, std::string>>::copy(line_table, line));
  const std::string name = "chat.append";
  callback_invoke(xapi_in<std::string>::local(), &name, packet.get_ptr());
  return 0;
}

// --- the handler proxy

void session_program_ifc_imp::proxy_handlers(bool add) {
  if (!session_node_) return;
  std::vector<std::string> names;
  {
    const vexa::rec_lock hold(mutex_);
    for (const auto& [name, ready] : proxied_) names.push_back(name + ".");
  }
  for (const std::string& path : names) {
    session_node_->handler_set(xapi_in<std::string>::local(), &path, this, add, true);
  }
}

void session_program_ifc_imp::remove_proxy_handler(const std::string& name) {
  if (!session_node_) return;
  const std::string path = name + ".";
  session_node_->handler_set(xapi_in<std::string>::local(), &path, this, false, true);
}

int32_t session_program_ifc_imp::state_callback_f(const xapi_in<std::string>* path_table, const void* path_view,
                                                  const xapi_in<quorjson::element>* argument_table,
                                                  const void* argument_view,
                                                  const xapi_fut<quorjson::element>* result_table, void* result) {
  const std::string proxy_log_id = log_id_;
  const vexa::errlog log("handler proxy", true, &proxy_log_id);
  const auto refuse = [&](const char* text) {
    result_table->xapi_set_exception(result, text);
    return 0;
  };
  if (closed()) return refuse("closing");
  const std::string path = xapi_in<std::string>::str(path_table, path_view);
  log.log_fmt_s("delaying: %1%", path);
  const size_t dot = path.find('.');
  const std::string name = path.substr(0, dot);
  if (name.empty()) return refuse("no handler");

  vexa::fut<bool> ready;
  bool requested_before = false;
  {
    const vexa::rec_lock hold(mutex_);
    const auto proxied = proxied_.find(name);
    if (proxied == proxied_.end()) {
      log.log("not registered for proxy");
      return refuse("no handler");
    }
    ready = proxied->second;
    const auto run = run_map_.find(name);
    if (run == run_map_.end()) {
      try {
        ready.set_exception(vexa::exception("plugin not allowed"));
      } catch (const vexa::exception&) {
      }
      return refuse("plugin not allowed");
    }
    requested_before = run->second;
    run->second = true;
  }
  const vexa_abi::refc_obj<session_program_ifc_imp> self(this);
  if (!requested_before) {
    vexa::start_call(get_executor(POOL_PLUGINS), [self] {
      const plugin_host_seams hooks = installed_plugin_host_seams();
      if (hooks.prepare_libraries && !self->closed()) hooks.prepare_libraries(*self.get());
      return true;
    });
  }

  // Once the plug-in runs, the same call goes to its own handler.
  quorjson::element argument;
  xapi_in<quorjson::element>::make(argument_table, argument_view, argument);
  void* caller = result_table->xapi_copy(result);
  ready.then(vexa::scheduler_pool(), vexa::runnable_of([self, name, ready, path, argument, result_table,
                                                        caller]() mutable {
    if (ready.status() == vexa::fut_set) {
      // The proxy steps aside before the call is made again: a plug-in
      // that the negotiation started before any call came here gets no
      // removal from the first call, and a path that nobody handles would
      // come back to the proxy for good, each round chaining one more
      // future into the caller's.
      self->remove_proxy_handler(name);
      vexa::fut<quorjson::element> answer;
      if (self->session_node_) {
        // The node takes a handle of its own when it keeps the future.
        void* handle = vexa::fut_xapi<quorjson::element>::handle(answer);
        try {
          self->session_node_->call(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(),
                                    &argument, vexa::fut_xapi<quorjson::element>::table(), handle, false);
        } catch (const vexa::exception& e) {
          if (answer.status() == vexa::fut_pending) answer.set_exception(e);
        }
        vexa::fut_xapi<quorjson::element>::xapi_del(handle);
      } else {
        answer.set_exception(vexa::exception("no handler"));
      }
      vexa::pxtask1_element_start(vexa::executor::immediate(), result_table, caller, answer);
    } else {
      const vexa::exception* error = ready.exception();
      result_table->xapi_set_exception(caller, error ? error->description().c_str() : "");
    }
    result_table->xapi_del(caller);
  }));

  if (!requested_before) {
    int64_t timer = 0;
    const vexa::fut<int> fired = vexa::ptimer(vexa::relative_time() + k_loading_timeout_ms, &timer);
    fired.then(vexa::executor::immediate(), vexa::runnable_of([ready, fired]() mutable {
      if (fired.status() != vexa::fut_set) return;
      try {
        ready.set_exception(vexa::exception("timeout in loading"));
      } catch (const vexa::exception&) {
      }
    }));
    ready.then(vexa::scheduler_pool(), vexa::runnable_of([self, name, timer] {
      vexa::cancel_task(timer);
      self->remove_proxy_handler(name);
    }));
  }
  return 0;
}

// --- the forwarders to the server

vexa_abi::refc_obj<rec_data_hook> session_program_ifc_imp::exchange_recording_hook(
    vexa_abi::refc_obj<rec_data_hook> next) {
  const vexa::rec_lock hold(mutex_);
  std::swap(recording_hook_, next);
  return next;
}

vexa_abi::refc_obj<rec_data_hook> session_program_ifc_imp::recording_hook() {
  const vexa::rec_lock hold(mutex_);
  return recording_hook_;
}

bool session_program_ifc_imp::has_chat_transcript_hook() {
  const vexa::rec_lock hold(mutex_);
  return static_cast<bool>(chat_transcript_hook_);
}

bool session_program_ifc_imp::set_chat_transcript_hook(const vexa_abi::refc_obj<chat_live_hook>& hook) {
  const vexa::rec_lock hold(mutex_);
  if (chat_transcript_hook_) return false;
  chat_transcript_hook_ = hook;
  return true;
}

// --- clearing

void session_program_ifc_imp::clear() {
  const vexa::errlog log("quorlumvar", true, &log_id_);
  log.log("clearing ...");
  proxy_handlers(false);
  std::map<int32_t, vexa_abi::refc_obj<plugin_abi::socket_sink>> sockets;
  std::map<std::string, plugin_record> plugins;
  impl::callback_scope::registry callbacks;
  std::map<std::string, vexa::fut<bool>> proxied;
  vexa_abi::refc_obj<chat_live_hook> chat_transcript;
  vexa_abi::refc_obj<rec_data_hook> recording;
  vexa_abi::refc_obj<remote_call_handler> remote;
  {
    const vexa::rec_lock hold(mutex_);
    // The transcript hook leaves with the registry's contents, which hold
    // its name.
    chat_transcript = std::move(chat_transcript_hook_);
    recording = recording_hook_;
    remote = std::move(remote_handler_);
    sockets.swap(sockets_);
    plugins.swap(plugins_);
    callbacks.swap(callbacks_);
    definitions_.clear();
    proxied = proxied_;
    channel_queue_.clear();
    name_queue_.clear();
    closed_ = true;
  }
  // The session has ended: nothing more goes to the server. With the newer
  // locking the sink keeps its level and lets go of the session instead.
  const bool improved_locks = g_improve_audit_locks.enabled();
  if (!improved_locks) audit_->set_level(0);
  if (remote) remote->clear();
  remote.reset();
  pending_calls_.clean("clearing");
  // A plug-in that throws here keeps neither the other plug-ins nor the
  // held calls from their end; the first error goes to the caller after.
  std::exception_ptr first_error;
  const auto guarded = [&](int line, const auto& work) {
    try {
      work();
    } catch (...) {
      log_bug(log, line, std::current_exception());
      if (!first_error) first_error = std::current_exception();
    }
  };
  // Plain references rather than structured bindings, which clang 14 does
  // not let a lambda capture.
  for (auto& socket : sockets) {
    const vexa_abi::refc_obj<plugin_abi::socket_sink>& sink = socket.second;
    log.log(vexa::fmt("  chan %1%").add(std::to_string(socket.first)).str());
    if (sink) guarded(5, [&] { sink->stop(); });
  }
  for (auto& plugin : plugins) {
    const plugin_record& record = plugin.second;
    if (!record.plugin) continue;
    log.log_fmt_s("  clear session %1%", plugin.first);
    guarded(6, [&] { record.plugin->release_session(); });
  }
  for (auto& [name, ready] : proxied) {
    try {
      ready.set_exception(vexa::exception("closing"));
    } catch (const vexa::exception&) {
    }
  }
  if (improved_locks) {
    if (recording) recording->reset();
    audit_->reset();
  }
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace quor_lumvar
