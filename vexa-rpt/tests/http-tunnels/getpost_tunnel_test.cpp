#include "../../src/http-tunnels/getpost_tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_test_peer.h"
#include "../support/net_test_support.h"
#include "../support/python_peer.h"
#include "../support/test_ca_roots.h"
#include "../support/tls_test_peer.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/text/encoding.h"
#include "base/threads/thread_pool.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/ssl_context.h"

namespace {

namespace tun = vexa_httpt_netmt_tun_cpp;
using vexa::refc_obj;

constexpr const char* k_lb_in_query = "2019-06-03 LIB-1027 replace WZNQF with WZNQ";
constexpr int64_t k_timeout = net_test::generous_ms;
const std::string k_finish_error = ":Error in 'httpt_finish_connect'";
const std::string k_broke_early = "HTTP POST sender broke before all data was sent: HTTP POST sender broken: ";

// A GET answer as a tunnel endpoint gives it: body, then bytes that lie
// behind it on the wire, with extra field lines.
std::string get_answer(const std::string& body, const std::string& behind = "", const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body + behind;
}

// Bytes that differ from position to position, so that a swap or a loss
// shows.
std::string pattern_bytes(size_t count, int seed) {
  std::string out(count, '\0');
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// One request as the server read it.
struct request {
  std::string method;
  std::string target;
  std::string head;
  std::string body;
  int64_t content_length = 0;
};

// A tunnel endpoint of the test's own on 127.0.0.1 (also playing a web
// proxy: it does not care whether the target is absolute). Every
// connection carries one request. GETs get the scripted answers in turn;
// later ones wait for downstream bytes and answer with up to get_chunk of
// them. POSTs are read to their Content-Length and answered with 200.
// Connections stay open until the client closes them, unless the script
// says otherwise.
class getpost_server {
public:
  struct get_reply {
    std::string bytes;
    bool close_after = false;
  };
  struct script {
    std::vector<get_reply> gets;
    size_t get_chunk = 300000;
    // The first POST: closed after this many body bytes (-1: never), or
    // answered right after its head.
    int64_t first_post_close_at = -1;
    bool first_post_answered_early = false;
    // POST answers wait for release_posts().
    bool hold_post_answers = false;
    // When set, the server plays a proxy that wants this Basic
    // "Proxy-Authorization" value, and takes it for at most
    // authorized_gets GETs; other requests get a 407.
    std::string proxy_authorization{};
    size_t authorized_gets = 1000;
  };

  explicit getpost_server(script s) : script_(std::move(s)), listener_(net_test::bound_socket(AF_INET, 0, true)) {
    port_ = net_test::port_of(listener_.get());
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~getpost_server() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
      changed_.notify_all();
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    for (const int fd : connections_) ::close(fd);
  }
  getpost_server(const getpost_server&) = delete;
  getpost_server& operator=(const getpost_server&) = delete;

  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

  void push_downstream(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    downstream_ += bytes;
    changed_.notify_all();
  }
  void release_posts() {
    std::lock_guard<std::mutex> hold(mutex_);
    posts_released_ = true;
    changed_.notify_all();
  }

  // False when the condition did not hold within the generous bound.
  // done runs with the lock held.
  bool wait(const std::function<bool(getpost_server&)>& done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] { return done(*this); });
  }
  bool wait_requests(const std::string& method, size_t count) {
    return wait([&](getpost_server& s) { return s.of_locked(method).size() >= count; });
  }
  bool wait_upstream(size_t count) {
    return wait([&](getpost_server& s) { return s.upstream_.size() >= count; });
  }
  bool wait_get_closed(size_t index) {
    return wait([&](getpost_server& s) { return s.gets_closed_by_client_.count(index) > 0; });
  }

  std::vector<request> of(const std::string& method) {
    std::lock_guard<std::mutex> hold(mutex_);
    return of_locked(method);
  }
  std::string upstream() {
    std::lock_guard<std::mutex> hold(mutex_);
    return upstream_;
  }
  // The requests that got a 407.
  std::vector<request> refused() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refused_;
  }

private:
  std::vector<request> of_locked(const std::string& method) const {
    std::vector<request> found;
    for (const request& r : requests_)
      if (r.method == method) found.push_back(r);
    return found;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    if (!net_test::read_http_head(fd, head)) return;
    request r;
    r.head = head;
    const size_t blank = head.find(' ');
    r.method = head.substr(0, blank);
    r.target = head.substr(blank + 1, head.find(' ', blank + 1) - blank - 1);
    r.content_length = std::atoll(net_test::field_of(head, "Content-Length").c_str());
    size_t index = 0;
    bool refused = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      refused = !authorized_locked(r.head);
      if (refused) {
        refused_.push_back(r);
      } else {
        index = of_locked(r.method).size();
        requests_.push_back(r);
      }
      changed_.notify_all();
    }
    if (refused) {
      send_all(fd,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"grid\"\r\n"
               "Content-Length: 0\r\n\r\n");
      drain_until_closed(fd);
      return;
    }
    if (r.method == "GET")
      serve_get(fd, index);
    else
      serve_post(fd, index, r.content_length);
  }

  void serve_get(int fd, size_t index) {
    get_reply reply;
    if (index < script_.gets.size()) {
      reply = script_.gets[index];
    } else {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return stopping_ || !downstream_.empty(); });
      if (stopping_) return;
      const size_t count = std::min(script_.get_chunk, downstream_.size());
      reply.bytes = get_answer(downstream_.substr(0, count));
      downstream_.erase(0, count);
    }
    send_all(fd, reply.bytes);
    if (reply.close_after) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    drain_until_closed(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    gets_closed_by_client_.insert(index);
    changed_.notify_all();
  }

  void serve_post(int fd, size_t index, int64_t length) {
    const bool first = index == 0;
    if (first && script_.first_post_answered_early) send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const int64_t close_at = first ? script_.first_post_close_at : -1;
    int64_t got = 0;
    char buffer[65536];
    while (got < length && got != close_at) {
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(sizeof buffer), length - got);
      const int64_t limit = close_at >= 0 ? std::min(want, close_at - got) : want;
      const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(limit), 0);
      if (n <= 0) return;
      got += n;
      std::lock_guard<std::mutex> hold(mutex_);
      upstream_.append(buffer, static_cast<size_t>(n));
      of_index(index).body.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    if (got == close_at) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return stopping_ || !script_.hold_post_answers || posts_released_; });
      if (stopping_) return;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    drain_until_closed(fd);
  }

  bool authorized_locked(const std::string& head) {
    if (script_.proxy_authorization.empty()) return true;
    if (net_test::field_of(head, "Proxy-Authorization") != script_.proxy_authorization) return false;
    if (head.rfind("GET ", 0) != 0) return true;
    return ++authorized_gets_ <= script_.authorized_gets;
  }

  request& of_index(size_t post_index) {
    size_t seen = 0;
    for (request& r : requests_)
      if (r.method == "POST" && seen++ == post_index) return r;
    return requests_.back();
  }

  static void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  static void drain_until_closed(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  const script script_;
  net_test::unique_fd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool posts_released_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<request> requests_;
  std::vector<request> refused_;
  size_t authorized_gets_ = 0;
  std::string downstream_;
  std::string upstream_;
  std::set<size_t> gets_closed_by_client_;
  std::thread acceptor_;
};

// What the user of a tunnel sees, in order, from every thread: received
// bytes, queue_empty, broken, and the release of the handles it sent with
// its blocks. Calls after broken are counted as late.
class recorder {
public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void add_bytes(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_) ++late_;
    received_ += bytes;
    changed_.notify_all();
  }
  void add_queue_empty() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_) ++late_;
    events_.push_back("queue_empty");
    changed_.notify_all();
  }
  void add_broken(const std::string& reason) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_) ++late_;
    broken_ = true;
    reason_ = reason;
    changed_.notify_all();
  }
  void add_failed(const std::string& reason) {
    std::lock_guard<std::mutex> hold(mutex_);
    failures_.push_back(reason);
    changed_.notify_all();
  }

  // done runs with the lock held: it reads the fields, not the getters.
  bool wait(const std::function<bool(recorder&)>& done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] { return done(*this); });
  }
  bool wait_received(size_t count) {
    return wait([&](recorder& r) { return r.received_.size() >= count; });
  }
  bool wait_broken() {
    return wait([](recorder& r) { return r.broken_; });
  }
  bool wait_failed() {
    return wait([](recorder& r) { return !r.failures_.empty(); });
  }
  bool wait_event(const std::string& event) {
    return wait([&](recorder& r) { return std::find(r.events_.begin(), r.events_.end(), event) != r.events_.end(); });
  }
  // Whether event came after the first occurrence of earlier.
  bool wait_event_after(const std::string& event, const std::string& earlier) {
    return wait([&](recorder& r) {
      const auto first = std::find(r.events_.begin(), r.events_.end(), earlier);
      return first != r.events_.end() && std::find(first, r.events_.end(), event) != r.events_.end();
    });
  }

  std::string received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  std::string reason() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reason_;
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failures_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  int late() {
    std::lock_guard<std::mutex> hold(mutex_);
    return late_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string received_;
  bool broken_ = false;
  std::string reason_;
  std::vector<std::string> failures_;
  int late_ = 0;
};

// Tells the recorder when the last reference to a sent block's handle goes.
class handle_watch final : public vexa::refc_obj_class {
public:
  handle_watch(std::shared_ptr<recorder> record, std::string name) : record_(std::move(record)), name_(std::move(name)) {}
  ~handle_watch() override { record_->add("released " + name_); }

  static vexa::netmt_packet_handled make(const std::shared_ptr<recorder>& record, const std::string& name) {
    return vexa::netmt_packet_handled(vexa::refc_voidp::of(new handle_watch(record, name)));
  }

private:
  const std::shared_ptr<recorder> record_;
  const std::string name_;
};

class stream_sink final : public vexa::i_netmt_sink {
public:
  explicit stream_sink(std::shared_ptr<recorder> record) : record_(std::move(record)) {}
  void received(netbuf& data, vexa::netmt_packet_handled&) override { record_->add_bytes(data.to_string()); }
  void broken(const vexa::exception& reason) override { record_->add_broken(reason.description()); }
  void queue_empty() override { record_->add_queue_empty(); }

private:
  const std::shared_ptr<recorder> record_;
};

// The caller of a factory; once the tunnel is up, its sink records.
class tunnel_user final : public vexa::i_netmt_connect_sink {
public:
  tunnel_user() : record(std::make_shared<recorder>()) {}

  void failed(const vexa::exception& reason) override { record->add_failed(reason.description()); }
  void accepted(const refc_obj<vexa::i_netmt_transport>& transport, refc_obj<vexa::i_netmt_sink>& sink) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      transport_ = transport;
    }
    sink = refc_obj<vexa::i_netmt_sink>(new stream_sink(record));
    record->add("accepted");
  }

  refc_obj<vexa::i_netmt_transport> transport() {
    std::lock_guard<std::mutex> hold(mutex_);
    return transport_;
  }
  void send(const std::string& bytes, const std::string& handle_name = "") {
    netbuf data = netbuf::from_string(bytes);
    vexa::netmt_packet_handled handled;
    if (!handle_name.empty()) handled = handle_watch::make(record, handle_name);
    transport()->send(data, handled);
  }
  // Disconnects and waits until the sink heard of it.
  void close() {
    const refc_obj<vexa::i_netmt_transport> tunnel = transport();
    if (!tunnel) return;
    tunnel->disconnect();
    EXPECT_TRUE(record->wait_broken());
  }

  const std::shared_ptr<recorder> record;

private:
  std::mutex mutex_;
  refc_obj<vexa::i_netmt_transport> transport_;
};

// Answers every credential request with the same account, on a worker
// thread, and counts the requests.
class counting_prompt final : public vexa::httpt_auth_engine::i_httpt_password {
public:
  vexa::executor prompt_executor() override { return pool_.as_executor(); }
  void get_credentials(bool, const std::string&, std::string& user, std::string& password) override {
    ++asked;
    user = "tunnel";
    password = "secret";
  }

  std::atomic<int> asked{0};

private:
  vexa::thread_pool pool_{1, 1000, 0};
};

// Opens tunnels on one of the process-wide queued executors, which
// outlive every test (a tunnel's last pause may end after its test).
class getpost_tunnel : public ::testing::Test {
protected:
  refc_obj<tunnel_user> open(const std::string& target, const std::string& proxy = "",
                             const std::string& pattern = "", const vexa::httpt_password_ref& prompt = {},
                             const vexa::conn_ssl_params* ssl = nullptr) {
    const refc_obj<tunnel_user> user(new tunnel_user);
    if (proxy.empty())
      vexa::httpt_netmt(ex_, k_timeout, user, target, pattern, ssl, roots_, prompt, {});
    else
      vexa::httpt_proxy_netmt(ex_, k_timeout, user, target, proxy, pattern, ssl, roots_, prompt, {});
    return user;
  }
  // Opens a tunnel to server and waits until it is up.
  refc_obj<tunnel_user> open_up(getpost_server& server) {
    const refc_obj<tunnel_user> user = open(server.hostport());
    EXPECT_TRUE(user->record->wait_event("accepted")) << testing::PrintToString(user->record->failures());
    return user;
  }

  vexa::qexecutor ex_{vexa::conn_pool_next_queued()};
  vexa::syscert_ctx roots_;
};

std::string head_of(const std::string& first_line, const std::vector<std::string>& fields) {
  std::string head = first_line + "\r\n";
  for (const std::string& field : fields) head += field + "\r\n";
  return head + "\r\n";
}

std::string get_head(const std::string& target, const std::string& host, const std::string& cookie) {
  std::vector<std::string> fields{"Connection: keep-alive"};
  if (!cookie.empty()) fields.push_back("Cookie: " + cookie);
  fields.push_back("Host: " + host);
  fields.push_back("User-Agent: Quor");
  return head_of("GET " + target + " HTTP/1.1", fields);
}

std::string post_head(const std::string& target, const std::string& host, const std::string& cookie,
                      int64_t length) {
  std::vector<std::string> fields{"Cache-Control: private,max-age=0", "Connection: keep-alive",
                                  "Content-Length: " + std::to_string(length),
                                  "Content-Type: application/octet-stream"};
  if (!cookie.empty()) fields.push_back("Cookie: " + cookie);
  fields.push_back("Host: " + host);
  fields.push_back("User-Agent: Quor");
  return head_of("POST " + target + " HTTP/1.1", fields);
}

// The tunnel id in a request target: what follows "/webaccess/" is hex of
// "id=" and the id.
std::string id_in(const std::string& target) {
  const size_t at = target.find("/webaccess/");
  if (at == std::string::npos) return "";
  std::string hex = target.substr(at + 11, target.find('?') == std::string::npos
                                               ? std::string::npos
                                               : target.find('?') - at - 11);
  xstd::dehexcode(hex);
  return hex.rfind("id=", 0) == 0 ? hex.substr(3) : "";
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(getpost_request_target, builds_path_host_and_load_balancer_number) {
  struct Case {
    const char* name;
    bool through_proxy;
    int32_t target_port;
    int32_t lb;
    bool lb_in_query;
    std::string uri;
    std::string host_field;
    std::string cookie;
    std::string connect_host;
    int32_t connect_port;
  };
  const int32_t none = vexa::no_lb_server;
  const Case cases[] = {
      {"direct, port 80", false, 0, none, false, "/webaccess/69643d313233", "relay.example", "", "relay.example", 80},
      {"direct, own port", false, 8000, none, false, "/webaccess/69643d313233", "relay.example:8000", "",
       "relay.example", 8000},
      {"proxy, port 80", true, 0, none, false, "http://relay.example/webaccess/69643d313233", "relay.example", "",
       "proxy.example", 3128},
      {"proxy, own port", true, 8000, none, false, "http://relay.example:8000/webaccess/69643d313233",
       "relay.example:8000", "", "proxy.example", 3128},
      {"number as cookie", false, 0, 7, false, "/webaccess/69643d313233", "relay.example", "WZNQF=7",
       "relay.example", 80},
      {"number in query", false, 0, 7, true, "/webaccess/69643d313233?WZNQ=7", "relay.example", "", "relay.example",
       80},
      {"number in query through proxy", true, 8000, 7, true,
       "http://relay.example:8000/webaccess/69643d313233?WZNQ=7", "relay.example:8000", "", "proxy.example", 3128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_lb_in_query, c.lb_in_query);
    tun::c_http_getpost_context context;
    context.host = "proxy.example";
    context.port = 3128;
    context.through_proxy = c.through_proxy;
    context.target_host = "relay.example";
    context.target_port = c.target_port;
    context.lb = c.lb;
    context.tunnel_id = "123";
    context.request = xstd::get_http_request("GET", "", 1, 1);
    tun::build_request_target(context);
    EXPECT_EQ(context.request.uri, c.uri);
    EXPECT_EQ(context.request.get_field("Host"), c.host_field);
    EXPECT_EQ(context.request.get_field("Cookie"), c.cookie);
    EXPECT_EQ(context.host, c.connect_host);
    EXPECT_EQ(context.port, c.connect_port);
  }
}

TEST(getpost_tunnel_id, is_two_to_forty_digits_and_new_each_time) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = tun::new_tunnel_id();
    EXPECT_TRUE(all_digits(id)) << id;
    EXPECT_GE(id.size(), 2u);
    EXPECT_LE(id.size(), 40u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The heads of the first GET, the later GETs and the POSTs, straight and
// through a proxy, with and without a retarget by the first answer's
// "Server" field.
TEST_F(getpost_tunnel, request_heads_on_the_wire) {
  struct Case {
    const char* name;
    bool lb_in_query;
    // Where the tunnel is opened, %p standing for the server's port; the
    // server then plays a proxy when through_proxy.
    std::string target;
    bool through_proxy;
    std::string server_field;
    // Expected target prefixes and Host values; the first GET's, then the
    // later ones'. %p: the server's port.
    std::string first_prefix, first_host;
    std::string get_prefix, get_host, get_cookie, get_query;
    std::string post_prefix, post_host, post_cookie, post_query;
  };
  const Case cases[] = {
      {"direct", false, "127.0.0.1:%p", false, "", "", "127.0.0.1:%p", "", "127.0.0.1:%p", "", "", "",
       "127.0.0.1:%p", "", ""},
      {"through a proxy", false, "relay.example:8000", true, "", "http://relay.example:8000", "relay.example:8000",
       "http://relay.example:8000", "relay.example:8000", "", "", "http://relay.example:8000", "relay.example:8000",
       "", ""},
      {"through a proxy to port 80", false, "relay.example", true, "", "http://relay.example", "relay.example",
       "http://relay.example", "relay.example", "", "", "http://relay.example", "relay.example", "", ""},
      // A tunnel opened on an address keeps it and takes over the numbers:
      // GETs from the third word, POSTs from the fourth.
      {"numbers as cookies", false, "127.0.0.1:%p", false, "QuorTun 1.0 -3-.get.example -4-.post.example", "",
       "127.0.0.1:%p", "", "127.0.0.1:%p", "WZNQF=3", "", "", "127.0.0.1:%p", "WZNQF=4", ""},
      {"numbers in the query", true, "127.0.0.1:%p", false, "QuorTun 1.0 -3-.get.example -4-.post.example", "",
       "127.0.0.1:%p", "", "127.0.0.1:%p", "", "?WZNQ=3", "", "127.0.0.1:%p", "", "?WZNQ=4"},
      {"retarget through a proxy", false, "relay.example:8000", true,
       "QuorTun 1.0 -3-.get.example -4-.post.example", "http://relay.example:8000", "relay.example:8000",
       "http://get.example:8000", "get.example:8000", "WZNQF=3", "", "http://post.example:8000", "post.example:8000",
       "WZNQF=4", ""},
      // A named server is left for the address the field names; with three
      // words POSTs take the third as well.
      {"retarget straight", false, "localhost:%p", false, "QuorTun 1.0 127.0.0.1", "", "localhost:%p", "",
       "127.0.0.1:%p", "", "", "", "127.0.0.1:%p", "", ""},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_lb_in_query, c.lb_in_query);
    const std::string fields = c.server_field.empty() ? "" : "Server: " + c.server_field + "\r\n";
    getpost_server server({{{get_answer("0123456789", "", fields)}}});
    const auto with_port = [&](std::string text) {
      const size_t at = text.find("%p");
      if (at != std::string::npos) text.replace(at, 2, std::to_string(server.port()));
      return text;
    };
    const refc_obj<tunnel_user> user =
        c.through_proxy ? open(c.target, server.hostport(), "*.example") : open(with_port(c.target), "", "*.example");
    ASSERT_TRUE(user->record->wait_event("accepted")) << testing::PrintToString(user->record->failures());
    ASSERT_TRUE(server.wait_requests("GET", 2));
    ASSERT_TRUE(server.wait_requests("POST", 1));

    const std::vector<request> gets = server.of("GET");
    const std::vector<request> posts = server.of("POST");
    const std::string id = id_in(gets[0].target);
    EXPECT_TRUE(all_digits(id)) << gets[0].target;
    EXPECT_GE(id.size(), 2u);
    EXPECT_LE(id.size(), 40u);
    ids.insert(id);
    const std::string path = "/webaccess/" + xstd::hexcode("id=" + id);
    EXPECT_EQ(gets[0].head, get_head(c.first_prefix + path, with_port(c.first_host), ""));
    EXPECT_EQ(gets[1].head, get_head(c.get_prefix + path + c.get_query, with_port(c.get_host), c.get_cookie));
    EXPECT_EQ(posts[0].head,
              post_head(c.post_prefix + path + c.post_query, with_port(c.post_host), c.post_cookie, 10));
    user->close();
  }
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_F(getpost_tunnel, first_answer_fixes_or_frees_the_post_length) {
  struct Case {
    size_t first_length;
    int64_t fixed;  // 0: random in 500,000 .. 999,999
  };
  const Case cases[] = {{10240, 10240}, {10241, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_length);
    const std::string first = pattern_bytes(c.first_length, 1);
    getpost_server server({{{get_answer(first)}}});
    const refc_obj<tunnel_user> user = open_up(server);
    ASSERT_TRUE(user->record->wait_received(first.size()));
    EXPECT_EQ(user->record->received(), first);

    const std::string up = pattern_bytes(c.fixed ? 25000 : 1000, 2);
    user->send(up);
    ASSERT_TRUE(server.wait_upstream(up.size()));
    if (c.fixed) {
      ASSERT_TRUE(server.wait_requests("POST", 3));
    }
    const std::vector<request> posts = server.of("POST");
    for (const request& post : posts) {
      if (c.fixed) {
        EXPECT_EQ(post.content_length, c.fixed);
      } else {
        EXPECT_GE(post.content_length, 500000);
        EXPECT_LE(post.content_length, 999999);
      }
    }
    if (c.fixed) {
      EXPECT_EQ(posts[0].body.size(), 10240u);
      EXPECT_EQ(posts[1].body.size(), 10240u);
    }
    EXPECT_EQ(server.upstream(), up);
    user->close();
  }
}

TEST_F(getpost_tunnel, first_answer_without_a_body_fails_the_caller) {
  struct Case {
    const char* name;
    std::string answer;
    std::string failure;
  };
  const Case cases[] = {
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n",
       k_finish_error},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nabc", k_finish_error},
      {"negative Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: -5\r\n\r\n",
       "Invalid Content-Length"},
      {"not a tunnel answer", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\nabc",
       ":Error in 'received'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    getpost_server server({{{c.answer}}});
    const refc_obj<tunnel_user> user = open(server.hostport());
    ASSERT_TRUE(user->record->wait_failed());
    EXPECT_EQ(user->record->failures(), std::vector<std::string>{c.failure});
    EXPECT_FALSE(user->transport());
    EXPECT_TRUE(server.of("POST").empty());
  }
}

// Failures once the tunnel is open reach the sink's broken.
TEST_F(getpost_tunnel, open_tunnel_fails_with_the_reason) {
  struct Case {
    const char* name;
    getpost_server::script script;
    std::string upstream;
    std::string reason;
  };
  const std::string first = get_answer(std::string(1000, 'x'));
  const Case cases[] = {
      {"later GET without a body",
       {{{first},
         {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n"}}},
       "",
       k_finish_error},
      {"later GET that is no tunnel answer",
       {{{first}, {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno"}}},
       "",
       ":Error in 'received'"},
      {"GET connection ends inside its body",
       {{{first},
         {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100\r\n\r\nshort", true}}},
       "",
       "HTTP GET receiver broken: remote closed"},
      {"POST closed with nothing sent", {{{first}}, 300000, 0}, "", k_broke_early + "remote closed"},
      {"POST closed inside its body", {{{first}}, 300000, 50}, std::string(50, 'u'), k_broke_early + "remote closed"},
      {"POST answered early", {{{first}}, 300000, -1, true}, "", k_broke_early + "response received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    getpost_server server(c.script);
    const refc_obj<tunnel_user> user = open_up(server);
    if (!c.upstream.empty()) user->send(c.upstream);
    ASSERT_TRUE(user->record->wait_broken());
    EXPECT_EQ(user->record->reason(), c.reason);
    EXPECT_EQ(user->record->late(), 0);
  }
}

// The credentials that the first GET was asked for carry over to every
// later GET and POST, which have no prompt of their own; a proxy that
// refuses them later ends the tunnel.
TEST_F(getpost_tunnel, proxy_credentials_of_the_first_get_serve_every_later_request) {
  const std::string account = "tunnel:secret";
  const std::string basic =
      "Basic " + xstd::encode_base64(account.data(), account.size(), xstd::base64_encoding).to_string();
  struct Case {
    const char* name;
    size_t authorized_gets;
    std::string reason;  // empty: the tunnel works
  };
  const Case cases[] = {
      {"accepted throughout", 1000, ""},
      {"refused after the first GET", 1, ":Error in 'received'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    getpost_server::script script{{{get_answer(std::string(100, 'd'))}}};
    script.proxy_authorization = basic;
    script.authorized_gets = c.authorized_gets;
    getpost_server server(script);
    const refc_obj<counting_prompt> prompt(new counting_prompt);
    const refc_obj<tunnel_user> user = open("relay.example:8000", server.hostport(), "", prompt);
    ASSERT_TRUE(user->record->wait_event("accepted")) << testing::PrintToString(user->record->failures());
    if (!c.reason.empty()) {
      ASSERT_TRUE(user->record->wait_broken());
      EXPECT_EQ(user->record->reason(), c.reason);
      EXPECT_EQ(prompt->asked.load(), 1);
      continue;
    }
    user->send(std::string(250, 'u'));
    server.push_downstream("more");
    ASSERT_TRUE(server.wait_upstream(250));
    ASSERT_TRUE(server.wait_requests("POST", 3));
    ASSERT_TRUE(user->record->wait_received(104));
    EXPECT_EQ(prompt->asked.load(), 1);
    for (const request& r : server.of("GET")) EXPECT_EQ(net_test::field_of(r.head, "Proxy-Authorization"), basic);
    for (const request& r : server.of("POST")) {
      EXPECT_EQ(net_test::field_of(r.head, "Proxy-Authorization"), basic);
      EXPECT_EQ(r.content_length, 100);
    }
    user->close();
  }
}

TEST_F(getpost_tunnel, get_body_is_cut_at_its_content_length) {
  getpost_server server({{{get_answer("hello", "EXTRA")}, {get_answer("abc", "junk")}, {get_answer("!")}}});
  const refc_obj<tunnel_user> user = open_up(server);
  ASSERT_TRUE(server.wait_requests("GET", 4));
  ASSERT_TRUE(user->record->wait_received(9));
  EXPECT_EQ(user->record->received(), "helloabc!");
  // Each GET connection is closed by the client once its body is in.
  EXPECT_TRUE(server.wait_get_closed(0));
  EXPECT_TRUE(server.wait_get_closed(1));
  user->close();
  EXPECT_EQ(user->record->received(), "helloabc!");
}

// A block that crosses the end of a POST: its head ends that POST, its
// rest opens the next, and its handle goes only when both are written.
TEST_F(getpost_tunnel, block_across_two_posts_is_released_after_both) {
  getpost_server::script script{{{get_answer(std::string(1000, 'd'))}}};
  script.hold_post_answers = true;
  getpost_server server(script);
  const refc_obj<tunnel_user> user = open_up(server);
  const std::string first = pattern_bytes(900, 3);
  const std::string second = pattern_bytes(300, 4);
  const std::string third = pattern_bytes(50, 5);
  user->send(first, "first");
  user->send(second, "second");
  user->send(third, "third");
  ASSERT_TRUE(server.wait_upstream(1000));
  ASSERT_TRUE(user->record->wait_event("released first"));
  const std::vector<request> before = server.of("POST");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].body, first + second.substr(0, 100));
  const std::vector<std::string> events = user->record->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "released second"), 0);

  server.release_posts();
  ASSERT_TRUE(server.wait_upstream(1250));
  ASSERT_TRUE(user->record->wait_event("released second"));
  const std::vector<request> after = server.of("POST");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].content_length, 1000);
  EXPECT_EQ(after[1].body, second.substr(100) + third);
  user->close();
}

TEST_F(getpost_tunnel, queue_empty_on_a_new_post_and_after_a_written_block) {
  getpost_server server({{{get_answer(std::string(1000, 'd'))}}});
  const refc_obj<tunnel_user> user = open_up(server);
  // Nothing queued: the new POST connection is reported at once.
  ASSERT_TRUE(user->record->wait_event("queue_empty"));
  user->send("payload", "block");
  ASSERT_TRUE(server.wait_upstream(7));
  EXPECT_TRUE(user->record->wait_event_after("queue_empty", "released block"));
  user->close();
}

TEST_F(getpost_tunnel, after_disconnect_nothing_reaches_the_sink_and_late_connections_close) {
  getpost_server server({{{get_answer("first")}}});
  const refc_obj<tunnel_user> user = open_up(server);
  ASSERT_TRUE(user->record->wait_received(5));
  // The second GET waits for downstream data while the tunnel goes.
  ASSERT_TRUE(server.wait_requests("GET", 2));
  ASSERT_TRUE(server.wait_requests("POST", 1));
  user->close();
  EXPECT_EQ(user->record->reason(), "disconnect");

  user->send("dropped", "after");
  EXPECT_TRUE(user->record->wait_event("released after"));
  server.push_downstream("late");
  EXPECT_TRUE(server.wait_get_closed(1));
  EXPECT_EQ(user->record->received(), "first");
  EXPECT_EQ(user->record->late(), 0);
  EXPECT_TRUE(server.upstream().empty());
}

// The first GET's body stays incomplete, so its connection is still the
// tunnel's when the tunnel goes; the block that crosses the end of the
// first POST waits in the queue, since the POST is not answered.
TEST_F(getpost_tunnel, ending_closes_the_get_connection_and_drops_queued_data) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n";
  getpost_server::script script{{{head + "partial"}}};
  script.hold_post_answers = true;
  getpost_server server(script);
  const refc_obj<tunnel_user> user = open_up(server);
  ASSERT_TRUE(user->record->wait_received(7));
  user->send(pattern_bytes(1005, 8), "crossing");
  ASSERT_TRUE(server.wait_upstream(1000));
  const std::vector<std::string> before = user->record->events();
  EXPECT_EQ(std::count(before.begin(), before.end(), "released crossing"), 0);
  user->close();
  EXPECT_TRUE(user->record->wait_event("released crossing"));
  EXPECT_TRUE(server.wait_get_closed(0));
  EXPECT_EQ(server.upstream().size(), 1000u);
  EXPECT_EQ(user->record->late(), 0);
}

// Once a tunnel has ended and its connections are gone, none of its
// objects stays alive.
TEST_F(getpost_tunnel, live_object_counts_return_once_everything_ended) {
  const auto counts = [] {
    return std::vector<int32_t>{vexa::g_netmt_transport_counter.load(), vexa::g_netmt_sink_counter.load(),
                                vexa::g_netmt_accept_connection_counter.load()};
  };
  const std::vector<int32_t> before = counts();
  {
    getpost_server server({{{get_answer("one")}, {get_answer("two")}}});
    const refc_obj<tunnel_user> user = open_up(server);
    user->send("up");
    ASSERT_TRUE(server.wait_upstream(2));
    ASSERT_TRUE(user->record->wait_received(6));
    EXPECT_NE(counts(), before);
    user->close();
  }
  std::vector<int32_t> now = counts();
  for (int i = 0; i < 200 && now != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = counts();
  }
  EXPECT_EQ(now, before);
}

TEST_F(getpost_tunnel, control_requests_are_refused_and_events_run_on_the_given_executor) {
  getpost_server server({{{get_answer("x")}}});
  const refc_obj<tunnel_user> user = open_up(server);
  const refc_obj<vexa::i_netmt_transport> tunnel = user->transport();
  std::string value;
  try {
    tunnel->ioctl("tcpip::tcp_settings_string", value);
    ADD_FAILURE() << "no exception";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(std::string(e.description()), ":Error in 'ioctl'");
  }
  EXPECT_EQ(tunnel->executor().function, ex_.exec.function);
  EXPECT_EQ(tunnel->executor().context, ex_.exec.context);
  user->close();
}

TEST_F(getpost_tunnel, a_factory_given_no_executor_runs_the_tunnel_on_a_pool_queue) {
  ex_ = vexa::qexecutor{};
  getpost_server server({{{get_answer("first")}}});
  const refc_obj<tunnel_user> user = open_up(server);
  ASSERT_TRUE(user->record->wait_received(5));
  EXPECT_FALSE(user->transport()->executor().empty());
  user->send("up");
  ASSERT_TRUE(server.wait_upstream(2));
  EXPECT_EQ(server.upstream(), "up");
  user->close();
}

TEST_F(getpost_tunnel, megabyte_streams_both_ways_arrive_intact) {
  const std::string first = pattern_bytes(20000, 5);
  getpost_server server({{{get_answer(first)}}, 300000});
  const refc_obj<tunnel_user> user = open_up(server);
  const std::string down = pattern_bytes(1 << 20, 6);
  const std::string up = pattern_bytes((1 << 20) + 300000, 7);
  server.push_downstream(down);
  for (size_t at = 0; at < up.size(); at += 65536) user->send(up.substr(at, 65536));
  ASSERT_TRUE(server.wait_upstream(up.size()));
  ASSERT_TRUE(user->record->wait_received(first.size() + down.size()));
  EXPECT_TRUE(server.upstream() == up);
  EXPECT_TRUE(user->record->received() == first + down);
  const std::vector<request> posts = server.of("POST");
  ASSERT_GE(posts.size(), 2u);
  // Drawn anew for every POST (equal by chance once in 500,000 runs).
  EXPECT_NE(posts[0].content_length, posts[1].content_length);
  for (size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(posts[i].content_length, 500000);
    EXPECT_LE(posts[i].content_length, 999999);
    if (i + 1 < posts.size()) {
      EXPECT_EQ(static_cast<int64_t>(posts[i].body.size()), posts[i].content_length);
    }
  }
  user->close();
}

// A tunnel endpoint with TLS inside the tunnel: POST bodies feed one TLS
// server session, whose output streams as the body of the first GET (long
// enough for the whole test). Application data comes back reversed.
const char* const k_tls_endpoint = R"py(import os, re, socket, ssl, sys, threading
cert, key = sys.argv[1:3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_side=True)
changed = threading.Condition()
state = {"up": False}

def run_tls():
    try:
        if not state["up"]:
            tls.do_handshake()
            state["up"] = True
        while True:
            data = tls.read(65536)
            if not data:
                break
            tls.write(data[::-1])
    except ssl.SSLWantReadError:
        pass
    changed.notify_all()

def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        byte = conn.recv(1)
        if not byte:
            return None
        head += byte
    return head.decode("latin-1")

def serve(conn):
    head = read_head(conn)
    if head is None:
        return
    if head.startswith("GET "):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: 100000000\r\n\r\n")
        while True:
            with changed:
                while outgoing.pending == 0:
                    changed.wait()
                data = outgoing.read()
            conn.sendall(data)
    length = int(re.search(r"Content-Length: (\d+)", head).group(1))
    while length > 0:
        data = conn.recv(min(65536, length))
        if not data:
            return
        length -= len(data)
        with changed:
            incoming.write(data)
            run_tls()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], os.getpid(), flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=lambda c=conn: serve(c), daemon=True).start()
)py";

// Given TLS parameters, the tunnel carries verifying TLS end to end with
// the server, which must present a certificate for the target's host.
TEST_F(getpost_tunnel, verifying_tls_runs_inside_the_tunnel) {
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  const vexa::conn_ssl_params ssl;
  struct Case {
    std::string host;  // the certificate names "localhost"
    bool verified;
  };
  const Case cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    net_test::python_peer peer(k_tls_endpoint, {pki.server_cert(), pki.server_key()});
    ASSERT_TRUE(peer.listening());
    const refc_obj<tunnel_user> user = open(c.host + ":" + std::to_string(peer.port()), "", "", {}, &ssl);
    if (!c.verified) {
      ASSERT_TRUE(user->record->wait_failed());
      const std::string failure = user->record->failures()[0];
      EXPECT_NE(failure.find("hostname=" + c.host), std::string::npos) << failure;
      continue;
    }
    ASSERT_TRUE(user->record->wait_event("accepted")) << testing::PrintToString(user->record->failures());
    user->send("verified");
    ASSERT_TRUE(user->record->wait_received(8));
    EXPECT_EQ(user->record->received(), "deifirev");
    user->close();
  }
}

}  // namespace
