#pragma once

// Small pieces that the tests' own HTTP, proxy and WebSocket peers share:
// reading a request head off a socket, picking a field out of it, the
// WebSocket accept value, and waiting for the client's side to settle.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/threads/time.h"
#include "net_test_support.h"
#include "vexa-rpt/tcp/netmt.h"

namespace net_test {

// Reads byte by byte up to and with the blank line; false when the
// connection ends first.
inline bool read_http_head(int descriptor, std::string& head) {
  head.clear();
  char byte;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(descriptor, &byte, 1, 0) != 1) return false;
    head += byte;
  }
  return true;
}

// The value of the first field spelt exactly name, "" when there is none.
inline std::string field_of(const std::string& head, const std::string& name) {
  const size_t start = head.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const size_t value = start + name.size() + 4;
  return head.substr(value, head.find("\r\n", value) - value);
}

// What a WebSocket server answers to the client's key.
inline std::string websocket_accept(const std::string& key) {
  xstd::sha1 digest;
  const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  digest.update(keyed.data(), keyed.size());
  const std::string sum = digest.finish();
  return xstd::encode_base64(sum.data(), sum.size(), xstd::base64_encoding).to_string();
}

// Waits until the peer of descriptor has closed its end.
inline bool peer_closes(int descriptor) {
  char byte;
  pollfd entry{descriptor, POLLIN, 0};
  while (::poll(&entry, 1, static_cast<int>(generous_ms)) == 1) {
    const ssize_t n = ::recv(descriptor, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

// Returns once the scheduler has run every timed task due now (on the
// manual clock of a test); false when it did not within the bound.
inline bool scheduler_caught_up() {
  std::promise<void> ran;
  vexa::schedule_task_executor(vexa::relative_time(), vexa::stt_absolute, vexa::executor(),
                               vexa::runnable_of([&ran] { ran.set_value(); }));
  return ran.get_future().wait_for(generous) == std::future_status::ready;
}

// Waits until the process holds count transports.
inline bool transports_drop_to(int32_t count) {
  const auto give_up = std::chrono::steady_clock::now() + generous;
  while (vexa::g_netmt_transport_counter.load() != count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace net_test
