// One first-generation agent connection as the service sees it: the runs
// pending on it and every message its agent sends.

#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "asession.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "daemon/osx_session.h"

namespace daemon_impl::agents_v1 {
namespace {

const vexa::errlog g_session_log("asession");
const vexa::errlog g_daemon_log("daemon");

std::string pop_string(std::string& packet) {
  std::string text;
  vexa_packet<std::string>::pop(packet, text);
  return text;
}

int pop_int(std::string& packet) {
  int value = 0;
  vexa_packet<int>::pop(packet, value);
  return value;
}

// Only the seat's own owner may claim the console: another user's agent
// that says so would keep its processes alive past the switch and stop the
// loop that starts the real owner's agent. A console nobody can name
// confirms no claim.
bool owns_console(uint32_t uid) {
  try {
    return osx::get_console() == uid;
  } catch (const vexa::exception&) {
    return false;
  }
}

}  // namespace

uint32_t uid_of(const std::string& text) {
  std::istringstream in(text);
  long long value = 0;
  if (!(in >> value) || value < 0 || value > 0xffffffffLL) return 0;
  return static_cast<uint32_t>(value);
}

asession::asession(int fd, vexa::refc_obj<singleton> registry) : fd_(fd), registry_(std::move(registry)) {}

asession::~asession() {
  g_session_log.log_fmt("done");
  ::close(fd_);
  for (auto& [key, run] : pending) {
    try {
      run.set_exception(vexa::exception("agent gone"));
    } catch (const vexa::exception&) {
      // Completed meanwhile by another hand: its result stands.
    }
  }
}

void asession::connected(bool on) {
  singleton& registry = *registry_;
  if (on) {
    registry.console_users.erase(uid_);
    registry.agents[uid_] = vexa::refc_obj<asession>(this);
    return;
  }
  // A newer connection of the same user has taken over: what it reported
  // stays.
  const auto agent = registry.agents.find(uid_);
  if (agent == registry.agents.end() || agent->second.raw() != this) return;
  registry.console_users.erase(uid_);
  registry.agents.erase(agent);
}

agent_message read_agent_message(std::string packet, const std::function<bool(const std::string&)>& is_run) {
  agent_message read;
  read.key = pop_string(packet);
  if (is_run(read.key)) {
    read.what = agent_message::report;
    read.command = pop_string(packet);
    if (read.command == "cout") {
      read.text = pop_string(packet);
    } else if (read.command == "pid" || read.command == "exit") {
      read.value = pop_int(packet);
    }
  } else if (read.key == "console") {
    read.what = agent_message::console;
    vexa_packet<bool>::pop(packet, read.on);
  }
  return read;
}

void asession::received(const std::string& message) {
  const agent_message read =
      read_agent_message(message, [this](const std::string& key) { return pending.count(key) != 0; });
  const vexa::errlog log(read.key.c_str());
  switch (read.what) {
    case agent_message::report:
      if (read.command == "cout") {
        log.log_fmt_s("%1%", read.text);
      } else if (read.command == "pid") {
        log.log_fmt_i("pid: %1%", read.value);
      } else if (read.command == "exit") {
        log.log_fmt_i("exit: %1%", read.value);
        // Out of the table first: a continuation may start the next run of
        // the same key on this very session.
        const auto run = pending.find(read.key);
        vexa::fut<int> ended = run->second;
        pending.erase(run);
        ended.set(read.value);
      } else {
        log.log_fmt_s("unknown cmd: %1%", read.command);
      }
      return;
    case agent_message::console: break;
    case agent_message::unknown: log.log_fmt("unknown"); return;
  }
  log.log_fmt_s("on: %1%", std::to_string(uid_));
  singleton& registry = *registry_;
  g_daemon_log.log_fmt_sb("console:%1% enabled: %2%", std::to_string(uid_), read.on);
  if (read.on && !owns_console(uid_)) {
    log.log_fmt_s("console claim refused: %1%", std::to_string(uid_));
    return;
  }
  if (read.on) {
    registry.console_users.insert(uid_);
  } else {
    registry.console_users.erase(uid_);
  }
  registry.sweep();
}

}  // namespace daemon_impl::agents_v1
