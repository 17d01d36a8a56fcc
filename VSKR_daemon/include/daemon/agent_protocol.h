#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The connection between the root service and the agent of each login
// session: frames, and the packets they carry in both directions.
//
// A packet is read from its end, so each message's fields are written in
// the reverse order of reading: the agent's messages end with their
// command, the service's requests with the run id. Every pop below throws
// the packet codec's vexa::exception on a broken field, and leaves the
// packet without the fields it took.
namespace daemon_impl::agent_protocol {

// The one version both ends speak; there is no negotiation.
constexpr int32_t k_version = 305441708;

// The longest frame body either end reads or writes. The run request and
// output pieces of 8,192 bytes fit well inside it; a longer announced
// length ends the connection before a buffer is sized from it.
constexpr size_t k_max_frame = 0x100000;

enum class frame_status {
  ok,        // body holds the whole frame
  closed,    // the peer ended or a read failed: the connection is over
  too_long,  // the announced length is over k_max_frame: end the connection
};

// Reads one frame's body into body: closed when the peer ends or a read
// fails first, too_long (logged "frame too long", nothing read beyond the
// length) for a length over k_max_frame.
frame_status read_frame(int fd, std::string& body);
// Writes body as one frame; false when a write fails or body is longer
// than k_max_frame (then nothing is written).
bool write_frame(int fd, const std::string& body);

// The id of the service process's next run request: the seconds since
// 1970 at its first request, "_" and a count from 1 (1700000000_1), so
// that ids never repeat within one service process. Any thread.
std::string next_run_id();

// The agent's messages, each a whole packet.
std::string hello(const std::string& session_key, int32_t version = k_version);
std::string console(bool owns_console);
std::string exit_message();

// One event of one run ("cb").
std::string report_starting(const std::string& run_id);
std::string report_session(const std::string& run_id, const std::string& session_key);
std::string report_started(const std::string& run_id, uint64_t pid);
std::string report_cout(const std::string& run_id, const std::string& text);
std::string report_error(const std::string& run_id, const std::string& text);
std::string report_stopped(const std::string& run_id, int32_t exit_code);

// The service's requests, each a whole packet.
std::string run(const std::string& run_id, const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& options);
std::string terminate(const std::string& run_id);
// Carries the empty run id, which names no run.
std::string stop_agent();

// A command, report name or run id: the next string field.
std::string pop_text(std::string& packet);

// "hello" after its command: the version, then the session key when the
// packet still holds one (an agent may leave it out).
struct hello_fields {
  int32_t version = 0;
  std::optional<std::string> session_key;
};
hello_fields pop_hello(std::string& packet);

// "console" after its command.
bool pop_console(std::string& packet);

// A report of "cb" after its run id: the name, then its argument. A name
// the protocol does not know comes back alone, nothing more taken.
struct report {
  std::string name;
  std::string text;  // "session", "cout" and "error"
  uint64_t pid = 0;  // "started"
  int32_t exit_code = 0;  // "stopped"
};
report pop_report(std::string& packet);

// A run request after its run id and "run".
struct run_request {
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
};
run_request pop_run(std::string& packet);

// The answer of an agent asked for its version.
std::string version_answer();
// Whether an installed daemon's answer to that question (its exit code and
// whole output) shows that another version now lies on disk: it answers,
// with exit code 1, a "version=" that is not this one's.
bool installed_version_differs(int exit_code, const std::string& output);

}  // namespace daemon_impl::agent_protocol
