// mux_probe [--key FILE | --strict --ca FILE] HOST PORT
//
// Connects to a relay through the TCP layer and the relay glue and runs the
// multiplexer handshake. With --key the inner TLS channel trusts the relay
// certificate in FILE (embedded as "key_cs") and what it signs; without
// it, the keys stored for the grid or else the relay's first answer. It
// prints the server name and the connection definition; in internal mode
// it then opens the inner "ECHO" channel, sends one payload and waits for
// it to come back, and in strict mode (verified TLS on the connection,
// trusting the CA bundle FILE alone) it ends right after the handshake.
// Exit status 0 on success, 1 with the reason on standard error otherwise.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/text/text.h"
#include "base/threads/semaphore.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tls/netmt_ssl.h"
#include "vexa-rpt/tls/ssl_context.h"
#include "probe_support.h"

namespace {

constexpr int64_t k_connect_timeout_ms = 20000;
constexpr int64_t k_tls_timeout_ms = 20000;
constexpr long k_handshake_timeout_seconds = 20;
constexpr int64_t k_echo_timeout_ms = 20000;
const char k_echo_channel[] = "ECHO";
const char k_payload[] = "mux probe payload";

struct options {
  bool strict = false;
  // The relay's certificate text.
  std::string key;
  std::string host;
  int port = 0;
};

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool parse_options(int argc, char** argv, options& out) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--strict") == 0) {
      out.strict = true;
    } else if (std::strcmp(argv[i], "--ca") == 0 && i + 1 < argc) {
      probe::g_ca_bundle = argv[++i];
    } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      out.key = file_text(argv[++i]);
      if (out.key.empty()) return false;
    } else {
      return false;
    }
  }
  if (argc - i != 2 || out.strict != !probe::g_ca_bundle.empty() || (out.strict && !out.key.empty())) return false;
  out.host = argv[i];
  out.port = static_cast<int>(vexa::stream_to_int(argv[i + 1]));
  return out.port > 0 && out.port < 65536;
}

// Collects what the multiplexer reports about the echo channel.
class probe_sink : public vexa::rptMuxSink {
public:
  std::string name() override { return "MUXPROBE0"; }
  void queue_empty() override {}
  void broken() override { finish("connection broken"); }
  void received(int64_t, const netbuf& payload) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      echoed_ += payload.to_string();
      if (echoed_.size() < std::strlen(k_payload)) return;
    }
    finish("");
  }
  void channel_error(int64_t, const std::string& message) override { finish("channel error: " + message); }
  void channel_closed(int64_t) override { finish("channel closed"); }
  void pong(const netbuf&) override {}
  void frame_received(int64_t, int64_t) override {}
  void service_announced(const std::string&, const std::string&, int) override {}
  void service_address(const std::string&, const std::string&, int&) override {}

  // The echoed text, or throws what ended the wait.
  std::string wait_for_echo() {
    if (!done_.wait_ms(k_echo_timeout_ms)) throw vexa::exception("no echo received");
    std::lock_guard<std::mutex> hold(mutex_);
    if (!error_.empty()) throw vexa::exception(error_);
    return echoed_;
  }

private:
  void finish(const std::string& error) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (finished_) return;
      finished_ = true;
      error_ = error;
    }
    done_.post();
  }

  std::mutex mutex_;
  vexa::semaphore done_{1, 0};
  bool finished_ = false;
  std::string echoed_;
  std::string error_;
};

vexa::refc_obj<vexa::i_netmt_connect_sink> connect_chain(const options& o,
                                                         const vexa::refc_obj<vexa::rpt_netmt_connect_sink>& glue,
                                                         const vexa::object<vexa::rptMux>& mux) {
  vexa::refc_obj<vexa::i_netmt_connect_sink> sink =
      glue->get_connect_sink(vexa::object<rptTransportSink>(mux.get()));
  if (o.strict)
    sink = vexa::netmt_strict_ssl_timeout_wrapped(vexa::executor::immediate(), k_tls_timeout_ms, sink, {},
                                                  vexa::syscert_ctx(), o.host);
  return vexa::create_netmt_connect_timeout(vexa::executor::immediate(), sink, k_connect_timeout_ms);
}

void run(const options& o) {
  const std::string target = o.host + ":" + std::to_string(o.port);
  probe_sink* sink = new probe_sink;
  const vexa::object<vexa::rptMuxSink> sink_handle(sink);
  const vexa::object<vexa::rptMux> mux(
      new vexa::rptMux(sink_handle, target, target, "", vexa::rptMux_connect_options_text({{"key_cs", o.key}}, ""),
                       xstd::storage_user, "", vexa::conn_ssl_params{}));
  const vexa::refc_obj<vexa::rpt_netmt_connect_sink> glue =
      vexa::rpt_netmt_connect_sink::create("MUXPROBE ", {vexa::conn_pool_next_queued()});
  vexa::tcp_connect(connect_chain(o, glue, mux), o.host, o.port);
  try {
    mux->start_and_wait(glue->get_transport(), k_handshake_timeout_seconds,
                        o.strict ? vexa::at_ssl_strict : vexa::at_ssl_internal);
    std::printf("server: %s\n", mux->get_server().c_str());
    std::printf("connection definition: %s\n", mux->get_connection_def().c_str());
    if (!o.strict) {
      const int64_t channel = mux->open_channel(k_echo_channel, true);
      mux->send(channel, netbuf::from_string(k_payload), false);
      const std::string echoed = sink->wait_for_echo();
      if (echoed != k_payload) throw vexa::exception("echo differs: [" + echoed + "]");
      std::printf("echoed on secure channel %lld: %s\n", static_cast<long long>(channel), echoed.c_str());
    }
  } catch (...) {
    mux->disconnect();
    throw;
  }
  mux->disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: mux_probe [--key FILE | --strict --ca FILE] HOST PORT\n");
    return 2;
  }
  return probe::run_reporting("mux_probe", [&] {
    try {
      run(o);
    } catch (const vexa::rptMux::georeconnect& e) {
      throw vexa::exception("georeconnect to [" + e.target + "]");
    } catch (const vexa::rptMux::servicereconnect& e) {
      throw vexa::exception("service reconnect to [" + e.target + "] ports [" + e.ports + "]");
    }
  });
}
