#include "base/rpc/rpc_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/threads/locks.h"
#include "testing/support.h"

namespace {

using vexa::fut;
using vexa::rpc_call;
using vexa_testing::raw;
using vexa_testing::thrown_text;

// "value:<bytes>", "failed:<description>" or "pending".
std::string outcome(const fut<netbuf>& call) {
  switch (call.status()) {
    case vexa::fut_set:
      return "value:" + call.get().to_string();
    case vexa::fut_failed:
      return "failed:" + call.exception()->description();
    default:
      return "pending";
  }
}

class rpc_call_test : public testing::Test {
protected:
  void reply(const std::string& bytes) {
    netbuf packet = netbuf::from_string(bytes);
    calls_.received(packet);
  }

  vexa::rec_mutex owner_mutex_;
  rpc_call calls_{&owner_mutex_};
};

TEST_F(rpc_call_test, requests_get_consecutive_ids_at_their_end) {
  struct Case {
    std::string request;
    std::string sent;
  };
  const Case cases[] = {
      {"", raw({0x01, 0x01})},
      {"get", "get" + raw({0x02, 0x01})},
      {"x", "x" + raw({0x03, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    netbuf request = netbuf::from_string(c.request);
    const fut<netbuf> call = calls_.add(request);
    EXPECT_EQ(request.to_string(), c.sent);
    EXPECT_EQ(outcome(call), "pending");

    uint64_t id = 0;
    rpc_call::pop(request, id);
    EXPECT_EQ(request.to_string(), c.request);
    EXPECT_EQ(id, static_cast<uint64_t>(c.sent[c.sent.size() - 2]));
  }
}

TEST_F(rpc_call_test, replies_complete_the_call_with_their_id) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    // Outcome of calls 1 and 2.
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {"value", {"ok" + raw({0x01, 0x01})}, "value:ok", "pending"},
      {"id alone fails", {raw({0x01, 0x01})}, "failed::", "pending"},
      {"out of order", {"B" + raw({0x02, 0x01}), "A" + raw({0x01, 0x01})}, "value:A", "value:B"},
      {"unknown id", {"?" + raw({0x09, 0x01}), "?" + raw({0x00})}, "pending", "pending"},
      {"second reply ignored", {"one" + raw({0x01, 0x01}), "two" + raw({0x01, 0x01})}, "value:one", "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::rec_mutex mutex;
    rpc_call calls(&mutex);
    netbuf request;
    const fut<netbuf> first = calls.add(request);
    const fut<netbuf> second = calls.add(request);
    for (const std::string& bytes : c.replies) {
      netbuf packet = netbuf::from_string(bytes);
      calls.received(packet);
    }
    EXPECT_EQ(outcome(first), c.first);
    EXPECT_EQ(outcome(second), c.second);
  }
}

TEST_F(rpc_call_test, malformed_ids_raise_the_codec_error_and_change_nothing) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"", "error parsing packet"},
      {raw({0x02}), "error parsing packet"},
      {raw({0x01, 0x81}), "error parsing packet"},
      {"x" + raw({0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x09}),
       "number too big to be stored in native variable"},
  };
  netbuf request;
  const fut<netbuf> call = calls_.add(request);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    netbuf packet = netbuf::from_string(c.reply);
    EXPECT_EQ(thrown_text([&] { calls_.received(packet); }), c.error);
    uint64_t id = 0;
    packet = netbuf::from_string(c.reply);
    EXPECT_EQ(thrown_text([&] { rpc_call::pop(packet, id); }), c.error);
  }
  EXPECT_EQ(outcome(call), "pending");
  reply("fine" + raw({0x01, 0x01}));
  EXPECT_EQ(outcome(call), "value:fine");
}

TEST_F(rpc_call_test, clean_fails_every_pending_call) {
  netbuf request;
  const fut<netbuf> answered = calls_.add(request);
  const fut<netbuf> first = calls_.add(request);
  const fut<netbuf> second = calls_.add(request);
  reply("a" + raw({0x01, 0x01}));

  calls_.clean("connection lost");
  EXPECT_EQ(outcome(answered), "value:a");
  EXPECT_EQ(outcome(first), "failed:connection lost");
  EXPECT_EQ(outcome(second), "failed:connection lost");

  reply("late" + raw({0x02, 0x01}));
  EXPECT_EQ(outcome(first), "failed:connection lost");

  const fut<netbuf> after = calls_.add(request);
  EXPECT_EQ(request.to_string().substr(request.size() - 2), raw({0x04, 0x01})) << "ids are not reused";
  calls_.clean("again");
  EXPECT_EQ(outcome(after), "failed:again");
}

TEST_F(rpc_call_test, calls_completed_elsewhere_keep_their_outcome) {
  netbuf request;
  fut<netbuf> first = calls_.add(request);
  fut<netbuf> second = calls_.add(request);
  first.set(netbuf::from_string("mine"));
  second.set_exception(vexa::exception("cancelled"));
  reply("theirs" + raw({0x01, 0x01}));
  calls_.clean("gone");
  EXPECT_EQ(outcome(first), "value:mine");
  EXPECT_EQ(outcome(second), "failed:cancelled");
}

TEST_F(rpc_call_test, destruction_fails_pending_calls_with_clearing) {
  vexa::rec_mutex mutex;
  auto calls = std::make_unique<rpc_call>(&mutex);
  netbuf request;
  const fut<netbuf> call = calls->add(request);
  calls.reset();
  EXPECT_EQ(outcome(call), "failed:clearing");
}

// The continuation checks, from another thread, that the owner's mutex is
// free while it runs.
struct lock_probe {
  vexa::rec_mutex* mutex;
  std::atomic<bool> ran{false};
  bool mutex_was_free = false;

  static void check(void* target) {
    auto* probe = static_cast<lock_probe*>(target);
    std::future<void> taken = std::async(std::launch::async, [probe] {
      vexa::rec_lock lock(probe->mutex);
    });
    probe->mutex_was_free = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    probe->ran = true;
  }
  static void check_failure(void* target, const char*) { check(target); }
};

TEST_F(rpc_call_test, continuations_run_without_the_owners_lock) {
  struct Case {
    const char* name;
    std::function<void(rpc_call&)> complete;
  };
  const Case cases[] = {
      {"reply", [](rpc_call& calls) {
         netbuf packet = netbuf::from_string("r" + raw({0x01, 0x01}));
         calls.received(packet);
       }},
      {"clean", [](rpc_call& calls) { calls.clean("stop"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::rec_mutex mutex;
    rpc_call calls(&mutex);
    netbuf request;
    const fut<netbuf> call = calls.add(request);
    lock_probe probe{&mutex};
    call.add_notify({&probe, &lock_probe::check, &lock_probe::check_failure}, nullptr, nullptr, nullptr);
    c.complete(calls);
    EXPECT_TRUE(probe.ran);
    EXPECT_TRUE(probe.mutex_was_free);
  }
}

}  // namespace
