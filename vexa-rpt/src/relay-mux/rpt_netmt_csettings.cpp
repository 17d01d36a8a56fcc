#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/log/errlog.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "vexa-rpt/tcp/tcp_settings.h"

namespace vexa {

namespace {

const errlog& at_log() {
  static const errlog log("AutoTransport");
  return log;
}

// The smallest send buffer the system grants as asked. The TCP layer
// insists on the exact size and closes a connection whose buffer comes out
// different, and the system raises every smaller request to this floor, so
// a send buffer for a common MTU (1400 gives 2100) would end the
// connection. 0 when it cannot be found out.
int smallest_exact_send_buffer() {
  static const int floor = [] {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    int value = 1;
    socklen_t length = sizeof value;
    const bool read = ::setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 &&
                      ::getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0;
    ::close(probe);
    return read ? value : 0;
  }();
  return floor;
}

class c_tcp_socket_csettings final : public i_netmt_connection_settings {
public:
  explicit c_tcp_socket_csettings(int32_t mtu) : mtu_(mtu) {}
  c_tcp_socket_csettings(const c_tcp_socket_csettings&) = delete;
  c_tcp_socket_csettings& operator=(const c_tcp_socket_csettings&) = delete;

  void apply(const refc_obj<i_netmt_transport>& transport) override {
    if (mtu_ <= 0) return;
    at_log().log_fmt_i("setting MTU %1% on TCP socket", mtu_);
    try {
      const refc_obj<i_tcp_socket_interface_handle> tcp = get_tcp_socket_interface(transport);
      at_log().log_fmt_i("... max send = %1%", mtu_);
      tcp->set_max_send(mtu_);
      const int32_t send_buffer =
          std::max(static_cast<int32_t>(static_cast<int64_t>(mtu_) * 3 / 2), smallest_exact_send_buffer());
      at_log().log_fmt_i("... send buffer = %1%", send_buffer);
      tcp->set_send_buffer(send_buffer);
      at_log().log_fmt("... done");
    } catch (...) {
      at_log().log_fmt("... failed!");
    }
  }

private:
  const int32_t mtu_;
};

}  // namespace

refc_obj<i_netmt_connection_settings> create_tcp_socket_csettings(int32_t mtu) {
  return refc_obj<i_netmt_connection_settings>(new c_tcp_socket_csettings(mtu));
}

}  // namespace vexa
