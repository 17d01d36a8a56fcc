// A byte stream as the service's end reads one agent connection: the bytes
// come from the socket's other end, two runs are pending, and the
// connection's handler serves until the stream ends. Whatever the agent
// sends, the handler ends without a crash, the table ends without the
// connection, and each pending run hears exactly one final event.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/control/service_connection.h"
#include "base/core/exception.h"
#include "daemon/agent_table.h"

namespace {

using connection_ref = vexa::refc_obj<daemon_impl::proxy_service>;

// The table's bookkeeping without the console monitor and the seat, which
// the table's own tests cover.
class plain_agents final : public daemon_impl::agent_table {
public:
  void set_listener(daemon_impl::proxy_state*) override {}
  connection_ref register_proxy(const connection_ref& connection) override {
    connection_ref previous = agents_[connection->session_key()];
    agents_[connection->session_key()] = connection;
    return previous;
  }
  void unregister_proxy(const connection_ref& connection) override {
    const auto found = agents_.find(connection->session_key());
    if (found != agents_.end() && found->second.raw() == connection.raw()) agents_.erase(found);
  }
  void set_console(const connection_ref&, bool) override {}
  connection_ref find_proxy(const std::string& name) override {
    const auto found = agents_.find(name);
    return found == agents_.end() ? connection_ref() : found->second;
  }
  bool empty() const { return agents_.empty(); }

private:
  std::map<std::string, connection_ref> agents_;
};

// Counts final events; a second one, or none by the end, is a fault.
class counting_cb final : public daemon_impl::os_proc_cb {
public:
  void error(const char*) override { ++finals; }
  void started(uint64_t) override {}
  void stopped(int32_t) override { ++finals; }
  int finals = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  plain_agents table;
  {
    connection_ref connection = daemon_impl::make_agent_connection("501", ends[0], table);
    std::vector<vexa::refc_obj<counting_cb>> runs;
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back(new counting_cb);
      if (!connection->run_control(runs.back(), {}, "/bin/true", {})) std::abort();
    }
    // The agent's side writes while the handler reads, and drains what the
    // service writes, so that neither side fills the other's buffer.
    std::thread agent([&] {
      for (size_t at = 0; at < size;) {
        const ssize_t done = ::write(ends[1], data + at, size - at);
        if (done <= 0) break;
        at += static_cast<size_t>(done);
      }
      ::shutdown(ends[1], SHUT_WR);
      char sink[4096];
      while (::read(ends[1], sink, sizeof sink) > 0) {
      }
    });
    daemon_impl::serve_agent_connection(*connection);
    agent.join();
    if (!table.empty()) std::abort();
    for (const auto& run : runs) {
      if (run->finals != 1) std::abort();
    }
  }
  ::close(ends[1]);
  return 0;
}
