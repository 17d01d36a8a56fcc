#include "launchd/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/core/exception.h"

namespace launchd {

namespace {

[[noreturn]] void usage_error(const std::string& reason) { throw vexa::exception(reason); }

std::optional<uid_t> parse_uid(const std::string& text) {
  uid_t uid = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, uid);
  if (text.empty() || text[0] == '+' || error != std::errc() || stop != end || uid == static_cast<uid_t>(-1))
    return std::nullopt;
  return uid;
}

// "system" or "gui/<uid>" with what follows the domain's "/" in rest
// (empty when nothing does); nothing when the text names no domain.
std::optional<domain_target> split_target(const std::string& text, std::string& rest) {
  std::string domain = text;
  rest.clear();
  const size_t first = text.find('/');
  if (text.compare(0, 4, "gui/") == 0) {
    const size_t second = text.find('/', 4);
    domain = text.substr(4, second == std::string::npos ? std::string::npos : second - 4);
    if (second != std::string::npos) rest = text.substr(second + 1);
    const std::optional<uid_t> uid = parse_uid(domain);
    if (!uid) return std::nullopt;
    return domain_target{false, *uid};
  }
  if (first != std::string::npos) {
    domain = text.substr(0, first);
    rest = text.substr(first + 1);
  }
  if (domain != "system") return std::nullopt;
  return domain_target{true, 0};
}

domain_target domain_only(const std::string& text) {
  std::string rest;
  const std::optional<domain_target> target = split_target(text, rest);
  if (!target || !rest.empty()) usage_error("\"" + text + "\" is no domain (system or gui/<uid>)");
  return *target;
}

void service(const std::string& text, request& parsed) {
  std::string rest;
  const std::optional<domain_target> target = split_target(text, rest);
  if (!target || rest.empty() || rest.find('/') != std::string::npos)
    usage_error("\"" + text + "\" is no service (system/<label> or gui/<uid>/<label>)");
  parsed.domain = target;
  parsed.label = rest;
}

void expect_count(const std::vector<std::string>& arguments, size_t low, size_t high) {
  const size_t given = arguments.size() - 1;
  if (given < low || given > high) usage_error(arguments[0] + ": wrong number of arguments");
}

}  // namespace

std::string domain_target::name() const { return system ? "system" : "gui/" + std::to_string(uid); }

request parse_request(const std::vector<std::string>& arguments) {
  if (arguments.empty()) usage_error("no verb given");
  request parsed;
  const std::string& verb = arguments[0];
  if (verb == "list") {
    expect_count(arguments, 0, 1);
    parsed.action = request::verb::list;
    if (arguments.size() == 2) parsed.label = arguments[1];
  } else if (verb == "enable") {
    expect_count(arguments, 1, 1);
    parsed.action = request::verb::enable;
    service(arguments[1], parsed);
  } else if (verb == "bootout") {
    expect_count(arguments, 1, 2);
    parsed.action = request::verb::bootout;
    if (arguments.size() == 2) {
      service(arguments[1], parsed);
    } else {
      parsed.domain = domain_only(arguments[1]);
      parsed.path = arguments[2];
    }
  } else if (verb == "kickstart") {
    expect_count(arguments, 1, 2);
    parsed.action = request::verb::kickstart;
    if (arguments.size() == 3 && arguments[1] != "-k") usage_error("kickstart: unknown option " + arguments[1]);
    parsed.kill_first = arguments.size() == 3;
    service(arguments.back(), parsed);
  } else if (verb == "bootstrap") {
    expect_count(arguments, 2, 2);
    parsed.action = request::verb::bootstrap;
    parsed.domain = domain_only(arguments[1]);
    parsed.path = arguments[2];
  } else if (verb == "load" || verb == "unload") {
    parsed.action = verb == "load" ? request::verb::load : request::verb::unload;
    size_t next = 1;
    for (; next + 1 < arguments.size(); ++next) {
      if (arguments[next] == "-w" && !parsed.override_disabled) {
        parsed.override_disabled = true;
      } else if (arguments[next] == "-S" && parsed.session_type.empty() && next + 2 < arguments.size() &&
                 !arguments[next + 1].empty()) {
        parsed.session_type = arguments[++next];
      } else {
        usage_error(verb + ": unknown option " + arguments[next]);
      }
    }
    if (next + 1 != arguments.size() || arguments[next][0] == '-') usage_error(verb + ": no job file given");
    parsed.path = arguments[next];
  } else if (verb == "job-pids") {
    expect_count(arguments, 0, 0);
    parsed.action = request::verb::job_pids;
  } else {
    usage_error("unknown verb \"" + verb + "\"");
  }
  const bool takes_file = parsed.action == request::verb::bootstrap || parsed.action == request::verb::load ||
                          parsed.action == request::verb::unload ||
                          (parsed.action == request::verb::bootout && parsed.label.empty());
  if (takes_file && parsed.path.empty()) usage_error(verb + ": the job file's path is empty");
  return parsed;
}

std::vector<std::string> request_arguments(const request& parsed) {
  const auto service_name = [&] { return parsed.domain->name() + "/" + parsed.label; };
  switch (parsed.action) {
    case request::verb::list:
      if (parsed.label.empty()) return {"list"};
      return {"list", parsed.label};
    case request::verb::enable:
      return {"enable", service_name()};
    case request::verb::bootout:
      if (parsed.label.empty()) return {"bootout", parsed.domain->name(), parsed.path};
      return {"bootout", service_name()};
    case request::verb::kickstart:
      if (parsed.kill_first) return {"kickstart", "-k", service_name()};
      return {"kickstart", service_name()};
    case request::verb::bootstrap:
      return {"bootstrap", parsed.domain->name(), parsed.path};
    case request::verb::load:
    case request::verb::unload: {
      std::vector<std::string> arguments = {parsed.action == request::verb::load ? "load" : "unload"};
      if (parsed.override_disabled) arguments.emplace_back("-w");
      if (!parsed.session_type.empty()) arguments.insert(arguments.end(), {"-S", parsed.session_type});
      arguments.push_back(parsed.path);
      return arguments;
    }
    case request::verb::job_pids:
      return {"job-pids"};
  }
  return {};
}

std::string encode_request(const std::vector<std::string>& arguments) {
  std::string bytes;
  for (const std::string& argument : arguments) {
    bytes += argument;
    bytes += '\0';
  }
  return bytes;
}

std::optional<std::vector<std::string>> decode_request(const std::string& bytes) {
  if (!bytes.empty() && bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\0', start);
    arguments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string encode_reply(const reply& answer) { return std::to_string(answer.code) + "\n" + answer.text; }

std::optional<reply> decode_reply(const std::string& bytes) {
  const size_t line_end = bytes.find('\n');
  if (line_end == std::string::npos || line_end == 0 || line_end > 4) return std::nullopt;
  reply answer;
  const auto [stop, error] = std::from_chars(bytes.data(), bytes.data() + line_end, answer.code);
  if (error != std::errc() || stop != bytes.data() + line_end || answer.code < 0 || answer.code > 255)
    return std::nullopt;
  answer.text = bytes.substr(line_end + 1);
  return answer;
}

reply call_supervisor(const std::string& socket_path, const std::vector<std::string>& arguments) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path)
    return {exit_unreachable, "the control socket's path is too long: " + socket_path + "\n"};
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {exit_unreachable, "no socket: " + vexa::system_error_string() + "\n"};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = vexa::system_error_string();
    ::close(fd);
    return {exit_unreachable, "no job supervisor answers on " + socket_path + ": " + why + "\n"};
  }
  const std::string bytes = encode_request(arguments);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    sent += static_cast<size_t>(done);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (std::optional<reply> answer = decode_reply(received)) return *answer;
  return {exit_protocol, "the job supervisor's reply could not be read\n"};
}

const char* launchctl_usage() {
  return "usage: launchctl <verb> [arguments]\n"
         "  list [label]                     jobs of your domain, or one job (exit 113 when not loaded)\n"
         "  enable <service>                 allow the job to load (jobs here are never disabled)\n"
         "  bootout <service>                unload a job and stop its program\n"
         "  bootout <domain> <file>          unload the job loaded from a job file\n"
         "  kickstart [-k] <service>         start the job's program; -k stops a running one first\n"
         "  bootstrap <domain> <file>        load a job file into a domain\n"
         "  load [-w] [-S <type>] <file>     load a job file into your domain\n"
         "  unload [-w] [-S <type>] <file>   unload the job of a job file from your domain\n"
         "domains: system, gui/<uid>; services: system/<label>, gui/<uid>/<label>\n"
         "your domain: system for root, else gui/<your uid>\n"
         "exit codes:\n"
         "    0  done\n"
         "   17  the label is already loaded in the domain\n"
         "   64  unknown verb or arguments\n"
         "   65  the job file holds no usable job, or is not named <Label>.plist\n"
         "   66  the job file cannot be opened\n"
         "   67  that user has no graphical session\n"
         "   69  no job supervisor answers\n"
         "   76  the job supervisor's reply could not be read\n"
         "   77  not permitted: the system domain is root's, gui/<uid> root's and that user's\n"
         "   78  the job file is not root's, is writable by group or others, or is a link\n"
         "   79  the job's LimitLoadToSessionType leaves out that session\n"
         "  113  no such job is loaded in the domain\n";
}

}  // namespace launchd
