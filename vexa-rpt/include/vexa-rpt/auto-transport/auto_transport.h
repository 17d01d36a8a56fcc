#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/conn_ssl_params.h"
#include "vexa-rpt/tls/ssl_context.h"

// The automatic transport selection: from one option map it builds the
// ordered list of ways to reach a relay server (each target host times each
// transport kind, direct connections once per port) and then tries them one
// at a time until one of them yields a working rptTransport.

namespace vexa {

class httpt_password;

using string_map = std::map<std::string, std::string>;

// The report callback: one line per attempt, with the context given to
// set_report.
using at_report_function = void (*)(void* context, std::string line);

// Something that sits between the selection and its user, such as a queue
// that hides reconnects. The order of the virtual operations is part of the
// interface. Held through vexa::object.
class AutoTransportFilter {
public:
  // The user's sink as the filter sees it: it receives what the connected
  // transport delivers, and decides what the user finally gets.
  class Sink : public rptTransportSink {
  public:
    // Takes the transport just connected (with the time-out in seconds and
    // the options that made it work) and returns the transport handed to
    // the user. Throwing rejects the connection.
    virtual object<rptTransport> finish(const object<rptTransport>& transport, int64_t timeout_s,
                                        string_map* success_options) = 0;
  };

  AutoTransportFilter() = default;
  AutoTransportFilter(const AutoTransportFilter&) = delete;
  AutoTransportFilter& operator=(const AutoTransportFilter&) = delete;
  virtual ~AutoTransportFilter() = default;

  // Called once, when the selection builds its list.
  virtual void configure(const string_map& options, const std::string& name, at_report_function report,
                         void* report_context, const object<httpt_password>& password) = 0;
  virtual object<Sink> make_sink(const object<rptTransportSink>& user_sink) = 0;
};

// One series of connection attempts. Used by one thread at a time; its
// owner keeps it for the whole series, so that later calls continue after
// the candidate that worked last.
class AutoTransport {
public:
  // One way to reach one target.
  struct candidate {
    // One of the transport kinds, e.g. "direct" or "httpt-proxy".
    std::string kind;
    // args[0] the target host; args[1] "1" for strict TLS (empty
    // otherwise), except for the two GET/POST tunnel kinds, where args[1]
    // is the load-balancer pattern (option "original") and args[2] the
    // strict flag.
    std::vector<std::string> args;
    std::vector<uint16_t> ports;
    // Higher is tried first.
    int32_t priority = 0;
    int32_t lb = no_lb_server;

    // The packet-codec text kept between connections for the candidate
    // that worked last. The priority is not part of it.
    std::string serialise() const;
    // The candidate such a text holds, with priority 0. Throws
    // vexa::exception when the text is not one.
    static candidate deserialise(const std::string& text);
  };

  // The web proxies for one target host, looked up the first time a proxy
  // kind is tried for it.
  struct proxy_record {
    std::string http_proxy;
    std::string https_proxy;
    std::string pac;
    std::string bypass;
    std::string user;
    std::string password;
    bool detected = false;
    bool force_auth = false;
  };

  // Seconds per attempt that the usual callers pass to get_next.
  static constexpr int64_t default_timeout = 20;

  // last_success is the caller's and must outlive the object: init reads
  // it, every success rewrites it, every get_next clears it first. An empty
  // executor takes one of the connection pool's queued executors. Only the
  // key "test" is looked at here; everything else waits for init.
  AutoTransport(const string_map& options, std::string& last_success, const qexecutor& executor,
                const std::string& name_base);
  AutoTransport(const AutoTransport&) = delete;
  AutoTransport& operator=(const AutoTransport&) = delete;
  ~AutoTransport();

  void set_report(at_report_function report, void* context);
  // An empty handle removes the prompt.
  void set_httpt_password(const object<httpt_password>& password);
  // Must come before the first get_next: the filter is configured by init.
  // An empty handle removes it.
  void set_filter(const object<AutoTransportFilter>& filter);

  // Builds the candidate list from the options, once; a second call, also
  // after a failed first one, does nothing. Throws vexa::exception "Error
  // parsing <address:ports...> parameter" when "connect" does not parse.
  void init();
  // Runs init; 0 internal, 1 strict.
  int32_t get_ssl_mode();
  const conn_ssl_params& get_conn_ssl_params();
  // The list as init left it, in the order of the attempts.
  const std::vector<candidate>& get_candidates() const { return candidates_; }

  // Tries candidates from the current position on, each with timeout_s
  // (replaced by option "connect_timeout" when that is set). With
  // single_attempt only one real attempt is made and a failure gives an
  // empty handle; otherwise the search goes on (with the retry passes)
  // and throws vexa::exception "Could not find any working transport" when
  // nothing works. The outputs may be null.
  object<rptTransport> get_next(const object<rptTransportSink>& sink, bool single_attempt, int64_t timeout_s,
                                std::string* kind, std::string* description, string_map* success_options);
  // get_next without the filter.
  object<rptTransport> get_next_(const object<rptTransportSink>& sink, bool single_attempt, int64_t timeout_s,
                                 std::string* kind, std::string* description, string_map* success_options);
  // Reports every candidate through the report callback without
  // connecting.
  void get_transports();

  // Sets "additional" to "0:" + server + "/".
  static void automatic_additional(string_map& options, const std::string& server);

  // The values of "http_proxy_user" and "http_proxy_password".
  void get_http_proxy_account(std::string& user, std::string& password);
  // The proxies for host, detected on the first call and kept while the
  // object lives.
  proxy_record& get_http_proxy_data(const std::string& host);

private:
  void build_candidates(const std::vector<target_pair>& targets, const std::vector<int>& direct_ports,
                        int http_port, int https_port, bool strict, bool hinted);
  void apply_boost();
  void apply_force_order();
  void promote_last_success();

  // One candidate: reported, then (unless in test mode) connected. An
  // empty handle is a failed attempt, or with reported_only set one that
  // was only reported.
  object<rptTransport> attempt(const candidate& c, const object<rptTransportSink>& sink, int64_t timeout_s,
                               std::string* description, bool& reported_only);
  // What a caller needs to connect the way c just did.
  void fill_success_options(const candidate& c, string_map& options);

  std::string name_;
  errlog log_;
  executor executor_;
  std::vector<candidate> candidates_;
  std::string* last_success_;
  at_report_function report_ = nullptr;
  void* report_context_ = nullptr;
  object<httpt_password> password_;
  bool test_ = false;
  int32_t next_ = 0;
  int32_t mtu_ = 0;
  bool initialised_ = false;
  int32_t ssl_mode_ = 0;
  conn_ssl_params ssl_params_;
  string_map options_;
  syscert_ctx syscert_;
  int32_t retries_ = 0;
  int32_t retry_interval_ = 0;
  int64_t connect_timeout_ = 0;
  std::map<std::string, proxy_record> proxies_;
  object<AutoTransportFilter> filter_;
  // Kind name to its position in option "force"; empty when not forcing.
  std::map<std::string, int> force_;
};

// Start-up hook of the selection, called by the connection module's
// start-up: makes the ring of conn_pool_next_queued. A second call keeps
// the ring it made.
void init_conn_at_();

}  // namespace vexa
