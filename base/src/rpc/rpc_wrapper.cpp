#include "base/rpc/rpc_wrapper.h"

#include <utility>

#include "base/core/exception.h"
#include "base/text/text.h"
#include "base/threads/locks.h"

namespace vexa {

namespace {

// Longer than any header this protocol makes; a message without a newline
// this early is not ours, and is not copied into a string to find out.
constexpr int k_max_header = 256;

// The id of a reply as the peer must write it, since ours are numbers:
// decimal digits only, fitting in 64 bits. Anything else (a sign, a blank,
// other text, an overflow) throws.
uint64_t parse_id(const std::string& text) {
  if (text.empty() || text.size() > 20) throw exception::function("received");
  uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw exception::function("received");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (id > (UINT64_MAX - digit) / 10) throw exception::function("received");
    id = id * 10 + digit;
  }
  return id;
}

std::string without_leading_blanks(const std::string& text) {
  const size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

rpcCallsEx::rpcCall_i::rpcCall_i(uint64_t id) : id_(id) {}

netbuf rpcCallsEx::rpcCall_i::wait(const int* timeout_seconds) {
  if (timeout_seconds) {
    if (!done_.wait(*timeout_seconds)) throw exception::function("wait");
  } else {
    done_.wait();
  }
  // An ended call stays ended for every later wait.
  done_.post();
  if (failed_) throw exception(result_.to_string());
  return result_;
}

rpcCallsEx::~rpcCallsEx() { clear(); }

refc_obj<rpcCallsEx::rpcCall_i> rpcCallsEx::add() {
  rec_lock lock(mutex_);
  refc_obj<rpcCall_i> call(new rpcCall_i(next_id_++));
  calls_.emplace(call->id(), call);
  return call;
}

bool rpcCallsEx::result(uint64_t id, netbuf& payload, bool failed) {
  rec_lock lock(mutex_);
  const auto found = calls_.find(id);
  if (found == calls_.end()) return false;
  rpcCall_i& call = *found->second;
  call.result_.swap(payload);
  call.failed_ = failed;
  call.done_.post();
  calls_.erase(found);
  return true;
}

void rpcCallsEx::cancel(uint64_t id, const std::string& text) {
  netbuf payload = netbuf::from_string(text);
  result(id, payload, true);
}

void rpcCallsEx::clear() {
  rec_lock lock(mutex_);
  for (auto& [id, call] : calls_) {
    call->result_ = netbuf::from_string("cleared");
    call->failed_ = true;
    call->done_.post();
  }
  calls_.clear();
}

size_t rpcCallsEx::pending_count() const {
  rec_lock lock(mutex_);
  return calls_.size();
}

rpcWrapperSink::reply::~reply() = default;
rpcWrapperSink::~rpcWrapperSink() = default;

class rpcWrapper::reply_impl : public rpcWrapperSink::reply {
public:
  reply_impl(std::string id_text, const object<rpcWrapper>& wrapper)
      : id_text_(std::move(id_text)), wrapper_(wrapper) {}
  reply_impl(const reply_impl&) = delete;
  reply_impl& operator=(const reply_impl&) = delete;

  ~reply_impl() override {
    try {
      send_once(netbuf());
    } catch (...) {
    }
  }

  void send(const netbuf& payload) override { send_once(payload); }

private:
  void send_once(const netbuf& payload) {
    library_lock lock;
    if (sent_) throw exception::function("send");
    sent_ = true;
    netbuf message(payload);
    message.prepend("result " + id_text_ + "\n");
    wrapper_->transport_->send(message);
  }

  const std::string id_text_;
  bool sent_ = false;
  const object<rpcWrapper> wrapper_;
};

rpcWrapper::rpcWrapper(const object<rptTransport>& transport, const object<rpcWrapperSink>& sink)
    : transport_(transport), sink_(sink) {}

rpcWrapper::~rpcWrapper() {
  {
    library_lock lock;
    destroying_ = true;
    closed_ = true;
  }
  calls_.clear();
}

void rpcWrapper::reopen() {
  library_lock lock;
  closed_ = false;
}

refc_obj<rpcCallsEx::rpcCall_i> rpcWrapper::async_call(const netbuf& request) {
  refc_obj<rpcCallsEx::rpcCall_i> pending = calls_.add();
  try {
    library_lock lock;
    if (closed_) throw exception::function("async_call");
    netbuf message(request);
    message.prepend(std::to_string(pending->id()) + "\n");
    transport_->send(message);
  } catch (...) {
    calls_.cancel(pending->id(), "error");
    throw;
  }
  return pending;
}

netbuf rpcWrapper::call(const netbuf& request, const int* timeout_seconds) {
  refc_obj<rpcCallsEx::rpcCall_i> pending = async_call(request);
  try {
    return pending->wait(timeout_seconds);
  } catch (...) {
    calls_.cancel(pending->id(), "timeout");
    throw;
  }
}

void rpcWrapper::ping() {
  library_lock lock;
  if (closed_) throw exception::function("ping");
  transport_->send(netbuf::from_string("result 0\n"));
}

void rpcWrapper::received(const netbuf& message) {
  {
    library_lock lock;
    if (destroying_) return;
  }
  try {
    handle(message);
  } catch (...) {
    disconnect_transport();
  }
}

void rpcWrapper::handle(const netbuf& message) {
  const int newline = message.find('\n', k_max_header + 1);
  if (newline < 0 && message.size() > k_max_header) throw exception::function("received");
  const int header_length = newline < 0 ? message.size() : newline;
  std::string header = netbuf(message, 0, header_length).to_string();
  netbuf payload = newline < 0 ? netbuf() : netbuf(message, newline + 1, message.size() - newline - 1);

  const std::string word = strtok(&header, " ");
  if (word == "result") {
    const uint64_t id = parse_id(without_leading_blanks(header));
    if (calls_.result(id, payload, false) || id != 0) return;
    object<rpcWrapperSink> sink;
    {
      library_lock lock;
      sink = sink_;
    }
    sink->ping();
    return;
  }

  // Whatever the peer chose as the call's id is echoed as it came; the word
  // holds no blank and no line feed, so the reply stays one header line.
  object<rpcWrapperSink> sink;
  object<rpcWrapper> self;
  {
    library_lock lock;
    sink = sink_;
    sink.get();
    self = object<rpcWrapper>(this);
  }
  const object<rpcWrapperSink::reply> answer(new reply_impl(word, self));
  sink->func(payload, answer);
}

void rpcWrapper::broken() {
  object<rpcWrapperSink> sink;
  {
    library_lock lock;
    closed_ = true;
    transport_ = object<rptTransport>();
    sink = sink_;
    sink_ = object<rpcWrapperSink>();
  }
  calls_.clear();
  sink->broken();
}

void rpcWrapper::queue_empty() {}

object<rptTransport> rpcWrapper::transport() const {
  library_lock lock;
  return transport_;
}

void rpcWrapper::disconnect_transport() {
  try {
    object<rptTransport> transport;
    {
      library_lock lock;
      transport = transport_;
    }
    if (transport) transport->disconnect();
  } catch (...) {
  }
}

}  // namespace vexa
