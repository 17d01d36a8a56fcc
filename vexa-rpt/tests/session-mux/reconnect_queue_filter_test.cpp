/*
 * Checks the reconnect-queue filter, which keeps a numbered queue between its user and a lower
 * transport so that a lost transport can be replaced unnoticed. The rq_filter tests play the lower
 * transport with scripted_lower, whose answers arrive inside the send of the request. The
 * rq_filter_reconnect tests put the filter under an AutoTransport and connect it to rq_server, a
 * loopback server with its own threads. Both set-ups speak one stream: a request head, an answer
 * head, then frames written by frame() and read by take_data_frames(). Where a delay matters, a
 * manual clock stands still until the test advances it.
 */
#include "vexa-rpt/session-mux/reconnect_queue_filter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/tcp/tcpip_state.h"
#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/reliable_queue.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"

namespace {

using vexa::AutoTransport;
using vexa::AutoTransportFilter;
using vexa::object;
using vexa::string_map;
using vexa_testing::thrown_text;

// Switches between two variants of the handshake: with it a failed one reports 'connect_', without
// it 'connect_deprecated' or the error of the send itself.
constexpr const char* k_wait_fix = "2019-05-09 LIB-1013 connect wait and locks";
// With this switch on, a 200 answer whose State is absent or not a plain number is refused; with
// it off, such an answer opens the connection.
constexpr const char* k_strict_state_fix = "2019-06-06 LIB-1029 rq reject 200 ok without state";
const std::string k_connect_failed = ":Error in 'connect_'";

// The queue stream as the peer writes it, coded here on its own: a data
// frame is vint(length + 1) and the payload; a control frame vint 0,
// vint(body length) and the body. Vints carry 7 bits per byte, least
// significant group first, 0x80 on every byte but the last.
std::string vint(uint64_t value) {
  // Example: 300 gives ac 02. Its low seven bits are 0x2c, marked with 0x80 because more follows,
  // and 300 >> 7 = 2 ends it. Zero skips the loop and still yields one byte, 00.
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// "one" becomes 04 and the three letters. An empty payload becomes 01, which leaves 0 free to mark
// a control frame.
std::string frame(const std::string& payload) { return vint(payload.size() + 1) + payload; }

// Cuts complete frames off the front of stream and returns their payloads;
// control frames are skipped, an incomplete frame stays.
std::vector<std::string> take_data_frames(std::string& stream) {
  std::vector<std::string> payloads;
  for (;;) {
    // Reading moves this index and leaves the stream alone until a whole frame is there. An early
    // return therefore keeps a partial frame intact for the next call, which starts over at its
    // first byte.
    size_t at = 0;
    // Returns false when the bytes run out before the last byte of a vint, the one without 0x80.
    auto read = [&](uint64_t& value) {
      value = 0;
      for (int shift = 0; at < stream.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(stream[at++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
      }
      return false;
    };
    uint64_t announced = 0;
    if (!read(announced)) return payloads;
    // For a control frame announced is 0 and this subtraction wraps round; the next line then
    // reads the body length over it.
    uint64_t length = announced - 1;
    if (announced == 0 && !read(length)) return payloads;
    // The index never passes the end of the stream, so the difference cannot wrap.
    if (stream.size() - at < length) return payloads;
    if (announced != 0) payloads.push_back(stream.substr(at, length));
    stream.erase(0, at + length);
  }
}

// Waits for a condition that another thread makes true.
class waiter {
public:
  // The condition runs with mutex_ held, so it reads the fields directly. It must not call
  // accessors such as payloads(), which take the same non-recursive mutex. The bound is real time
  // and does not depend on a manual clock.
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds bound = net_test::generous) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, done);
  }

protected:
  // Called with mutex_ held, right after the change, so a waiter cannot miss a change that falls
  // between its test and its sleep.
  void notify() { changed_.notify_all(); }
  std::mutex mutex_;

private:
  std::condition_variable changed_;
};

// The user of the filter's transport.
class recording_user final : public rptTransportSink, public waiter {
public:
  void received(const netbuf& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    payloads_.push_back(message.to_string());
    notify();
  }
  void broken() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++broken_;
    notify();
  }
  void queue_empty() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++queue_empties_;
    notify();
  }

  // Returns a copy taken under the lock, because pool or network threads may be adding to the list
  // meanwhile.
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return payloads_;
  }
  int broken_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return broken_;
  }
  int queue_empties() {
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_empties_;
  }
  // A queue may have run empty earlier in a test. Clearing the count makes wait_for_queue_empty()
  // wait for the next time.
  void forget_queue_empties() {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_empties_ = 0;
  }
  bool wait_for_payloads(size_t count) {
    // At least count, not exactly: surplus packets do not hold up the wait, and the comparison of
    // the whole list afterwards exposes them.
    return wait_until([&] { return payloads_.size() >= count; });
  }
  bool wait_for_broken(std::chrono::milliseconds bound = net_test::generous) {
    return wait_until([&] { return broken_ > 0; }, bound);
  }
  bool wait_for_queue_empty() {
    return wait_until([&] { return queue_empties_ > 0; });
  }

private:
  std::vector<std::string> payloads_;
  int broken_ = 0;
  int queue_empties_ = 0;
};

// A lower transport played by the test. The first thing sent on it is the
// request; what it does then is its script: deliver the answer chunks to
// its sink at once (so that the answer is handled before the filter
// waits), stay silent, or fail the send.
class scripted_lower final : public rptTransport {
public:
  std::vector<std::string> answer;
  bool fail_send = false;
  // In place of an answer the transport breaks.
  bool break_on_request = false;

  // Needed before the first send whenever answer or break_on_request is set, since send() calls
  // into it directly.
  object<rptTransportSink> sink;
  std::vector<std::string> sent;
  int disconnects = 0;
  int no_delays = 0;
  std::vector<std::string> ioctls;

  void send(const netbuf& message) override {
    // Thrown before anything is recorded, so a failed request leaves sent empty.
    if (fail_send) throw vexa::exception("the line is down");
    sent.push_back(message.to_string());
    // Just the first send, the request, triggers the script; later ones are queue bytes and are
    // merely kept.
    if (sent.size() != 1) return;
    for (const std::string& chunk : answer) sink->received(netbuf::from_string(chunk));
    if (break_on_request) sink->broken();
  }
  void disconnect() override { ++disconnects; }
  void set_sink(const object<rptTransportSink>& s) override { sink = s; }
  void no_delay() override { ++no_delays; }
  int64_t last_received() override { return 0; }
  void ioctl(const std::string& name, std::string& value) override {
    ioctls.push_back(name);
    // A fixed text, by which a test can tell that the value came from below and not from the
    // filter.
    value = "answer of the lower transport";
  }

  // The payloads of the data frames sent after the request.
  std::vector<std::string> data_sent() const {
    std::string stream;
    // Starts at 1 to leave out the request head. The sends are joined before they are cut, so it
    // does not matter how the filter spreads its frames over them.
    for (size_t i = 1; i < sent.size(); ++i) stream += sent[i];
    return take_data_frames(stream);
  }
};

// State tells how many packets the server has received. A new queue has sent none, so 0 is the
// count that fits it.
const std::string k_accept = "HTTP/1.0 200 OK\r\nState: 0\r\nServer: 127.0.0.1\r\n\r\n";

std::string request_of(const std::string& key, uint64_t state, const std::string& lb_line) {
  // lb_line is either empty or a whole line with its own line break, such as "Lb: 7\r\n". The last
  // line break makes the empty line that ends the head.
  return "RQ / HTTP/1.0\r\nKey: " + key + "\r\nState: " + std::to_string(state) + "\r\n" + lb_line + "\r\n";
}

// The key of a request head, or an empty text.
std::string key_of(const std::string& head) {
  // The line break in front ties the match to the start of a line.
  const std::string start = "\r\nKey: ";
  const size_t at = head.find(start);
  if (at == std::string::npos) return "";
  const size_t value = at + start.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

// Digits and a to f pass, capitals do not. An empty text passes as well, so the caller checks the
// length separately.
bool lowercase_hex(const std::string& text) {
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return true;
}

// One filter as the automatic transport drives it, with lower transports
// played by the test. Reconnects go to a port that refuses them.
class rq_filter : public ::testing::Test {
protected:
  rq_filter() {
    filter->configure({{"connect", "127.0.0.1:" + std::to_string(refused.port())}, {"noreadopt", "1"}}, "", nullptr,
                      nullptr, object<vexa::httpt_password>());
  }

  // The result of one handshake. If finish() threw, transport stays empty and error holds the
  // text; otherwise error reads "no exception". The sink and the lower transport remain reachable,
  // so a test can go on feeding bytes in or break the line.
  struct connection {
    object<AutoTransportFilter::Sink> sink;
    object<scripted_lower> lower{new scripted_lower};
    object<rptTransport> transport;
    std::string error;
  };

  // One handshake on a lower transport with that script.
  connection connect(std::vector<std::string> answer, int64_t timeout_s = 20, string_map parameters = {}) {
    connection c;
    c.sink = filter->make_sink(object<rptTransportSink>(user.get()));
    c.lower->answer = std::move(answer);
    // Has to precede finish(): the scripted answer is delivered from inside the send of the
    // request, which finish() makes.
    c.lower->set_sink(object<rptTransportSink>(c.sink.get()));
    c.error = vexa_testing::thrown_text_or_none(
        [&] { c.transport = c.sink->finish(object<rptTransport>(c.lower.get()), timeout_s, &parameters); });
    return c;
  }

  struct refused_port {
    // Keeping the socket bound for the life of the fixture stops the system from giving the port
    // to somebody who would accept.
    net_test::unique_fd socket{net_test::bound_socket(AF_INET, 0, false)};
    int port() const { return net_test::port_of(socket.get()); }
  } refused;
  object<AutoTransportFilter> filter = vexa::create_reconnect_queue_filter("T ");
  // The filter's log lines begin with its name, which is read here from a sink made for that
  // purpose. The filter must stay declared above, as this initialiser uses it.
  const net_test::log_collector log{filter->make_sink(object<rptTransportSink>())->name() + "Reconnect transport: "};
  object<recording_user> user{new recording_user};
};

// The names count the filters of the process, so they are checked in a
// copy of this program that makes no other filter.
constexpr const char* k_names_marker = "QUOR_RQ_NAMES_INNER";

TEST(rq_filter_names, count_the_filters_of_the_process_from_zero_and_follow_the_tag) {
  // This branch runs in the copy, where the environment variable is set. Without the return the
  // copy would go on to start a copy of its own.
  if (std::getenv(k_names_marker)) {
    const object<AutoTransportFilter> first = vexa::create_reconnect_queue_filter("");
    const object<AutoTransportFilter> second = vexa::create_reconnect_queue_filter("T.AT.4 ");
    EXPECT_EQ(first->make_sink(object<rptTransportSink>())->name(), "RQ.0 ");
    // The number belongs to the filter, not to the sink. After the tag "T.AT.4 " the name goes on
    // with a dot in place of the closing space; an empty tag adds nothing in front.
    EXPECT_EQ(second->make_sink(object<rptTransportSink>())->name(), "T.AT.4.RQ.1 ");
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The program is named by this process's number because the command runs in a shell, where
  // /proc/self/exe would mean the shell. The filter restricts the copy to this one test.
  const std::string command = std::string(k_names_marker) + "=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  // Reads until the copy closes its output, so it cannot block on a full pipe before pclose()
  // waits for it.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  // Zero means the checks in the copy passed; otherwise its output is shown.
  EXPECT_EQ(::pclose(pipe), 0) << output;
}

TEST_F(rq_filter, the_first_request_carries_a_fresh_key_state_zero_and_the_load_balancer_parameter) {
  struct Case {
    const char* lb;  // null: no parameter
    const char* line;
  };
  // The number is read like a C integer: leading blanks are skipped and reading stops at the first
  // other character, so " 12abc" gives 12. Text without a number gives no line. Neither does
  // 2147483647, the greatest signed 32-bit value, nor the number above it.
  const Case cases[] = {
      {nullptr, ""},       {"5", "Lb: 5\r\n"},       {"-3", "Lb: -3\r\n"}, {" 12abc", "Lb: 12\r\n"},
      {"x", ""},           {"2147483647", ""},       {"2147483648", ""},   {"", ""},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lb ? c.lb : "(none)");
    // The unrelated entry must not leak into the request, which is compared as a whole below.
    string_map parameters = {{"force", "direct"}};
    if (c.lb) parameters["lb"] = c.lb;
    connection made = connect({k_accept}, 20, parameters);
    ASSERT_EQ(made.error, "no exception");
    ASSERT_EQ(made.lower->sent.size(), 1u);
    const std::string key = key_of(made.lower->sent[0]);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(lowercase_hex(key)) << key;
    // The key differs from run to run, so the expected request is built around the one just read.
    EXPECT_EQ(made.lower->sent[0], request_of(key, 0, c.line));
    keys.push_back(key);
    made.transport->disconnect();
  }
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[0]);
}

TEST_F(rq_filter, a_reply_opens_the_connection_only_with_status_200_and_a_count_the_queue_can_take) {
  struct Case {
    const char* name;
    std::string reply;
    bool strict;
    bool opens;
  };
  // The queue is new in each case and has sent nothing, so State: 1 claims a packet that never
  // went out and is refused whatever the switch says. A count that does not fit 64 bits is refused
  // too, whereas text that is no number passes as long as the switch is off.
  const Case cases[] = {
      {"plain", k_accept, false, true},
      {"line feeds only", "HTTP/1.0 200 OK\nState: 0\nServer: relay-a\n\n", false, true},
      {"no reason text", "HTTP/1.0 200\r\nState: 0\r\n\r\n", false, true},
      {"no State", "HTTP/1.0 200 OK\r\nServer: relay-a\r\n\r\n", false, true},
      {"no State, strict", "HTTP/1.0 200 OK\r\nServer: relay-a\r\n\r\n", true, false},
      {"empty State", "HTTP/1.0 200 OK\r\nState:\r\n\r\n", false, true},
      {"empty State, strict", "HTTP/1.0 200 OK\r\nState:\r\n\r\n", true, false},
      {"State not a number", "HTTP/1.0 200 OK\r\nState: none\r\n\r\n", false, true},
      {"State not a number, strict", "HTTP/1.0 200 OK\r\nState: none\r\n\r\n", true, false},
      {"State with a tail, strict", "HTTP/1.0 200 OK\r\nState: 0x\r\n\r\n", true, false},
      {"State zero, strict", "HTTP/1.0 200 OK\r\nState: 0\r\n\r\n", true, true},
      {"another status", "HTTP/1.0 404 Not Found\r\nState: 0\r\n\r\n", false, false},
      {"more received than sent", "HTTP/1.0 200 OK\r\nState: 1\r\n\r\n", false, false},
      {"a count beyond 64 bits", "HTTP/1.0 200 OK\r\nState: 99999999999999999999999\r\n\r\n", false, false},
      {"not HTTP", "hello\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch strict(k_strict_state_fix, c.strict);
    // A new user for each case, so that its count of breaks starts at zero.
    user = object<recording_user>(new recording_user);
    connection made = connect({c.reply});
    if (c.opens) {
      EXPECT_EQ(made.error, "no exception");
      ASSERT_TRUE(made.transport);
      EXPECT_EQ(made.lower->disconnects, 0);
      made.transport->disconnect();
    } else {
      // The answer was refused while it was handled, which the user hears
      // of; the handshake then fails as well.
      EXPECT_EQ(made.error, k_connect_failed);
      EXPECT_EQ(user->broken_count(), 1);
      EXPECT_EQ(made.lower->disconnects, 1);
    }
  }
}

TEST_F(rq_filter, a_handshake_that_fails_on_its_own_side_closes_the_lower_transport_and_tells_the_user_nothing) {
  struct Case {
    const char* name;
    bool wait_flag;
    bool broken_before;
    bool fail_send;
    int64_t timeout_s;
    std::string error;
    // The filter's last log line.
    const char* logged;
  };
  // In these cases the handshake fails before any answer has been handled. The time-outs of 0 and
  // -5 expire without waiting. In the older variant an error thrown by the send comes through
  // unchanged, while the newer one logs it and throws its own.
  const Case cases[] = {
      {"broken before the handshake", true, true, false, 20, k_connect_failed, "connection already broken"},
      {"the request cannot be sent", true, false, true, 20, k_connect_failed, "failed: the line is down"},
      {"no answer within a time-out of zero", true, false, false, 0, k_connect_failed,
       "send header and wait for response"},
      {"no answer within a negative time-out", true, false, false, -5, k_connect_failed,
       "send header and wait for response"},
      {"older variant: no answer", false, false, false, 0, ":Error in 'connect_deprecated'", nullptr},
      {"older variant: the request cannot be sent", false, false, true, 20, "the line is down", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch wait(k_wait_fix, c.wait_flag);
    connection made;
    made.sink = filter->make_sink(object<rptTransportSink>(user.get()));
    made.lower->fail_send = c.fail_send;
    made.lower->set_sink(object<rptTransportSink>(made.sink.get()));
    // The sink remembers the break: finish() then fails without sending the request, which is why
    // no sends are expected for this case.
    if (c.broken_before) made.sink->broken();
    string_map parameters;
    EXPECT_EQ(thrown_text([&] { made.sink->finish(object<rptTransport>(made.lower.get()), c.timeout_s, &parameters); }),
              c.error);
    EXPECT_EQ(made.lower->disconnects, 1);
    EXPECT_EQ(made.lower->sent.size(), c.broken_before || c.fail_send ? 0u : 1u);
    const std::vector<std::string> lines = log.starting("");
    if (c.logged) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.logged);
    }
  }
  // One user serves all the cases, so this single check covers every one of them.
  EXPECT_EQ(user->broken_count(), 0);
}

TEST_F(rq_filter, a_break_during_the_first_handshake_ends_the_wait_at_once_and_the_user_hears_of_it) {
  // Under this clock only a break can end the wait before the time-out.
  vexa_testing::manual_clock clock;
  const object<AutoTransportFilter::Sink> sink = filter->make_sink(object<rptTransportSink>(user.get()));
  const object<scripted_lower> lower(new scripted_lower);
  lower->break_on_request = true;
  lower->set_sink(object<rptTransportSink>(sink.get()));
  std::promise<std::string> error;
  // The handshake runs in a thread of its own, so the test can notice when it does not return and
  // still go on.
  std::thread handshake([&] {
    string_map parameters;
    error.set_value(vexa_testing::thrown_text_or_none(
        [&] { sink->finish(object<rptTransport>(lower.get()), 20, &parameters); }));
  });
  std::future<std::string> outcome = error.get_future();
  // Waits in real time, because the manual clock does not move by itself.
  const bool ended = outcome.wait_for(net_test::generous) == std::future_status::ready;
  // If the break failed to end the wait, 20000 ms reach the time-out of 20 seconds, so that join()
  // returns; the test then fails on ended.
  if (!ended) clock.advance(20000);
  handshake.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(outcome.get(), k_connect_failed);
  EXPECT_EQ(user->broken_count(), 1);
  EXPECT_EQ(lower->disconnects, 1);
}

TEST_F(rq_filter, an_answer_handled_before_the_wait_opens_even_with_a_time_out_of_zero) {
  for (const bool wait_flag : {true, false}) {
    SCOPED_TRACE(wait_flag ? "waiting variant" : "older variant");
    vexa_testing::flag_switch wait(k_wait_fix, wait_flag);
    // The answer is handled while the request is being sent, so a time-out of zero has nothing
    // left to wait for, in either variant.
    connection made = connect({k_accept}, 0);
    EXPECT_EQ(made.error, "no exception");
    ASSERT_TRUE(made.transport);
    made.transport->disconnect();
  }
}

TEST_F(rq_filter, the_answer_may_come_in_pieces_and_bring_the_first_queue_bytes_along) {
  const std::string head = "HTTP/1.0 200 OK\r\nState: 0\r\nServer: relay-a\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  // The parts cut at awkward places: the first 20 bytes of the head end inside the word State, and
  // the first two bytes of frame("two") are its length and the letter t. The rest of that frame
  // comes with the next delivery.
  const Case cases[] = {
      {"head, then frames", {head, frame("one") + frame("two")}},
      {"head and frames together", {head + frame("one") + frame("two")}},
      {"head cut in two, frames with its end", {head.substr(0, 20), head.substr(20) + frame("one") + frame("two")}},
      {"a frame cut across deliveries", {head + frame("one") + frame("two").substr(0, 2), frame("two").substr(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user = object<recording_user>(new recording_user);
    connection made = connect(c.chunks);
    ASSERT_EQ(made.error, "no exception");
    // The packets arrive while connect() is still in finish(), so they reach the user before the
    // transport is returned.
    EXPECT_EQ(user->payloads(), (std::vector<std::string>{"one", "two"}));
    made.transport->disconnect();
  }
}

TEST_F(rq_filter, an_open_connection_numbers_what_the_user_sends_and_delivers_what_arrives) {
  vexa_testing::manual_clock clock;
  connection made = connect({k_accept});
  ASSERT_EQ(made.error, "no exception");
  const object<rptTransport>& transport = made.transport;

  transport->send(netbuf::from_string("first"));
  transport->send(netbuf::from_string("second"));
  EXPECT_EQ(made.lower->data_sent(), (std::vector<std::string>{"first", "second"}));

  // Moves the time away from that of the handshake, so last_received() can match the clock only if
  // the frame below updated it.
  clock.advance(1234);
  made.sink->received(netbuf::from_string(frame("in")));
  EXPECT_EQ(user->payloads(), std::vector<std::string>{"in"});
  EXPECT_EQ(transport->last_received(), clock.now());

  // Nothing is left to send, so the user hears that the queue is empty.
  made.sink->queue_empty();
  EXPECT_EQ(user->queue_empties(), 1);

  std::string value;
  transport->ioctl("tcpip::tcp", value);
  EXPECT_EQ(made.lower->ioctls, std::vector<std::string>{"tcpip::tcp"});
  EXPECT_EQ(value, "answer of the lower transport");
  transport->no_delay();
  EXPECT_EQ(made.lower->no_delays, 1);

  // A disconnect of the user's own is also reported to the user through broken(), and once: the
  // repeated call below adds nothing.
  transport->disconnect();
  EXPECT_EQ(user->broken_count(), 1);
  EXPECT_EQ(made.lower->disconnects, 1);
  const size_t sent_before = made.lower->sent.size();
  // After the end a send and arriving bytes are dropped without an error, while ioctl() throws, as
  // there is no lower transport to give an answer.
  transport->send(netbuf::from_string("late"));
  made.sink->received(netbuf::from_string(frame("late")));
  EXPECT_EQ(made.lower->sent.size(), sent_before);
  EXPECT_EQ(user->payloads(), std::vector<std::string>{"in"});
  EXPECT_EQ(thrown_text([&] { transport->ioctl("tcpip::tcp", value); }), ":Error in 'get'");
  transport->disconnect();
  EXPECT_EQ(user->broken_count(), 1);
}

TEST_F(rq_filter, a_new_user_sink_takes_over_and_without_one_arriving_bytes_are_dropped) {
  connection made = connect({k_accept});
  ASSERT_EQ(made.error, "no exception");
  const object<recording_user> other(new recording_user);
  made.transport->set_sink(object<rptTransportSink>(other.get()));
  made.sink->received(netbuf::from_string(frame("for the new one")));
  EXPECT_EQ(other->payloads(), std::vector<std::string>{"for the new one"});

  // Without a sink the packet is taken from the queue and lost, yet the stream stays in step:
  // "again" is delivered properly afterwards.
  made.transport->set_sink(object<rptTransportSink>());
  made.sink->received(netbuf::from_string(frame("for nobody")));
  made.transport->set_sink(object<rptTransportSink>(other.get()));
  made.sink->received(netbuf::from_string(frame("again")));
  EXPECT_EQ(other->payloads(), (std::vector<std::string>{"for the new one", "again"}));
  EXPECT_TRUE(user->payloads().empty());
  made.transport->disconnect();
  // The break goes to the sink that is set at that moment, not to the one the connection was
  // opened with.
  EXPECT_EQ(other->broken_count(), 1);
  EXPECT_EQ(user->broken_count(), 0);
}

TEST_F(rq_filter, frames_over_the_limit_close_the_connection_in_either_direction) {
  const uint64_t too_long = vexa::rqueue::k_max_frame_length + 1;
  {
    SCOPED_TRACE("announced by the peer");
    connection made = connect({k_accept});
    ASSERT_EQ(made.error, "no exception");
    // A data frame announces its length plus one, so too_long + 1 stands for a payload of too_long
    // bytes. The length alone is enough for the refusal: the few bytes after it are far from a
    // whole frame.
    made.sink->received(netbuf::from_string(vint(too_long + 1) + "start of it"));
    EXPECT_EQ(user->broken_count(), 1);
    EXPECT_EQ(made.lower->disconnects, 1);
  }
  {
    SCOPED_TRACE("sent by the user");
    user = object<recording_user>(new recording_user);
    connection made = connect({k_accept});
    ASSERT_EQ(made.error, "no exception");
    // The sender gets the exception, and the connection is closed as well, so the user also hears
    // broken().
    EXPECT_EQ(thrown_text([&] { made.transport->send(netbuf::from_string(std::string(too_long, 'x'))); }),
              ":Error in 'push_by_user'");
    EXPECT_EQ(user->broken_count(), 1);
    EXPECT_EQ(made.lower->disconnects, 1);
  }
}

TEST_F(rq_filter, a_break_of_an_open_connection_waits_three_seconds_then_reconnects_and_gives_up_when_that_fails) {
  vexa_testing::manual_clock clock;
  connection made = connect({k_accept});
  ASSERT_EQ(made.error, "no exception");
  made.transport->send(netbuf::from_string("kept"));

  made.sink->broken();
  // The filter lets go of the broken transport at once but keeps the user uninformed, since the
  // connection may still come back.
  EXPECT_EQ(made.lower->disconnects, 1);
  EXPECT_EQ(user->broken_count(), 0);
  // The wrapper of the broken transport hears nothing more.
  made.sink->received(netbuf::from_string(frame("stale")));
  made.sink->queue_empty();
  EXPECT_TRUE(user->payloads().empty());
  EXPECT_EQ(user->queue_empties(), 0);
  // Without a lower transport there is nobody to ask.
  std::string value;
  EXPECT_EQ(thrown_text([&] { made.transport->ioctl("tcpip::tcp", value); }), ":Error in 'get'");
  // Neither a wish for no delay nor a packet is refused while there is no lower transport.
  made.transport->no_delay();
  made.transport->send(netbuf::from_string("waits"));

  // The full delay. The reconnect then runs on another thread, hence the wait that follows.
  clock.advance(3000);
  // The reconnect reaches a refused port: the connection is given up.
  ASSERT_TRUE(user->wait_for_broken());
  EXPECT_EQ(user->broken_count(), 1);
  // The packet sent during the delay did not go to the old transport.
  EXPECT_EQ(made.lower->data_sent(), std::vector<std::string>{"kept"});
}

// ---- against a reconnect-queue server on loopback ----

// A reconnect-queue server of the test's own, on 127.0.0.1 and 127.0.0.2
// with one port. Each connection's request head is recorded and answered
// with what answer() returns for it (an empty text: no answer); the data
// frames that follow are recorded per connection. The test then writes on
// a connection or cuts it.
class rq_server : public waiter {
public:
  struct connection {
    std::string host;
    std::string head;
    std::vector<std::string> payloads;
    bool closed = false;
    // Stays open until the server is destroyed, even after the connection has ended. Its number
    // therefore cannot be reused, and write() or cut() cannot hit a stranger.
    int descriptor = -1;
    // The client's port.
    int peer_port = 0;
  };
  using answer_function = std::function<std::string(size_t index, const std::string& head)>;

  explicit rq_server(answer_function answer) : answer_(std::move(answer)) {
    // Port 0 lets the system choose; the second address then takes the same port, so a client is
    // told apart by the address it came to. The threads start last, once both listeners and the
    // port are set.
    listeners_.push_back(listen_on("127.0.0.1", 0));
    port_ = net_test::port_of(listeners_[0]);
    listeners_.push_back(listen_on("127.0.0.2", port_));
    for (const int listener : listeners_) threads_.emplace_back([this, listener] { accept_all(listener); });
  }
  ~rq_server() {
    // Shutting down, unlike closing, makes the blocked accept and recv calls return while the
    // descriptor numbers stay taken. The accepting threads are joined first because they are the
    // ones that add workers.
    for (const int listener : listeners_) ::shutdown(listener, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const connection& c : connections_) ::shutdown(c.descriptor, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    // No worker starts any more; they finish with the lock free.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& thread : workers) thread.join();
    // No thread is left at this point, so the list is read without the lock and the descriptors
    // can be closed.
    for (const connection& c : connections_) ::close(c.descriptor);
    for (const int listener : listeners_) ::close(listener);
  }
  rq_server(const rq_server&) = delete;
  rq_server& operator=(const rq_server&) = delete;

  int port() const { return port_; }

  std::vector<connection> connections() {
    // A snapshot: what arrives later does not show in the copy, so tests wait first and then look.
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
  }
  // The connection with that index once its request has arrived (and,
  // given a count, once that many data frames have).
  bool wait_for(size_t index, size_t payloads = 0) {
    return wait_until([&] {
      return connections_.size() > index && !connections_[index].head.empty() &&
             connections_[index].payloads.size() >= payloads;
    });
  }
  bool wait_for_close(size_t index) {
    return wait_until([&] { return connections_.size() > index && connections_[index].closed; });
  }
  void write(size_t index, const std::string& bytes) {
    // The lock keeps the list from being moved by a new connection. An index that has not been
    // accepted yet throws from at().
    std::lock_guard<std::mutex> hold(mutex_);
    ::send(connections_.at(index).descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void cut(size_t index) {
    // Ends the connection in both directions but leaves the descriptor open; the client sees the
    // end of the stream, and so does serve(), which then marks the connection closed.
    std::lock_guard<std::mutex> hold(mutex_);
    ::shutdown(connections_.at(index).descriptor, SHUT_RDWR);
  }

private:
  static int listen_on(const char* host, int port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << host;
    EXPECT_EQ(::listen(descriptor, 8), 0);
    return descriptor;
  }

  void accept_all(int listener) {
    // The listener's own address is looked up once and noted for each of its connections, which
    // shows later where the client went.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
    for (;;) {
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      const int descriptor = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
      // The way out: the destructor's shutdown makes accept fail.
      if (descriptor < 0) return;
      // Index, entry and worker are settled under one lock, as two accepting threads share the
      // lists. Entries are not removed while threads run, so the index stays valid for the worker.
      std::lock_guard<std::mutex> hold(mutex_);
      const size_t index = connections_.size();
      connections_.push_back({host, "", {}, false, descriptor, ntohs(peer.sin_port)});
      workers_.emplace_back([this, index, descriptor] { serve(index, descriptor); });
    }
  }

  void serve(size_t index, int descriptor) {
    std::string stream;
    char buffer[4096];
    bool have_head = false;
    for (;;) {
      const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      stream.append(buffer, static_cast<size_t>(got));
      if (!have_head) {
        const size_t end = stream.find("\r\n\r\n");
        // The head is not complete yet; the bytes stay in the stream until more arrive.
        if (end == std::string::npos) continue;
        const std::string head = stream.substr(0, end + 4);
        // Removes just the head. Queue bytes that came along with it remain and are cut into
        // frames below in the same round.
        stream.erase(0, end + 4);
        have_head = true;
        const std::string answer = answer_(index, head);
        // The answer leaves before the head is recorded. Once wait_for() has seen the head, bytes
        // that a test writes are therefore sure to follow the answer.
        if (!answer.empty()) ::send(descriptor, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> hold(mutex_);
        connections_[index].head = head;
        notify();
      }
      // An unfinished frame stays in the stream and is completed by a later recv.
      const std::vector<std::string> payloads = take_data_frames(stream);
      std::lock_guard<std::mutex> hold(mutex_);
      for (const std::string& payload : payloads) connections_[index].payloads.push_back(payload);
      notify();
    }
    // Reached when the client closes, when cut() is called or when the server is destroyed.
    std::lock_guard<std::mutex> hold(mutex_);
    connections_[index].closed = true;
    notify();
  }

  answer_function answer_;
  std::vector<int> listeners_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread> workers_;
  std::vector<connection> connections_;
};

std::string accept_reply(uint64_t state, const std::string& server) {
  // An empty server leaves the whole Server line out.
  return "HTTP/1.0 200 OK\r\nState: " + std::to_string(state) + "\r\n" +
         (server.empty() ? "" : "Server: " + server + "\r\n") + "\r\n";
}

// Runs a task on the scheduler pool once the relative clock reaches time,
// and waits until it has run: the scheduler has then handed out every task
// due earlier. Those run on other pool threads; what they would do shows
// within moments, so the caller then gets a moment before it checks that
// nothing happened. (A check that nothing happened cannot fail by a slow
// machine, only miss a fault.)
void pass_scheduler_time(int64_t time) {
  vexa::semaphore done(1, 0);
  vexa::schedule_task(time, vexa::stt_absolute, true, vexa::runnable_of([&done] { done.post(); }));
  ASSERT_TRUE(done.wait_ms(net_test::generous_ms));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// One connection through an automatic transport with the filter, to a
// server on 127.0.0.1:port, under a manual clock.
class rq_session {
public:
  explicit rq_session(int port, string_map extra = {}) {
    string_map options = {{"connect", "127.0.0.1:" + std::to_string(port)}, {"noreadopt", "1"}};
    // Entries given by the test replace the defaults of the same name.
    for (const auto& [key, value] : extra) options[key] = value;
    at_ = std::make_unique<AutoTransport>(options, last_success_, vexa::qexecutor{}, "T ");
    const object<AutoTransportFilter> filter = vexa::create_reconnect_queue_filter("T ");
    name_ = filter->make_sink(object<rptTransportSink>())->name();
    // Set up before get_next(), so the lines of the first connection are caught too.
    log_ = std::make_unique<net_test::log_collector>(name_ + "Reconnect transport: ");
    at_->set_filter(filter);
    // Makes the first connection before the constructor ends. The filter has to be set by then,
    // and a test checks transport, which is empty if the connection failed.
    transport = at_->get_next(object<rptTransportSink>(user.get()), false, AutoTransport::default_timeout, nullptr,
                              nullptr, nullptr);
  }
  ~rq_session() {
    // Ends the connection while the transport, the user and the clock still exist.
    if (transport) transport->disconnect();
  }
  rq_session(const rq_session&) = delete;
  rq_session& operator=(const rq_session&) = delete;

  // Waits until the filter has seen its lower transport break and has
  // scheduled its reconnect: from then on, and not before, it has no lower
  // transport to pass a control request to.
  void wait_for_break() {
    // Real time, as the test clock stands still here.
    const auto deadline = std::chrono::steady_clock::now() + net_test::generous;
    // Polls with a harmless question. As long as a lower transport is there it answers; the error
    // of 'get' means it is gone and the delay has begun.
    while (vexa_testing::thrown_text_or_none([&] {
             std::string value;
             transport->ioctl("tcpip::tcp::get_remote_address::1", value);
           }) != ":Error in 'get'") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const net_test::log_collector& log() const { return *log_; }

  // Declared first, so the manual clock is in force before the constructor connects and is
  // destroyed after everything else in the session.
  vexa_testing::manual_clock clock;
  object<recording_user> user{new recording_user};
  object<rptTransport> transport;

private:
  std::string last_success_;
  std::string name_;
  std::unique_ptr<net_test::log_collector> log_;
  std::unique_ptr<AutoTransport> at_;
};

TEST(rq_filter_reconnect, a_break_in_the_middle_of_a_stream_is_invisible_and_only_the_unconfirmed_packets_go_again) {
  struct Case {
    const char* name;
    bool wait_flag;
    // What the server reports as received when the connection comes back.
    uint64_t confirmed;
    bool send_while_waiting;
    std::vector<std::string> resent;
  };
  // Three packets have gone out before the break. With two confirmed, c3 goes again and the new c4
  // follows it; with three confirmed, c4 goes alone; with none confirmed, all four go in their old
  // order.
  const Case cases[] = {
      {"all confirmed, nothing new", true, 3, false, {}},
      {"all confirmed", true, 3, true, {"c4"}},
      {"one missing", true, 2, true, {"c3", "c4"}},
      {"none confirmed", true, 0, true, {"c1", "c2", "c3", "c4"}},
      {"older variant, one missing", false, 2, true, {"c3", "c4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch wait(k_wait_fix, c.wait_flag);
    rq_server server([&](size_t index, const std::string&) {
      // The first answer carries a load-balancer number and an address in one field:
      // "-7-.127.0.0.2" means number 7 at 127.0.0.2. The second answer names another server, which
      // must not move the connection it arrives on.
      return index == 0 ? accept_reply(0, "-7-.127.0.0.2") : accept_reply(c.confirmed, "127.0.0.3");
    });
    rq_session session(server.port());
    ASSERT_TRUE(session.transport);
    for (const char* payload : {"c1", "c2", "c3"}) session.transport->send(netbuf::from_string(payload));
    // All three must have reached the server before the cut, or the record of the first connection
    // would vary from run to run.
    ASSERT_TRUE(server.wait_for(0, 3));
    server.write(0, frame("s1") + frame("s2"));
    ASSERT_TRUE(session.user->wait_for_payloads(2));

    server.cut(0);
    session.wait_for_break();
    session.user->forget_queue_empties();
    if (c.send_while_waiting) session.transport->send(netbuf::from_string("c4"));
    const int64_t broke = session.clock.now();
    // One millisecond short of the 3000 ms delay. No second connection may show after the
    // scheduler has passed that time.
    session.clock.advance(2999);
    pass_scheduler_time(broke + 2999);
    EXPECT_EQ(server.connections().size(), 1u);

    // The missing millisecond. The wait then covers the second request and the packets expected
    // after it.
    session.clock.advance(1);
    ASSERT_TRUE(server.wait_for(1, c.resent.size()));
    if (!c.send_while_waiting) {
      // With nothing to send there is no packet to wait for; the user hearing of an empty queue
      // shows instead that the connection is back in use.
      ASSERT_TRUE(session.user->wait_for_queue_empty());
    }
    server.write(1, frame("s3"));
    ASSERT_TRUE(session.user->wait_for_payloads(3));

    const std::vector<rq_server::connection> connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    const std::string key = key_of(connections[0].head);
    EXPECT_EQ(connections[0].host, "127.0.0.1");
    EXPECT_EQ(connections[0].head, request_of(key, 0, ""));
    EXPECT_EQ(connections[0].payloads, (std::vector<std::string>{"c1", "c2", "c3"}));
    // Back to the server of the first answer, with the same key, the count
    // of what arrived and the server's load-balancer number.
    EXPECT_EQ(connections[1].host, "127.0.0.2");
    // State is 2 because s1 and s2 had arrived.
    EXPECT_EQ(connections[1].head, request_of(key, 2, "Lb: 7\r\n"));
    EXPECT_EQ(connections[1].payloads, c.resent);
    EXPECT_EQ(session.user->payloads(), (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(session.user->broken_count(), 0);

    std::string address;
    session.transport->ioctl("tcpip::tcp::get_remote_address::1", address);
    std::string host;
    // The answer is a packed string, so it is popped, not compared as it is.
    vexa_packet<std::string>::pop(address, host);
    EXPECT_EQ(host, "127.0.0.2");
  }
}

TEST(rq_filter_reconnect, a_connection_breaks_and_comes_back_any_number_of_times) {
  // Each round the server has received one more packet.
  rq_server server([](size_t index, const std::string&) { return accept_reply(index, "-9-.127.0.0.2"); });
  rq_session session(server.port());
  ASSERT_TRUE(session.transport);
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string payload = "p" + std::to_string(round);
    session.transport->send(netbuf::from_string(payload));
    ASSERT_TRUE(server.wait_for(round, 1));
    EXPECT_EQ(server.connections()[round].payloads, std::vector<std::string>{payload});
    server.cut(round);
    session.wait_for_break();
    // The delay is the full three seconds in each round; it does not grow with the number of
    // breaks.
    session.clock.advance(3000);
    ASSERT_TRUE(server.wait_for(round + 1));
  }
  const std::vector<rq_server::connection> connections = server.connections();
  const std::string key = key_of(connections[0].head);
  EXPECT_EQ(connections[0].head, request_of(key, 0, ""));
  for (size_t i = 1; i < connections.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_EQ(connections[i].host, "127.0.0.2");
    // State stays 0 because this server sends no packets of its own.
    EXPECT_EQ(connections[i].head, request_of(key, 0, "Lb: 9\r\n"));
  }
  EXPECT_EQ(session.user->broken_count(), 0);
}

// Whether the socket of this process that has local_port sends without
// delay; -1 when there is no such socket.
int no_delay_of_local_socket(int local_port) {
  // Walks over the process's descriptors; getsockname fails for closed ones and for those that are
  // not sockets, which are passed over. The server's end of the connection has the server's port
  // as its local one, so only the client's end matches.
  for (int descriptor = 0; descriptor < 4096; ++descriptor) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != local_port)
      continue;
    int on = 0;
    socklen_t size = sizeof on;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) return -1;
    return on != 0 ? 1 : 0;
  }
  return -1;
}

TEST(rq_filter_reconnect, a_no_delay_wish_made_during_the_delay_reaches_the_next_transport) {
  // Connections turn Nagle's algorithm off by themselves; here they keep it
  // on, so that only the wish can turn it off.
  vexa::tcpip::settings_for_new_sockets().set_no_delay(false);
  rq_server server([](size_t, const std::string&) { return accept_reply(0, "127.0.0.2"); });
  rq_session session(server.port());
  ASSERT_TRUE(session.transport);
  ASSERT_TRUE(server.wait_for(0));
  // Checks the starting point: without it the last check could pass though the wish had no effect.
  EXPECT_EQ(no_delay_of_local_socket(server.connections()[0].peer_port), 0);
  server.cut(0);
    session.wait_for_break();
  // There is no lower transport at this moment, so the filter has to remember the wish.
  session.transport->no_delay();
  session.clock.advance(3000);
  ASSERT_TRUE(server.wait_for(1));
  // The wish is applied once the answer is in.
  const int port = server.connections()[1].peer_port;
  const auto deadline = std::chrono::steady_clock::now() + net_test::generous;
  // Polls because the server sees the request before the client has handled the answer.
  while (no_delay_of_local_socket(port) != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(no_delay_of_local_socket(port), 1);
  // The setting holds for the whole process, so it is put back for the tests that follow.
  vexa::tcpip::settings_for_new_sockets().set_no_delay(true);
}

TEST(rq_filter_reconnect, a_disconnect_during_the_delay_tells_the_user_at_once_and_nothing_reconnects) {
  rq_server server([](size_t, const std::string&) { return accept_reply(0, "127.0.0.2"); });
  rq_session session(server.port());
  ASSERT_TRUE(session.transport);
  server.cut(0);
    session.wait_for_break();
  session.transport->disconnect();
  // The clock has not moved since the break, so the report cannot come from the reconnect.
  EXPECT_EQ(session.user->broken_count(), 1);

  const int64_t broke = session.clock.now();
  // One millisecond past the delay, so a reconnect that was still scheduled would have run.
  // Neither a connection nor a log line may show for it.
  session.clock.advance(3001);
  pass_scheduler_time(broke + 3001);
  EXPECT_EQ(server.connections().size(), 1u);
  EXPECT_TRUE(session.log().starting("running reconnect").empty());
  EXPECT_EQ(session.user->broken_count(), 1);
}

TEST(rq_filter_reconnect, a_disconnect_while_the_reconnect_waits_for_its_answer_ends_it) {
  for (const bool wait_flag : {true, false}) {
    SCOPED_TRACE(wait_flag ? "waiting variant" : "older variant");
    vexa_testing::flag_switch wait(k_wait_fix, wait_flag);
    rq_server server([](size_t index, const std::string&) {
      // The second connection gets no answer, which leaves the reconnect waiting.
      return index == 0 ? accept_reply(0, "127.0.0.2") : std::string();
    });
    rq_session session(server.port(), {{"connect_timeout", "1"}});
    ASSERT_TRUE(session.transport);
    server.cut(0);
    session.wait_for_break();
    session.clock.advance(3000);
    ASSERT_TRUE(server.wait_for(1));

    session.transport->disconnect();
    EXPECT_EQ(session.user->broken_count(), 1);
    // The lower transport is closed although its handshake is still going on.
    ASSERT_TRUE(server.wait_for_close(1));
    if (!wait_flag) {
      // That variant only stops waiting at its time-out.
      session.clock.advance(1000);
    }
    // The abandoned handshake must not report a second break.
    EXPECT_EQ(session.user->broken_count(), 1);
  }
}

TEST(rq_filter_reconnect, a_reconnect_that_fails_gives_the_connection_up_and_tells_the_user_once) {
  struct Case {
    const char* name;
    const char* server_field;
    // The second connection's answer; empty: none.
    std::string answer;
    int64_t advance_after_request;
  };
  const Case cases[] = {
      {"nobody listens at the server of the first answer", "127.0.0.3", "", 0},
      {"the answer is a refusal", "127.0.0.2", "HTTP/1.0 503 Busy\r\n\r\n", 0},
      {"the answer reports more than was sent", "127.0.0.2", accept_reply(5, ""), 0},
      {"no answer within the time-out", "127.0.0.2", "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rq_server server([&](size_t index, const std::string&) {
      return index == 0 ? accept_reply(0, c.server_field) : c.answer;
    });
    rq_session session(server.port(), {{"connect_timeout", "1"}});
    ASSERT_TRUE(session.transport);
    server.cut(0);
    session.wait_for_break();
    session.clock.advance(3000);
    if (c.advance_after_request > 0) {
      ASSERT_TRUE(server.wait_for(1));
      // The request reaches the server before the filter starts to wait for
      // the answer, a wait that counts from the test clock's time at its
      // start: the clock moves on until the filter has given up.
      const auto until = std::chrono::steady_clock::now() + net_test::generous;
      do {
        session.clock.advance(c.advance_after_request);
      } while (!session.user->wait_for_broken(std::chrono::milliseconds(200)) &&
               std::chrono::steady_clock::now() < until);
    }
    ASSERT_TRUE(session.user->wait_for_broken());
    const std::vector<rq_server::connection> connections = server.connections();
    // Begins at 1 because the server itself cut the first connection. Any later one must have been
    // closed by the client.
    for (size_t i = 1; i < connections.size(); ++i) EXPECT_TRUE(server.wait_for_close(i));
    EXPECT_EQ(session.user->broken_count(), 1);
  }
}

TEST(rq_filter_grid, the_grids_echoing_queue_returns_every_packet_once_across_its_scripted_break) {
  // The grid answers with the server 127.0.0.2 and breaks the first
  // connection after five packets.
  net_test::grid_process grid(vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/rq_echo.json"));
  // Port 0 means that the grid is not available.
  ASSERT_NE(grid.port(), 0);
  rq_session session(grid.port());
  ASSERT_TRUE(session.transport);
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) {
    // Both number and length differ, from no padding up to 1100 bytes, so a lost, repeated or
    // misplaced packet shows in the comparison.
    sent.push_back("packet " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x'));
    session.transport->send(netbuf::from_string(sent.back()));
  }
  // The break may come while the loop above is still sending; the queue keeps whatever has not
  // been confirmed.
  session.wait_for_break();
  session.clock.advance(3000);
  ASSERT_TRUE(session.user->wait_for_payloads(sent.size()));
  // Equality of the whole lists checks order and content and that no echo came twice.
  EXPECT_EQ(session.user->payloads(), sent);
  EXPECT_EQ(session.user->broken_count(), 0);
  std::string address;
  session.transport->ioctl("tcpip::tcp::get_remote_address::1", address);
  std::string host;
  vexa_packet<std::string>::pop(address, host);
  EXPECT_EQ(host, "127.0.0.2");
}

}  // namespace
