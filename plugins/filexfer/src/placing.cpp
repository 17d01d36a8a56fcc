#include "filexfer/placing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/markup.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "filexfer/file.h"
#include "filexfer/paths.h"
#include "flags/item.h"

namespace {

flag::item session_status_check("2020-12-01 QUORLUMVAR-5599 check system disabled checks win session status", true);

const vexa::errlog& misc_log() {
  static const vexa::errlog instance("ft_misc");
  return instance;
}

const vexa::errlog& clean_log() {
  static const vexa::errlog instance("ft_clean");
  return instance;
}

// A link that leads nowhere takes its name too: the move would refuse it.
bool name_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

struct entry {
  std::string path;
  std::string name;
  bool folder = false;
};

// Every entry but "." and "..", hidden ones included, by name; a link is an
// entry of its own, never the folder it leads to.
std::vector<entry> list_folder(const std::string& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) throw vexa::exception::system_error_context("MoveDirectory", "opendir", folder);
  std::vector<entry> entries;
  while (const dirent* found = ::readdir(listing.get())) {
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    entry e{folder + "/" + name, name, false};
    struct stat info {};
    if (::lstat(e.path.c_str(), &info) == 0) e.folder = S_ISDIR(info.st_mode);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return entries;
}

// Asks the person what to do with a taken name: 0 cancel, 1 replace, 2
// save under a new name (also when the question fails); remembers the
// choice for the run when the person asked for that.
int32_t conflict_choice(ft::move_context& context, const std::string& target) {
  if (context.conflict_choice != -1) return context.conflict_choice;
  std::map<std::string, std::string> answer = {
      {"text",
       "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want to Replace existing file or Save "
       "with new file name ?"},
      // The name came from the peer and goes into marked-up text.
      {"file_name", ::escape_html(target)},
      {"checkbox", "Do this for all conflicts"},
      {"expecting", "replace|save|cancel"},
      {"transfer_id", context.transfer_id},
  };
  try {
    if (context.asker) {
      const quorjson::element reply =
          context.asker->ask(ft::questions::k_plugin, "retry_file_move", ft::string_object(answer));
      std::map<std::string, std::string> members;
      if (quorjson::element_to_string_map(&reply, members)) answer = std::move(members);
    }
  } catch (...) {
  }
  const std::string& action = answer["action"];
  const int32_t choice = action == "cancel" ? 0 : action == "replace" ? 1 : 2;
  if (answer["checkbox"] == "true") context.conflict_choice = choice;
  return choice;
}

}  // namespace

namespace ft_misc {

bool unique_file_name(const std::string& source, const std::string& folder, unsigned start, std::string& name) {
  const std::string base = ft::file_name_of(source);
  const size_t dot = base.rfind('.');
  const size_t at = dot == std::string::npos ? base.size() : dot;
  for (unsigned long long i = start;; ++i) {
    std::string candidate = base;
    if (i != 0) candidate.insert(at, "(" + std::to_string(i) + ")");
    if (!name_taken(folder + "/" + candidate)) {
      name = candidate;
      return true;
    }
  }
}

bool move_with_conflict_check(ft::move_context& context, const std::string& source, std::string& target,
                              std::string& new_name) {
  if (name_taken(target)) {
    switch (conflict_choice(context, target)) {
      case 0: return false;
      case 1:
        try {
          ft::delete_locked_file(target);
        } catch (const std::exception& e) {
          misc_log().log_fmt_s("failed to delete file: %1%", e.what());
        } catch (...) {
          misc_log().log("failed to delete file");
        }
        break;
      default: {
        const std::string folder = ft::dir_name_of(target);
        unique_file_name(source, folder, 0, new_name);
        target = folder + "/" + new_name;
      }
    }
  }
  try {
    vexa::move_file(source, target);
    return true;
  } catch (...) {
    return false;
  }
}

bool win_session_blocked() {
  if (!session_status_check.enabled() || !plugin_abi::g_init_ifc) return false;
  bool found = false;
  const std::string status =
      plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()).get("win_session_status").to_stdstring(&found);
  return found && !status.empty() && status != "active";
}

std::string random_name(int count) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string bytes;
  xstd::crypto_random_bytes(bytes, count, false);
  std::string name;
  for (const unsigned char c : bytes) name += alphabet[c % 36];
  return name;
}

}  // namespace ft_misc

namespace ft {

bool MoveFileChanged(const std::string& source, const std::string& folder, unsigned start, std::string& name) {
  ft_misc::unique_file_name(source, folder, start, name);
  const std::string target = folder + "/" + name;
  try {
    vexa::move_file(source, target);
  } catch (const vexa::exception& e) {
    misc_log().log(vexa::fmt("Error MoveFileChanged: %1% - %2% (%3%)").add(source).add(target).add(e.what()).str());
    return false;
  }
  return true;
}

bool MoveDirectory(move_context& context, const std::string& source, const std::string& destination,
                   std::string& first_target) {
  misc_log().log(vexa::fmt("MoveDirectory %1%=>%2%").add(source).add(destination).str());
  vexa::create_directory(destination);
  for (const entry& e : list_folder(source)) {
    const std::string key = destination + "/" + e.name;
    std::string target = key;
    std::string new_name;
    bool moved = false;
    if (const auto merged = context.merged.find(key); e.folder && merged != context.merged.end()) {
      misc_log().log_fmt_s("file destination already exists %1%", target);
      target = merged->second;
    } else {
      moved = ft_misc::move_with_conflict_check(context, e.path, target, new_name);
    }
    if (!moved) {
      if (e.folder) {
        std::string inner_first;
        if (!MoveDirectory(context, e.path, target, inner_first)) return false;
      } else {
        misc_log().log_fmt_s("Copy file %1%", e.name);
        vexa::move_file(e.path, target);
      }
    }
    if (!new_name.empty()) context.new_names[key] = target;
    if (e.folder) context.merged[key] = target;
    if (first_target.empty()) first_target = target;
  }
  return true;
}

}  // namespace ft

namespace ft_clean {

namespace {

template <class F>
void walk_back(const std::vector<std::string>& paths, const char* what, F remove) {
  for (auto at = paths.rbegin(); at != paths.rend() && !at->empty(); ++at) {
    clean_log().log(what + *at);
    try {
      remove(*at);
    } catch (...) {
    }
  }
}

}  // namespace

void remove_tmp_files(const std::vector<std::string>& paths) {
  walk_back(paths, "removing tmp file: ", [](const std::string& path) {
    try {
      ft::delete_locked_file(path);
    } catch (...) {
    }
    vexa::remove_directory(path);
  });
}

void remove_tmp_dirs(const std::vector<std::string>& paths) {
  walk_back(paths, "removing tmp dir: ", [](const std::string& path) { vexa::remove_directory(path); });
}

}  // namespace ft_clean
