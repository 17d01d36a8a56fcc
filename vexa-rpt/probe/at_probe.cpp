// at_probe [--connect] KEY=VALUE...
//
// Builds the automatic transport selection from the options given as
// KEY=VALUE (a KEY without "=" has an empty value) and prints one line per
// candidate, as the selection reports it. Without --connect the list is
// only reported (test mode), in the order the attempts would take. With
// --connect the attempts are made: the probe prints the report line of
// every attempt, then "kind: K", "description: D" and "elapsed ms: N" for
// the first working transport, which it closes again. Exit status 0 on
// success, 1 with the reason on standard error otherwise, 2 on bad usage.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/rpc/rpt_transport.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "probe_support.h"

namespace {

struct options {
  bool connect = false;
  vexa::string_map selection;
};

bool parse_options(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--connect") {
      out.connect = true;
      continue;
    }
    if (argument.empty() || argument[0] == '-') return false;
    const size_t equals = argument.find('=');
    out.selection[argument.substr(0, equals)] = equals == std::string::npos ? "" : argument.substr(equals + 1);
  }
  return !out.selection.empty();
}

void print_report(void*, std::string line) { std::printf("%s\n", line.c_str()); }

// The transport is closed right after the search; nothing it delivers
// matters here.
class idle_sink : public rptTransportSink {
public:
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {}
};

void run(options o) {
  if (!o.connect) o.selection["test"] = "";
  std::string last_success;
  vexa::AutoTransport selection(o.selection, last_success, vexa::qexecutor{}, "ATPROBE");
  selection.set_report(&print_report, nullptr);
  // The listing swallows every failure; a "connect" that does not parse is
  // to show.
  selection.init();
  if (!o.connect) {
    selection.get_transports();
    return;
  }
  std::string kind;
  std::string description;
  vexa::string_map success;
  const auto started = std::chrono::steady_clock::now();
  const vexa::object<rptTransport> transport =
      selection.get_next(vexa::object<rptTransportSink>(new idle_sink), false, vexa::AutoTransport::default_timeout,
                         &kind, &description, &success);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (transport) transport->disconnect();
  std::printf("kind: %s\ndescription: %s\nelapsed ms: %lld\n", kind.c_str(), description.c_str(),
              static_cast<long long>(elapsed.count()));
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: at_probe [--connect] KEY=VALUE...\n");
    return 2;
  }
  return probe::run_reporting("at_probe", [&] { run(o); });
}
