// The plug-in bundle of the port forwarding benchmark: a plug-in socket
// between the two sides of a session with nothing of port forwarding on
// it, so that the tunnels' rows stand beside what the socket itself
// carries on the same session. The desk answers every packet of
// k_ping_size bytes with the same bytes and drops all others. The client
// measures through its session's handlers below "socket_echo":
//   "bulk" {"packets": N, "size": S}: sends N packets of S bytes and then
//     a ping, and answers {"ns": T} once the ping came back, T being the
//     nanoseconds from the first packet on: the packets are in by then,
//     the socket keeping the order;
//   "round_trip" {"count": N}: N pings one after the other, each once the
//     one before came back; answers {"ns": T} for all of them.
// One run at a time; a call during a run, on the desk or with bad
// arguments fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_side.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace {

constexpr size_t k_ping_size = 64;
constexpr int32_t k_version = 1;

const char* info(int32_t* length) {
  static const std::string* const bytes = [] {
    quorjson::element packet;
    packet["info"]["name"].make_string() = "socket_echo";
    packet["info"]["version"].make_string() = "1.0.0";
    netbuf out;
    packet.push(out);
    return new std::string(out.to_string());  // the host reads it for the process's life
  }();
  *length = static_cast<int32_t>(bytes->size());
  return bytes->data();
}

using clock_type = std::chrono::steady_clock;

class echo_socket final : public plugin_abi::socket_sink {
public:
  echo_socket(plugin_abi::socket_trans* transport, bool desk) : transport_(transport), desk_(desk) {}

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  void start() override {}
  void stop() override {
    std::optional<run> ended;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ended.swap(run_);
    }
    if (ended) ended->done.set_exception(vexa::exception("stopped"));
  }
  void reserved() override {}
  int32_t received(void* buffer) override {
    const netbuf packet(buffer, true);
    if (packet.size() != k_ping_size) return 0;
    if (desk_) {
      send_ping();
      return 0;
    }
    std::optional<run> finished;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!run_) return 0;
      if (--run_->pings_left > 0) {
        // Sent under the lock: the answer cannot overtake the count.
        send_ping();
        return 0;
      }
      finished.swap(run_);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - finished->start);
    quorjson::element answer;
    answer["ns"].make_number() = static_cast<double>(ns.count());
    finished->done.set(answer);
    return 0;
  }
  int32_t local_message(void*) override { return 0; }

  // packets of size bytes, then pings one after the other.
  vexa::fut<quorjson::element> measure(uint64_t packets, size_t size, uint64_t pings) {
    if (desk_) throw vexa::exception("the desk only answers");
    if (pings == 0 || (packets > 0 && size == 0)) throw vexa::exception("nothing to measure");
    const std::lock_guard<std::mutex> hold(mutex_);
    if (run_) throw vexa::exception("a run is going on");
    run_.emplace(run{{}, pings, clock_type::now()});
    const vexa::fut<quorjson::element> done = run_->done;
    const std::string block(size, 'b');
    for (uint64_t i = 0; i < packets; ++i) {
      // A packet of its own each time: the host's channel holds what it
      // was given until it went.
      netbuf packet = netbuf::from_string(block);
      transport_->send(packet.get_ptr());
    }
    send_ping();
    return done;
  }

private:
  struct run {
    vexa::fut<quorjson::element> done;
    uint64_t pings_left;
    clock_type::time_point start;
  };

  ~echo_socket() = default;

  void send_ping() {
    netbuf ping = netbuf::from_string(std::string(k_ping_size, 'p'));
    transport_->send(ping.get_ptr());
  }

  std::atomic<int32_t> refs_{0};
  const vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  const bool desk_;
  std::mutex mutex_;
  std::optional<run> run_;  // mutex_
};

uint64_t count_at(const quorjson::element& argument, const char* key) {
  const quorjson::element* value = argument.c_get(key);
  const long long* n = value ? value->c_number() : nullptr;
  if (!n || *n < 0) throw vexa::exception(std::string("no count ") + key);
  return static_cast<uint64_t>(*n);
}

class echo_commands final : public plugin::state_callback_proxy {
public:
  void set_socket(const vexa_abi::refc_obj<echo_socket>& socket) {
    const std::lock_guard<std::mutex> hold(mutex_);
    socket_ = socket;
  }
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override {
    vexa_abi::refc_obj<echo_socket> socket;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      socket = socket_;
    }
    try {
      if (!socket) throw vexa::exception("no socket");
      if (name == "bulk") return socket->measure(count_at(argument, "packets"), count_at(argument, "size"), 1);
      if (name == "round_trip") return socket->measure(0, 0, count_at(argument, "count"));
      throw vexa::exception::function("handle_callback");
    } catch (const vexa::exception& e) {
      vexa::fut<quorjson::element> failed;
      failed.set_exception(e);
      return failed;
    }
  }

private:
  std::mutex mutex_;
  vexa_abi::refc_obj<echo_socket> socket_;  // mutex_
};

class echo_session final : public plugin_abi::session_plugin_ifc {
public:
  explicit echo_session(plugin_abi::session_program_ifc* program) : desk_(program->is_desk()) {
    const std::string empty;
    const plugin_abi::state_ref node(program->state(xapi_in<std::string>::local(), &empty));
    commands_->m_node.reset(node.child("socket_echo"));
    commands_->state_callback_add("bulk");
    commands_->state_callback_add("round_trip");
  }

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {
    commands_->state_callback_clear();
    commands_->set_socket({});
  }
  int32_t plugin_version() override { return k_version; }
  bool remote_version(int32_t version) override { return version == k_version; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override {
    echo_socket* made = new echo_socket(transport, desk_);
    commands_->set_socket(vexa_abi::refc_obj<echo_socket>(made));
    return made;
  }
  void session_started() override {}

private:
  ~echo_session() = default;

  std::atomic<int32_t> refs_{0};
  const bool desk_;
  const vexa::refc_obj<echo_commands> commands_{new echo_commands};
};

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc* program) { return new echo_session(program); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc* host) {
  const plugin::plugin_registration registration{"socket_echo", &factory, &info, nullptr, 0};
  return plugin::load_plugin(host, registration);
}
