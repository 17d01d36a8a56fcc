#include "daemon/agent_protocol.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "daemon/file_read.h"
#include "daemon/ipc.h"

namespace daemon_impl::agent_protocol {

namespace {

static_assert(k_max_frame == vexa::ipc::k_max_frame, "both sockets of the daemon share one frame bound");

// Pids travel as the codec's unsigned long, which must hold every u64.
static_assert(sizeof(unsigned long) == sizeof(uint64_t));

const vexa::errlog g_log("proxy");

template <typename T>
T pop(std::string& packet) {
  T value{};
  vexa_packet<T>::pop(packet, value);
  return value;
}

void push_text(std::string& packet, const std::string& text) { vexa_packet<std::string>::push(packet, text); }

std::string cb(std::string packet, const std::string& name, const std::string& run_id) {
  push_text(packet, name);
  push_text(packet, run_id);
  push_text(packet, "cb");
  return packet;
}

// The most bytes a packet integer takes: eight of magnitude and its count.
constexpr size_t k_max_integer = 9;

std::string text_report(const std::string& run_id, const char* name, const std::string& text) {
  // Room for every field from the start: an output piece is the largest
  // thing the link carries, and growing the packet would copy it again.
  std::string packet;
  packet.reserve(text.size() + std::strlen(name) + run_id.size() + std::strlen("cb") + 4 * k_max_integer);
  push_text(packet, text);
  return cb(std::move(packet), name, run_id);
}

std::string request(const std::string& run_id, const char* command) {
  std::string packet;
  push_text(packet, command);
  push_text(packet, run_id);
  return packet;
}

}  // namespace

frame_status read_frame(int fd, std::string& body) {
  uint32_t length = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&length), sizeof length)) return frame_status::closed;
  if (length > k_max_frame) {
    g_log.log("frame too long");
    return frame_status::too_long;
  }
  body.resize(length);
  return read_all(fd, body.data(), length) ? frame_status::ok : frame_status::closed;
}

bool write_frame(int fd, const std::string& body) { return vexa::ipc::write_frame(fd, body); }

std::string next_run_id() {
  // Both made on the first request, once, however many threads ask.
  static const std::string first_second = std::to_string(std::time(nullptr)) + "_";
  static std::atomic<uint32_t> count{0};
  return first_second + std::to_string(++count);
}

std::string hello(const std::string& session_key, int32_t version) {
  std::string packet;
  push_text(packet, session_key);
  vexa_packet<int>::push(packet, version);
  push_text(packet, "hello");
  return packet;
}

std::string console(bool owns_console) {
  std::string packet;
  vexa_packet<bool>::push(packet, owns_console);
  push_text(packet, "console");
  return packet;
}

std::string exit_message() {
  std::string packet;
  push_text(packet, "exit");
  return packet;
}

std::string report_starting(const std::string& run_id) { return cb({}, "starting", run_id); }

std::string report_session(const std::string& run_id, const std::string& session_key) {
  return text_report(run_id, "session", session_key);
}

std::string report_started(const std::string& run_id, uint64_t pid) {
  std::string packet;
  vexa_packet<unsigned long>::push(packet, pid);
  return cb(std::move(packet), "started", run_id);
}

std::string report_cout(const std::string& run_id, const std::string& text) {
  return text_report(run_id, "cout", text);
}

std::string report_error(const std::string& run_id, const std::string& text) {
  return text_report(run_id, "error", text);
}

std::string report_stopped(const std::string& run_id, int32_t exit_code) {
  std::string packet;
  vexa_packet<int>::push(packet, exit_code);
  return cb(std::move(packet), "stopped", run_id);
}

std::string run(const std::string& run_id, const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& options) {
  std::string packet;
  for (const auto& [key, value] : options) {
    push_text(packet, key);
    push_text(packet, value);
  }
  vexa_packet<unsigned long>::push(packet, options.size());
  // Last to first, so that the reader takes them back in their order.
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg) push_text(packet, *arg);
  vexa_packet<unsigned long>::push(packet, args.size());
  push_text(packet, binary);
  push_text(packet, "run");
  push_text(packet, run_id);
  return packet;
}

std::string terminate(const std::string& run_id) { return request(run_id, "terminate"); }

std::string stop_agent() { return request("", "stop_agent"); }

std::string pop_text(std::string& packet) { return pop<std::string>(packet); }

hello_fields pop_hello(std::string& packet) {
  hello_fields fields;
  fields.version = pop<int>(packet);
  if (!packet.empty()) fields.session_key = pop<std::string>(packet);
  return fields;
}

bool pop_console(std::string& packet) { return pop<bool>(packet); }

report pop_report(std::string& packet) {
  report event;
  event.name = pop<std::string>(packet);
  if (event.name == "session" || event.name == "cout" || event.name == "error") {
    event.text = pop<std::string>(packet);
  } else if (event.name == "started") {
    event.pid = pop<unsigned long>(packet);
  } else if (event.name == "stopped") {
    event.exit_code = pop<int>(packet);
  }
  return event;
}

run_request pop_run(std::string& packet) {
  run_request request;
  request.binary = pop<std::string>(packet);
  // The counts are only loop bounds: every element is taken from bytes the
  // frame really holds, so a forged count runs out of packet, never memory.
  for (auto count = pop<unsigned long>(packet); count > 0; --count) request.args.push_back(pop<std::string>(packet));
  for (auto count = pop<unsigned long>(packet); count > 0; --count) {
    std::string value = pop<std::string>(packet);
    std::string key = pop<std::string>(packet);
    request.options.insert_or_assign(std::move(key), std::move(value));
  }
  return request;
}

std::string version_answer() { return "version=" + std::to_string(k_version) + "\n"; }

bool installed_version_differs(int exit_code, const std::string& output) {
  return exit_code == 1 && output.find("version=") != std::string::npos &&
         output.find("version=" + std::to_string(k_version)) == std::string::npos;
}

}  // namespace daemon_impl::agent_protocol
