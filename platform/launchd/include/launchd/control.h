#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The launchctl stand-in's verbs and their answers, and the control socket
// that carries them to the supervisor: a request is the verb and its
// arguments, each ended by a NUL byte, then the client shuts its writing
// side; the reply is the exit code in decimal, a line end and the text to
// print, then the supervisor closes. The supervisor takes the caller's
// user id from the socket (SO_PEERCRED), never from the request.
namespace launchd {

// The exit codes of launchctl, which the supervisor answers with.
enum exit_code : int {
  exit_ok = 0,
  exit_already_loaded = 17,   // bootstrap or load of a label already loaded in the domain
  exit_usage = 64,            // unknown verb or argument form
  exit_malformed_file = 65,   // the job file holds no usable job, or is not named "<Label>.plist"
  exit_missing_file = 66,     // the job file cannot be opened
  exit_no_session = 67,       // gui/<uid>: that user has no graphical session
  exit_unreachable = 69,      // no supervisor answers on the control socket
  exit_protocol = 76,         // the supervisor's reply could not be read
  exit_not_permitted = 77,    // the system domain is root's, gui/<uid> root's and that user's
  exit_untrusted_file = 78,   // the job file is not root's, writable by group or others, or a link
  exit_session_type = 79,     // the job's LimitLoadToSessionType leaves out this session
  exit_not_loaded = 113,      // no job of that label (or file) is loaded in the domain
};

// gui/<uid>, or the system domain.
struct domain_target {
  bool system = true;
  uid_t uid = 0;

  std::string name() const;  // "system" or "gui/<uid>"
  bool operator==(const domain_target&) const = default;
};

struct request {
  enum class verb {
    list,       // list [label]: the caller's own domain
    enable,     // enable <service>: jobs here are never disabled
    bootout,    // bootout <service> | bootout <domain> <file>
    kickstart,  // kickstart [-k] <service>
    bootstrap,  // bootstrap <domain> <file>
    load,       // load [-w] [-S <type>] <file>: the caller's own domain
    unload,     // unload [-w] [-S <type>] <file>: the caller's own domain
    job_pids,   // every running job's domain, label and pid (root only; for tests, no launchctl verb)
  };
  verb action = verb::list;
  std::optional<domain_target> domain;  // absent: the caller's own domain
  std::string label;                    // list (may be empty), enable, bootout by label, kickstart
  std::string path;                     // bootstrap, load, unload, bootout by file
  bool kill_first = false;              // kickstart -k
  bool override_disabled = false;       // load -w, unload -w
  std::string session_type;             // load -S, unload -S

  bool operator==(const request&) const = default;
};

// Reads launchctl's arguments (without the program name). Targets are
// "system", "gui/<uid>" (each with or without a final "/") and services
// "system/<label>", "gui/<uid>/<label>", the uid a decimal number. Throws
// vexa::exception saying what is wrong on an unknown verb or form.
request parse_request(const std::vector<std::string>& arguments);
// The arguments that parse_request reads back as the same request.
std::vector<std::string> request_arguments(const request& parsed);

// What launchctl prints, and exits with.
struct reply {
  int code = exit_ok;
  std::string text;

  bool operator==(const reply&) const = default;
};

std::string encode_request(const std::vector<std::string>& arguments);
// The arguments of a whole request; nothing when its last one is not ended.
std::optional<std::vector<std::string>> decode_request(const std::string& bytes);
std::string encode_reply(const reply& answer);
// Nothing when the bytes start with no decimal code and line end.
std::optional<reply> decode_reply(const std::string& bytes);

// Sends one request to the supervisor at socket_path and waits for its
// reply: exit_unreachable when nothing listens there, exit_protocol when
// the reply is broken off or garbled, each with a text saying so.
reply call_supervisor(const std::string& socket_path, const std::vector<std::string>& arguments);

// The usage text of launchctl with its verbs and exit codes.
const char* launchctl_usage();

}  // namespace launchd
