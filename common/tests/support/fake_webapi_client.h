#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/webapi/webapi2.h"

namespace fake_webapi {

// A web API client that records each call and answers it from a script:
// the responder gives a result (JSON text, set at once), or none, which
// leaves the call open until the test answers or fails it by its index.
// Calls may come from any thread.
class fake_webapi_client final : public vexa::webapi2::i_client {
 public:
  struct call_record {
    std::string method;
    std::string arguments;  // compact JSON text
    vexa::fut<quorjson::element> result;
  };
  using responder =
      std::function<std::optional<std::string>(const std::string& method, const quorjson::element& arguments)>;

  explicit fake_webapi_client(responder respond = {}) : respond_(std::move(respond)) {}

  void stop() override {}
  void set_headers(const vexa::webapi2::string_map&) override {}
  std::string get_session_token() override { return {}; }

  vexa::fut<quorjson::element> call(const std::string& method, const quorjson::element& arguments) override {
    call_record record{method, arguments.to_javascript(), {}};
    {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(record);
    }
    if (respond_) {
      if (const std::optional<std::string> answer = respond_(method, arguments)) record.result.set(parse(*answer));
    }
    return record.result;
  }

  // Copies, so that the test reads them while calls go on.
  std::vector<call_record> calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const call_record& c : calls()) n += c.method == method;
    return n;
  }
  // The arguments of the calls of method, in order.
  std::vector<std::string> arguments_of(const std::string& method) const {
    std::vector<std::string> out;
    for (const call_record& c : calls()) {
      if (c.method == method) out.push_back(c.arguments);
    }
    return out;
  }

  void answer(size_t index, const std::string& json) { record(index).result.set(parse(json)); }
  void fail(size_t index, const std::string& reason) {
    record(index).result.set_exception(vexa::exception(reason));
  }

  // Fails every call that is still open.
  void fail_open(const std::string& reason) {
    for (call_record& c : calls()) {
      if (c.result.status() == vexa::fut_pending) c.result.set_exception(vexa::exception(reason));
    }
  }

  static quorjson::element parse(const std::string& json) {
    quorjson::element value;
    quorjson::element::parse_json(value, json.data(), static_cast<int32_t>(json.size()));
    return value;
  }

 private:
  call_record record(size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_.at(index);
  }

  responder respond_;
  mutable std::mutex lock_;
  std::vector<call_record> calls_;
};

}  // namespace fake_webapi
