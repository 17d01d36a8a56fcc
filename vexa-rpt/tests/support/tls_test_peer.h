#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "vexa-rpt/tcp/netmt.h"

#include "net_test_support.h"
#include "testing/support.h"

extern char** environ;

// The TLS peers of the network tests: certificates made with the openssl
// command in a folder of the test's own, and openssl s_server processes on
// loopback ports.

namespace tls_test {

// A test CA, a server certificate for "localhost" that it signed, and a
// self-signed certificate for another host, made once per test program.
class test_pki {
public:
  static const test_pki& get() {
    static const test_pki pki;
    return pki;
  }

  std::string ca_cert() const { return folder_.file("ca.pem"); }
  std::string server_cert() const { return folder_.file("server.pem"); }
  std::string server_key() const { return folder_.file("server.key"); }
  // Self-signed, naming "other.example"; an EC key.
  std::string self_signed_cert() const { return folder_.file("self.pem"); }
  std::string self_signed_key() const { return folder_.file("self.key"); }
  // 2048-bit finite-field group parameters for DHE suites.
  std::string dh_params() const { return folder_.file("dh.pem"); }

private:
  test_pki() {
    const std::string dir = folder_.path();
    vexa_testing::write_file(folder_.file("server.ext"), "subjectAltName=DNS:localhost\n");
    vexa_testing::run_tool(
        "cd '" + dir +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' "
            "2>/dev/null"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile server.ext 2>/dev/null"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout self.key "
            "-out self.pem -days 2 -subj '/CN=other.example' 2>/dev/null"
            " && openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null",
        "");
  }

  vexa_testing::temp_folder folder_;
};

// Whether the system's openssl offers the suite at all: a system may build
// or patch its library without some (finite-field DHE, on some machines).
inline bool openssl_offers(const std::string& cipher) {
  return std::system(("openssl ciphers '" + cipher + "' >/dev/null 2>&1").c_str()) == 0;
}

// openssl s_server on 127.0.0.1, on a free port of its own; killed when the
// object goes. Its standard input is a pipe that the test writes, its
// output goes to a file.
class s_server {
public:
  // arguments follow "openssl s_server -accept 127.0.0.1:<port>".
  explicit s_server(const std::vector<std::string>& arguments) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(arguments);
  }
  ~s_server() {
    stop();
    if (input_ >= 0) ::close(input_);
  }
  s_server(const s_server&) = delete;
  s_server& operator=(const s_server&) = delete;

  // False when no attempt got a listening server.
  bool listening() const { return pid_ >= 0; }
  int port() const { return port_; }

  void write_input(const std::string& text) const {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string output() const { return vexa_testing::read_file(folder_.file("out.txt")); }

private:
  void start(const std::vector<std::string>& arguments) {
    port_ = net_test::free_port();
    std::vector<std::string> words = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::string out = folder_.file("out.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[0]);
    ASSERT_EQ(spawned, 0);
    if (input_ >= 0) ::close(input_);
    input_ = pipe_ends[1];
    pid_ = child;

    // It prints ACCEPT once it listens, or ends when the port was taken.
    const auto give_up = std::chrono::steady_clock::now() + net_test::generous;
    while (std::chrono::steady_clock::now() < give_up) {
      if (output().find("ACCEPT") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }

  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  vexa_testing::temp_folder folder_;
  int port_ = 0;
  int input_ = -1;
  pid_t pid_ = -1;
};

// The user of a TLS attempt: its connect sink, and the sink that it gives
// the session it is handed. Records everything from whatever thread.
class tls_user final : public vexa::i_netmt_connect_sink {
public:
  explicit tls_user(std::string name = "TEST ") : name_(std::move(name)), state_(std::make_shared<state>()) {}

  const std::string& name() override { return name_; }
  void failed(const vexa::exception& reason) override {
    state_->change([&](state& s) { s.failures.push_back(reason.description()); });
  }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    state_->change([&](state& s) { s.transports.push_back(transport); });
    sink = vexa::refc_obj<vexa::i_netmt_sink>(new upper(state_));
  }

  // The received calls that are to throw, counted from the first.
  void throw_on_first_receipts(int count) {
    state_->change([&](state& s) { s.throws_left = count; });
  }

  // False when the condition did not come about within the generous bound.
  bool wait_outcome() {
    return state_->wait([](const state& s) { return s.failures.size() + s.transports.size() > 0; });
  }
  bool wait_received(size_t bytes) {
    return state_->wait([&](const state& s) { return s.text.size() >= bytes || !s.broken.empty(); });
  }
  bool wait_broken() {
    return state_->wait([](const state& s) { return !s.broken.empty(); });
  }

  std::vector<std::string> failures() const { return read([](const state& s) { return s.failures; }); }
  size_t accepted_count() const { return read([](const state& s) { return s.transports.size(); }); }
  vexa::refc_obj<vexa::i_netmt_transport> transport() const {
    return read([](const state& s) {
      return s.transports.empty() ? vexa::refc_obj<vexa::i_netmt_transport>() : s.transports.back();
    });
  }
  // Everything received, and the pieces as they came.
  std::string received_text() const { return read([](const state& s) { return s.text; }); }
  std::vector<std::string> receipts() const { return read([](const state& s) { return s.receipts; }); }
  // The handle object that came with each receipt.
  std::vector<void*> receipt_handles() const { return read([](const state& s) { return s.handles; }); }
  std::vector<std::string> broken() const { return read([](const state& s) { return s.broken; }); }
  int queue_empties() const { return read([](const state& s) { return s.queue_empties; }); }

  // Ends the session the user holds and waits for its broken: the session
  // and its user hold each other until then. False when it did not come.
  bool close() {
    transport()->disconnect();
    return wait_broken();
  }

  // Writes text through the session, with handle.
  void send(const std::string& text, vexa::netmt_packet_handled handle = {}) const {
    netbuf data = netbuf::from_string(text);
    transport()->send(data, handle);
  }

private:
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> failures;
    std::vector<vexa::refc_obj<vexa::i_netmt_transport>> transports;
    std::string text;
    std::vector<std::string> receipts;
    std::vector<void*> handles;
    std::vector<std::string> broken;
    int queue_empties = 0;
    int throws_left = 0;

    template <class F>
    void change(F f) {
      std::lock_guard<std::mutex> hold(mutex);
      f(*this);
      changed.notify_all();
    }
    bool wait(const std::function<bool(const state&)>& done) {
      std::unique_lock<std::mutex> hold(mutex);
      return changed.wait_for(hold, net_test::generous, [&] { return done(*this); });
    }
  };

  class upper final : public vexa::i_netmt_sink {
  public:
    explicit upper(std::shared_ptr<state> s) : state_(std::move(s)) {}
    void broken(const vexa::exception& reason) override {
      state_->change([&](state& s) { s.broken.push_back(reason.description()); });
    }
    void received(netbuf& data, vexa::netmt_packet_handled& handled) override {
      bool throw_now = false;
      state_->change([&](state& s) {
        const std::string piece = data.to_string();
        s.text += piece;
        s.receipts.push_back(piece);
        s.handles.push_back(handled.object());
        if (s.throws_left > 0) {
          --s.throws_left;
          throw_now = true;
        }
      });
      if (throw_now) throw vexa::exception("sink refuses");
    }
    void queue_empty() override {
      state_->change([](state& s) { ++s.queue_empties; });
    }

  private:
    std::shared_ptr<state> state_;
  };

  template <class F>
  auto read(F f) const -> decltype(f(std::declval<const state&>())) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return f(*state_);
  }

  const std::string name_;
  std::shared_ptr<state> state_;
};

}  // namespace tls_test
