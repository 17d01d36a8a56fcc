#include "desktop/proxy/stream_proxy.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/system/process.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"
#include "desktop/ipc2.h"
#include "flags/item.h"
#include "late_link.h"
#include "vskr/engine/debug_log.h"

namespace vskr::proxy {
namespace {

const flag::item g_longer_start("2022-02-01 LIB-1230 increase proxy process start timeout", false);
const flag::item g_improve("2022-03-03 LIB-1240 improve proxy process", false);

const vexa::errlog g_log("proxy");

std::atomic<uint32_t> g_proxies{0};

constexpr const char k_launcher[] = "/vskr_stream.app/Contents/MacOS/vskr_stream";
// How long the task waits for the ended link's process to exit before it
// leaves the process to itself.
constexpr int64_t k_reap_seconds = 60;

void debug(const char* line) {
  if (debug_on(debug::proxy)) g_log.log(line);
}

// The plug-in's end of one stream proxy process.
class stream_proxy_client final : public encoder_proxy_client {
public:
  stream_proxy_client(vexa::refc_obj<late_link> link, vexa::refc_obj<encoder_ifc::transport> runner,
                      std::string socket_name)
      : encoder_proxy_client(link, std::move(runner)), link_(std::move(link)), socket_name_(std::move(socket_name)) {
    link_->set_log(&log_);
  }

  // Only the started process gets here (the listener takes no other), and
  // only once: the listener goes with the first connection.
  void connected(vexa::ipc2::transport* link) {
    link_->attach(link);
    stop_listener();
  }
  // An ended link handles nothing more, a late registration included, and
  // the process learns of the end from the closed connection.
  void arrived(const netbuf& message) {
    if (alive()) received_packet(message);
    if (!alive()) link_->close();
  }

  void listen(vexa::ipc2::server_holder listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = listener;
  }
  void failed_to_listen() { end_link(); }

  // Queued until the process has announced itself, then straight to it,
  // in the order of the calls either way; dropped once the link has ended.
  void send_tagged(uint32_t tag, const netbuf& packet) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An ended link keeps nothing for a process that will not come.
    if (!alive()) return;
    if (!direct_) {
      g_log.log_fmt_s("should enqueue message with tag %1%", std::to_string(tag));
      queue_.emplace_back(tag, packet);
      return;
    }
    send_with_tag(tag, packet);
  }

  // Ends the link; the process hears of it from the closed connection.
  void stop() override {
    broken_pipe();
    if (g_improve.enabled()) registration_.post();
  }

  void run_process();

protected:
  void first_heartbeat() override {
    if (g_longer_start.enabled()) registration_.post();
    debug("flush called!");
    for (;;) {
      std::deque<std::pair<uint32_t, netbuf>> batch;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Sending turns direct only once nothing older waits: a call made
        // while a batch is out goes into the next batch, behind it.
        if (queue_.empty()) {
          direct_ = true;
          return;
        }
        batch.swap(queue_);
      }
      for (const auto& [tag, packet] : batch) send_with_tag(tag, packet);
    }
  }

private:
  void stop_listener() {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_) vexa::ipc2::stop_server(std::exchange(listener_, {}));
  }
  bool has_listener() {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    return bool(listener_);
  }
  bool wait_for_registration();

  const vexa::refc_obj<late_link> link_;
  const std::string socket_name_;
  std::mutex listener_mutex_;
  vexa::ipc2::server_holder listener_;
  std::recursive_mutex mutex_;
  std::deque<std::pair<uint32_t, netbuf>> queue_;
  bool direct_ = false;
  vexa::semaphore registration_{0x7fffffff, 0};
};

bool stream_proxy_client::wait_for_registration() {
  if (g_longer_start.enabled()) {
    log_.log("waiting for proxy process ...");
    registration_.wait_ms(30000);
    return registered();
  }
  for (int round = 0; round < 10 && !registered(); ++round) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return registered();
}

void stream_proxy_client::run_process() {
  std::unique_ptr<vexa::process> child;
  // Without a listener the process could not connect: there is nothing to
  // start.
  if (has_listener()) {
    const std::string program = vexa::dirname(vexa::get_this_dll_path()) + k_launcher;
    try {
      child = std::make_unique<vexa::process>(program, std::vector<std::string>{"-ipc", socket_name_});
      // The plug-in never writes to the process nor reads its output.
      child->close_write();
      child->close_read();
      std::lock_guard<std::mutex> lock(listener_mutex_);
      if (listener_) vexa::ipc2::accept_only(listener_, child->pid());
    } catch (const vexa::exception& e) {
      log_.log_fmt_s("error: %1%", e.description());
      child.reset();
    }
  }
  const int64_t started = vexa::relative_time();
  if (child && wait_for_registration()) {
    log_.log_fmt_s("proxy process connected in %1%ms", std::to_string(vexa::relative_time() - started));
    while (alive()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      send_heartbeat();
    }
  } else {
    log_.log("cannot start proxy process binary");
  }
  if (child) {
    const bool done = child->done();
    log_.log_fmt_ii("process done: %1% exit code: %2%", done, int(child->exit_status()));
  }
  end_link();
  // A process that never connected leaves its listener here, which lets go
  // of this end and deletes the socket file.
  stop_listener();
  take_runner()->disconnect();
  if (link_->close()) log_.log("done");
  // The process ends by itself once its connection is gone; it is reaped
  // here, not killed, and one that outlives the wait is left to its own
  // watchdog.
  if (child) {
    if (child->wait(k_reap_seconds, nullptr))
      log_.log_fmt_ii("process done: %1% exit code: %2%", 1, int(child->exit_status()));
    else
      child->detach();
  }
}

}  // namespace

vexa::refc_obj<ifc> start_proxy_streamer(vexa::refc_obj<encoder_ifc::transport> runner) {
  debug("starting proxy streamer");
  const std::string name = "vskr_proxy_" + std::to_string(::getpid()) + "_" + std::to_string(g_proxies++);
  vexa::refc_obj<stream_proxy_client> client(
      new stream_proxy_client(vexa::refc_obj<late_link>(new late_link(nullptr)), std::move(runner), name));
  try {
    vexa::ipc2::server_options options;
    options.throw_on_failure = true;
    options.wait_for_peer = true;
    const vexa_abi::refc_obj<end_receiver<stream_proxy_client>> receiver(new end_receiver(client));
    client->listen(vexa::ipc2::create_server(receiver.raw(), name, options));
  } catch (const vexa::exception&) {
    g_log.log("failed to initialize ipc server, will not work");
    client->failed_to_listen();
  }
  vexa::scheduler_pool().execute(vexa::runnable_of([client] { client->run_process(); }));
  return client;
}

}  // namespace vskr::proxy
