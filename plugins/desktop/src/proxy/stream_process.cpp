#include "desktop/proxy/stream_process.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/system/process_control.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "base/threads/semaphore.h"
#include "desktop/ipc2.h"
#include "flags/item.h"
#include "late_link.h"
#include "platform_x11/main_loop.h"
#include "vskr/engine/debug_log.h"
#include "vskr/sharing/encoder.h"
#include "vskr_x11/install.h"
#include "vskr_x11/permissions.h"

namespace vskr::proxy {
namespace {

const flag::item g_post_stop("2021-09-06 LIB-1201 post stop signal from main", false);
const flag::item g_improve("2022-03-03 LIB-1240 improve proxy process", false);
const flag::item g_older_timers("2022-04-25 LIB-1250 use older timer apis", false);

const vexa::errlog g_log("proxy");
const vexa::errlog g_handler_log("ipc_handler");

constexpr int64_t k_watch_period_ms = 2000;
constexpr std::chrono::milliseconds k_heartbeat_period{2000};
// Checks in a row without progress that a thread may miss: the sixteenth
// ends the process, about 32 s after the thread stopped.
constexpr int32_t k_missed_checks = 15;
// How long the end waits for the encoder to give the desktop back (keys
// and buttons up, background and power settings restored) before the
// process leaves anyway.
constexpr int64_t k_encoder_stop_ms = 10000;

// One thread the watchdog looks after: its progress counter moves while it
// lives.
struct thread_watch {
  std::atomic<uint32_t> progress{0};
  uint32_t last_seen = 0;
  int32_t missed = 0;
  const char* name;
};

// "stream" moves with every keep-alive of the plug-in, "main" with the main
// thread's heartbeat.
thread_watch g_watched[] = {{.name = "stream"}, {.name = "main"}};
thread_watch& g_stream_watch = g_watched[0];
thread_watch& g_main_watch = g_watched[1];

void remove_log_filter() { vexa::errlog::set_log_filter(nullptr); }

// The process's end of its link: the encoder's transport, whose calls go
// to the plug-in as messages, and the receiver of the plug-in's messages.
class stream_proxy_server final : public encoder_proxy_server {
public:
  explicit stream_proxy_server(vexa::refc_obj<late_link> link)
      : encoder_proxy_server(link, {}), link_(std::move(link)) {
    link_->set_log(&log_);
  }

  void connected(vexa::ipc2::transport* link) { link_->attach(link); }
  // As on the plug-in's end: nothing more once the link has ended.
  void arrived(const netbuf& message) {
    if (alive()) received_packet(message);
    if (!alive()) link_->close();
  }

  void failed_to_connect() { end_link(); }
  // The encoder's last word, once its stop has let the desktop go.
  void disconnect() override {
    encoder_proxy_server::disconnect();
    encoder_stopped_.post();
  }
  // Forwards one line of this process's log.
  void forward(const std::string& line) {
    netbuf packet;
    vexa_packet<std::string>::push(packet, line);
    send_tagged(tag::remote_log, packet);
  }

  void run();

protected:
  void received_tagged(uint32_t tag, netbuf& packet) override {
    encoder_proxy_server::received_tagged(tag, packet);
    if (tag == tag::heartbeat && g_improve.enabled()) g_stream_watch.progress.fetch_add(1);
  }

private:
  const vexa::refc_obj<late_link> link_;
  vexa::semaphore encoder_stopped_{1, 0};
};

std::mutex g_current_mutex;
vexa::refc_obj<stream_proxy_server> g_current;

vexa::refc_obj<stream_proxy_server> current_server() {
  std::lock_guard<std::mutex> lock(g_current_mutex);
  return g_current;
}
void set_current_server(vexa::refc_obj<stream_proxy_server> server) {
  std::lock_guard<std::mutex> lock(g_current_mutex);
  std::swap(g_current, server);
}

// Set while this thread forwards a line: what the sending itself logs
// (a failed write, say) stays in the process's own log instead of being
// sent again, without end.
thread_local bool t_forwarding = false;

// The log filter: every line of the process goes to the plug-in too, and
// stays in the process's own file.
int forward_log_line(const char* text, int length) {
  if (t_forwarding) return 1;
  t_forwarding = true;
  try {
    if (const vexa::refc_obj<stream_proxy_server> server = current_server())
      server->forward(std::string(text, size_t(std::max(length, 0))));
  } catch (...) {
  }
  t_forwarding = false;
  return 1;
}

void stop_main_loop() {
  platform_x11::main_loop::get().quit();
  g_handler_log.log("stop posted");
}

void stream_proxy_server::run() {
  vexa::refc_obj<encoder_ifc> owned(new vskr::encoder(vexa::refc_obj<encoder_ifc::transport>(this)));
  set_encoder(owned);
  for (;;) {
    send_heartbeat();
    if (!alive()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  g_handler_log.log("shutdown");
  remove_log_filter();
  owned->stop();
  // The stop runs on the encoder's own thread; leaving before it is done
  // would end the process with the desktop still held, its X connections
  // half closed.
  if (!encoder_stopped_.wait_ms(k_encoder_stop_ms)) g_handler_log.log("encoder did not stop");
  link_->close();
  g_handler_log.log("exiting");
  // The encoder holds this server as its transport: letting it go here
  // breaks the cycle.
  set_encoder({});
  owned.reset();
  if (g_post_stop.enabled())
    platform_x11::main_loop::get().post(&stop_main_loop);
  else
    stop_main_loop();
}

void main_heartbeat() { g_main_watch.progress.fetch_add(1); }

void main_thread_started() {
  g_log.log("started");
  platform_x11::main_loop& loop = platform_x11::main_loop::get();
  if (g_older_timers.enabled()) {
    // The dispatch form fires at once, then every period.
    main_heartbeat();
    loop.add_timer(k_heartbeat_period, &main_heartbeat);
  } else if (g_improve.enabled()) {
    loop.add_timer(k_heartbeat_period, &main_heartbeat);
  }
}

void watchdog_check() {
  for (thread_watch& watch : g_watched) {
    const uint32_t seen = watch.progress.load();
    watch.missed = seen == watch.last_seen ? watch.missed + 1 : 0;
    watch.last_seen = seen;
    if (watch.missed > k_missed_checks) {
      g_log.log_fmt_s("watchdog error on thread %1%", watch.name);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      vexa::silent_terminate(false);
    }
  }
}

int run_stream_proxy(const std::string& socket_name) {
  init_log();
  x11::install_drivers();
  if (g_post_stop.enabled()) platform_x11::main_loop::get().post(&main_thread_started);
  if (g_improve.enabled())
    vexa::schedule_task(k_watch_period_ms, vexa::stt_every, true, vexa::runnable_of(&watchdog_check));
  vexa::refc_obj<stream_proxy_server> server(
      new stream_proxy_server(vexa::refc_obj<late_link>(new late_link(&remove_log_filter))));
  try {
    const vexa_abi::refc_obj<end_receiver<stream_proxy_server>> receiver(new end_receiver(server));
    vexa::ipc2::connect(receiver.raw(), socket_name, 0);
  } catch (const vexa::exception&) {
    g_log.log("failed to initialize ipc server, will not work");
    server->failed_to_connect();
  }
  set_current_server(server);
  vexa::errlog::set_log_filter(&forward_log_line);
  vexa::scheduler_pool().execute(vexa::runnable_of([server] { server->run(); }));
  platform_x11::main_loop::get().run();
  set_current_server({});
  return 0;
}

// The launcher hands the entry no arguments, so the process's own list is
// read where the kernel keeps it.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// The argument after option, when option is there and not last.
std::optional<std::string> value_after(const std::vector<std::string>& arguments, const char* option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

bool has(const std::vector<std::string>& arguments, const char* option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// A whole decimal number that fits the packed form's int, or nothing.
std::optional<int> packed_code(const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return int(value);
}

int request_permissions(const std::vector<std::string>& arguments) {
  bool accessibility = true, screen_recording = true, full_disk_access = true;
  if (const std::optional<std::string> value = value_after(arguments, "-request-permissions")) {
    const std::optional<int> code = packed_code(*value);
    if (!code || !vskr::x11::permissions_from_code(*code, accessibility, screen_recording, full_disk_access))
      return 0;
  }
  vskr::x11::request_permissions(accessibility, screen_recording, full_disk_access);
  return 0;
}

}  // namespace

int stream_process_main() {
  const std::vector<std::string> arguments = own_arguments();
  g_log.log_fmt_s("arguments: %1%", vexa::join_tokens(" ", arguments));
  if (const std::optional<std::string> name = value_after(arguments, "-ipc")) return run_stream_proxy(*name);
  if (has(arguments, "-check-permissions")) return vskr::x11::permissions_to_code();
  if (has(arguments, "-request-permissions")) return request_permissions(arguments);
  g_log.log("no remote target specified");
  return 541;
}

}  // namespace vskr::proxy
