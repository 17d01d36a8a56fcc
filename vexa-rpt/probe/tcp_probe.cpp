// tcp_probe HOST PORT [CONTROL-REQUEST...] < input > output
//
// Connects with the TCP layer, applies the control requests given (such as
// "tcpip::tcp::set_max_send::1000") to the new connection, sends all of
// standard input, closes its sending side and copies what comes back to
// standard output until the peer closes. Against an echo server the output
// equals the input. Exit status 0 when the peer closed normally, 1 with the
// reason on standard error otherwise.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/text/text.h"
#include "base/threads/semaphore.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp.h"

namespace {

constexpr int64_t k_connect_timeout_ms = 20000;

// Shared by the connect outcome, the connection's sink and main.
struct probe_state {
  vexa::semaphore done{1, 0};
  std::string error;  // empty: the peer closed normally
};

class echo_sink : public vexa::i_netmt_sink {
public:
  explicit echo_sink(probe_state& state) : state_(state) {}

  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    netbuf::iterator piece(data);
    for (; piece.valid(); piece.next()) {
      const char* bytes;
      int length;
      piece.get(bytes, length);
      std::fwrite(bytes, 1, static_cast<size_t>(length), stdout);
    }
  }
  void queue_empty() override {}
  void broken(const vexa::exception& reason) override {
    std::fflush(stdout);
    if (reason.description() != "remote closed") state_.error = reason.description();
    state_.done.post();
  }

private:
  probe_state& state_;
};

class connect_outcome : public vexa::i_netmt_connect_sink {
public:
  connect_outcome(probe_state& state, std::string input, std::vector<std::string> requests)
      : state_(state), input_(std::move(input)), requests_(std::move(requests)) {}

  void failed(const vexa::exception& reason) override {
    state_.error = reason.description();
    state_.done.post();
  }

  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    sink.reset(new echo_sink(state_));
    try {
      for (const std::string& request : requests_) {
        std::string value;
        transport->ioctl(request, value);
      }
      netbuf data;
      data.append_move(input_, false);
      transport->send(data);
      std::string value;
      transport->ioctl("tcpip::tcp::close_write", value);
    } catch (const vexa::exception& e) {
      state_.error = e.description();
      transport->disconnect();
    }
  }

private:
  probe_state& state_;
  std::string input_;
  std::vector<std::string> requests_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tcp_probe HOST PORT [CONTROL-REQUEST...] < input > output\n");
    return 2;
  }
  try {
    vexa::init::install_api();
    static const xstd::init* companion = new xstd::init;  // lives until the process ends
    (void)companion;

    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    probe_state state;
    vexa::refc_obj<vexa::i_netmt_connect_sink> outcome(
        new connect_outcome(state, std::move(input), std::vector<std::string>(argv + 3, argv + argc)));
    vexa::tcp_connect(vexa::create_netmt_connect_timeout(vexa::executor::immediate(), outcome, k_connect_timeout_ms),
                      argv[1], static_cast<int>(vexa::stream_to_int(argv[2])));
    state.done.wait();
    if (!state.error.empty()) {
      std::fprintf(stderr, "tcp_probe: %s\n", state.error.c_str());
      return 1;
    }
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "tcp_probe: %s\n", e.what());
    return 1;
  }
}
