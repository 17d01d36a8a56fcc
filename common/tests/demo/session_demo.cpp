// session_demo desk --grid HOST:PORT [--user NAME] [--password TEXT]
//                    [--stop-after SECONDS] [--result KEY=VALUE ...] [--quiet]
// session_demo client --grid HOST:PORT --code CODE [--result KEY=VALUE ...] [--quiet]
//
// One side of a support session, run headless against a relay grid (the
// local grid, grid/run_grid.py with grid/scenarios/session.json). The desk
// logs in, asks for a session code and prints it as "code N"; the client
// joins with that code. Each side prints every GUI hook of its session as
// "hook ..." and, once the peer link is up, "connection.status up" and
// "peer version TEXT".
//
// The desk stops the session on SIGINT or SIGTERM, or SECONDS after the
// peer link came up; the stop reaches the client through the server, and
// both end once their session has stopped. With --result the side queues
// one "results" packet of those pairs while the link is up, and posts it
// after the session has stopped ("results posted" once the server
// confirmed it). The trace goes to standard error unless --quiet.
//
// Exit status: 0 after a clean stop, 1 when the session failed (connect
// error, refused login, no stop within the time limit), 2 for bad
// arguments.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errlog.h"
#include "base/exception.h"
#include "base/init.h"
#include "base/object.h"
#include "base/task.h"
#include "base/text.h"
#include "base/xstd.h"
#include "common/configuration.h"
#include "common/notification.h"
#include "common/session.h"
#include "common/tr_callback.h"
#include "fake_plugins.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "logging_session.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "../../../flags/src/system_resolver_hook.h"

// The demo keeps its fix flags in memory, at the product's defaults, so
// that it neither reads nor writes the machine's flag store.
flag::init_item_api_v1* flag::test_hooks::system_resolver() {
  init_item_api_v1* in_memory = create_api(create_cgi());
  product_flags::init_flags(in_memory);
  return in_memory;
}

namespace {

constexpr auto k_poll = std::chrono::milliseconds(100);
// How long a side waits for its session to stop, and for the results to
// be confirmed, before it gives up.
constexpr auto k_stop_limit = std::chrono::seconds(30);
constexpr auto k_results_limit = std::chrono::seconds(60);

struct options {
  bool client = false;
  std::string grid;
  std::string code;
  std::string user = "demo";
  std::string password = "demo";
  std::optional<int64_t> stop_after_seconds;
  std::map<std::string, std::string> result;
  bool quiet = false;
};

const char k_usage[] =
    "usage: session_demo desk --grid HOST:PORT [--user NAME] [--password TEXT] [--stop-after SECONDS]\n"
    "                         [--result KEY=VALUE ...] [--quiet]\n"
    "       session_demo client --grid HOST:PORT --code CODE [--result KEY=VALUE ...] [--quiet]\n";

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The options, or an error text.
std::optional<options> parse_options(int argc, char** argv, std::string& error) {
  options o;
  if (argc < 2 || (std::strcmp(argv[1], "desk") != 0 && std::strcmp(argv[1], "client") != 0)) {
    error = "the first argument is desk or client";
    return std::nullopt;
  }
  o.client = std::strcmp(argv[1], "client") == 0;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    const bool takes_value = name == "--grid" || name == "--code" || name == "--user" || name == "--password" ||
                             name == "--stop-after" || name == "--result";
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (!takes_value) {
      error = "unknown argument " + name;
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = name + " needs a value";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (name == "--grid") {
      o.grid = value;
    } else if (name == "--code") {
      o.code = value;
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password") {
      o.password = value;
    } else if (name == "--stop-after") {
      if (!all_digits(value) || value.size() > 6) {
        error = "--stop-after takes a number of seconds";
        return std::nullopt;
      }
      o.stop_after_seconds = vexa::stream_to_int(value.c_str());
    } else {
      const size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos) {
        error = "--result takes KEY=VALUE";
        return std::nullopt;
      }
      o.result[value.substr(0, equals)] = value.substr(equals + 1);
    }
  }
  const size_t colon = o.grid.rfind(':');
  if (colon == std::string::npos || colon == 0 || !all_digits(o.grid.substr(colon + 1))) {
    error = "--grid takes HOST:PORT";
    return std::nullopt;
  }
  if (o.client && !all_digits(o.code)) {
    error = "a client needs --code with the desk's session code";
    return std::nullopt;
  }
  if (!o.client && !o.code.empty()) {
    error = "--code is for the client";
    return std::nullopt;
  }
  if (o.client && o.stop_after_seconds) {
    error = "--stop-after is for the desk";
    return std::nullopt;
  }
  return o;
}

std::atomic<bool> g_stop_requested{false};

void request_stop(int) { g_stop_requested = true; }

// One line on standard output at a time, flushed, so that a program
// reading it sees each line as it happens.
void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class demo_translator : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return text ? text : ""; }
  std::string language() override { return "en"; }
};

vexa::refc_obj<quor_lumvar::configuration_i> session_configuration(const options& o) {
  const vexa::refc_obj<quor_lumvar::configuration_i> config =
      quor_lumvar::configuration_create_session(o.client ? "demo_client" : "demo_desk");
  // Straight to the grid over TCP; no saved connect options are read.
  config->set_map("connect_params",
                  {{"connect", o.grid}, {"original", o.grid}, {"force", "direct"}, {"noreadopt", "1"}});
  if (o.client) {
    config->set("session_params.code", o.code);
  } else {
    config->set("auth.username", o.user);
    config->set("auth.password", o.password);
  }
  return config;
}

class demo_run {
public:
  demo_run(const options& o, fake_plugins::fake_host& host)
      : options_(o), session_(new logging_session::logging_session), config_(session_configuration(o)) {
    session_->record().set_observer([this](const logging_session::hook_call& call) { observe(call); });
    host.record_of(*session_);
    session_->init(o.client, config_, vexa::refc_obj<quor_lumvar::notification_i>());
  }
  ~demo_run() { session_->record().set_observer({}); }
  demo_run(const demo_run&) = delete;
  demo_run& operator=(const demo_run&) = delete;

  int run() {
    if (options_.client) {
      session_->connect();
    } else {
      session_->requestcode();
    }
    if (!wait_for_end_or_stop()) return 1;
    if (!session_->record().wait_for("cb_stopped", 1, k_stop_limit)) {
      print_line("error: the session did not stop");
      return 1;
    }
    return post_results() ? 0 : 1;
  }

private:
  // Hooks run on the session's threads; they only print and note.
  void observe(const logging_session::hook_call& call) {
    print_line("hook " + call.line());
    if (call.hook == "cb_got_code" && !call.args.empty()) print_line("code " + call.args[0]);
    if (call.hook == "cb_connect_error" || call.hook == "cb_canceled") failed_ = true;
  }

  // Watches the session until it stopped by itself, failed, or the desk
  // was asked to stop (then stops it). False when it failed.
  bool wait_for_end_or_stop() {
    std::optional<std::chrono::steady_clock::time_point> up_since;
    for (;;) {
      if (failed_) return false;
      if (session_->record().count("cb_stopped") > 0) return true;
      if (!up_since && config_->get("connection.status") == "up") {
        up_since = std::chrono::steady_clock::now();
        print_line("connection.status up");
        print_line("peer version " + config_->get("connection.remote_version"));
        if (!options_.result.empty()) session_->queue_result("results", options_.result);
      }
      const bool time_is_up = up_since && options_.stop_after_seconds &&
                              std::chrono::steady_clock::now() - *up_since >=
                                  std::chrono::seconds(*options_.stop_after_seconds);
      if (g_stop_requested || time_is_up) {
        print_line("stopping");
        session_->stop();
        return true;
      }
      std::this_thread::sleep_for(k_poll);
    }
  }

  // Posts what was queued, as the GUI does once its session has stopped.
  bool post_results() {
    const size_t queued = session_->results_pending();
    if (queued == 0) return true;
    const auto posting = vexa::start_member_call(quor_lumvar::get_executor(quor_lumvar::POOL_CONNECT),
                                                      vexa::object<quor_lumvar::session>(session_.get()),
                                                      &quor_lumvar::session::flush_session_data);
    const auto limit = std::chrono::steady_clock::now() + k_results_limit;
    while (posting.status() == vexa::fut_pending && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(k_poll);
    }
    const size_t left = session_->results_pending();
    if (left != 0) {
      print_line("error: " + std::to_string(left) + " of " + std::to_string(queued) + " results not posted");
      return false;
    }
    print_line("results posted " + std::to_string(queued));
    return true;
  }

  const options options_;
  const vexa::object<logging_session::logging_session> session_;
  const vexa::refc_obj<quor_lumvar::configuration_i> config_;
  std::atomic<bool> failed_{false};
};

int run_demo(const options& o) {
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;  // lives until the process ends
  (void)companion;
  vexa::errlog::enable_errlog_stderr(!o.quiet);
  // The relay keys and the settings the session stores stay in a folder of
  // the run's own, never in the user's home.
  const vexa_testing::temp_folder state;
  const vexa_testing::config_roots roots(state.file("user"), state.file("machine"));
  static demo_translator translator;
  quor_lumvar::session::startup(&translator);
  fake_plugins::fake_host host;
  demo_run run(o, host);
  return run.run();
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<options> o = parse_options(argc, argv, error);
  if (!o) {
    std::fprintf(stderr, "session_demo: %s\n%s", error.c_str(), k_usage);
    return 2;
  }
  ::signal(SIGINT, request_stop);
  ::signal(SIGTERM, request_stop);
  try {
    return run_demo(*o);
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "session_demo: %s\n", e.what());
  }
  return 1;
}
