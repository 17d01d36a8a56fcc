#include "filexfer/fm_commands.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "filexfer/flags.h"
#include "filexfer/paths.h"
#include "flags/item.h"

namespace ft_file {

namespace {

flag::item checked_names("2021-08-31 QUORLUMVAR-5842 improve checking filename validity for fm commands", true);

const vexa::errlog& command_log() {
  static const vexa::errlog instance("file_command");
  return instance;
}

quorjson::element status_reply(long long status) {
  quorjson::element reply;
  reply["status"].make_number() = status;
  return reply;
}

void set_status(quorjson::element& reply, long long status) { reply["status"].make_number() = status; }

std::string text_arg(const quorjson::element& args, const char* key, const std::string& fallback = {}) {
  std::string value = fallback;
  quorjson::simplify(args.c_get(key), value);
  return value;
}

long long number_arg(const quorjson::element& args, const char* key, long long fallback) {
  const quorjson::element* member = args.c_get(key);
  const long long* number = member ? member->c_number() : nullptr;
  return number ? *number : fallback;
}

bool is_file_entry(const ft::dir_entry& entry) { return entry.kind == ft::dir_entry::k_file; }

// Folders (and entries of no kind) before files, then the key; descending
// reverses the whole comparison.
template <class Less>
std::function<bool(const ft::dir_entry&, const ft::dir_entry&)> grouped(Less less, bool ascending) {
  const auto ascending_less = [less](const ft::dir_entry& a, const ft::dir_entry& b) {
    if (is_file_entry(a) != is_file_entry(b)) return !is_file_entry(a);
    return less(a, b);
  };
  if (ascending) return ascending_less;
  return [ascending_less](const ft::dir_entry& a, const ft::dir_entry& b) { return ascending_less(b, a); };
}

std::function<bool(const ft::dir_entry&, const ft::dir_entry&)> order_of(const std::string& key, bool ascending) {
  if (key == "modified") {
    return grouped(
        [](const ft::dir_entry& a, const ft::dir_entry& b) {
          return static_cast<uint64_t>(a.modified) < static_cast<uint64_t>(b.modified);
        },
        ascending);
  }
  if (key == "size") {
    return grouped([](const ft::dir_entry& a,
                      const ft::dir_entry& b) { return static_cast<uint64_t>(a.size) < static_cast<uint64_t>(b.size); },
                   ascending);
  }
  if (key == "name") {
    return grouped([](const ft::dir_entry& a, const ft::dir_entry& b) { return xstd::lc(a.name) < xstd::lc(b.name); },
                   ascending);
  }
  return {};
}

// The path strings of "files"; false when it is not an array.
bool read_files(const quorjson::element& args, std::vector<std::string>& files) {
  const quorjson::element* member = args.c_get("files");
  const auto* items = member ? member->c_array() : nullptr;
  if (!items) return false;
  for (const quorjson::element& item : *items) {
    std::string text;
    if (quorjson::simplify(&item, text)) files.push_back(text);
  }
  return true;
}

// Step a of the walk: the repaired path, or false when a peer that keeps
// separators in names sent a path that needed repair.
bool repaired(ft_common::v4_ifc& session, std::string& path) {
  return !(ft::process_path(path) && ft::flags::slash_names.enabled() && session.peer_rpc_v2());
}

quorjson::element send_dest(ft_common::v4_ifc& session, const std::vector<std::string>& files,
                            const quorjson::element& args, bool from_peer) {
  quorjson::element reply = status_reply(200);
  if (!session.feature_enabled("send")) {
    command_log().log("send disabled");
    set_status(reply, 403);
    return reply;
  }
  const std::string destination = text_arg(args, "destination");
  if (destination.empty()) {
    set_status(reply, 403);
    return reply;
  }
  const std::string transfer = session.start_transfer(files, destination, from_peer, text_arg(args, "event_group_id"),
                                                      text_arg(args, "remote_rpc_blob"));
  if (transfer.empty()) {
    set_status(reply, 403);
  } else {
    reply["transfer"].make_string() = transfer;
  }
  return reply;
}

// The walk of "mv", "mkdir" and "rm" over the paths; the reply keeps the
// last problem met.
void walk_files(ft_common::v4_ifc& session, const std::string& command, const std::vector<std::string>& files,
                quorjson::element& reply) {
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = files[i];
    if (!repaired(session, path)) {
      set_status(reply, 500);
      return;
    }
    if (checked_names.enabled()) {
      if (!ft::valid_path(path)) {
        command_log().log_fmt_s("forbidden filepath: %1%", path);
        set_status(reply, 400);
        return;
      }
    } else if (path.empty() || path.find("..") != std::string::npos) {
      continue;
    }
    try {
      if (command == "mv") {
        if (i + 1 >= files.size()) {
          set_status(reply, 400);
          return;
        }
        std::string target = files[++i];
        if (checked_names.enabled() && (!ft::valid_path(target) || ft::dir_name_of(target) != ft::dir_name_of(path))) {
          command_log().log_fmt_s("mv: forbidden filepath: %1%", target);
          set_status(reply, 400);
          return;
        }
        if (!repaired(session, target)) {
          set_status(reply, 500);
          return;
        }
        command_log().log(vexa::fmt("mv %1%=>%2%").add(path).add(target).str());
        if (target == path) continue;
        if (vexa::file_exists(target)) {
          set_status(reply, 409);
          continue;
        }
        // The move itself refuses an existing target, so a target made
        // after the look above is not replaced either.
        try {
          vexa::move_file(path, target);
        } catch (const vexa::exception&) {
          set_status(reply, vexa::file_exists(target) ? 409 : 500);
        }
      } else if (command == "mkdir") {
        if (vexa::file_exists(path)) {
          set_status(reply, 409);
        } else {
          vexa::create_directory(path);
        }
      } else if (command == "rm") {
        if (vexa::file_exists(path)) {
          vexa::delete_recursive(path);
        } else {
          set_status(reply, 404);
        }
      } else {
        set_status(reply, 501);
      }
    } catch (const vexa::exception& e) {
      command_log().log_fmt_s("%1%", e.description());
      set_status(reply, 500);
      return;
    }
  }
}

}  // namespace

int64_t entries_2_js(list_options& options, quorjson::element& array, const ft::dir_entry& folder) {
  std::vector<const ft::dir_entry*> children;
  children.reserve(folder.children.size());
  for (const auto& [name, child] : folder.children) children.push_back(&child);
  if (options.order) {
    std::sort(children.begin(), children.end(),
              [&options](const ft::dir_entry* a, const ft::dir_entry* b) { return options.order(*a, *b); });
  }
  auto& items = array.make_array();
  for (const ft::dir_entry* child : children) {
    if (options.count <= 0) break;
    if (options.offset != 0) {
      --options.offset;
      continue;
    }
    file_2_js(options, items.emplace_back(), *child);
    --options.count;
  }
  return static_cast<int64_t>(folder.children.size());
}

void file_2_js(list_options& options, quorjson::element& object, const ft::dir_entry& entry) {
  if (entry.kind == ft::dir_entry::k_unlisted) throw vexa::exception::function("file_2_js");
  object.make_object();
  object["t"].make_string() = entry.kind == ft::dir_entry::k_file ? "f" : "d";
  std::string name = entry.name;
  if (ft::flags::slash_names.enabled()) {
    const size_t slash = entry.path.rfind('/');
    if (slash != std::string::npos) name = entry.path.substr(slash + 1);
  }
  object["n"].make_string() = name;
  object["s"].make_number() = entry.size;
  object["m_"].make_number() = entry.modified;
  if (entry.kind == ft::dir_entry::k_folder) {
    object["c"].make_number() = entries_2_js(options, object["f"], entry);
  }
}

quorjson::element list_command(ft_common::v4_ifc& session, const quorjson::element& args, bool allowed) {
  if (session.system_disabled()) return status_reply(503);
  if (!allowed) return status_reply(403);

  std::string path = text_arg(args, "n");
  list_options options;
  options.offset = number_arg(args, "o", 0);
  options.count = number_arg(args, "c", -1);
  options.order = order_of(text_arg(args, "s"), text_arg(args, "a", "true") == "true");

  quorjson::element reply = status_reply(200);
  if (path.empty()) path = "/";
  ft::dir_entry folder;
  try {
    ft::list_children(folder, path, 0);
  } catch (const vexa::exception&) {
    // A folder that cannot be read lists nothing.
  }
  reply["c"].make_number() = entries_2_js(options, reply["f"], folder);
  if (!vexa::file_exists(path)) {
    set_status(reply, 404);
    return reply;
  }
  ft::process_path(path);
  reply["n"].make_string() = path;
  reply["delimiter"].make_string() = "/";
  return reply;
}

quorjson::element file_command(ft_common::v4_ifc& session, const std::string& command, const quorjson::element& args,
                               bool allowed, bool from_peer) {
  if (session.system_disabled()) return status_reply(503);
  if (!allowed) {
    if (command == "send_dest") {
      quorjson::element notice;
      notice["text"].make_string() =
          session.translate("[]You do not have permission to transfer files in this direction.");
      notice["title"].make_string() = session.translate("[]Permissions");
      // The notice is only shown; its answer changes nothing.
      session.message(notice, from_peer, true);
    }
    return status_reply(403);
  }
  std::vector<std::string> files;
  if (!read_files(args, files)) return status_reply(403);
  if (command == "send_dest") return send_dest(session, files, args, from_peer);
  quorjson::element reply = status_reply(200);
  walk_files(session, command, files, reply);
  return reply;
}

quorjson::element location_command(ft_common::v4_ifc& session, const std::string& command, bool allowed) {
  if (session.system_disabled()) return status_reply(503);
  if (!allowed) return status_reply(403);
  quorjson::element reply = status_reply(200);
  if (command == "desktop_directory") {
    reply["path"].make_string() = session.desktop_folder();
  } else if (command == "drop_location") {
    reply["path"].make_string() = session.default_destination();
  } else {
    set_status(reply, 404);
  }
  return reply;
}

}  // namespace ft_file
