#include "filexfer/dispatch.h"

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/markup.h"
#include "common/plugin-host/plugin_translator.h"
#include "filexfer/dialog_args.h"
#include "filexfer/engine_seams.h"
#include "filexfer/entry.h"
#include "filexfer/file_choice.h"
#include "filexfer/flags.h"
#include "filexfer/lister.h"
#include "filexfer/messages.h"
#include "filexfer/paths.h"
#include "filexfer/placing.h"
#include "filexfer/receiving_run.h"
#include "filexfer/sending_run.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "flags/item.h"

namespace ft {

namespace {

flag::item g_improve_code("2019-12-13 QUORLUMVAR-5420 improve file transfer code", true);
flag::item g_report_saved("2019-12-13 QUORLUMVAR-5420 report files saved", true);
flag::item g_check_fm_permission(
    "2020-12-28 QUORLUMVAR-5619 check file manager permission when file manager transfer inits", true);
flag::item g_no_check_for_simple("2021-02-04 QUORLUMVAR-5671 do not check file manager permission for simple transfer",
                                 true);
flag::item g_login_text("2020-12-01 QUORLUMVAR-5599 disable ft actions when windows status not active", true);
flag::item g_eventlog("2020-03-26 QUORLUMVAR-5481 file transfer eventlog backend", true);
flag::item g_escape_glob("2021-08-02 QUORLUMVAR-5825 escape special glob characters on unix", true);

constexpr char k_login_required[] = "User account login is required on the remote computer to transfer files.";
constexpr char k_no_permission[] = "You do not have permission to transfer files in this direction.";
constexpr char k_bad_location[] = "Unable to transfer the file to the specified location.";
// The longest list of names the chat line of a run shows.
constexpr size_t k_chat_list_length = 32767;
// Sizes beyond this are no run's.
constexpr uint64_t k_max_total_size = uint64_t{1} << 62;

using run_ptr = vexa::refc_obj<ft_impl::transfer_impl>;

const vexa::errlog& log() {
  static const vexa::errlog instance("ft");
  return instance;
}

void unknown_message(transfer_session& session, int64_t type, int64_t reason, const std::string& id) {
  log().log(vexa::fmt("unknown msg %1%(%2%) on %3%")
                .add(std::to_string(type))
                .add(std::to_string(reason))
                .add(id)
                .str());
  messages::send_ack_abort(session, id, wire::k_invalid_message);
}

// The reason of an ack whose run is gone; all ones when it cannot be read.
int64_t reason_of(netbuf body) {
  long long reason = -1;
  try {
    vexa_packet<long long>::pop(body, reason);
  } catch (const vexa::exception&) {
    reason = -1;
  }
  return reason;
}

bool disabled_refusal(transfer_session& session, const std::string& id, bool not_permitted) {
  const bool system = ft_misc::win_session_blocked();
  if (!system && !not_permitted && !session.recv_disabled) return false;
  log().log_fmt_s("file transfer is disabled %1%", id);
  netbuf text;
  if (system && g_login_text.enabled()) {
    text = wire::text_argument(k_login_required);
  } else if (not_permitted) {
    text = wire::text_argument(k_no_permission);
  }
  messages::send_ack_abort(session, id, wire::k_disabled, text);
  return true;
}

// The receiving run's first step, on its executor: its destination, then
// the ack that starts the sender.
void open_destination(const run_ptr& run, ft_impl::receiving_logic& logic, const std::string& destination) {
  ft::transfer_session& session = run->session();
  switch (run->kind()) {
    case ft_impl::transfer_impl::k_simple:
      logic.open(plain_transfer_destination(session.root()));
      break;
    case ft_impl::transfer_impl::k_sync: {
      std::map<std::string, std::string> question{{"text", "Select destination for file synchronization."},
                                                  {"type", "folder"},
                                                  {"transfer_id", run->state_id()},
                                                  {"destination", default_destination(session.root())}};
      std::string folder;
      try {
        quorjson::element answer = run->ask_person(session.root(), "change_destination_sync", string_object(question));
        quorjson::simplify(&answer, folder);
      } catch (...) {
        folder.clear();
      }
      if (folder.empty()) {
        run->send_reason(wire::k_user_aborted);
        return;
      }
      logic.open(folder);
      break;
    }
    default:
      if (destination.empty()) {
        run->send_reason(wire::k_user_aborted);
        return;
      }
      logic.open_named(destination);
      break;
  }
}

void open_receiving_run(transfer_session& session, const std::string& id, const netbuf& body) {
  if (!g_check_fm_permission.enabled() && disabled_refusal(session, id, false)) return;
  const messages::open_message open = messages::read_open(body);
  if (open.transfer_type > ft_impl::transfer_impl::k_file_manager || open.transfer_type < 0) {
    log().log("wrong transfer_type received");
    messages::send_ack_abort(session, id, wire::k_invalid_message);
    return;
  }
  if (open.total_size > k_max_total_size) {
    log().log_fmt_s("total size %1% out of range", std::to_string(open.total_size));
    messages::send_ack_abort(session, id, wire::k_invalid_message);
    return;
  }
  // The sender's word that this side asked for the files holds only for a
  // request this side parked, once.
  const std::string parked = open.request_key.empty() ? std::string() : session.take_group_id(open.request_key);
  const bool asked_here = open.peer_initiated && !parked.empty();
  const bool peer_initiated = (open.has_optional || flags::saved_cancel_origin.enabled()) ? !asked_here : false;
  if (g_check_fm_permission.enabled()) {
    const bool checked =
        open.transfer_type == ft_impl::transfer_impl::k_file_manager || !g_no_check_for_simple.enabled();
    std::string managed;
    quorjson::element stored = session.node().get("permissions.files_managed_remotely");
    quorjson::simplify(&stored, managed);
    if (disabled_refusal(session, id, checked && peer_initiated && managed != "true")) return;
  }
  std::string destination = open.destination;
  if (process_path(destination) && flags::slash_names.enabled() && session.has_rpc_v2) {
    messages::send_ack_abort(session, id, wire::k_user_aborted, wire::text_argument(k_bad_location));
    return;
  }
  const run_ptr run(new ft_impl::transfer_impl(vexa::refc_obj<transfer_session>(&session)));
  ft_impl::receiving_logic& logic = ft_impl::attach_receiving_logic(*run, open.total_size);
  ft_impl::transfer_impl::start_args args;
  args.sending = false;
  args.kind = open.transfer_type;
  args.id = id;
  args.group_id = g_eventlog.enabled() ? parked : std::string();
  args.destination = destination;
  args.peer_initiated = peer_initiated;
  run->start(args);
  session.add_transfer(vexa::refc_obj<transfer_ifc>(run.raw()));
  run->post([run, &logic, destination] {
    log().log_fmt_s("starting packet thread for %1%", run->key());
    open_destination(run, logic, destination);
  });
}

std::string escaped_glob(const std::string& path) {
  if (!g_escape_glob.enabled()) return path;
  std::string escaped;
  for (const char c : path) {
    if (c == '\\' || c == '[' || c == ']' || c == '?' || c == '*') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void post_chat_line(transfer_session& session, const std::string& text, const std::string& names) {
  const auto program = session.program_interface();
  if (!program) return;
  const std::map<std::string, std::string> line{{"text", text}, {"%1", names}, {"translate", "true"}};
  program->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
}

}  // namespace

void send_files(transfer_session& session, const send_request& request) {
  if (session.send_disabled) {
    static const vexa::errlog disabled_log("filexfer");
    disabled_log.log("send disabled");
    vexa::tr_callback* translator = plugin::get_translator();
    quorjson::element message;
    message["text"].make_string() = translator->translate("filexfer", "[]File transfer is disabled.");
    message["title"].make_string() = translator->translate("filexfer", "[]File transfer");
    try {
      session.root().call("message.async", message);
    } catch (const vexa::exception&) {
    }
    return;
  }
  if (request.paths.empty() && !request.select) {
    log().log("empty list");
    return;
  }
  ft_impl::start_ft_thread(vexa::refc_obj<transfer_session>(&session), request,
                           [](transfer_session& chosen_for, const ft_impl::chosen_files& chosen) {
                             send_run_request run;
                             run.paths = chosen.paths;
                             run.transfer_type = chosen.kind;
                             start_sending_run(vexa::refc_obj<transfer_session>(&chosen_for), run);
                           })
      .detach();
}

void on_transfer_message(transfer_session& session, const netbuf& packet) {
  const messages::envelope split = messages::read_envelope(packet);
  const int64_t type = split.type;
  const std::string& id = split.id;
  if (type == wire::k_saved_report && g_report_saved.enabled()) {
    if (const auto run = session.find_transfer("send_" + id)) run->saved_report(split.body);
    return;
  }
  if (type == wire::k_open) {
    open_receiving_run(session, id, split.body);
    return;
  }
  vexa::refc_obj<transfer_ifc> run;
  if (type == wire::k_file_header || type == wire::k_data_chunk || type == wire::k_md5_answer) {
    run = session.find_transfer("recv_" + id);
  } else if (type == wire::k_ack || type == wire::k_options) {
    run = session.find_transfer("send_" + id);
    if (!run) run = session.find_transfer("recv_" + id);
  }
  if (run) {
    run->received(type, split.body);
    return;
  }
  int64_t reason = -1;
  if (type == wire::k_ack) {
    reason = reason_of(split.body);
    if (reason == wire::k_invalid_message) {
      if (!g_improve_code.enabled()) session.count_down_finished("send_" + id);
      return;
    }
  }
  unknown_message(session, type, reason, id);
}

std::string start_sending_run(const vexa::refc_obj<transfer_session>& session, const send_run_request& request) {
  const char* chat_text = request.transfer_type == ft_impl::transfer_impl::k_sync
                              ? "[output=html]starting File Synchronization:<_arg _T=\"file_list\">%1</_arg>"
                              : "[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg>";
  std::vector<send_entry> entries;
  std::string base_folder;
  std::string names;
  std::string last_added;
  size_t added = 0;
  uint64_t total = 0;
  for (const std::string& path : request.paths) {
    try {
      const std::optional<std::string> match = first_glob_match(escaped_glob(path));
      if (!match) throw vexa::exception("no such file");
      const std::string folder = vexa::dirname(*match);
      if (folder != base_folder) {
        base_folder = folder;
        entries.push_back({-1, folder, 0});
      }
      const size_t before = entries.size();
      list_send_entries(*match, request.transfer_type == ft_impl::transfer_impl::k_sync, entries);
      for (size_t i = before; i < entries.size(); ++i) total += entries[i].size;
      // The names enter marked-up text, and the peer may have chosen them.
      if (names.size() <= k_chat_list_length) {
        names += (added == 0 ? " " : ", ") + ::escape_html(vexa::basename(*match));
      }
      ++added;
      last_added = *match;
    } catch (const vexa::exception& e) {
      log().log_fmt_s("failed to add files: %1%", e.description());
    }
  }
  log().log(vexa::fmt("have %1% items, %2% commands, estimated size: %3%")
                .add(std::to_string(added))
                .add(std::to_string(entries.size()))
                .add(std::to_string(total))
                .str());
  if (added == 0) return {};
  try {
    post_chat_line(*session, chat_text, names);
    const run_ptr run(new ft_impl::transfer_impl(session));
    ft_impl::transfer_impl::start_args args;
    args.sending = true;
    args.kind = request.transfer_type;
    args.group_id = request.group_id;
    args.destination = request.destination;
    args.peer_initiated = request.peer_initiated;
    run->start(args);
    ft_impl::sending_run& sender = *run->sender();
    for (const send_entry& each : entries) {
      if (each.mode == -1) {
        sender.add_base_folder(each.path);
      } else if (each.mode == 0) {
        sender.add_file(each.path, each.size);
      } else {
        sender.add_directory(each.path, each.size);
      }
    }
    run->set_progress_file(last_added);
    messages::open_message open;
    open.request_key = request.request_key;
    open.peer_initiated = request.peer_initiated;
    open.destination = request.destination;
    open.transfer_type = request.transfer_type;
    open.total_size = static_cast<uint64_t>(sender.total_size());
    const netbuf packet = messages::write_open(open, run->id());
    session->add_transfer(vexa::refc_obj<transfer_ifc>(run.raw()));
    run->post([run, packet] { run->sender()->opened(packet); });
    return std::to_string(run->number());
  } catch (const vexa::exception&) {
    log().log_fmt_s("failed to initialize file transfer for file list %1%", names);
    return {};
  }
}

}  // namespace ft
