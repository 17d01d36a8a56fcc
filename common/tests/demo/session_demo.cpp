// session_demo desk --grid HOST:PORT [--user NAME] [--password TEXT]
//                    [--stop-after SECONDS] [--result KEY=VALUE ...] [--probes] [--quiet]
// session_demo client --grid HOST:PORT --code CODE [--result KEY=VALUE ...] [--probes] [--quiet]
// session_demo client --grid HOST:PORT --connect-restore FILE [--quiet]
// Either side also takes [--save-connect-file] [--relay-key FILE]
// [--desktop-bundle PATH | --desktop-peer VERSION] [--desktop-probes]
// [--display NAME] [--set KEY=VALUE ...] [--setting KEY=VALUE ...]
// [--frame-image PATH] [--input FILE]
// [--watch-pixels X,Y[,X,Y ...]] [--plugin PATH ...] [--answers FILE]
// [--ft-limit N] [--on-connect PAGE?QUERY ...] [--ft-call NAME JSON ...]
// [--call NODE HANDLER JSON ...] [--print-state KEY ...] [--log-file PATH].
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
// The session runs on the program's plug-in host and state tree. With
// --probes each side also runs two probe plug-ins of the tests (probe_a
// and probe_b), whose sockets the host agrees on with the peer's host,
// sends 20 numbered messages on each socket once it starts, and prints
// every probe event as "probe NAME EVENT" and each step of the agreement
// as "negotiation TEXT". With --chat the side sends that chat line once
// the chat's socket to the peer is connected; every line of the session's
// chat is printed as "chat line TEXT". With --plugin-key the host checks
// packages with that key and downloads and loads the plug-ins the server
// offers; --watch-plugin prints a plug-in's status and error as they
// change, and the desk's --stop-after then counts from when all of them
// connected (and the chat line went).
//
// With --desktop-bundle the host loads the desktop plug-in's bundle at
// PATH for the whole process, as the program loads its shipped bundles;
// with --desktop-peer it runs instead a "desktop" plug-in of an older peer
// whose protocol version is VERSION, which prints every packet its socket
// receives as "desktop_peer ..." (common/tests/demo/desktop_peer.h). With
// either, the log lines of the desktop plug-in ("desktop: ", "handle_cmds: ",
// "fwd_cmd: ") are printed as "log LINE", and the steps of the agreement as
// with --probes. With --desktop-probes the side, once its desktop socket is
// connected, sends on that socket's channel one message in each of the
// socket's forms (stream data tagged "r" with stream id 3, stream data
// tagged "rfb", a command "no_such_command" tagged "c"), then the command
// "end_of_probes" forwarded on the session's channel, and prints "desktop
// probes sent".
//
// The program's GUI is not built yet: the demo's host hands out headless
// frames in memory (common/tests/demo/headless_frame.h) and prints each
// frame a view allocates as "frame NAME WIDTHxHEIGHT". With --frame-image
// the newest one is written to PATH as an X window dump whenever it was
// presented anew. With --input the side follows FILE as it grows and feeds
// each of its lines ("move X Y", "click X Y", "key KEYSYM") to that frame's
// input owner, as the GUI's input item would, once there is one; each line
// fed is printed as "input LINE". A line "view COMMAND [TEXT]" calls the
// newest running view's COMMAND (such as "quality ZRLE_24" or "stop") as
// the session page does, and is printed as "view call COMMAND [TEXT]".
// Lines are taken in their order, each waiting for what it needs. With
// the desktop bundle each change of a view's state is printed as
// "view ID STATE". With --watch-pixels the side prints those pixels of the
// newest frame each time it is presented, with the time it saw that, as
// "pixels MICROSECONDS RRGGBB ..." (the machine's monotonic clock; "-" for
// a pixel outside the frame), for the desktop latency benchmark.
//
// With --plugin the host loads the bundle at PATH for the whole process,
// as the program loads its shipped bundles (the file-transfer plug-in's,
// for one), and the steps of the agreement and the file-transfer plug-in's
// log lines (its channels "ft" and "ft_...") are printed as with the
// desktop bundle. Each audit
// record of the file-transfer plug-in's history is printed as "audit TYPE
// STATE ORIGIN>TARGET [STATUS]" once the plug-in counted it. --answers
// answers the plug-ins' questions to the GUI from FILE, whose lines are
// "NAME JSON": the handler NAME below the session's node answers with the
// JSON values of its lines in their order, the last one again once they
// ran out, and prints each call as "answer NAME ARGUMENT". --on-connect
// sets the connect event's start-up action as the program's own
// "--on-connect" does ("filexfer?transfer=PATH;PATH&sync=true" has the
// file-transfer plug-in send those paths once its socket started).
// --ft-limit gives each file-transfer run of this side's plug-in, once its
// first data went, the limit N (bytes per millisecond) through the node's
// "limit_bps", and prints "ft-limit ID REPLY". With --plugin the first
// "progress.done" of each run is printed as "progress ID starts at N".
// --ft-call calls NAME below the session's "filexfer" node with the JSON
// argument once the peer's plug-in announced that it takes calls
// ("has_rpc"), each call after the one before it answered, and prints
// "ft-call NAME REPLY" (or "ft-call NAME error: TEXT").
//
// --call calls HANDLER, a path below the session's node such as
// "talk.handler", with the JSON argument, once the plug-in NODE's socket
// to the peer is connected, each call after the one before it answered,
// and prints "call HANDLER REPLY" (or "call HANDLER error: TEXT"). An
// --input line "call NODE HANDLER JSON" queues such a call when it is
// read, so a test can time a call after what it saw. --print-state prints
// the session's state at KEY (such as "talk.internal_status") as
// "state KEY JSON" at the start and each time it changes ("state KEY -"
// while there is none). --print-recording counts the recording copies the
// side's plug-ins hand its session program ("rec.data") once the peer link
// is up, by the stream name each copy ends with, and prints "recording
// NAME COUNT" at a stream's first copy and every 50th; the encoded
// pictures among them are also tallied by side, with their bytes, as
// "recording video NAME COUNT BYTES" at the first and every 10th (once a
// second of a camera), for the video call benchmark's bit rate.
//
// --log-file writes the program's log to PATH, as the program writes its
// trace, so that what asks for the log has one to read.
//
// --display runs the side on that X display (the desk shares it); --set
// writes a text into the session's state before it connects, such as the
// desktop's connect actions ("app_on.connect.desktop.show=true"). With
// the desktop bundle the session names the desktop daemon's package beside
// the bundle.
//
// --setting stores a declared setting ("talk.echo_cancelation=false")
// among the user's stored preferences, where the program keeps what its
// user chose, once the bundles are loaded and before the session starts.
// That store lies in a folder of the run's own (the user's home is never
// read), so this is how a side gets the preferences a user would have.
// Each is printed as "setting KEY VALUE" as the session's node then reads
// it, which is what its plug-ins read. An undeclared key ends the program
// with status 2.
//
// With --relay-key the side embeds the certificate in FILE (the one the
// grid prints as "relay_key") as the relay's key, so that it trusts only
// the keys that one vouches for; without it the first answer is trusted.
//
// With --save-connect-file the side saves its connect file once the peer
// link is up, prints "connect file PATH" and stops with resume kept, so
// that another process can take the session over. A client started with
// --connect-restore FILE does that: it waits for the file's session lock,
// takes the session over ("restored FILE") and rejoins it.
//
// Exit status: 0 after a clean stop, 1 when the session failed (connect
// error, refused login, no stop within the time limit), 2 for bad
// arguments.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/host/api_table.h"
#include "base/log/errlog.h"
#include "base/files/fs.h"
#include "base/core/exception.h"
#include "base/host/init.h"
#include "base/json/json_text.h"
#include "base/threads/locks.h"
#include "base/net-buffers/netbuf.h"
#include "base/core/object.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "base/core/xstd.h"
#include "common/config/configuration.h"
#include "common/session/notification.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session.h"
#include "common/settings/settings.h"
#include "common/texts/tr_callback.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "desktop_peer.h"
#include "headless_frame.h"
#include "logging_session.h"
#include "plugin_packer.h"
#include "probe_drivers.h"
#include "port_forward/port_forward_plugin.h"
#include "recording/recording_plugin.h"
#include "sysinfo/sysinfo_plugin.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "../../../flags/src/system_resolver_hook.h"
#include "../../src/session/connect_file_lock.h"

// The demo keeps its fix flags in memory, at the product's defaults, so
// that it neither reads nor writes the machine's flag store.
flag::init_item_api_v1* flag::test_hooks::system_resolver() {
  init_item_api_v1* in_memory = create_api(create_cgi());
  product_flags::init_flags(in_memory);
  return in_memory;
}

namespace {

constexpr auto k_poll = std::chrono::milliseconds(100);
// The session's own control channel on the reliable channel.
constexpr int32_t k_control_code = -1;
// How long a side waits for its session to stop, and for the results to
// be confirmed, before it gives up.
constexpr auto k_stop_limit = std::chrono::seconds(30);
constexpr auto k_results_limit = std::chrono::seconds(60);
// How long the desk waits for its watched plug-ins to connect.
constexpr auto k_watch_limit = std::chrono::seconds(60);

struct options {
  bool client = false;
  std::string grid;
  std::string code;
  std::string user = "demo";
  std::string password = "demo";
  std::optional<int64_t> stop_after_seconds;
  std::map<std::string, std::string> result;
  bool quiet = false;
  bool probes = false;
  std::string connect_restore;
  bool save_connect_file = false;
  // The relay's certificate text, embedded as "key_cs".
  std::string relay_key;
  std::string log_file;
  // The public key (its compact form) that packages are checked with, in
  // place of the program's own: the host then downloads and loads
  // plug-ins the server offers.
  std::string plugin_key;
  std::vector<std::string> watched_plugins;
  // A chat line this side sends once the peer link is up.
  std::string chat;
  // The desktop plug-in's bundle, or the protocol version of an older
  // peer's desktop plug-in.
  std::string desktop_bundle;
  std::optional<int32_t> desktop_peer_version;
  bool desktop_probes = false;
  bool print_recording = false;
  std::string display;
  std::map<std::string, std::string> state;
  // Settings stored as the user's preferences before the session starts.
  std::map<std::string, std::string> settings;
  std::string frame_image;
  std::string input;
  std::vector<vexa_abi::Point> watched_pixels;
  // Further plug-in bundles the host loads at the start.
  std::vector<std::string> bundles;
  // The GUI's answers, by handler name, each list in its order.
  std::map<std::string, std::vector<quorjson::element>> answers;
  // The "limit_bps" this side gives each of its file-transfer runs.
  std::optional<int64_t> ft_limit;
  // Start-up actions of the connect event, as "app_on.connect." keys.
  std::map<std::string, std::string> on_connect;
  // Calls below the session's "filexfer" node, made in order once the
  // peer's plug-in announced its calls.
  std::vector<std::pair<std::string, quorjson::element>> ft_calls;
  // Calls below the session's node, each once its plug-in is connected.
  struct plugin_call {
    std::string node;
    std::string handler;
    quorjson::element argument;
  };
  std::vector<plugin_call> calls;
  // Keys of the session's state printed as they change.
  std::vector<std::string> printed_state;
};

const char k_usage[] =
    "usage: session_demo desk --grid HOST:PORT [--user NAME] [--password TEXT] [--stop-after SECONDS]\n"
    "                         [--result KEY=VALUE ...] [--quiet]\n"
    "       session_demo client --grid HOST:PORT --code CODE [--result KEY=VALUE ...] [--quiet]\n"
    "       session_demo client --grid HOST:PORT --connect-restore FILE [--quiet]\n"
    "       either side also takes [--save-connect-file] [--relay-key FILE] [--plugin-key FILE]\n"
    "                                  [--watch-plugin NAME ...] [--chat TEXT] [--probes]\n"
    "                                  [--desktop-bundle PATH | --desktop-peer VERSION] [--desktop-probes]\n"
    "                                  [--display NAME] [--set KEY=VALUE ...] [--setting KEY=VALUE ...]\n"
    "                                  [--frame-image PATH] [--input FILE]\n"
    "                                  [--watch-pixels X,Y[,X,Y ...]] [--plugin PATH ...] [--answers FILE]\n"
    "                                  [--ft-limit N] [--on-connect PAGE?QUERY ...] [--ft-call NAME JSON ...]\n"
    "                                  [--call NODE HANDLER JSON ...] [--print-state KEY ...] [--log-file PATH]\n"
    "                                  [--print-recording]\n";

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "X,Y[,X,Y ...]" as points; false for anything else.
bool read_points(const std::string& text, std::vector<vexa_abi::Point>& points) {
  std::vector<int32_t> numbers;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string number = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!all_digits(number) || number.size() > 6) return false;
    numbers.push_back(static_cast<int32_t>(vexa::stream_to_int(number)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (numbers.size() % 2 != 0) return false;
  for (size_t i = 0; i < numbers.size(); i += 2) points.push_back({numbers[i], numbers[i + 1]});
  return true;
}

bool parse_json(const std::string& text, quorjson::element& out) {
  try {
    quorjson::parse(out, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The GUI's answers: lines "NAME JSON" (empty lines and those starting
// with "#" skipped).
bool read_answers(const std::string& path, std::map<std::string, std::vector<quorjson::element>>& answers,
                  std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "--answers takes a file";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    quorjson::element answer;
    if (space == 0 || space == std::string::npos || !parse_json(line.substr(space + 1), answer)) {
      error = "--answers: a line is not NAME JSON: " + line;
      return false;
    }
    answers[line.substr(0, space)].push_back(std::move(answer));
  }
  return true;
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
                             name == "--stop-after" || name == "--result" || name == "--connect-restore" ||
                             name == "--relay-key" || name == "--plugin-key" || name == "--watch-plugin" ||
                             name == "--chat" || name == "--desktop-bundle" || name == "--desktop-peer" ||
                             name == "--display" || name == "--set" || name == "--setting" || name == "--frame-image" ||
                             name == "--input" || name == "--watch-pixels" || name == "--plugin" ||
                             name == "--answers" || name == "--ft-limit" || name == "--on-connect" ||
                             name == "--print-state" || name == "--log-file";
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (name == "--probes") {
      o.probes = true;
      continue;
    }
    if (name == "--save-connect-file") {
      o.save_connect_file = true;
      continue;
    }
    if (name == "--desktop-probes") {
      o.desktop_probes = true;
      continue;
    }
    if (name == "--print-recording") {
      o.print_recording = true;
      continue;
    }
    if (name == "--ft-call") {
      quorjson::element argument;
      if (i + 2 >= argc || !parse_json(argv[i + 2], argument)) {
        error = "--ft-call takes NAME JSON";
        return std::nullopt;
      }
      o.ft_calls.emplace_back(argv[i + 1], std::move(argument));
      i += 2;
      continue;
    }
    if (name == "--call") {
      quorjson::element argument;
      if (i + 3 >= argc || !parse_json(argv[i + 3], argument)) {
        error = "--call takes NODE HANDLER JSON";
        return std::nullopt;
      }
      o.calls.push_back({argv[i + 1], argv[i + 2], std::move(argument)});
      i += 3;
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
    } else if (name == "--connect-restore") {
      o.connect_restore = value;
    } else if (name == "--plugin-key") {
      o.plugin_key = vexa_testing::read_file(value);
      if (o.plugin_key.empty()) {
        error = "--plugin-key takes a key file";
        return std::nullopt;
      }
    } else if (name == "--watch-plugin") {
      o.watched_plugins.push_back(value);
    } else if (name == "--chat") {
      o.chat = value;
    } else if (name == "--plugin") {
      o.bundles.push_back(value);
    } else if (name == "--answers") {
      if (!read_answers(value, o.answers, error)) return std::nullopt;
    } else if (name == "--ft-limit") {
      if (!all_digits(value) || value.size() > 12) {
        error = "--ft-limit takes bytes per millisecond";
        return std::nullopt;
      }
      o.ft_limit = vexa::stream_to_int(value);
    } else if (name == "--on-connect") {
      // As the program's "--on-connect": the page before "?", its
      // parameters after it.
      const size_t mark = value.find('?');
      if (mark == 0 || mark == std::string::npos) {
        error = "--on-connect takes PAGE?QUERY";
        return std::nullopt;
      }
      const std::string page = vexa::urldecode(value.substr(0, mark), true);
      for (const auto& [key, text] : vexa::cgi_parse_param(value.substr(mark + 1))) {
        o.on_connect["app_on.connect." + page + "." + key] = text;
      }
    } else if (name == "--print-state") {
      o.printed_state.push_back(value);
    } else if (name == "--log-file") {
      o.log_file = value;
    } else if (name == "--desktop-bundle") {
      o.desktop_bundle = value;
    } else if (name == "--display") {
      o.display = value;
    } else if (name == "--frame-image") {
      o.frame_image = value;
    } else if (name == "--input") {
      o.input = value;
    } else if (name == "--watch-pixels") {
      if (!read_points(value, o.watched_pixels)) {
        error = "--watch-pixels takes X,Y[,X,Y ...]";
        return std::nullopt;
      }
    } else if (name == "--desktop-peer") {
      if (!all_digits(value) || value.size() > 6) {
        error = "--desktop-peer takes a protocol version";
        return std::nullopt;
      }
      o.desktop_peer_version = static_cast<int32_t>(vexa::stream_to_int(value));
    } else if (name == "--relay-key") {
      o.relay_key = vexa_testing::read_file(value);
      if (o.relay_key.empty()) {
        error = "--relay-key takes a certificate file";
        return std::nullopt;
      }
    } else if (name == "--stop-after") {
      if (!all_digits(value) || value.size() > 6) {
        error = "--stop-after takes a number of seconds";
        return std::nullopt;
      }
      o.stop_after_seconds = vexa::stream_to_int(value.c_str());
    } else {
      const size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos) {
        error = name + " takes KEY=VALUE";
        return std::nullopt;
      }
      (name == "--set" ? o.state : name == "--setting" ? o.settings : o.result)[value.substr(0, equals)] =
          value.substr(equals + 1);
    }
  }
  const size_t colon = o.grid.rfind(':');
  if (colon == std::string::npos || colon == 0 || !all_digits(o.grid.substr(colon + 1))) {
    error = "--grid takes HOST:PORT";
    return std::nullopt;
  }
  if (!o.connect_restore.empty() && (!o.client || !o.code.empty())) {
    error = "--connect-restore is for a client without --code";
    return std::nullopt;
  }
  if (o.client && o.connect_restore.empty() && !all_digits(o.code)) {
    error = "a client needs --code with the desk's session code";
    return std::nullopt;
  }
  if (!o.client && !o.code.empty()) {
    error = "--code is for the client";
    return std::nullopt;
  }
  if (!o.desktop_bundle.empty() && o.desktop_peer_version) {
    error = "--desktop-bundle and --desktop-peer both make the desktop plug-in";
    return std::nullopt;
  }
  if (o.desktop_probes && o.desktop_bundle.empty() && !o.desktop_peer_version) {
    error = "--desktop-probes needs a desktop plug-in";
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

constexpr int k_probe_messages = 20;

// How far the probes got: a desk's stopping time counts from when its
// probes have heard all of the peer's messages and the held call was
// answered, so that a slow machine does not cut the exchange short.
struct probe_progress {
  std::atomic<int> received{0};
  std::atomic<bool> talk_answered{false};

  void note(const std::string& line) {
    if (line.rfind("probe ", 0) == 0 && line.find(" received ") != std::string::npos) ++received;
    if (line.rfind("talk answered", 0) == 0) talk_answered = true;
  }
  bool done(size_t probes) const {
    return received.load() >= static_cast<int>(probes) * k_probe_messages && talk_answered.load();
  }
};
probe_progress g_probe_progress;

// The channel the host agreed on for the desktop plug-in's socket, -1
// until then.
std::atomic<int32_t> g_desktop_channel{-1};
constexpr char k_desktop_connect[] = "socket connect desktop, chan ";

// Whether a log line is the file-transfer plug-in's: its channels are "ft"
// and "ft_..." ("ft_recv: ..."), a run's lines start with the run's key
// ("KEY ft: ...").
bool is_filexfer_line(const std::string& line) {
  const size_t space = line.find(' ');
  for (const size_t at : {size_t{0}, space == std::string::npos ? space : space + 1}) {
    if (at == std::string::npos || line.compare(at, 2, "ft") != 0) continue;
    const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at + 2);
    if (end != std::string::npos && line.compare(end, 2, ": ") == 0) return true;
  }
  return false;
}

// Prints the steps of the plug-in agreement that the host logs and the
// desktop plug-in's own lines, and keeps every line.
int show_negotiation(const char* text, int length) {
  std::string line(text, static_cast<size_t>(length));
  if (is_filexfer_line(line)) {
    xstd::chomp(line);
    print_line("log " + line);
    return 1;
  }
  for (const char* component : {"desktop: ", "handle_cmds: ", "fwd_cmd: "}) {
    if (line.rfind(component, 0) != 0) continue;
    xstd::chomp(line);
    print_line("log " + line);
    return 1;
  }
  for (const char* step : {"==> ", "<== ", "requesting: ", "accepting: ", "socket connect ", "using chan (",
                           "downloading plugin ", "calling init ", "got plugin ", "available: "}) {
    const size_t at = line.find(step);
    if (at == std::string::npos) continue;
    std::string shown = line.substr(at);
    xstd::chomp(shown);
    if (shown.rfind(k_desktop_connect, 0) == 0) {
      g_desktop_channel = vexa::atoi(shown.substr(sizeof(k_desktop_connect) - 1));
    }
    print_line("negotiation " + shown);
    break;
  }
  return 1;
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
  std::map<std::string, std::string> connect = {
      {"connect", o.grid}, {"original", o.grid}, {"force", "direct"}, {"noreadopt", "1"}};
  if (!o.relay_key.empty()) connect["key_cs"] = o.relay_key;
  config->set_map("connect_params", connect);
  if (!o.connect_restore.empty()) {
    // As the program's own start-up would have it from its command line.
    config->set_vector("app_args", {"--connect-restore", o.connect_restore});
  } else if (o.client) {
    config->set("session_params.code", o.code);
  } else {
    config->set("auth.username", o.user);
    config->set("auth.password", o.password);
  }
  for (const auto& [key, value] : o.state) config->set(key, value);
  for (const auto& [key, value] : o.on_connect) config->set(key, value);
  return config;
}

// The session of the demo: its hooks print, and with the desktop bundle it
// names the desktop daemon's package, which lies beside the bundle.
class demo_session final : public logging_session::logging_session {
public:
  explicit demo_session(std::string desktop_bundle) : desktop_bundle_(std::move(desktop_bundle)) {}

  std::string vskr_daemon_package_file() override {
    if (desktop_bundle_.empty()) return quor_lumvar::session::vskr_daemon_package_file();
    return vexa::dirname(desktop_bundle_) + "/vskr_daemon.json";
  }

private:
  const std::string desktop_bundle_;
};

// The lines added to a file since the last call, each whole (a line still
// being written waits for its end).
class file_follower {
public:
  explicit file_follower(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> new_lines() {
    std::vector<std::string> lines;
    if (path_.empty()) return lines;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines;
    in.seekg(static_cast<std::streamoff>(offset_));
    const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t start = 0, end; (end = added.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(added.substr(start, end - start));
      offset_ += end + 1 - start;
    }
    return lines;
  }

private:
  const std::string path_;
  size_t offset_ = 0;
};

// The GUI's answers to the plug-ins' questions: each handler named in the
// answers takes its calls below the session's node, prints each as
// "answer NAME ARGUMENT" and gives its answers in order, the last again
// once they ran out.
class answering_gui final : public plugin::state_callback_proxy {
public:
  explicit answering_gui(std::map<std::string, std::vector<quorjson::element>> answers)
      : answers_(std::move(answers)) {}

  void install(const std::string& session_path) {
    m_node.reset(plugin_abi::state_ref(plugin::get_root_state()).child(session_path));
    for (const auto& [name, replies] : answers_) {
      if (!state_callback_add(name)) print_line("error: the handler " + name + " is taken");
    }
  }

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    print_line("answer " + name + " " + argument.to_javascript());
    const std::lock_guard<std::mutex> hold(mutex_);
    const std::vector<quorjson::element>& replies = answers_.at(name);
    size_t& given = given_[name];
    return replies[std::min(given++, replies.size() - 1)];
  }

private:
  ~answering_gui() override = default;
  const std::map<std::string, std::vector<quorjson::element>> answers_;
  std::mutex mutex_;
  std::map<std::string, size_t> given_;
};

// Prints the first "progress.done" of each file-transfer run of the side
// as "progress ID starts at N" (from the state's change notices, which a
// poll could miss).
class progress_watch final : public plugin_abi::state_notify_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>* value_table,
               const void* value) override {
    std::string changed = xapi_in<std::string>::str(path_table, path);
    if (!changed.empty() && changed[0] == '.') changed.erase(0, 1);
    quorjson::element copy;
    xapi_in<quorjson::element>::make(value_table, value, copy);
    // A run's node comes whole (".id_N" with its members) or member by
    // member (".id_N.progress.done").
    const size_t dot = changed.find('.');
    const std::string id = changed.substr(0, dot);
    const quorjson::element* done = nullptr;
    if (dot == std::string::npos) {
      done = copy.c_get("progress") ? copy.c_get("progress")->c_get("done") : nullptr;
    } else if (changed.substr(dot + 1) == "progress.done") {
      done = &copy;
    } else if (changed.substr(dot + 1) == "progress") {
      done = copy.c_get("done");
    }
    long long number = 0;
    if (id.empty() || done == nullptr || !quorjson::simplify(done, number)) return;
    const std::lock_guard<std::mutex> hold(mutex_);
    if (started_.insert(id).second) print_line("progress " + id + " starts at " + std::to_string(number));
  }

private:
  ~progress_watch() = default;
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::set<std::string> started_;
};

// Prints the session's state at each watched key as "state KEY JSON" when
// the key's value changes ("-" while there is none), from the state's
// change notices, which a poll could miss.
class state_printer final : public plugin_abi::state_notify_ifc {
public:
  state_printer(const vexa::refc_obj<quor_lumvar::configuration_i>& config, std::vector<std::string> keys)
      : config_(config), keys_(std::move(keys)) {}
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  // Told with the state's lock held, so the values read are the ones just
  // changed.
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override {
    print(false);
  }
  // The values before the first change. The state is read outside this
  // printer's lock (a change takes the state's lock, then this one), and a
  // key that a change printed meanwhile is left as it was printed.
  void print_initial() { print(true); }
  const std::vector<std::string>& keys() const { return keys_; }

private:
  void print(bool only_new) {
    std::vector<std::string> texts;
    for (const std::string& key : keys_) {
      quorjson::element value;
      texts.push_back(config_->get_value(key, value) ? value.to_javascript() : "-");
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      const auto seen = printed_.find(keys_[i]);
      if (seen != printed_.end() && (only_new || seen->second == texts[i])) continue;
      printed_[keys_[i]] = texts[i];
      print_line("state " + keys_[i] + " " + texts[i]);
    }
  }
  ~state_printer() = default;
  std::atomic<int32_t> refs_{0};
  const vexa::refc_obj<quor_lumvar::configuration_i> config_;
  const std::vector<std::string> keys_;
  std::mutex mutex_;
  std::map<std::string, std::string> printed_;
};

// Counts the recording copies handed to "rec.data" by the name of their
// stream, the last of the three texts that end each copy, and prints
// "recording NAME COUNT" at a stream's first copy and every 50th. A copy
// without the texts counts as "unreadable". The copies of encoded pictures
// ("_", "video", NAME after the bytes) are also counted with their bytes,
// "recording video NAME COUNT BYTES" at the first and every 10th.
class recording_counter final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    netbuf copy(data, true);
    std::string name, kind, channel;
    try {
      vexa_packet<std::string>::pop(copy, name);
    } catch (const vexa::exception&) {
      name = "unreadable";
    }
    try {
      vexa_packet<std::string>::pop(copy, kind);
      vexa_packet<std::string>::pop(copy, channel);
    } catch (const vexa::exception&) {
      kind.clear();
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    const int64_t count = ++counts_[name];
    if (count == 1 || count % 50 == 0) print_line("recording " + name + " " + std::to_string(count));
    if (kind == "video" && channel == "_") {
      video_tally& tally = pictures_[name];
      ++tally.copies;
      tally.bytes += copy.size();
      if (tally.copies == 1 || tally.copies % 10 == 0) {
        print_line("recording video " + name + " " + std::to_string(tally.copies) + " " + std::to_string(tally.bytes));
      }
    }
    return 0;
  }

private:
  ~recording_counter() = default;
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::map<std::string, int64_t> counts_;
  struct video_tally {
    int64_t copies = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, video_tally> pictures_;
};

// An answered call's reply as JSON text, or "error: TEXT".
std::string outcome(const vexa::fut<quorjson::element>& reply) {
  const vexa::exception* failure = reply.exception();
  return failure ? "error: " + failure->description() : reply.get().to_javascript();
}

// Calls below the session's node made one after the other: each waits
// until it may go and, once answered, is printed as "LABEL REPLY" (or
// "LABEL error: TEXT").
class call_queue {
public:
  struct call {
    std::string label;
    std::string path;
    quorjson::element argument;
    std::function<bool()> ready;
    // Set at the first attempt.
    std::optional<std::chrono::steady_clock::time_point> retry_until{};
  };
  using caller = std::function<vexa::fut<quorjson::element>(const std::string&, const quorjson::element&)>;

  void push(call next) { waiting_.push_back(std::move(next)); }
  void poll(const caller& make) {
    if (running_) {
      if (running_->status() == vexa::fut_pending) return;
      const std::string result = outcome(*running_);
      running_.reset();
      // A plug-in's socket is "connected" just before its start adds the
      // socket's handlers: a call that came in between is made again for
      // a short while, after which a handler that is missing is reported.
      if (result == "error: no handler" && std::chrono::steady_clock::now() < *running_call_.retry_until) {
        waiting_.insert(waiting_.begin(), running_call_);
      } else {
        print_line(running_call_.label + " " + result);
      }
    }
    if (waiting_.empty() || !waiting_.front().ready()) return;
    running_call_ = waiting_.front();
    waiting_.erase(waiting_.begin());
    if (!running_call_.retry_until) running_call_.retry_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    running_ = make(running_call_.path, running_call_.argument);
  }

private:
  std::vector<call> waiting_;
  call running_call_;
  std::optional<vexa::fut<quorjson::element>> running_;
};

class demo_run {
public:
  // probes, when given, are the probe plug-ins' registrations.
  // screen is the host's frames, which the run shows and feeds input to.
  demo_run(const options& o, probe_drivers::registrations* probes, headless_frame::screen& screen)
      : options_(o),
        probes_(probes),
        screen_(screen),
        session_(new demo_session(o.desktop_bundle)),
        config_(session_configuration(o)),
        input_(o.input) {
    session_->record().set_observer([this](const logging_session::hook_call& call) { observe(call); });
    if (o.print_recording) count_recording();
    session_->init(o.client, config_, vexa::refc_obj<quor_lumvar::notification_i>());
    if (!o.answers.empty()) gui_->install(config_->get("this"));
    if (!o.bundles.empty()) config_->update_notify_callback("filexfer.run", progress_.raw(), true, true);
    for (const std::string& key : state_printer_->keys()) {
      config_->update_notify_callback(key, state_printer_.raw(), true, false);
    }
    state_printer_->print_initial();
    print_settings();
    for (const auto& [name, argument] : o.ft_calls) {
      ft_calls_.push({"ft-call " + name, "filexfer." + name, argument,
                      [this] { return up_ && number_at("filexfer.has_rpc") == 1; }});
    }
    for (const options::plugin_call& call : o.calls) queue_call(call);
  }
  ~demo_run() {
    for (const std::string& key : state_printer_->keys()) {
      config_->update_notify_callback(key, state_printer_.raw(), false, false);
    }
    if (!options_.bundles.empty()) config_->update_notify_callback("filexfer.run", progress_.raw(), false, false);
    gui_->state_callback_clear();
    session_->record().set_observer({});
  }
  demo_run(const demo_run&) = delete;
  demo_run& operator=(const demo_run&) = delete;

  int run() {
    if (!options_.connect_restore.empty()) {
      std::string locked_by;
      if (!session_->connect_check(&locked_by)) {
        print_line(locked_by.empty() ? "error: invalid connect resume specified"
                                     : "error: session in use by another process (" + locked_by + ")");
        return 1;
      }
      std::string restored;
      {
        const vexa::rec_lock hold(session_->m_lock);
        restored = session_->m_connect_file;
      }
      print_line("restored " + restored);
      session_->connect();
    } else if (options_.client) {
      session_->connect();
    } else {
      session_->requestcode();
    }
    if (!wait_for_end_or_stop()) return 1;
    if (!session_->record().wait_for("cb_stopped", 1, k_stop_limit)) {
      print_line("error: the session did not stop");
      return 1;
    }
    // What the client's frame showed last stays in the picture.
    show_frames();
    // The session clears its plug-ins on its session pool only after
    // telling the GUI, so the probes' release is waited for by itself.
    if (probes_ && !probes_->wait_until_released()) {
      print_line("error: the probes were not released");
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

  // Whether every watched plug-in's socket to the peer is connected.
  bool watched_connected() {
    return std::all_of(options_.watched_plugins.begin(), options_.watched_plugins.end(), [&](const std::string& name) {
      return config_->get("plugins." + name + ".status") == "connected";
    });
  }

  // Sends the chat line as the GUI does, through the session's "chat.send".
  void send_chat() {
    quorjson::element text;
    text.make_string() = options_.chat;
    const plugin_abi::state_ref root(plugin::get_root_state());
    const vexa::fut<quorjson::element> sent = root.call(config_->get("this") + ".chat.send", text);
    if (sent.status() != vexa::fut_pending && sent.exception()) {
      print_line("chat not sent: " + sent.exception()->description());
    }
  }

  // Joins a recording counter to the program of each connect, before its
  // plug-ins are made; it stays with the program.
  static void count_recording() {
    quor_lumvar::plugin_host_seams seams = quor_lumvar::installed_plugin_host_seams();
    const vexa_abi::refc_obj<recording_counter> counter(new recording_counter);
    seams.plugin_init = [counter, inner = seams.plugin_init](quor_lumvar::session_program_ifc_imp& program) {
      static const std::string name = "rec.data";
      program.callback_manage(xapi_in<std::string>::local(), &name, counter.raw(), true);
      if (inner) inner(program);
    };
    quor_lumvar::install_plugin_host_seams(std::move(seams));
  }

  // Prints every new line of the session's chat as "chat line TEXT".
  void print_chat() {
    quorjson::element lines;
    if (!config_->get_value("chat.lines", lines) || lines.c_array() == nullptr) return;
    const auto& items = *lines.c_array();
    for (; chat_lines_ < items.size(); ++chat_lines_) {
      const quorjson::element* text = items[chat_lines_].c_get("text");
      print_line("chat line " + (text ? text->to_stdstring() : std::string()));
    }
  }

  // Prints each change of a watched plug-in's status or error as
  // "plugin NAME status TEXT" or "plugin NAME error TEXT".
  void watch_plugins() {
    for (const std::string& name : options_.watched_plugins) {
      for (const char* key : {"status", "error"}) {
        const std::string value = config_->get("plugins." + name + "." + key);
        std::string& seen = watched_[name + "." + key];
        if (value == seen) continue;
        seen = value;
        print_line("plugin " + name + " " + key + " " + value);
      }
    }
  }

  // Watches the session until it stopped by itself, failed, or the desk
  // was asked to stop (then stops it). False when it failed.
  bool wait_for_end_or_stop() {
    std::optional<std::chrono::steady_clock::time_point> up_since;
    std::optional<std::chrono::steady_clock::time_point> connected_since;
    for (;;) {
      if (failed_) return false;
      if (session_->record().count("cb_stopped") > 0) return true;
      if (!up_since && config_->get("connection.status") == "up") {
        up_since = std::chrono::steady_clock::now();
        print_line("connection.status up");
        print_line("peer version " + config_->get("connection.remote_version"));
        if (!options_.result.empty()) session_->queue_result("results", options_.result);
        if (options_.save_connect_file) return hand_over();
      }
      // The chat sends to the peer only once its socket is connected; a
      // line written before that stays local.
      if (up_since && !chat_sent_ && !options_.chat.empty() &&
          config_->get("plugins.chat.status") == "connected") {
        send_chat();
        chat_sent_ = true;
      }
      if (options_.desktop_probes && !desktop_probes_sent_ && g_desktop_channel >= 0 &&
          config_->get("plugins.desktop.status") == "connected") {
        send_desktop_probes(g_desktop_channel);
        desktop_probes_sent_ = true;
      }
      watch_plugins();
      print_chat();
      show_frames();
      feed_input();
      if (!options_.desktop_bundle.empty()) watch_views();
      if (options_.ft_limit) limit_runs();
      if (!options_.bundles.empty()) print_audit();
      up_ = up_since.has_value();
      const call_queue::caller caller = [this](const std::string& path, const quorjson::element& argument) {
        return call_below(path, argument);
      };
      ft_calls_.poll(caller);
      plugin_calls_.poll(caller);
      // The time counts from the link's start, or, with watched plug-ins, a
      // chat line or the probes, from the moment all of them connected to
      // the peer, the line went and the probes heard the peer (at most a
      // generous while later).
      if (up_since && !connected_since &&
          ((watched_connected() && (chat_sent_ || options_.chat.empty()) && (!probes_ || g_probe_progress.done(2))) ||
           std::chrono::steady_clock::now() - *up_since >= k_watch_limit)) {
        connected_since = std::chrono::steady_clock::now();
      }
      const bool time_is_up = connected_since && options_.stop_after_seconds &&
                              std::chrono::steady_clock::now() - *connected_since >=
                                  std::chrono::seconds(*options_.stop_after_seconds);
      if (g_stop_requested || time_is_up) {
        print_line("stopping");
        session_->stop();
        return true;
      }
      std::this_thread::sleep_for(k_poll);
    }
  }

  // The stored settings as the session's node reads them.
  void print_settings() {
    quor_lumvar::settings at_session(config_->get("this"));
    at_session.paths_load();
    for (const auto& stored : options_.settings) {
      std::string value;
      plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
      print_line("setting " + stored.first + " " + (at_session.get(stored.first, value, origin) ? value : "-"));
    }
  }

  void show_frames() {
    try {
      screen_.poll(options_.frame_image);
    } catch (const vexa::exception& e) {
      print_line(std::string("error: ") + e.what());
    }
  }

  // Feeds the input lines in their order; a line waits, with those after
  // it, until a view's frame takes input.
  void feed_input() {
    for (std::string& line : input_.new_lines()) pending_input_.push_back(std::move(line));
    while (!pending_input_.empty()) {
      try {
        const std::string& line = pending_input_.front();
        if (line.rfind("call ", 0) == 0) {
          queue_input_call(line);
        } else if (!(line.rfind("view ", 0) == 0 ? call_view(line) : screen_.feed(line))) {
          return;
        }
      } catch (const vexa::exception& e) {
        print_line(std::string("error: ") + e.what());
      }
      pending_input_.erase(pending_input_.begin());
    }
  }

  // "view COMMAND [TEXT]" calls COMMAND on the node of the newest running
  // view with TEXT (or nothing), as the session page does, and prints
  // "view call LINE"; false while no view runs.
  bool call_view(const std::string& line) {
    std::string newest;
    for (const auto& [id, state] : view_states_) {
      if (state == "running" && (newest.empty() || view_number(id) > view_number(newest))) newest = id;
    }
    if (newest.empty()) return false;
    const std::string call = line.substr(5);
    const size_t space = call.find(' ');
    quorjson::element argument;
    if (space != std::string::npos) argument.make_string() = call.substr(space + 1);
    const plugin_abi::state_ref root(plugin::get_root_state());
    const vexa::fut<quorjson::element> done =
        root.call(config_->get("this") + ".desktop.view." + newest + "." + call.substr(0, space), argument);
    if (done.status() != vexa::fut_pending && done.exception()) {
      print_line("error: " + line + ": " + done.exception()->description());
    } else {
      print_line("view call " + call);
    }
    return true;
  }

  // Gives each new file-transfer run of this side's plug-in the limit, as
  // its node's "limit_bps" call, and prints "ft-limit ID REPLY" (or "ft-limit
  // ID error: TEXT").
  void limit_runs() {
    quorjson::element runs;
    if (!config_->get_value("filexfer.run", runs) || runs.c_object() == nullptr) return;
    for (const auto& [id, run] : *runs.c_object()) {
      // The limit goes to the peer too; before the run's first data its
      // open may not have reached the peer, which refuses a message for a
      // run it does not know and so ends the run.
      long long done = 0;
      const quorjson::element* progress = run.c_get("progress");
      if (!progress || !quorjson::simplify(progress->c_get("done"), done) || done <= 0) continue;
      if (!limited_runs_.insert(id).second) continue;
      quorjson::element limit;
      limit.make_number() = static_cast<double>(*options_.ft_limit);
      const vexa::fut<quorjson::element> set = call_below("filexfer.run." + id + ".limit_bps", limit);
      set.wait(k_stop_limit / std::chrono::milliseconds(1), true);
      print_line("ft-limit " + id + " " + outcome(set));
    }
  }

  // The number in the session's state at path; 0 when there is none.
  int64_t number_at(const std::string& path) {
    quorjson::element value;
    long long number = 0;
    if (config_->get_value(path, value)) quorjson::simplify(&value, number);
    return number;
  }

  // Prints each new record of the file-transfer plug-in's history, once
  // the plug-in counted it, as "audit TYPE STATE ORIGIN>TARGET [STATUS]".
  void print_audit() {
    const int64_t count = number_at("filexfer.audit.count");
    if (count <= audit_printed_) return;
    quorjson::element range;
    range["from"].make_number() = static_cast<double>(audit_printed_);
    range["to"].make_number() = static_cast<double>(count);
    const vexa::fut<quorjson::element> page = call_below("filexfer.audit.history", range);
    if (!page.wait(k_stop_limit / std::chrono::milliseconds(1), true) || page.exception()) {
      return;
    }
    const quorjson::element* data = page.get().c_get("data");
    if (data == nullptr || data->c_array() == nullptr) return;
    const auto text = [](const quorjson::element& record, const char* key) {
      const quorjson::element* value = record.c_get(key);
      return value ? value->to_stdstring() : std::string();
    };
    for (const quorjson::element& record : *data->c_array()) {
      const std::string status = text(record, "status");
      print_line("audit " + text(record, "type") + " " + text(record, "state") + " " + text(record, "origin") + ">" +
                 text(record, "target") + (status.empty() ? "" : " " + status));
      ++audit_printed_;
    }
  }

  // A call below the session's node that goes once the plug-in's socket to
  // the peer is connected.
  void queue_call(const options::plugin_call& call) {
    const std::string status = "plugins." + call.node + ".status";
    plugin_calls_.push({"call " + call.handler, call.handler, call.argument,
                        [this, status] { return up_ && config_->get(status) == "connected"; }});
  }

  // An input line "call NODE HANDLER JSON".
  void queue_input_call(const std::string& line) {
    const size_t node_end = line.find(' ', 5);
    const size_t handler_end = node_end == std::string::npos ? node_end : line.find(' ', node_end + 1);
    options::plugin_call call;
    if (handler_end == std::string::npos || node_end == 5 || handler_end == node_end + 1 ||
        !parse_json(line.substr(handler_end + 1), call.argument)) {
      print_line("error: an input line is not call NODE HANDLER JSON: " + line);
      return;
    }
    call.node = line.substr(5, node_end - 5);
    call.handler = line.substr(node_end + 1, handler_end - node_end - 1);
    print_line("input " + line);
    queue_call(call);
  }

  vexa::fut<quorjson::element> call_below(const std::string& path, const quorjson::element& argument) {
    try {
      return plugin_abi::state_ref(plugin::get_root_state()).call(config_->get("this") + "." + path, argument);
    } catch (const vexa::exception& e) {
      vexa::fut<quorjson::element> failed;
      failed.set_exception(e);
      return failed;
    }
  }

  // The number of a view's id ("id_N").
  static int64_t view_number(const std::string& id) { return vexa::atoi(id.substr(id.find('_') + 1)); }

  // Prints each change of a view's "state" under the session's desktop
  // node as "view ID STATE".
  void watch_views() {
    quorjson::element views;
    if (!config_->get_value("desktop.view", views) || views.c_object() == nullptr) return;
    for (const auto& [id, view] : *views.c_object()) {
      const quorjson::element* state = view.c_get("state");
      const std::string value = state ? state->to_stdstring() : std::string();
      std::string& seen = view_states_[id];
      if (value == seen) continue;
      seen = value;
      print_line("view " + id + " " + value);
    }
  }

  // What the peer's desktop socket receives in each of its forms, sent on
  // the socket's channel as this side's desktop plug-in would; then a
  // command on the session's channel, which the peer's plug-in takes after
  // them.
  void send_desktop_probes(int32_t channel) {
    vexa::object<vexa::rptSafeChannel> reliable;
    {
      const vexa::rec_lock hold(session_->m_lock);
      reliable = session_->m_safe_channel;
    }
    if (!reliable) {
      print_line("error: no channel for the desktop probes");
      return;
    }
    netbuf end;
    vexa_packet<std::string>::push(end, "end_of_probes");
    vexa_packet<std::string>::push(end, "desktop");
    end.prepend("fwd_cmd ", 8);
    try {
      for (const netbuf& message : desktop_peer::probe_messages()) reliable->send(channel, message);
      reliable->send(k_control_code, end);
    } catch (const vexa::exception& e) {
      print_line("error: desktop probes not sent: " + e.description());
      return;
    }
    print_line("desktop probes sent");
  }

  // Leaves the session to another process, as a plug-in that restarts the
  // program does: the connect file stays, the session lock goes.
  bool hand_over() {
    std::string path;
    if (!session_->connect_file_save(quor_lumvar::connect_file_folder(), path)) {
      print_line("error: the connect file was not saved");
      return false;
    }
    print_line("connect file " + path);
    session_->stop_with_resume_enabled();
    return true;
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
  probe_drivers::registrations* const probes_;
  headless_frame::screen& screen_;
  const vexa::object<demo_session> session_;
  const vexa::refc_obj<quor_lumvar::configuration_i> config_;
  file_follower input_;
  std::vector<std::string> pending_input_;
  std::map<std::string, std::string> view_states_;
  std::atomic<bool> failed_{false};
  std::map<std::string, std::string> watched_;
  size_t chat_lines_ = 0;
  bool chat_sent_ = false;
  bool desktop_probes_sent_ = false;
  const vexa::refc_obj<answering_gui> gui_{new answering_gui(options_.answers)};
  const vexa_abi::refc_obj<progress_watch> progress_{new progress_watch};
  std::set<std::string> limited_runs_;
  int64_t audit_printed_ = 0;
  // Whether the peer link came up: calls wait for it.
  bool up_ = false;
  call_queue ft_calls_;
  call_queue plugin_calls_;
  const vexa_abi::refc_obj<state_printer> state_printer_{new state_printer(config_, options_.printed_state)};
};

// The plug-in host of the program: the host with the root of the state
// tree and its built-in plug-ins, the per-session plug-in list, and "talk"
// as the plug-in whose commands wait until it runs, as the program's start
// sets them.
// With a plug-in key the host is the program's as installed: it downloads
// and loads what the server offers. Bundles, downloaded or loaded at the
// start, get the service table.
void start_plugin_host(bool downloads, bool bundles) {
  static auto* const services = new vexa::init::api_table();  // handed to bundles for good
  vexa::init::fill_api(*services);
  if (bundles) g_hinit = services;
  quor_lumvar::plugin_def::startup(bundles ? services : nullptr, !downloads);
  static const char* const not_running[] = {"talk", nullptr};
  quor_lumvar::session_program_ifc_imp::g_plugin_not_running_handlers = not_running;
  quor_lumvar::install_plugin_list();
  quor_recording::register_recording_plugin();
  quor_sysinfo::register_sysinfo_plugin();
  quor_port_forward::register_port_forward_plugin();
}

// Stores the settings at the user's origin, the declarations of the loaded
// bundles known by now; false, with the reason on standard error, for one
// the store refuses.
bool store_settings(const std::map<std::string, std::string>& settings) {
  quor_lumvar::settings at_root("");
  at_root.paths_load();
  for (const auto& [key, value] : settings) {
    if (!at_root.set(key, value, plugin_abi::settings_origin::RegistryCurrentUser)) {
      std::fprintf(stderr, "session_demo: --setting %s: no such setting\n", key.c_str());
      return false;
    }
  }
  return true;
}

int run_demo(const options& o) {
  // Before any thread starts, so that every part of the process finds it.
  if (!o.display.empty()) ::setenv("DISPLAY", o.display.c_str(), 1);
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;  // lives until the process ends
  (void)companion;
  vexa::errlog::enable_errlog_stderr(!o.quiet);
  if (!o.log_file.empty()) vexa::errlog::set_log_file(o.log_file);
  // The relay keys and the settings the session stores stay in a folder of
  // the run's own, never in the user's home.
  const vexa_testing::temp_folder state;
  const vexa_testing::config_roots roots(state.file("user"), state.file("machine"));
  static demo_translator translator;
  quor_lumvar::session::startup(&translator);
  start_plugin_host(!o.plugin_key.empty(), !o.plugin_key.empty() || !o.desktop_bundle.empty() || !o.bundles.empty());
  if (!o.desktop_bundle.empty()) plugin::load_static_path(o.desktop_bundle);
  for (const std::string& bundle : o.bundles) plugin::load_static_path(bundle);
  if (!o.plugin_key.empty()) new quor_lumvar_testing::plugin_keys(o.plugin_key, o.plugin_key);
  if (!store_settings(o.settings)) return 2;
  // The probes' registrations outlive the session, whose plug-ins they serve.
  probe_drivers::registrations* probes = nullptr;
  if (o.probes) {
    probes = new probe_drivers::registrations({"probe_a", "probe_b"}, k_probe_messages, [](const std::string& line) {
      g_probe_progress.note(line);
      print_line(line);
    });
    probes->register_all();
  }
  // Its registration serves the session's desktop plug-in until the end.
  if (o.desktop_peer_version) (new desktop_peer::registration(*o.desktop_peer_version, print_line))->register_plugin();
  if (o.probes || !o.plugin_key.empty() || !o.desktop_bundle.empty() || o.desktop_peer_version ||
      !o.bundles.empty()) {
    vexa::errlog::set_log_filter(&show_negotiation);
  }
  // The host's frames serve the session's plug-ins until the process ends.
  auto* screen = new headless_frame::screen(print_line);
  std::optional<headless_frame::pixel_watch> watch;
  if (!o.watched_pixels.empty()) watch.emplace(*screen, o.watched_pixels, print_line);
  demo_run run(o, probes, *screen);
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
