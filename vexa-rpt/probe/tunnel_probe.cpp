// tunnel_probe --factory NAME --target HOST:PORT [--proxy HOST:PORT]
//              [--pattern PATTERN] [--strict --ca FILE] [--user USER]
//              [--bytes N] [--timeout MS]
//
// Opens one HTTP tunnel with the factory NAME (https_proxy_netmt,
// wstun_netmt, wsstun_netmt, wstun_proxy_netmt, wsstun_proxy_netmt,
// httpt_netmt, httpt_proxy_netmt) to an echo server, sends N pseudo-random
// bytes through it and checks that the same bytes come back in order. The
// TLS forms verify the server against the CA bundle FILE alone with
// --strict and run opportunistic TLS otherwise. When the proxy asks for
// credentials, the probe answers with USER and the passwords of the
// environment variable QUOR_PROBE_PASSWORDS, one per line, the next one
// for every prompt (the last one repeats); a prompt without a password
// left refuses. It prints "echoed N bytes" and "prompts: K" and exits 0,
// or prints the reason on standard error and exits 1.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/core/xstd.h"
#include "base/text/text.h"
#include "base/threads/semaphore.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "probe_support.h"

namespace {

struct options {
  std::string factory;
  std::string target;
  std::string proxy;
  std::string pattern;
  bool strict = false;
  std::string user;
  int64_t bytes = 10 * 1000 * 1000;
  int64_t timeout_ms = 20000;
};

bool parse_options(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--strict") {
      out.strict = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (option == "--factory") {
      out.factory = value;
    } else if (option == "--target") {
      out.target = value;
    } else if (option == "--proxy") {
      out.proxy = value;
    } else if (option == "--pattern") {
      out.pattern = value;
    } else if (option == "--ca") {
      probe::g_ca_bundle = value;
    } else if (option == "--user") {
      out.user = value;
    } else if (option == "--bytes") {
      out.bytes = vexa::stream_to_int(value);
    } else if (option == "--timeout") {
      out.timeout_ms = vexa::stream_to_int(value);
    } else {
      return false;
    }
  }
  return !out.factory.empty() && !out.target.empty() && out.bytes > 0 && out.timeout_ms > 0 &&
         out.strict == !probe::g_ca_bundle.empty();
}

std::vector<std::string> passwords_from_environment() {
  std::vector<std::string> passwords;
  const char* text = std::getenv("QUOR_PROBE_PASSWORDS");
  if (!text) return passwords;
  for (const std::string& line : xstd::split("\n", text))
    if (!line.empty()) passwords.push_back(line);
  return passwords;
}

// Answers the proxy's prompts from the scripted passwords, on the thread
// that asks.
class scripted_credentials final : public vexa::httpt_auth_engine::i_httpt_password {
public:
  scripted_credentials(std::string user, std::vector<std::string> passwords)
      : user_(std::move(user)), passwords_(std::move(passwords)) {}

  vexa::executor prompt_executor() override { return vexa::executor::immediate(); }

  void get_credentials(bool, const std::string&, std::string& user, std::string& password) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t index = prompts_++;
    if (passwords_.empty()) throw vexa::exception("no credentials to give");
    user = user_;
    password = passwords_[std::min(index, passwords_.size() - 1)];
  }

  size_t prompts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return prompts_;
  }

private:
  const std::string user_;
  const std::vector<std::string> passwords_;
  std::mutex mutex_;
  size_t prompts_ = 0;
};

// Waits for the tunnel, collects what comes back and tells when all of it
// has, or why it never will.
class echo_check final : public vexa::i_netmt_connect_sink, public vexa::i_netmt_sink {
public:
  explicit echo_check(size_t expected) : expected_(expected) {}

  const std::string& name() override { return name_; }

  void failed(const vexa::exception& reason) override { finish(reason.description()); }

  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      transport_ = transport;
    }
    sink = vexa::refc_obj<vexa::i_netmt_sink>(this);
    connected_.post();
  }

  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      echoed_ += data.to_string();
      if (echoed_.size() < expected_) return;
    }
    finish("");
  }
  void broken(const vexa::exception& reason) override { finish("tunnel broken: " + reason.description()); }
  void queue_empty() override {}

  // The tunnel, or throws why there is none.
  vexa::refc_obj<vexa::i_netmt_transport> wait_for_tunnel(int64_t timeout_ms) {
    if (!connected_.wait_ms(timeout_ms)) throw vexa::exception("no tunnel");
    std::lock_guard<std::mutex> hold(mutex_);
    if (!error_.empty()) throw vexa::exception(error_);
    if (!transport_) throw vexa::exception("no tunnel");
    return transport_;
  }

  // Everything that came back, or throws what ended the wait.
  std::string wait_for_echo(int64_t timeout_ms) {
    if (!done_.wait_ms(timeout_ms)) throw vexa::exception("echo incomplete");
    std::lock_guard<std::mutex> hold(mutex_);
    if (!error_.empty()) throw vexa::exception(error_);
    return echoed_;
  }

  // Drops the tunnel: the two hold each other until it ends.
  void close() {
    vexa::refc_obj<vexa::i_netmt_transport> transport;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      transport = std::move(transport_);
    }
    if (transport) transport->disconnect();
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
    connected_.post();
  }

  const std::string name_ = "TUNPROBE ";
  const size_t expected_;
  std::mutex mutex_;
  vexa::semaphore connected_{1, 0};
  vexa::semaphore done_{1, 0};
  bool finished_ = false;
  vexa::refc_obj<vexa::i_netmt_transport> transport_;
  std::string echoed_;
  std::string error_;
};

void open_tunnel(const options& o, const vexa::refc_obj<vexa::i_netmt_connect_sink>& sink,
                 const vexa::httpt_password_ref& password) {
  const vexa::qexecutor ex{vexa::conn_pool_next_queued()};
  const vexa::conn_ssl_params ssl;
  vexa::syscert_ctx roots;
  const int64_t t = o.timeout_ms;
  const std::string& f = o.factory;
  if (f == "https_proxy_netmt") {
    vexa::https_proxy_netmt(ex, t, sink, o.target, o.proxy, ssl, o.strict, roots, password, {});
  } else if (f == "wstun_netmt") {
    vexa::wstun_netmt(ex, t, sink, o.target, nullptr, roots, password, {});
  } else if (f == "wsstun_netmt") {
    vexa::wsstun_netmt(ex, t, sink, o.target, ssl, o.strict, roots, password, {});
  } else if (f == "wstun_proxy_netmt") {
    vexa::wstun_proxy_netmt(ex, t, sink, o.target, o.proxy, nullptr, roots, password, {});
  } else if (f == "wsstun_proxy_netmt") {
    vexa::wsstun_proxy_netmt(ex, t, sink, o.target, o.proxy, ssl, o.strict, roots, password, {});
  } else if (f == "httpt_netmt") {
    vexa::httpt_netmt(ex, t, sink, o.target, o.pattern, nullptr, roots, password, {});
  } else if (f == "httpt_proxy_netmt") {
    vexa::httpt_proxy_netmt(ex, t, sink, o.target, o.proxy, o.pattern, nullptr, roots, password, {});
  } else {
    throw vexa::exception("unknown factory " + f);
  }
}

std::string random_bytes(int64_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  for (char& c : bytes) c = static_cast<char>(vexa::rand());
  return bytes;
}

void run(const options& o) {
  const vexa::refc_obj<scripted_credentials> prompt(
      new scripted_credentials(o.user, passwords_from_environment()));
  const vexa::refc_obj<echo_check> check(new echo_check(static_cast<size_t>(o.bytes)));
  open_tunnel(o, check, prompt);
  const vexa::refc_obj<vexa::i_netmt_transport> tunnel = check->wait_for_tunnel(4 * o.timeout_ms);
  const std::string sent = random_bytes(o.bytes);
  constexpr size_t k_block = 256 * 1024;
  for (size_t at = 0; at < sent.size(); at += k_block) {
    netbuf block = netbuf::from_string(sent.substr(at, k_block));
    tunnel->send(block);
  }
  std::string echoed;
  try {
    echoed = check->wait_for_echo(6 * o.timeout_ms);
  } catch (...) {
    check->close();
    throw;
  }
  check->close();
  if (echoed.size() != sent.size() || echoed != sent)
    throw vexa::exception("echo differs after " + std::to_string(echoed.size()) + " bytes");
  std::printf("echoed %lld bytes\nprompts: %zu\n", static_cast<long long>(echoed.size()), prompt->prompts());
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tunnel_probe --factory NAME --target HOST:PORT [--proxy HOST:PORT] [--pattern PATTERN] "
                 "[--strict --ca FILE] [--user USER] [--bytes N] [--timeout MS]\n");
    return 2;
  }
  return probe::run_reporting("tunnel_probe", [&] { run(o); });
}
