// webapi_call: calls web API methods of a grid from the command line.
//
//   webapi_call --connect HOST:PORT [--product NAME] [--option KEY=VALUE]...
//               [--timeout SECONDS] COMMAND...
//
// Commands run in order on one client, so a login hands its session token
// to the calls after it:
//   call METHOD JSON   prints the result as compact JSON
//   login USER PASSWORD
//   logout
// Session tokens in results (a login's "data.sid", any "result.hs") are
// printed masked.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "common/webapi/webapi2.h"
#include "common/webapi/webapi2utils.h"

namespace {

constexpr const char k_usage[] =
    "usage: webapi_call --connect HOST:PORT [--product NAME] [--option KEY=VALUE]... [--timeout SECONDS]\n"
    "                   COMMAND...\n"
    "commands: call METHOD JSON | login USER PASSWORD | logout\n";

struct command {
  std::string method;
  quorjson::element arguments;
};

struct options {
  std::map<std::string, std::string> client_options;
  int timeout_seconds = 30;
  std::vector<command> commands;
};

std::optional<options> parse(int argc, char** argv, std::string& error) {
  options o;
  o.client_options["product"] = "Quor Lumvar";
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  const auto value = [&](const std::string& name) -> std::optional<std::string> {
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return std::nullopt;
    }
    return args[++i];
  };
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string name = args[i];
    const std::optional<std::string> v = value(name);
    if (!v) return std::nullopt;
    if (name == "--connect") {
      o.client_options["connect"] = *v;
    } else if (name == "--product") {
      o.client_options["product"] = *v;
    } else if (name == "--option") {
      const size_t equals = v->find('=');
      if (equals == std::string::npos || equals == 0) {
        error = "--option takes KEY=VALUE";
        return std::nullopt;
      }
      o.client_options[v->substr(0, equals)] = v->substr(equals + 1);
    } else if (name == "--timeout") {
      char* end = nullptr;
      const long seconds = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end || seconds < 1 || seconds > 3600) {
        error = "--timeout takes 1 to 3600 seconds";
        return std::nullopt;
      }
      o.timeout_seconds = static_cast<int>(seconds);
    } else {
      error = "unknown option " + name;
      return std::nullopt;
    }
  }
  if (o.client_options["connect"].empty()) {
    error = "--connect is missing";
    return std::nullopt;
  }
  while (i < args.size()) {
    const std::string& word = args[i];
    const size_t left = args.size() - i - 1;
    command c;
    if (word == "call" && left >= 2) {
      c.method = args[i + 1];
      const std::string& text = args[i + 2];
      try {
        quorjson::element::parse_json(c.arguments, text.data(), static_cast<int32_t>(text.size()));
      } catch (const vexa::exception&) {
        error = "the argument of " + c.method + " is not JSON";
        return std::nullopt;
      }
      i += 3;
    } else if (word == "login" && left >= 2) {
      c.method = "utils/login/1";
      c.arguments.get("username").make_string() = args[i + 1];
      c.arguments.get("password").make_string() = args[i + 2];
      i += 3;
    } else if (word == "logout") {
      c.method = "utils/logout/1";
      c.arguments.make_object();
      i += 1;
    } else {
      error = "unknown or incomplete command " + word;
      return std::nullopt;
    }
    o.commands.push_back(std::move(c));
  }
  if (o.commands.empty()) {
    error = "no command";
    return std::nullopt;
  }
  return o;
}

int run(const options& o) {
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;  // lives until the process ends
  (void)companion;
  // The client's log lines stay out of the output unless asked for.
  vexa::errlog::enable_errlog_stderr(std::getenv("WEBAPI_CALL_LOG") != nullptr);
  const vexa::refc_obj<vexa::webapi2::i_client> client =
      vexa::webapi2::create(o.client_options, vexa::refc_obj<vexa::webapi2::i_sink>());
  int status = 0;
  for (const command& c : o.commands) {
    const vexa::fut<quorjson::element> reply = client->call(c.method, c.arguments);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
    while (reply.status() == vexa::fut_pending && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (reply.status() == vexa::fut_pending) {
      std::fprintf(stderr, "webapi_call: %s: no answer within %d seconds\n", c.method.c_str(), o.timeout_seconds);
      status = 1;
      break;
    }
    if (const vexa::exception* e = reply.exception()) {
      std::fprintf(stderr, "webapi_call: %s: %s\n", c.method.c_str(), e->description().c_str());
      status = 1;
      break;
    }
    // Shown as the client would take it: a login's "data.sid" and any
    // "result.hs" masked.
    const std::string shown =
        quor_lumvar::webapi2utils::printable_reply(reply.get(), c.method == "utils/login/1");
    std::printf("%s\n", shown.c_str());
    std::fflush(stdout);
  }
  client->stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<options> o = parse(argc, argv, error);
  if (!o) {
    std::fprintf(stderr, "webapi_call: %s\n%s", error.c_str(), k_usage);
    return 2;
  }
  try {
    return run(*o);
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "webapi_call: %s\n", e.what());
  }
  return 1;
}
