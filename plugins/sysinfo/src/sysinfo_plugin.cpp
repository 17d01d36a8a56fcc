#include "sysinfo/sysinfo_plugin.h"

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/net-buffers/zstream.h"
#include "base/system/platform.h"
#include "base/system/process.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "base/threads/time.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/texts/text_utils.h"
#include "flags/item.h"
#include "sysinfo/peer_messages.h"
#include "sysinfo/system_report.h"

namespace quor_sysinfo {
namespace {

const vexa::errlog& log() {
  static const vexa::errlog instance("system info");
  return instance;
}

std::atomic<int32_t> g_session_count{0};
std::atomic<int32_t> g_socket_count{0};

// Read on another platform only.
const flag::item g_system32_msinfo("2021-06-07 QUORLUMVAR-5788 use msinfo32 from System32", false);
// On: a received log's lines are made valid UTF-8 before it is saved.
const flag::item g_cleanup_log("2021-09-21 QUORLUMVAR-5860 cleanup log file on macos", false);

// A peer below this version speaks only the legacy messages.
constexpr int32_t k_modern_version = 10;
constexpr int32_t k_plugin_version = 11;
// A received report or log is refused beyond this size once inflated, so
// that a small hostile stream cannot fill memory.
constexpr int k_max_received = 128 << 20;

quorjson::element text_value(const std::string& text) {
  quorjson::element value;
  value.make_string() = text;
  return value;
}

plugin_abi::state_ref program_state(plugin_abi::session_program_ifc& program, const std::string& path) {
  return plugin_abi::state_ref(program.state(xapi_in<std::string>::local(), &path));
}

std::string instance_folder(plugin_abi::session_program_ifc& program) {
  std::string folder;
  const plugin_abi::result_out into{
      [](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); }, &folder};
  if (program.instance_folder(into) != 0) throw vexa::exception::function("instance_folder");
  return folder;
}

netbuf gzip(const netbuf& data) {
  vexa::zlib_compress compress(true);
  netbuf out;
  compress.push(out, data);
  compress.finish(out);
  return out;
}

// Throws for a stream that is no gzip or inflates beyond the cap.
netbuf gunzip(const netbuf& data) {
  vexa::zlib_decompress inflate(true, k_max_received);
  netbuf out;
  inflate.push(out, data);
  return out;
}

// The number of a polled level's name, -1 for any other name.
int32_t level_number(const std::string& name) {
  if (name == "high") return 0;
  if (name == "medium") return 1;
  if (name == "low") return 2;
  return -1;
}

// Whether the caller's platform word starts with prefix.
bool platform_is(const std::string& platform, const char* prefix) { return platform.rfind(prefix, 0) == 0; }

class sysinfo_session final : public plugin_abi::session_plugin_ifc {
public:
  explicit sysinfo_session(plugin_abi::session_program_ifc* program) : program_(program) { ++g_session_count; }

  void add_ref() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    program_.reset();
  }
  int32_t plugin_version() override { return k_plugin_version; }
  bool remote_version(int32_t version) override;
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

private:
  ~sysinfo_session() { --g_session_count; }

  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  std::atomic<int32_t> remote_version_{0};
};

// One channel to the peer's plug-in: answers its messages, and sends what
// the GUI asks for through the node's actions.
class sysinfo_socket final : public plugin_abi::socket_sink, public plugin::state_callback_proxy,
                             public message_target {
public:
  sysinfo_socket(plugin_abi::socket_trans* transport, plugin_abi::session_program_ifc* program,
                 int32_t remote_version)
      : transport_(transport),
        program_(program),
        compat_mode_(remote_version < k_modern_version),
        remote_version_(remote_version),
        executor_(vexa::scheduler_pool()) {
    ++g_socket_count;
    m_node = program_state(*program, "sysinfo");
    m_node.set_int("compatibility_mode", compat_mode_ ? 1 : 0);
  }

  // The proxy's count is the socket's.
  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // --- plugin_abi::socket_sink
  int32_t version() override { return 1; }
  void start() override;
  void stop() override;
  void reserved() override {}
  int32_t received(void* buffer) override {
    post([message = netbuf(buffer, true)](sysinfo_socket& socket) { on_message(message, socket); });
    return 0;
  }
  int32_t local_message(void* buffer) override {
    post([message = netbuf(buffer, true)](sysinfo_socket& socket) { on_legacy_message(message, socket); });
    return 0;
  }

  // --- the node's actions
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

  // --- message_target
  void set_key(const std::string& key, const quorjson::element& value) override { plugin::state_set(m_node, key, value); }
  void send_packet(netbuf message) override;
  // Kept from start to the socket's end, so the pointer outlives the
  // message it is used for.
  sysinfo_i* collector() override {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    return collector_.get();
  }
  void run_report(uint64_t id, const std::string& platform) override;
  void send_log() override;
  void on_report_stop(netbuf& rest) override;
  void on_report_status(netbuf& rest) override;
  void save_report(uint64_t id, const netbuf& data, const std::string& platform) override;
  void save_remote_log(const netbuf& data) override;
  void complete_pending(const std::string& level) override;
  void start_tracking() override;
  void stop_tracking() override;
  uint64_t last_request_id() override { return last_request_id_.load(); }

private:
  ~sysinfo_socket() override { --g_socket_count; }

  // Runs work on the socket's executor, one task at a time in order; a
  // message that cannot be read ends its task there.
  template <typename Work>
  void post(Work work) {
    const vexa::refc_obj<sysinfo_socket> self(this);
    executor_.execute(vexa::runnable_of([self, work = std::move(work)] {
      try {
        work(*self);
      } catch (const vexa::exception&) {
      }
    }));
  }
  void send_init();
  void send_status(uint64_t id, const std::string& status);
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program();
  void open_file(const std::string& path);

  // A generation of polling loops: each loop ends once its token is false.
  using generation = std::shared_ptr<std::atomic<bool>>;
  void set_tracking(const std::string& argument);
  void clear_pending();
  void request_level(const std::string& level);
  void level_due(const std::string& level, const bool& answered, const int& elapsed, const generation& token);

  class tracking_listener;

  vexa::rec_mutex lock_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;        // lock_
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // lock_
  const bool compat_mode_;
  const int32_t remote_version_;
  vexa::queued_executor executor_;
  vexa::refc_obj<sysinfo_i> collector_;                                        // lock_
  std::map<uint64_t, vexa::refc_obj<quor_system_report::sys_report_i>> reports_;  // lock_
  std::atomic<uint64_t> last_request_id_{0};
  // The answer of each level's outstanding request, and the timer of its
  // period, by level name.
  std::map<std::string, vexa::fut<bool>> pending_;  // lock_
  std::map<std::string, int64_t> timers_;           // lock_
  generation alive_ = std::make_shared<std::atomic<bool>>(true);  // lock_
};

// Sends the figures the collector pushes to the peer that asked for them.
class sysinfo_socket::tracking_listener final : public track_func {
public:
  explicit tracking_listener(vexa::refc_obj<sysinfo_socket> socket) : socket_(std::move(socket)) {}
  void tracking_data(const quorjson::element& figures, int32_t level) override {
    socket_->send_packet(tracking_data_message(figures, level));
  }

private:
  const vexa::refc_obj<sysinfo_socket> socket_;
};

bool sysinfo_session::remote_version(int32_t version) {
  remote_version_ = version;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    program = program_;
  }
  if (program) program_state(*program.raw(), "sysinfo").set_int("remote_version", version);
  return version > 9;
}

plugin_abi::socket_sink* sysinfo_session::create_socket(plugin_abi::socket_trans* transport) {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    program = program_;
  }
  if (!program) return nullptr;
  return new sysinfo_socket(transport, program.raw(), remote_version_);
}

void sysinfo_socket::start() {
  for (const char* action : {"cancel", "detailed_report", "remote_log"}) state_callback_add(action);
  if (!compat_mode_) {
    state_callback_add("tracking");
    vexa::refc_obj<sysinfo_i> made = get_sysinfo();
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    collector_ = std::move(made);
  }
  log().log_fmt_i("initialized socket compatmode:%1%", compat_mode_ ? 1 : 0);
  post([](sysinfo_socket& socket) { socket.send_init(); });
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> sysinfo_socket::program() {
  const std::lock_guard<vexa::rec_mutex> hold(lock_);
  if (!program_) throw vexa::exception("socket stopped");
  return program_;
}

void sysinfo_socket::send_init() {
  log().log("generating init packet");
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> held = program();
  std::map<std::string, std::string> platform_info;
  const quorjson::element info = program_state(*held.raw(), "").get("platform_info");
  if (const auto* members = info.c_object()) {
    for (const auto& [key, member] : *members) {
      std::string text;
      if (quorjson::simplify(&member, text)) platform_info[key] = text;
    }
  }
  if (!compat_mode_) send_packet(simple_message(collector()->system_info()));
  netbuf text = netbuf::from_string(init_text(platform_info));
  held->send_reliable(text.get_ptr());
  log().log("init done");
}

void sysinfo_socket::send_packet(netbuf message) {
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> held;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    transport = transport_;
    held = program_;
  }
  if (compat_mode_) {
    if (!held) throw vexa::exception("socket stopped");
    vexa_packet<std::string>::push(message, "remote_info");
    held->send_reliable(message.get_ptr());
  } else {
    if (!transport) throw vexa::exception("socket stopped");
    transport->send(message.get_ptr());
  }
}

quorjson::element sysinfo_socket::handle_callback(const std::string& name, const quorjson::element& argument) {
  quorjson::element result;
  if (name == "detailed_report") {
    const uint64_t id = ++last_request_id_;
    result.make_number() = static_cast<long long>(id);
    std::string platform = vexa::platform();
    if (platform_is(platform, "win")) platform = "win";
    send_packet(compat_mode_ ? legacy_get_message(id) : report_request_message(platform, id));
  } else if (name == "cancel") {
    long long id = 0;
    if (!quorjson::simplify(&argument, id)) return result;
    const auto stopped = static_cast<uint64_t>(id);
    send_packet(compat_mode_ ? legacy_stop_message(stopped) : report_stop_message(stopped));
  } else if (name == "remote_log") {
    const std::string key = "log";
    m_node.ifc()->clear(xapi_in<std::string>::local(), &key);
    send_packet(compat_mode_ ? legacy_log_get_message() : log_request_message());
  } else if (name == "tracking") {
    std::string word;
    if (quorjson::simplify(&argument, word)) set_tracking(word);
  }
  return result;
}

// --- tracking the peer's figures

// A peer above version 10 is polled level by level; one of version 10
// pushes its figures itself once asked.
void sysinfo_socket::set_tracking(const std::string& argument) {
  if (argument == "enable") {
    m_node.set_string("tracking.status", "true");
    clear_pending();
    if (remote_version_ > k_modern_version) {
      for (const char* level : {"low", "medium", "high"}) request_level(level);
    } else if (remote_version_ == k_modern_version) {
      send_packet(tracking_request_message());
    }
  } else if (argument == "disable") {
    m_node.set_string("tracking.status", "false");
    clear_pending();
    if (remote_version_ == k_modern_version) send_packet(tracking_stop_message());
  }
}

// Starts a new generation: the loops of the older one end, whether they wait
// for their answer or for their period.
void sysinfo_socket::clear_pending() {
  std::map<std::string, vexa::fut<bool>> pending;
  std::map<std::string, int64_t> timers;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    alive_->store(false);
    alive_ = std::make_shared<std::atomic<bool>>(true);
    std::swap(pending, pending_);
    std::swap(timers, timers_);
  }
  for (auto& [level, answer] : pending) {
    try {
      if (answer.status() == vexa::fut_pending) answer.set_exception(vexa::exception("clear"));
    } catch (const vexa::exception&) {
      // The answer came meanwhile.
    }
  }
  // A cancelled timer fails its loop at once, which then lets the socket go
  // instead of holding it for up to a period.
  for (const auto& [level, timer] : timers) vexa::cancel_task(timer);
}

// Asks for one level's figures; the next request of that level goes once
// the answer came and the level's period has passed since this one.
void sysinfo_socket::request_level(const std::string& level) {
  const int32_t number = level_number(level);
  if (number < 0) throw vexa::exception("get_nfos");
  const std::vector<std::string>& keys = level_keys(number);
  netbuf message = info_request_message(level, std::set<std::string>(keys.begin(), keys.end()));
  vexa::fut<bool> answer;
  generation token;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    answer = pending_.try_emplace(level).first->second;
    token = alive_;
  }
  int64_t timer = 0;
  const vexa::fut<int> elapsed = vexa::ptimer(vexa::relative_time() + level_period_ms(number), &timer);
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    if (token == alive_) timers_[level] = timer;
  }
  vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<sysinfo_socket>(this), &sysinfo_socket::level_due,
                          level, answer, elapsed, token);
  send_packet(std::move(message));
}

void sysinfo_socket::level_due(const std::string& level, const bool&, const int&, const generation& token) {
  if (token->load()) request_level(level);
}

void sysinfo_socket::complete_pending(const std::string& level) {
  vexa::fut<bool> answer;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    const auto found = pending_.find(level);
    if (found == pending_.end()) return;
    answer = found->second;
    pending_.erase(found);
  }
  try {
    answer.set(true);
  } catch (const vexa::exception&) {
    // Cleared meanwhile.
  }
}

void sysinfo_socket::stop() {
  m_node.set_string("tracking.status", "false");
  state_callback_clear();
  vexa::refc_obj<sysinfo_i> collector;
  std::map<uint64_t, vexa::refc_obj<quor_system_report::sys_report_i>> reports;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    transport_.reset();
    program_.reset();
    collector = collector_;
    std::swap(reports, reports_);
  }
  try {
    if (collector) collector->stop_tracking();
  } catch (const vexa::exception&) {
  }
  for (auto& [id, report] : reports) {
    try {
      report->cancel();
    } catch (const vexa::exception&) {
    }
  }
  clear_pending();
}

void sysinfo_socket::start_tracking() {
  vexa::refc_obj<sysinfo_i> collector;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    collector = collector_;
  }
  if (!collector) throw vexa::exception("no collector in compatibility mode");
  collector->start_tracking(vexa::refc_obj<track_func>(new tracking_listener(vexa::refc_obj<sysinfo_socket>(this))));
}

void sysinfo_socket::stop_tracking() {
  vexa::refc_obj<sysinfo_i> collector;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    collector = collector_;
  }
  if (!collector) throw vexa::exception("no collector in compatibility mode");
  collector->stop_tracking();
}

// --- reports and logs

void sysinfo_socket::run_report(uint64_t id, const std::string& platform) {
  const vexa::refc_obj<sysinfo_socket> self(this);
  vexa::scheduler_pool().execute(vexa::runnable_of([self, id, platform] {
    const vexa::refc_obj<quor_system_report::sys_report_i> report = quor_system_report::get_system_report(platform);
    {
      const std::lock_guard<vexa::rec_mutex> hold(self->lock_);
      self->reports_[id] = report;
    }
    try {
      self->send_status(id, "start");
      const netbuf data = gzip(report->report());
      self->send_packet(self->compat_mode_ ? legacy_report_message(id, data)
                                           : report_detail_message(vexa::platform(), data, id));
      self->send_status(id, "done");
    } catch (const vexa::exception&) {
      try {
        self->send_status(id, "faled");
      } catch (const vexa::exception&) {
      }
    }
    {
      const std::lock_guard<vexa::rec_mutex> hold(self->lock_);
      const auto found = self->reports_.find(id);
      if (found != self->reports_.end() && found->second.get() == report.get()) self->reports_.erase(found);
    }
    try {
      self->send_status(id, "delete");
    } catch (const vexa::exception&) {
    }
  }));
}

void sysinfo_socket::send_status(uint64_t id, const std::string& status) {
  netbuf message = compat_mode_ ? legacy_status_message(id, status) : report_status_message(id, status);
  set_key("local." + std::to_string(id) + ".status", text_value(status));
  send_packet(std::move(message));
}

void sysinfo_socket::on_report_stop(netbuf& rest) {
  unsigned long long id = 0;
  vexa_packet<unsigned long long>::pop(rest, id);
  vexa::refc_obj<quor_system_report::sys_report_i> report;
  {
    const std::lock_guard<vexa::rec_mutex> hold(lock_);
    const auto found = reports_.find(id);
    if (found != reports_.end()) report = found->second;
  }
  try {
    if (report) report->cancel();
  } catch (const vexa::exception&) {
  }
}

void sysinfo_socket::on_report_status(netbuf& rest) {
  unsigned long long id = 0;
  std::string status;
  vexa_packet<unsigned long long>::pop(rest, id);
  vexa_packet<std::string>::pop(rest, status);
  vexa::fmt line("status %1% on %2%");
  line.add(status);
  line.add(std::to_string(id));
  log().log(line.str());
  if (status == "delete") status = "done";
  const std::string prefix = "remote." + std::to_string(id);
  set_key(prefix + ".status", text_value(status));
  if (status != "short") return;
  int progress = 0;
  std::string text;
  vexa_packet<int>::pop(rest, progress);
  vexa_packet<std::string>::pop(rest, text);
  std::string shown;
  for (const char c : text) shown += c == '\n' ? std::string("<br/>") : std::string(1, c);
  set_key(prefix + ".short", text_value(shown));
  quorjson::element number;
  number.make_number() = static_cast<long long>(progress);
  set_key(prefix + ".progress", number);
}

void sysinfo_socket::save_report(uint64_t id, const netbuf& data, const std::string& platform) {
  log().log_fmt_i("detail size: %1%", data.size());
  const netbuf report = gunzip(data);
  // Only a report from a peer of our own kind is read as its XML form;
  // everything else is the text one.
  const std::string here = vexa::platform();
  std::string extension = ".txt";
  if (platform_is(here, "win") && platform_is(platform, "win")) extension = ".nfo";
  if (platform_is(here, "mac") && platform_is(platform, "mac")) extension = ".spx";
  const std::string path = instance_folder(*program().raw()) + "/remote_info" + extension;
  if (report.empty()) {
    log().log("msinfo32 nfo received is invalid");
  } else {
    vexa::put_file(path, report);
    open_file(path);
  }
  set_key("remote." + std::to_string(id) + ".type", text_value(platform));
}

void sysinfo_socket::send_log() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host) {
    for (const std::string name : {"dump_counters", "dump_flags"}) {
      netbuf empty;
      host->callback_invoke(xapi_in<std::string>::local(), &name, empty.get_ptr());
    }
  }
  vexa::errlog::wait_for_flush();
  std::ifstream file(vexa::errlog::get_log_file(), std::ios::binary);
  if (!file) return;
  vexa::zlib_compress compress(true);
  netbuf data;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line += "\r\n";
    compress.push(data, line.data(), line.size());
  }
  compress.finish(data);
  send_packet(log_file_message(data));
}

void sysinfo_socket::save_remote_log(const netbuf& data) {
  const netbuf lines = gunzip(data);
  const std::string path = instance_folder(*program().raw()) + "/remote_log.txt";
  if (lines.empty()) {
    log().log("received remote log is invalid");
  } else {
    if (g_cleanup_log.enabled()) {
      std::string text = lines.to_string();
      quor_lumvar::cleanup_log_lines(text);
      vexa::put_file(path, text);
    } else {
      vexa::put_file(path, lines);
    }
    open_file(path);
  }
  set_key("log", text_value("received"));
}

// What is opened is always a file of ours in the instance folder.
void sysinfo_socket::open_file(const std::string& path) { vexa::generic_open(path); }

}  // namespace

int32_t register_sysinfo_plugin() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr) throw vexa::exception::function("register_sysinfo_plugin");
  host->register_counter("sysinfo_socket_count", &g_socket_count);
  host->register_counter("sysinfo_session_count", &g_session_count);
  return host->register_plugin("sysinfo", &create_session, &info_packet);
}

const char* info_packet(int32_t* length) {
  static const std::string packet = [] {
    std::string build;
    for (const char* const* entry = quor_lumvar::version_info(); *entry; entry += 2) {
      if (std::string(entry[0]) == "buildcmd") build = entry[1];
    }
    quorjson::element info;
    quorjson::element& about = info["info"];
    about["name"].make_string() = "sysinfo";
    about["visible_name"].make_string() = "System Information";
    about["version"].make_string() = quor_lumvar::lumvar_version();
    about["build"].make_string() = build;
    about["release"].make_string() = quor_lumvar::lumvar_rdate();
    about["interface"].make_string() = "126";
    about["features_root"].make_string() = "lumvar_v2";
    info["features"].make_object();
    info["settings"].make_object();
    info["features_root"].make_string() = "lumvar_v2";
    netbuf out;
    info.push(out);
    return out.to_string();
  }();
  *length = static_cast<int32_t>(packet.size());
  return packet.data();
}

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
  return new sysinfo_session(program);
}

}  // namespace quor_sysinfo
