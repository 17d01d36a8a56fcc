#include "vexa-rpt/relay-mux/rpt_netmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpt_transport.h"
#include "base/system/sysquery.h"
#include "base/tasks/executor.h"
#include "base/tasks/piggyback_executor.h"
#include "base/tasks/runnable.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"
#include "../../src/tcp/tcp_socket.h"
#include "../../src/tcp/tcpip_state.h"
#include "../support/net_test_support.h"
#include "../support/tls_test_peer.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tcp/tcp_settings.h"
#include "vexa-rpt/tls/netmt_ssl.h"

namespace {

using vexa::object;
using vexa::refc_obj;

// A mutex and a condition for state that other threads change.
class monitored {
public:
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, done);
  }

protected:
  template <class F>
  void change(F&& f) {
    std::lock_guard<std::mutex> hold(mutex_);
    f();
    changed_.notify_all();
  }
  std::mutex mutex_;

private:
  std::condition_variable changed_;
};

// The relay side of a connection: records what its transport reports, and
// answers every message through echo_to when one is set.
class relay_recorder final : public rptTransportSink, public monitored {
public:
  void received(const netbuf& message) override {
    change([&] { text_ += message.to_string(); });
    if (echo_to) echo_to->send(message);
  }
  void broken() override {
    change([&] { ++broken_; });
  }
  void queue_empty() override {
    change([&] { ++queue_empty_; });
  }

  std::string text() {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }
  int broken_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return broken_;
  }
  bool wait_text(const std::string& expected) {
    return wait_until([&] { return text_ == expected; });
  }
  bool wait_queue_empty() {
    return wait_until([&] { return queue_empty_ > 0; });
  }
  bool wait_broken() {
    return wait_until([&] { return broken_ > 0; });
  }

  // Set before anything is received.
  object<rptTransport> echo_to;

private:
  std::string text_;
  int broken_ = 0;
  int queue_empty_ = 0;
};

// The far end of a loopback connection, seen through the network layer.
class peer final : public vexa::i_netmt_sink, public monitored {
public:
  void broken(const vexa::exception& reason) override {
    change([&] { ended_ = reason.description(); });
  }
  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    change([&] { text_ += data.to_string(); });
  }
  void queue_empty() override {}

  void send(const std::string& text) {
    netbuf data;
    data.append(text);
    transport->send(data);
  }
  bool wait_text(const std::string& expected) {
    return wait_until([&] { return text_ == expected; });
  }
  bool wait_ended() {
    return wait_until([&] { return !ended_.empty(); });
  }
  // The port the other end connects from.
  int remote_port() {
    int port = 0;
    vexa::get_tcp_socket_interface(transport)->get_remote_address(nullptr, &port, nullptr);
    return port;
  }

  refc_obj<vexa::i_netmt_transport> transport;

private:
  std::string text_;
  std::string ended_;
};

class accepting_handler final : public vexa::i_netmt_accept_connection, public monitored {
public:
  void accepted(const refc_obj<vexa::i_netmt_transport>& transport, refc_obj<vexa::i_netmt_sink>& sink) override {
    const refc_obj<peer> far(new peer);
    far->transport = transport;
    sink = far;
    change([&] { peers_.push_back(far); });
  }

  // The index-th connection, waiting for it to come.
  refc_obj<peer> at(size_t index) {
    EXPECT_TRUE(wait_until([&] { return peers_.size() > index; }));
    std::lock_guard<std::mutex> hold(mutex_);
    return peers_.size() > index ? peers_[index] : refc_obj<peer>();
  }

  // Closes every connection, so that nobody waits on them.
  void close_all() {
    std::vector<refc_obj<peer>> peers;
    change([&] { peers.swap(peers_); });
    for (const refc_obj<peer>& far : peers) {
      far->transport->disconnect();
      far->transport.reset();
    }
  }

private:
  std::vector<refc_obj<peer>> peers_;
};

// An executor that the test drains itself, and that tells when work has
// come.
class manual_queue final : public vexa::piggyback_executor {
public:
  // Waits for work to come and runs it.
  bool run_next() {
    if (!woken_.wait_ms(net_test::generous_ms)) return false;
    execute_tasks();
    return true;
  }

  // Runs what comes until the network layer's broken has been through
  // here, after which it posts nothing more, so the queue may go.
  bool drain_until_broken(const net_test::log_collector& log) {
    while (log.starting("transport broken: ").empty())
      if (!run_next()) return false;
    return true;
  }

protected:
  void wake() override { woken_.post(); }

private:
  vexa::semaphore woken_{2147483647, 0};
};

object<rptTransportSink> as_sink(const object<relay_recorder>& recorder) {
  return object<rptTransportSink>(recorder.get());
}

std::string packet_of(const std::string& name) {
  std::string request;
  vexa_packet<std::string>::push(request, name);
  return request;
}

std::string settings_text(const object<rptTransport>& transport) {
  std::string text;
  transport->ioctl("tcpip::tcp_settings_string", text);
  return text;
}

class rpt_netmt_test : public ::testing::Test {
protected:
  rpt_netmt_test() {
    listener = vexa::i_tcp_listener::create(handler, 0, "127.0.0.1");
    std::vector<vexa::tcp_port_type> ports;
    listener->get_port_type(ports);
    port = ports.at(0).port;
  }
  ~rpt_netmt_test() override { handler->close_all(); }

  // One connect attempt through the adapter to the listener, with settings
  // between the two when given.
  object<rptTransport> connect(const refc_obj<vexa::rpt_netmt_connect_sink>& attempt,
                               const object<rptTransportSink>& user,
                               const refc_obj<vexa::i_netmt_connection_settings>& settings = {}) {
    vexa::tcp_connect(vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(
                          attempt->get_connect_sink(user), settings),
                      "127.0.0.1", port);
    return attempt->get_transport();
  }
  object<rptTransport> connect_on(const vexa::executor& executor, const object<rptTransportSink>& user) {
    return connect(vexa::rpt_netmt_connect_sink::create("TEST ", {executor}), user);
  }

  const refc_obj<accepting_handler> handler{new accepting_handler};
  refc_obj<vexa::i_tcp_listener> listener;
  int port = 0;
};

TEST(rpt_netmt_pool, hands_out_its_queues_in_turn) {
  const size_t size = static_cast<size_t>(vexa::hardware_threads());
  std::vector<vexa::executor> taken;
  for (size_t i = 0; i < 2 * size + 1; ++i) taken.push_back(vexa::conn_pool_next_queued());
  std::set<void*> first_round;
  for (size_t i = 0; i < size; ++i) first_round.insert(taken[i].context);
  EXPECT_EQ(first_round.size(), size) << "every queue once before any comes again";
  for (size_t i = 0; i + size < taken.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken[i].context, taken[i + size].context);
    EXPECT_EQ(taken[i].function, taken[0].function);
  }
}

TEST(rpt_netmt_pool, is_made_by_the_start_up_of_the_connection_module_and_kept_by_a_later_one) {
  // Only the runtime's start-up makes the ring; nothing makes it on demand.
  const size_t size = static_cast<size_t>(vexa::hardware_threads());
  std::set<void*> before;
  for (size_t i = 0; i < size; ++i) ASSERT_NO_THROW(before.insert(vexa::conn_pool_next_queued().context));
  // Executors handed out point into the ring, so a second start-up of the
  // module must leave it as it is.
  vexa::init_conn();
  std::set<void*> after;
  for (size_t i = 0; i < size; ++i) after.insert(vexa::conn_pool_next_queued().context);
  EXPECT_EQ(after, before);
}

TEST_F(rpt_netmt_test, each_connection_delivers_on_the_pool_queue_it_got) {
  if (vexa::hardware_threads() < 2) GTEST_SKIP() << "one queue cannot show two";
  const vexa::executor held = vexa::conn_pool_next_queued();
  const vexa::executor free = vexa::conn_pool_next_queued();
  const object<relay_recorder> on_held(new relay_recorder);
  const object<relay_recorder> on_free(new relay_recorder);
  // The listener hears of a connection on its own thread, possibly after
  // the client: the first peer is taken before the second connects, so
  // at(0) and at(1) are the two connections in order.
  const object<rptTransport> first = connect_on(held, as_sink(on_held));
  const refc_obj<peer> first_peer = handler->at(0);
  const object<rptTransport> second = connect_on(free, as_sink(on_free));

  // While a task of its own queue runs, the first connection's data waits;
  // the second one's comes through its own queue.
  vexa::semaphore release(1, 0);
  vexa::semaphore blocking(1, 0);
  held.execute(vexa::runnable_of([&] {
    blocking.post();
    release.wait();
  }));
  ASSERT_TRUE(blocking.wait_ms(net_test::generous_ms));
  first_peer->send("to the held queue");
  handler->at(1)->send("to the free queue");
  EXPECT_TRUE(on_free->wait_text("to the free queue"));
  EXPECT_EQ(on_held->text(), "");
  release.post();
  EXPECT_TRUE(on_held->wait_text("to the held queue"));
}

TEST_F(rpt_netmt_test, the_transport_carries_both_ways_and_the_sink_may_answer_at_once) {
  const object<relay_recorder> user(new relay_recorder);
  const object<rptTransport> transport = connect_on(vexa::conn_pool_next_queued(), as_sink(user));
  user->echo_to = transport;
  const refc_obj<peer> far = handler->at(0);
  far->send("ping");
  EXPECT_TRUE(user->wait_text("ping"));
  EXPECT_TRUE(far->wait_text("ping")) << "the echo sent from inside received";

  netbuf big;
  big.append(std::string(300000, 'x'));
  transport->send(big);
  EXPECT_EQ(big.size(), 300000) << "the caller's buffer stays as it was";
  EXPECT_TRUE(far->wait_text("ping" + std::string(300000, 'x')));
  EXPECT_TRUE(user->wait_queue_empty());
  EXPECT_NO_THROW(transport->no_delay());
  user->echo_to = object<rptTransport>();
  transport->disconnect();
}

// Sends one more byte from each queue_empty until it has sent its share,
// and notes how deep its reports nest.
class resender final : public rptTransportSink, public monitored {
public:
  explicit resender(int more) : more_(more) {}
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {
    change([&] {
      ++reports_;
      deepest_ = std::max(deepest_, ++depth_);
    });
    if (more_-- > 0) transport->send(netbuf::from_string("x"));
    change([&] { --depth_; });
  }
  int reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  int deepest() {
    std::lock_guard<std::mutex> hold(mutex_);
    return deepest_;
  }

  // Set before the first send.
  object<rptTransport> transport;

private:
  int more_;
  int reports_ = 0;
  int depth_ = 0;
  int deepest_ = 0;
};

// A send on an idle connection is written by the caller and reported before
// send returns, with no task for the executor. A second one before the
// network thread has run again goes the queued way: its report comes from
// the executor.
TEST_F(rpt_netmt_test, a_send_written_at_once_is_reported_before_it_returns_and_the_next_one_is_queued) {
  manual_queue queue;
  const object<resender> user(new resender(1));
  const object<rptTransport> transport = connect_on(queue.as_executor(), object<rptTransportSink>(user.get()));
  user->transport = transport;
  const refc_obj<peer> far = handler->at(0);
  transport->send(netbuf::from_string("a"));
  EXPECT_EQ(1, user->reports());
  EXPECT_EQ(1, user->deepest());
  EXPECT_TRUE(far->wait_text("ax"));
  while (user->reports() < 2) ASSERT_TRUE(queue.run_next());
  EXPECT_EQ(1, user->deepest());
  user->transport = object<rptTransport>();
  net_test::log_collector log("netmt sink: ");
  transport->disconnect();
  EXPECT_TRUE(queue.drain_until_broken(log));
}

// Holds every connection event thread while it lives, so that none of them
// runs in between what the test does meanwhile.
class event_threads_held {
public:
  event_threads_held() {
    for (int i = 0; i < vexa::tcpip::thread_count(); ++i)
      holds_.push_back(std::make_unique<net_test::executor_held>(
          vexa::executor::of(vexa::tcpip::connection_thread(i).get())));
  }

private:
  std::vector<std::unique_ptr<net_test::executor_held>> holds_;
};

// The bytes offered to the socket so far, over every connection.
std::atomic<size_t> g_offered{0};

void count_offered(int, size_t bytes) { g_offered += bytes; }

// Notes, at each queue_empty, whether every byte sent by then had been
// offered to the socket: a report that comes before is stale.
class drain_checker final : public rptTransportSink, public monitored {
public:
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {
    const bool all_offered = g_offered.load() >= sent.load();
    change([&] { reports_.push_back(all_offered); });
  }
  std::vector<bool> reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }

  std::atomic<size_t> sent{0};

private:
  std::vector<bool> reports_;
};

// The network thread's report for a queued send reaches the executor only
// after a later send has overtaken it: that send was written at once and
// reported already, or is still (in part) queued, so that the report is no
// longer true. Either way it is not passed on, and each report that is
// finds every byte sent by then offered to the socket.
TEST_F(rpt_netmt_test, a_report_overtaken_by_a_later_send_is_not_passed_on) {
  manual_queue queue;
  const object<drain_checker> user(new drain_checker);
  const object<rptTransport> transport = connect_on(queue.as_executor(), object<rptTransportSink>(user.get()));
  const refc_obj<peer> far = handler->at(0);
  g_offered = 0;
  vexa::tcp_socket::g_send_observer = &count_offered;
  const auto send = [&](const std::string& text) {
    user->sent += text.size();
    transport->send(netbuf::from_string(text));
  };
  {
    // The network thread does not run in between, so the second send comes
    // before it has run again and is queued.
    const event_threads_held held;
    send("a");
    EXPECT_EQ(user->reports(), std::vector<bool>{true}) << "written at once, reported at once";
    send("b");
  }
  EXPECT_TRUE(far->wait_text("ab"));
  // Far more than the socket takes at once.
  const std::string rest(8 << 20, 'r');
  send(rest);
  while (!far->wait_text("ab" + rest) || user->reports().size() < 2) ASSERT_TRUE(queue.run_next());
  vexa::tcp_socket::g_send_observer = nullptr;
  net_test::log_collector log("netmt sink: ");
  transport->disconnect();
  EXPECT_TRUE(queue.drain_until_broken(log));
  EXPECT_EQ(user->reports(), (std::vector<bool>{true, true}));
}

TEST_F(rpt_netmt_test, without_an_executor_events_come_on_the_network_thread) {
  const object<relay_recorder> user(new relay_recorder);
  const object<rptTransport> transport = connect_on(vexa::executor(), as_sink(user));
  user->echo_to = transport;
  handler->at(0)->send("direct");
  EXPECT_TRUE(user->wait_text("direct"));
  EXPECT_TRUE(handler->at(0)->wait_text("direct"));
  user->echo_to = object<rptTransport>();
  handler->at(0)->transport->disconnect();
  EXPECT_TRUE(user->wait_broken());
}

TEST(rpt_netmt_tls, a_tls_session_behind_the_starters_becomes_a_transport_too) {
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  tls_test::s_server server({"-rev", "-cert", pki.self_signed_cert(), "-key", pki.self_signed_key()});
  ASSERT_TRUE(server.listening());
  const vexa::executor executor = vexa::conn_pool_next_queued();
  const refc_obj<vexa::rpt_netmt_connect_sink> attempt = vexa::rpt_netmt_connect_sink::create("TEST ", {executor});
  const object<relay_recorder> user(new relay_recorder);
  vexa::tcp_connect(
      vexa::netmt_fake_ssl_if_available_timeout_wrapped(executor, 20000, attempt->get_connect_sink(as_sink(user)), {}),
      "127.0.0.1", server.port());
  const object<rptTransport> transport = attempt->get_transport();
  netbuf line;
  line.append(std::string("glue\n"));
  transport->send(line);
  EXPECT_TRUE(user->wait_text("eulg\n"));

  // Control requests reach the TCP connection under the session.
  std::string reply;
  transport->ioctl(packet_of("get_dst"), reply);
  unsigned short reply_port = 0;
  vexa_packet<unsigned short>::pop(reply, reply_port);
  EXPECT_EQ(reply_port, server.port());
  transport->disconnect();
  EXPECT_EQ(user->broken_count(), 1);
}

TEST_F(rpt_netmt_test, get_transport_throws_the_failure_whenever_it_comes) {
  net_test::unique_fd refusing(net_test::bound_socket(AF_INET, 0, false));
  const int refused_port = net_test::port_of(refusing.get());
  struct Case {
    const char* what;
    std::function<void(const refc_obj<vexa::i_netmt_connect_sink>&)> attempt;
    std::string failure;
  };
  const Case cases[] = {
      {"a refused connection",
       [&](const refc_obj<vexa::i_netmt_connect_sink>& sink) { vexa::tcp_connect(sink, "127.0.0.1", refused_port); },
       vexa::exception::system_error("socket_event", "connect", "111, Connection refused").description()},
      {"a port out of range",
       [](const refc_obj<vexa::i_netmt_connect_sink>& sink) { vexa::tcp_connect(sink, "127.0.0.1", 70000); },
       "invalid port 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const refc_obj<vexa::rpt_netmt_connect_sink> attempt =
        vexa::rpt_netmt_connect_sink::create("TEST ", {vexa::conn_pool_next_queued()});
    c.attempt(attempt->get_connect_sink(object<rptTransportSink>()));
    EXPECT_EQ(vexa_testing::thrown_text([&] { attempt->get_transport(); }), c.failure);
  }
}

TEST_F(rpt_netmt_test, a_failure_long_after_the_wait_began_still_reaches_it) {
  vexa_testing::manual_clock clock;
  const refc_obj<vexa::rpt_netmt_connect_sink> attempt =
      vexa::rpt_netmt_connect_sink::create("TEST ", {vexa::conn_pool_next_queued()});
  const refc_obj<vexa::i_netmt_connect_sink> timed = vexa::create_netmt_connect_timeout(
      vexa::executor(), attempt->get_connect_sink(object<rptTransportSink>()), 60000);
  vexa::semaphore waiting(1, 0);
  auto outcome = std::async(std::launch::async, [&] {
    waiting.post();
    return vexa_testing::thrown_text_or_none([&] { attempt->get_transport(); });
  });
  ASSERT_TRUE(waiting.wait_ms(net_test::generous_ms));
  clock.advance(60000);
  ASSERT_EQ(outcome.wait_for(net_test::generous), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "connection timeout");
}

TEST_F(rpt_netmt_test, last_received_is_the_connect_time_until_data_comes) {
  vexa_testing::manual_clock clock;
  const object<relay_recorder> user(new relay_recorder);
  const int64_t connect_time = clock.now();
  const object<rptTransport> transport = connect_on(vexa::conn_pool_next_queued(), as_sink(user));
  EXPECT_EQ(transport->last_received(), connect_time);
  clock.advance(1234);
  EXPECT_EQ(transport->last_received(), connect_time);
  handler->at(0)->send("data");
  ASSERT_TRUE(user->wait_text("data"));
  EXPECT_EQ(transport->last_received(), connect_time + 1234);
}

TEST_F(rpt_netmt_test, data_before_a_sink_is_set_is_dropped) {
  manual_queue queue;
  const object<rptTransport> transport = connect_on(queue.as_executor(), object<rptTransportSink>());
  const refc_obj<peer> far = handler->at(0);
  far->send("early");
  ASSERT_TRUE(queue.run_next());

  const object<relay_recorder> user(new relay_recorder);
  transport->set_sink(as_sink(user));
  far->send("late");
  while (user->text().empty()) ASSERT_TRUE(queue.run_next());
  EXPECT_EQ(user->text(), "late");
  net_test::log_collector log("netmt sink: ");
  transport->disconnect();
  EXPECT_EQ(user->broken_count(), 1);
  EXPECT_TRUE(queue.drain_until_broken(log));
  EXPECT_EQ(log.starting(""), std::vector<std::string>{"transport broken: disconnect"});
  EXPECT_EQ(user->broken_count(), 1);
}

TEST_F(rpt_netmt_test, disconnect_tells_the_sink_that_is_set_once) {
  struct Case {
    const char* what;
    bool detach_first;
    int broken;
  };
  const Case cases[] = {
      {"a sink still set hears it once", false, 1},
      {"a detached sink hears nothing", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const object<relay_recorder> user(new relay_recorder);
    const object<rptTransport> transport = connect_on(vexa::conn_pool_next_queued(), as_sink(user));
    if (c.detach_first) transport->set_sink(object<rptTransportSink>());
    transport->disconnect();
    transport->disconnect();
    EXPECT_EQ(user->broken_count(), c.broken);
    EXPECT_EQ(vexa_testing::thrown_text([&] { transport->send(netbuf()); }), ":Error in 'get'");
    EXPECT_EQ(vexa_testing::thrown_text([&] { transport->no_delay(); }), ":Error in 'get'");
  }
  EXPECT_TRUE(handler->at(0)->wait_ended());
  EXPECT_TRUE(handler->at(1)->wait_ended());
}

TEST_F(rpt_netmt_test, a_network_break_is_logged_and_reported_once) {
  const object<relay_recorder> user(new relay_recorder);
  const object<rptTransport> transport = connect_on(vexa::conn_pool_next_queued(), as_sink(user));
  std::vector<std::string> lines;
  {
    net_test::log_collector log("netmt sink: ");
    handler->at(0)->transport->disconnect();
    ASSERT_TRUE(user->wait_broken());
    lines = log.starting("");
  }
  EXPECT_EQ(lines, std::vector<std::string>{"transport broken: remote closed"});
  transport->disconnect();
  EXPECT_EQ(user->broken_count(), 1);
  EXPECT_EQ(vexa_testing::thrown_text([&] { transport->send(netbuf()); }), ":Error in 'get'");
}

TEST_F(rpt_netmt_test, control_requests) {
  const object<relay_recorder> user(new relay_recorder);
  const object<rptTransport> transport = connect_on(vexa::conn_pool_next_queued(), as_sink(user));
  const refc_obj<peer> far = handler->at(0);

  // Replies are packets: what was pushed last comes off first.
  std::string reply = "kept";
  transport->ioctl(packet_of("get_dst"), reply);
  unsigned short reply_port = 0;
  unsigned int reply_address = 0;
  vexa_packet<unsigned short>::pop(reply, reply_port);
  vexa_packet<unsigned int>::pop(reply, reply_address);
  EXPECT_EQ(reply, "kept");
  EXPECT_EQ(reply_address, 0x7F000001u);
  EXPECT_EQ(reply_port, port);

  transport->ioctl(packet_of("get_src"), reply);
  vexa_packet<unsigned short>::pop(reply, reply_port);
  vexa_packet<unsigned int>::pop(reply, reply_address);
  EXPECT_EQ(reply_address, 0x7F000001u);
  EXPECT_EQ(reply_port, far->remote_port());

  std::string request;
  vexa_packet<int>::push(request, 98304);
  vexa_packet<std::string>::push(request, "set_sndbuf");
  transport->ioctl(request, reply);
  EXPECT_EQ(reply, "kept");
  EXPECT_NE(settings_text(transport).find("sndbuf=98304;"), std::string::npos) << settings_text(transport);

  // Plain names belong to the layers below.
  std::string address;
  transport->ioctl("tcpip::tcp::get_remote_address::1", address);
  std::string remote;
  vexa_packet<std::string>::pop(address, remote);
  EXPECT_EQ(remote, "127.0.0.1");

  struct Case {
    const char* what;
    std::string request;
    std::string error;
  };
  std::string no_size = packet_of("set_sndbuf");
  const Case cases[] = {
      {"a packet name nobody knows", packet_of("no_such"), ":Error in 'ioctl'"},
      {"a plain name nobody knows", "no_such", ":Error in 'ioctl'"},
      {"a name that is longer than a known one", packet_of("get_dst2"), ":Error in 'ioctl'"},
      {"set_sndbuf without its size", no_size, vexa::packet_parse_e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string untouched = "kept";
    EXPECT_EQ(vexa_testing::thrown_text([&] { transport->ioctl(c.request, untouched); }), c.error);
  }
  transport->disconnect();
  EXPECT_EQ(vexa_testing::thrown_text([&] { transport->ioctl(packet_of("get_dst"), reply); }), ":Error in 'get'");
}

TEST_F(rpt_netmt_test, callbacks_wait_for_their_executor) {
  manual_queue queue;
  const object<relay_recorder> user(new relay_recorder);
  const object<rptTransport> transport = connect_on(queue.as_executor(), as_sink(user));
  handler->at(0)->send("queued");
  ASSERT_TRUE(queue.run_next());
  while (user->text().empty()) ASSERT_TRUE(queue.run_next());
  EXPECT_EQ(user->text(), "queued");

  handler->at(0)->transport->disconnect();
  // Once the break has come through, the network layer posts nothing more.
  while (user->broken_count() == 0) ASSERT_TRUE(queue.run_next());
  EXPECT_EQ(user->broken_count(), 1);
}

TEST_F(rpt_netmt_test, nothing_outlives_its_users) {
  const int32_t sinks = vexa::g_netmt_sink_counter.load();
  const int32_t attempts = vexa::g_netmt_accept_connection_counter.load();
  {
    const object<relay_recorder> user(new relay_recorder);
    refc_obj<vexa::rpt_netmt_connect_sink> attempt =
        vexa::rpt_netmt_connect_sink::create("TEST ", {vexa::conn_pool_next_queued()});
    EXPECT_EQ(vexa::g_netmt_accept_connection_counter.load(), attempts + 1);
    object<rptTransport> transport = connect(attempt, as_sink(user));
    handler->at(0)->send("x");
    ASSERT_TRUE(user->wait_text("x"));
    // Dropped without a disconnect: the receiving side keeps the transport
    // alive until the connection ends.
    transport = object<rptTransport>();
    attempt.reset();
    EXPECT_EQ(user->broken_count(), 0);
    handler->at(0)->send("y");
    EXPECT_TRUE(user->wait_text("xy"));
    handler->close_all();
    EXPECT_TRUE(user->wait_broken());
  }
  // Connections of earlier tests may still be going, so the counts may
  // end below where they began, never above.
  const auto counters_back = [&] {
    return vexa::g_netmt_sink_counter.load() <= sinks && vexa::g_netmt_accept_connection_counter.load() <= attempts;
  };
  const auto give_up = std::chrono::steady_clock::now() + net_test::generous;
  while (!counters_back() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(vexa::g_netmt_sink_counter.load(), sinks);
  EXPECT_LE(vexa::g_netmt_accept_connection_counter.load(), attempts);
}

// A connection that is no TCP socket: every control request fails.
class not_tcp final : public vexa::i_netmt_transport {
public:
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }
  void send(netbuf&, vexa::netmt_packet_handled&) override {}
  void disconnect() override {}
  vexa::executor executor() override { return vexa::executor::immediate(); }
};

TEST_F(rpt_netmt_test, mtu_settings) {
  const object<relay_recorder> plain_user(new relay_recorder);
  const object<rptTransport> plain = connect_on(vexa::conn_pool_next_queued(), as_sink(plain_user));
  const std::string untouched = settings_text(plain);

  struct Case {
    int32_t mtu;
    // The send buffer asked for, before the system's floor; 0: nothing set.
    int32_t send_buffer;
  };
  const Case cases[] = {{0, 0}, {-1400, 0}, {1400, 2100}, {1001, 1501}, {8000, 12000}};
  size_t connection = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    const object<relay_recorder> user(new relay_recorder);
    std::vector<std::string> lines;
    object<rptTransport> transport;
    {
      net_test::log_collector log("AutoTransport: ");
      transport = connect(vexa::rpt_netmt_connect_sink::create("TEST ", {vexa::conn_pool_next_queued()}),
                          as_sink(user), vexa::create_tcp_socket_csettings(c.mtu));
      // Log lines reach the collector on the log's own way; the last one
      // tells that all of them have.
      if (c.send_buffer != 0) {
        EXPECT_TRUE(log.wait_for("... done"));
      }
      lines = log.starting("");
    }
    const std::string settings = settings_text(transport);
    if (c.send_buffer == 0) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      EXPECT_EQ(settings, untouched);
    } else {
      ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0], "setting MTU " + std::to_string(c.mtu) + " on TCP socket");
      EXPECT_EQ(lines[1], "... max send = " + std::to_string(c.mtu));
      ASSERT_EQ(lines[2].rfind("... send buffer = ", 0), 0u) << lines[2];
      const int set = std::stoi(lines[2].substr(18));
      EXPECT_GE(set, c.send_buffer);
      if (c.send_buffer >= 4608) {
        EXPECT_EQ(set, c.send_buffer) << "above the floor of every kernel";
      }
      EXPECT_EQ(lines[3], "... done");
      EXPECT_NE(settings.find("sndbuf=" + std::to_string(set) + ";"), std::string::npos) << settings;
      EXPECT_NE(settings.find("maxsend=" + std::to_string(c.mtu) + ";"), std::string::npos) << settings;
    }
    // The connection goes on, whatever the settings were.
    const refc_obj<peer> far = handler->at(connection++);
    const std::string payload(20000, 'm');
    netbuf data;
    data.append(payload);
    transport->send(data);
    EXPECT_TRUE(far->wait_text(payload));
    far->send("back");
    EXPECT_TRUE(user->wait_text("back"));
    transport->disconnect();
  }

  std::vector<std::string> lines;
  {
    net_test::log_collector log("AutoTransport: ");
    vexa::create_tcp_socket_csettings(1400)->apply(refc_obj<vexa::i_netmt_transport>(new not_tcp));
    lines = log.starting("");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"setting MTU 1400 on TCP socket", "... failed!"}));
}

}  // namespace
