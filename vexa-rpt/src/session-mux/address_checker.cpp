#include "vexa-rpt/session-mux/address_checker.h"

#include <utility>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace vexa {

namespace {

flag::item flag_2019_11_06_LIB_1051_use_additional_for_address_check(
    "2019-11-06 LIB-1051 use additional for address check", false);

const errlog k_log("address_checker");

const char* text_of(const std::map<std::string, std::string>& options, const char* key) {
  const auto found = options.find(key);
  return found == options.end() ? "" : found->second.c_str();
}

// One running check. It lives while its task or a connection callback
// holds it; its end reports a failure nobody has reported yet and frees
// the handle.
class address_checker_impl final : public refc_obj_class {
public:
  explicit address_checker_impl(refc_obj<i_address_checker> sink)
      : executor_(scheduler_pool()), sink_(std::move(sink)) {}
  ~address_checker_impl() override {
    report(nullptr);
    if (handle_) {
      autotransport_disconnect(handle_);
      autotransport_delete(handle_);
    }
  }
  address_checker_impl(const address_checker_impl&) = delete;
  address_checker_impl& operator=(const address_checker_impl&) = delete;

  void start() {
    const refc_obj<address_checker_impl> self(this);
    executor_.execute(runnable_of([self] { self->run(); }));
  }

private:
  void run() {
    std::map<std::string, std::string> options;
    sink_->get_options(options);
    handle_ = autotransport_new();
    target_ = text_of(options, "connect");
    if (target_.empty()) {
      k_log.log_fmt("empty address was given");
      return;
    }
    if (options["httpt_port"].empty()) options["httpt_port"] = "7615,443,80";
    autotransport_set_ports(handle_, options["httpt_port"].c_str());
    autotransport_set_target(handle_, target_.c_str());
    if (options.count("http")) autotransport_set_http(handle_, 1);
    if (options.count("https")) autotransport_set_https(handle_, 1);
    // The connect info then carries the options that made it work.
    autotransport_set_capture_reproduce(handle_, 1);
    const std::string service = text_of(options, "service");
    if (!service.empty()) {
      if (flag_2019_11_06_LIB_1051_use_additional_for_address_check.enabled())
        autotransport_set_automatic_additional(handle_, service.c_str());
      autotransport_set_connection_service(handle_, service.c_str());
      if (*text_of(options, "service_disable_rproxy"))
        autotransport_set_servicereconnect_disable_rproxy(handle_, service.c_str());
      else
        autotransport_set_servicereconnect(handle_, service.c_str());
    }
    const std::string product = text_of(options, "product");
    if (!product.empty()) autotransport_set_product(handle_, product.c_str());
    // The relay's keys that the caller embedded go with the handle to its
    // multiplexer.
    std::map<std::string, std::string> keys;
    for (const char* key : k_embedded_key_options)
      if (*text_of(options, key)) keys[key] = text_of(options, key);
    const std::string embedded = cgi_get_param(keys, urlencode_strict);
    if (!embedded.empty())
      autotransport_set_raw_parameters(handle_, embedded.data(), static_cast<int32_t>(embedded.size()));
    k_log.log_fmt("starting check");
    if (autotransport_connect(handle_, -1, this, &ignore_received, &on_broken, &ignore_queue_empty, &on_closed,
                              &on_channel_error, &ignore_pong) == 1) {
      k_log.log_fmt("we have connection");
      report(handle_);
      k_log.log_fmt("done");
      autotransport_disconnect(handle_);
    } else {
      k_log.log_fmt("invalid address was provided");
    }
  }

  // Only the first report reaches the caller; a connection callback and
  // the run can race for it, so the hand-over is under the library lock.
  void report(autotransport* handle) {
    refc_obj<i_address_checker> sink;
    {
      const library_lock hold;
      sink = std::move(sink_);
    }
    if (!sink) return;
    try {
      sink->check_result(handle);
    } catch (...) {
    }
  }

  void fail(const std::string& text) {
    report(nullptr);
    const errlog upgrade_log("upgrade");
    upgrade_log.log_fmt_s("broken %1%", text);
    autotransport_disconnect(handle_);
  }

  void channel_failure(int64_t channel, const std::string& text) {
    const errlog connection_log("connection");
    connection_log.log(fmt("channel %1% error: %2%").add(std::to_string(channel)).add(text).str());
    fail(text);
  }

  static void ignore_received(void*, int64_t, void*) {}
  static void ignore_queue_empty(void*) {}
  static void ignore_pong(void*, void*) {}
  static void on_broken(void* user) { static_cast<address_checker_impl*>(user)->fail("broken"); }
  static void on_closed(void* user, int64_t channel) {
    static_cast<address_checker_impl*>(user)->channel_failure(channel, "closed");
  }
  static void on_channel_error(void* user, int64_t channel, const char* text) {
    static_cast<address_checker_impl*>(user)->channel_failure(channel, text ? text : "");
  }

  autotransport* handle_ = nullptr;
  queued_executor executor_;
  std::string target_;
  refc_obj<i_address_checker> sink_;
};

}  // namespace

void start_address_checker(const refc_obj<i_address_checker>& checker) {
  const refc_obj<address_checker_impl> check(new address_checker_impl(checker));
  check->start();
}

}  // namespace vexa
