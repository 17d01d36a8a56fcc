#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/xapi_fut.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/session_program.h"

// A plug-in of the tests: its session object and socket record every call
// the host makes of them, in order, and the socket keeps the transport it
// was given so a test can send on it. Stands in, for the host's own tests,
// for what the plug-in initialisation and the negotiation with the peer do
// in a real session (drivers at the end).

namespace probe_plugin {

// The calls one plug-in received, from any thread.
class events {
public:
  events() = default;
  // observer hears of every event as it comes, on the thread that makes it.
  explicit events(std::function<void(const std::string&)> observer) : observer_(std::move(observer)) {}

  void add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back(event);
      changed_.notify_all();
    }
    if (observer_) observer_(event);
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  // The events that start with prefix, without it.
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& e : list()) {
      if (e.rfind(prefix, 0) == 0) found.push_back(e.substr(prefix.size()));
    }
    return found;
  }
  // Waits a generous while until count events start with prefix.
  bool wait_for(const std::string& prefix, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t seen = 0;
      for (const std::string& e : list_) seen += e.rfind(prefix, 0) == 0 ? 1 : 0;
      return seen >= count;
    });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> list_;
  const std::function<void(const std::string&)> observer_;
};

class socket final : public plugin_abi::socket_sink {
public:
  socket(events& log, plugin_abi::socket_trans* transport, bool fail_stop)
      : log_(log), transport_(transport), fail_stop_(fail_stop) {}

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  void stop() override {
    log_.add("stop");
    if (fail_stop_) throw vexa::exception("stop refused");
  }
  void start() override { log_.add("start"); }
  void reserved() override {}
  int32_t received(void* buffer) override {
    log_.add("received " + netbuf(buffer, true).to_string());
    return 0;
  }
  int32_t local_message(void* buffer) override {
    log_.add("local " + netbuf(buffer, true).to_string());
    return 0;
  }

  // 0 when the host took the bytes.
  int32_t send(const std::string& bytes) {
    netbuf packet = netbuf::from_string(bytes);
    return transport_->send(packet.get_ptr());
  }

private:
  ~socket() = default;

  std::atomic<int32_t> refs_{0};
  events& log_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  const bool fail_stop_;
};

class session_object final : public plugin_abi::session_plugin_ifc {
public:
  explicit session_object(events& log) : log_(log) {}

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {
    log_.add("release_session");
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.reset();
  }
  int32_t plugin_version() override { return 1; }
  bool remote_version(int32_t) override { return true; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override {
    log_.add("create_socket");
    if (fail_create) throw vexa::exception("create_socket refused");
    socket* made = new socket(log_, transport, fail_stop);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!socket_) socket_ = vexa_abi::refc_obj<socket>(made);
    return made;
  }
  void session_started() override { log_.add("session_started"); }

  // The first socket made, or none.
  vexa_abi::refc_obj<socket> first_socket() {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_;
  }

  bool fail_create = false;
  // The sockets made from now on throw from stop.
  bool fail_stop = false;

private:
  ~session_object() = default;

  std::atomic<int32_t> refs_{0};
  events& log_;
  std::mutex mutex_;
  vexa_abi::refc_obj<socket> socket_;
};

// A state-tree handler of a plug-in: answers every call with "answered "
// and the path it was called with.
class answering_handler final : public plugin_abi::state_callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t state_callback_f(const xapi_in<std::string>* path_t, const void* path, const xapi_in<quorjson::element>*,
                           const void*, const xapi_fut<quorjson::element>* result_t, void* result) override {
    quorjson::element answer;
    answer.make_string() = "answered " + xapi_in<std::string>::str(path_t, path);
    result_t->xapi_set(result, xapi_in<quorjson::element>::local(), &answer);
    return 0;
  }

private:
  ~answering_handler() = default;

  std::atomic<int32_t> refs_{0};
};

// What the plug-in initialisation does for one plug-in: its record and its
// session object in the program. The returned object is the program's.
inline session_object* create(quor_lumvar::session_program_ifc_imp& program, const std::string& name,
                              events& log) {
  program.create_record(name);
  session_object* made = new session_object(log);
  program.set_plugin(name, vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(made));
  return made;
}

}  // namespace probe_plugin
