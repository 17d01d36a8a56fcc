#include "base/rpc/rpc_wrapper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "testing/support.h"

namespace {

using vexa::object;
using vexa::rpcWrapper;
using vexa::rpcWrapperSink;
using vexa_testing::thrown_text;
using namespace std::string_literals;

constexpr int k_generous_ms = 10000;
constexpr size_t k_max_frame = 1 << 20;

std::string failure_of(const char* name) { return vexa::exception::function(name).description(); }

std::string frame(const std::string& bytes) { return std::to_string(bytes.size()) + "\n" + bytes; }

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One byte, waiting at most a generous while; false on end of stream.
bool read_byte(int fd, char* c, bool* timed_out) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, k_generous_ms) <= 0) {
    *timed_out = true;
    return false;
  }
  return ::read(fd, c, 1) == 1;
}

// Reads one relay frame: its length in decimal, a newline, the bytes. False
// at the end of the stream or on a frame that breaks the framing rules.
bool read_frame(int fd, std::string* out, bool* timed_out) {
  size_t length = 0;
  int digits = 0;
  char c = 0;
  for (;;) {
    if (!read_byte(fd, &c, timed_out)) return false;
    if (c == '\n') break;
    if (c < '0' || c > '9' || ++digits > 7) return false;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (digits == 0 || length > k_max_frame) return false;
  out->clear();
  while (out->size() < length) {
    if (!read_byte(fd, &c, timed_out)) return false;
    out->push_back(c);
  }
  return true;
}

// A transport over one end of a socketpair that frames each message the
// relay's way and delivers what arrives from its own reader thread.
class socket_transport : public rptTransport {
public:
  explicit socket_transport(int fd) : fd_(fd) {}
  ~socket_transport() override {
    stop();
    ::close(fd_);
  }

  void start() { reader_ = std::thread([this] { read_loop(); }); }
  // Ends the reader (its sink hears broken) and lets go of the sink.
  void stop() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = object<rptTransportSink>();
  }

  void send(const netbuf& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!write_all(fd_, frame(message.to_string()))) throw vexa::exception::function("send");
  }
  void disconnect() override { ::shutdown(fd_, SHUT_RDWR); }
  void set_sink(const object<rptTransportSink>& sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
  }
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }

private:
  object<rptTransportSink> sink() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_;
  }

  void read_loop() {
    std::string message;
    bool timed_out = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) break;
      if (!read_frame(fd_, &message, &timed_out)) break;
      object<rptTransportSink> receiver = sink();
      if (receiver) receiver->received(netbuf::from_string(message));
    }
    ::shutdown(fd_, SHUT_RDWR);
    object<rptTransportSink> receiver = sink();
    try {
      if (receiver) receiver->broken();
    } catch (const vexa::exception&) {
    }
  }

  const int fd_;
  std::mutex mutex_;
  object<rptTransportSink> sink_;
  std::thread reader_;
};

// Writes down what the wrapper tells its owner, and answers calls the way
// the test asks.
class recording_sink : public rpcWrapperSink {
public:
  enum class mode {
    echo,   // answers "echo:" and the payload at once
    keep,   // keeps the reply object for the test
    drop,   // lets the reply object go unanswered
    fail,   // throws from func
  };

  explicit recording_sink(mode how) : mode_(how) {}

  void func(const netbuf& payload, const object<reply>& answer) override {
    // A kept reply is there before the event that a test waits for.
    if (mode_ == mode::keep) {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_.push_back(answer);
    }
    note("func " + payload.to_string());
    switch (mode_) {
      case mode::echo:
        answer->send(netbuf::from_string("echo:" + payload.to_string()));
        break;
      case mode::keep:
      case mode::drop:
        break;
      case mode::fail:
        throw vexa::exception("sink failed");
    }
  }
  void broken() override { note("broken"); }
  void ping() override { note("ping"); }

  // The first count events, waiting a generous while for them.
  std::vector<std::string> events(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(k_generous_ms), [&] { return events_.size() >= count; });
    return events_;
  }
  object<reply> kept(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < kept_.size() ? kept_[index] : object<reply>();
  }
  void forget_kept() {
    std::vector<object<reply>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(kept_);
  }

private:
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  const mode mode_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<object<reply>> kept_;
};

// One wrapper on a socket transport; the test plays the peer on the other
// end of the socketpair, byte for byte.
class wrapper_with_raw_peer : public ::testing::Test {
protected:
  void start(recording_sink::mode how) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    transport_ = object<socket_transport>(new socket_transport(fds[0]));
    sink_ = object<recording_sink>(new recording_sink(how));
    wrapper_ = object<rpcWrapper>(new rpcWrapper(object<rptTransport>(transport_.get()),
                                                 object<rpcWrapperSink>(sink_.get())));
    transport_->set_sink(object<rptTransportSink>(wrapper_.get()));
    transport_->start();
  }
  void TearDown() override {
    if (transport_) transport_->stop();
    if (sink_) sink_->forget_kept();
    if (peer_ >= 0) ::close(peer_);
  }

  void peer_sends(const std::string& raw) { ASSERT_TRUE(write_all(peer_, raw)); }
  // The next message the wrapper sent; "end of stream" once it has gone.
  std::string peer_reads() {
    std::string message;
    bool timed_out = false;
    if (read_frame(peer_, &message, &timed_out)) return message;
    return timed_out ? "nothing within the wait" : "end of stream";
  }

  int peer_ = -1;
  object<socket_transport> transport_;
  object<recording_sink> sink_;
  object<rpcWrapper> wrapper_;
};

TEST(rpc_calls_table, every_call_ends_once_with_its_own_outcome) {
  vexa::rpcCallsEx table;
  auto first = table.add();
  auto second = table.add();
  auto third = table.add();
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(second->id(), 2u);
  EXPECT_EQ(third->id(), 3u);
  EXPECT_EQ(table.pending_count(), 3u);

  netbuf reply = netbuf::from_string("two");
  EXPECT_TRUE(table.result(2, reply, false));
  EXPECT_TRUE(reply.empty());
  netbuf late = netbuf::from_string("again");
  EXPECT_FALSE(table.result(2, late, false));
  EXPECT_EQ(late.to_string(), "again");
  EXPECT_EQ(second->wait().to_string(), "two");
  EXPECT_EQ(second->wait().to_string(), "two");

  table.cancel(1, "gave up");
  table.cancel(1, "twice");
  EXPECT_EQ(thrown_text([&] { first->wait(); }), "gave up");

  table.clear();
  EXPECT_EQ(table.pending_count(), 0u);
  const int timeout = 1;
  EXPECT_EQ(thrown_text([&] { third->wait(&timeout); }), "cleared");
  EXPECT_EQ(table.add()->id(), 4u);
}

TEST_F(wrapper_with_raw_peer, calls_go_out_with_ids_in_order_and_replies_find_their_call) {
  start(recording_sink::mode::echo);
  auto first = wrapper_->async_call(netbuf::from_string("hello"));
  auto second = wrapper_->async_call(netbuf::from_string("world"));
  wrapper_->ping();
  EXPECT_EQ(peer_reads(), "1\nhello");
  EXPECT_EQ(peer_reads(), "2\nworld");
  EXPECT_EQ(peer_reads(), "result 0\n");

  peer_sends(frame("result 2\nW\nwith newline"));
  peer_sends(frame("result 1"));
  EXPECT_EQ(second->wait().to_string(), "W\nwith newline");
  EXPECT_EQ(first->wait().to_string(), "");
  EXPECT_EQ(wrapper_->pending_count(), 0u);
}

TEST_F(wrapper_with_raw_peer, replies_that_match_no_pending_call_are_dropped) {
  start(recording_sink::mode::echo);
  auto call = wrapper_->async_call(netbuf::from_string("q"));
  EXPECT_EQ(peer_reads(), "1\nq");
  // 2^32 + 1 would name call 1 if ids wrapped at 32 bits.
  peer_sends(frame("result 4294967297\nwrong"));
  peer_sends(frame("result 7\nunknown"));
  peer_sends(frame("result 0\n"));
  EXPECT_EQ(sink_->events(1), std::vector<std::string>{"ping"});
  EXPECT_EQ(wrapper_->pending_count(), 1u);
  peer_sends(frame("result 1\nright"));
  EXPECT_EQ(call->wait().to_string(), "right");
}

TEST_F(wrapper_with_raw_peer, incoming_calls_are_answered_once_under_their_id_text) {
  struct Case {
    const char* name;
    recording_sink::mode how;
    std::string message;
    std::string event;
    std::string answer;
  };
  const Case cases[] = {
      {"call with payload", recording_sink::mode::echo, "5\nabc", "func abc", "result 5\necho:abc"},
      {"text after the id", recording_sink::mode::echo, "17 more text\nx", "func x", "result 17\necho:x"},
      {"leading blanks", recording_sink::mode::echo, "  12\nq", "func q", "result 12\necho:q"},
      {"leading zeros kept", recording_sink::mode::echo, "007\n", "func ", "result 007\necho:"},
      {"no newline", recording_sink::mode::echo, "8", "func ", "result 8\necho:"},
      {"largest id", recording_sink::mode::echo, "18446744073709551615\np", "func p",
       "result 18446744073709551615\necho:p"},
      {"reply dropped unanswered", recording_sink::mode::drop, "9\nx", "func x", "result 9\n"},
      // The id is the peer's: any word is echoed as it came.
      {"a word for an id", recording_sink::mode::echo, "hello\npayload", "func payload", "result hello\necho:payload"},
      {"a signed id", recording_sink::mode::echo, "-5\np", "func p", "result -5\necho:p"},
      {"id 0", recording_sink::mode::echo, "0\n", "func ", "result 0\necho:"},
      {"id beyond 64 bits", recording_sink::mode::echo, "18446744073709551616\n", "func ",
       "result 18446744073709551616\necho:"},
      {"other bytes in the id", recording_sink::mode::echo, "a\tb\r\0c d\nq"s, "func q",
       "result a\tb\r\0c\necho:q"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.how);
    peer_sends(frame(c.message));
    EXPECT_EQ(peer_reads(), c.answer);
    EXPECT_EQ(sink_->events(1), std::vector<std::string>{c.event});
    TearDown();
    peer_ = -1;
  }
}

TEST_F(wrapper_with_raw_peer, malformed_input_disconnects_and_reaches_no_sink) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"empty message", frame("")},
      {"empty header line", frame("\npayload")},
      {"blank header line", frame("   \npayload")},
      {"reply without id", frame("result\n")},
      {"reply id not a number", frame("result x\n")},
      {"negative reply id", frame("result -1\n")},
      {"reply id beyond 64 bits", frame("result 99999999999999999999\n")},
      {"text after the reply id", frame("result 1 more\n")},
      {"over-long header", frame(std::string(300, '7'))},
      {"negative frame length", "-5\nabcde"},
      {"huge frame length", "99999999999\n"},
      {"frame length not a number", "abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(recording_sink::mode::echo);
    peer_sends(c.raw);
    EXPECT_EQ(peer_reads(), "end of stream");
    EXPECT_EQ(sink_->events(1), std::vector<std::string>{"broken"});
    TearDown();
    peer_ = -1;
  }
}

TEST_F(wrapper_with_raw_peer, a_failing_sink_disconnects_and_its_call_is_still_answered) {
  start(recording_sink::mode::fail);
  peer_sends(frame("3\nboom"));
  EXPECT_EQ(peer_reads(), "result 3\n");
  EXPECT_EQ(peer_reads(), "end of stream");
  EXPECT_EQ(sink_->events(2), (std::vector<std::string>{"func boom", "broken"}));
}

TEST_F(wrapper_with_raw_peer, a_timed_out_call_leaves_the_table_and_its_late_reply_is_dropped) {
  start(recording_sink::mode::echo);
  const int timeout = 2;
  EXPECT_EQ(thrown_text([&] { wrapper_->call(netbuf::from_string("slow"), &timeout); }), failure_of("wait"));
  EXPECT_EQ(wrapper_->pending_count(), 0u);
  EXPECT_EQ(peer_reads(), "1\nslow");
  peer_sends(frame("result 1\nlate"));
  wrapper_->ping();
  EXPECT_EQ(peer_reads(), "result 0\n");
  EXPECT_EQ(wrapper_->pending_count(), 0u);
}

TEST_F(wrapper_with_raw_peer, broken_fails_the_waiting_call_and_closes_the_wrapper) {
  start(recording_sink::mode::keep);
  peer_sends(frame("4\nkept"));
  std::string waiter_result;
  std::thread waiter(
      [&] { waiter_result = thrown_text([&] { wrapper_->call(netbuf::from_string("waits")); }); });
  EXPECT_EQ(peer_reads(), "1\nwaits");
  EXPECT_TRUE(wrapper_->transport());
  ::close(peer_);
  peer_ = -1;
  waiter.join();
  EXPECT_EQ(waiter_result, "cleared");
  EXPECT_EQ(sink_->events(2), (std::vector<std::string>{"func kept", "broken"}));
  EXPECT_FALSE(wrapper_->transport());

  EXPECT_EQ(thrown_text([&] { wrapper_->async_call(netbuf()); }), failure_of("async_call"));
  EXPECT_EQ(thrown_text([&] { wrapper_->ping(); }), failure_of("ping"));
  EXPECT_EQ(thrown_text([&] { sink_->kept(0)->send(netbuf::from_string("too late")); }), failure_of("get"));
  EXPECT_EQ(thrown_text([&] { sink_->kept(0)->send(netbuf()); }), failure_of("send"));

  wrapper_->reopen();
  EXPECT_EQ(thrown_text([&] { wrapper_->async_call(netbuf()); }), failure_of("get"));
  EXPECT_EQ(wrapper_->pending_count(), 0u);
}

TEST_F(wrapper_with_raw_peer, a_kept_reply_is_sent_later_from_another_thread_and_only_once) {
  start(recording_sink::mode::keep);
  peer_sends(frame("21\nlater"));
  EXPECT_EQ(sink_->events(1), std::vector<std::string>{"func later"});
  std::thread answerer([&] { sink_->kept(0)->send(netbuf::from_string("done")); });
  answerer.join();
  EXPECT_EQ(peer_reads(), "result 21\ndone");
  EXPECT_EQ(thrown_text([&] { sink_->kept(0)->send(netbuf()); }), failure_of("send"));
  sink_->forget_kept();
  wrapper_->ping();
  EXPECT_EQ(peer_reads(), "result 0\n");
}

TEST_F(wrapper_with_raw_peer, destroying_the_wrapper_clears_its_calls_without_disconnecting) {
  start(recording_sink::mode::echo);
  auto call = wrapper_->async_call(netbuf::from_string("pending"));
  EXPECT_EQ(peer_reads(), "1\npending");
  transport_->set_sink(object<rptTransportSink>());
  wrapper_ = object<rpcWrapper>();
  EXPECT_EQ(thrown_text([&] { call->wait(); }), "cleared");
  peer_sends(frame("still open"));
  transport_->send(netbuf::from_string("from the transport"));
  EXPECT_EQ(peer_reads(), "from the transport");
}

TEST(rpc_wrapper_pair, calls_and_pings_work_in_both_directions) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  object<socket_transport> transports[2] = {object<socket_transport>(new socket_transport(fds[0])),
                                            object<socket_transport>(new socket_transport(fds[1]))};
  object<recording_sink> sinks[2] = {object<recording_sink>(new recording_sink(recording_sink::mode::echo)),
                                     object<recording_sink>(new recording_sink(recording_sink::mode::echo))};
  object<rpcWrapper> wrappers[2];
  for (int i = 0; i < 2; ++i) {
    wrappers[i] = object<rpcWrapper>(
        new rpcWrapper(object<rptTransport>(transports[i].get()), object<rpcWrapperSink>(sinks[i].get())));
    transports[i]->set_sink(object<rptTransportSink>(wrappers[i].get()));
    transports[i]->start();
  }

  EXPECT_EQ(wrappers[0]->call(netbuf::from_string("a to b")).to_string(), "echo:a to b");
  EXPECT_EQ(wrappers[1]->call(netbuf::from_string("b to a")).to_string(), "echo:b to a");
  EXPECT_EQ(wrappers[0]->call(netbuf()).to_string(), "echo:");
  wrappers[0]->ping();
  EXPECT_EQ(sinks[1]->events(3), (std::vector<std::string>{"func a to b", "func ", "ping"}));
  EXPECT_EQ(sinks[0]->events(1), std::vector<std::string>{"func b to a"});

  transports[0]->stop();
  EXPECT_EQ(sinks[1]->events(4).back(), "broken");
  transports[1]->stop();
}

}  // namespace
