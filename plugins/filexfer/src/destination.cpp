#include "filexfer/destination.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "filexfer/file.h"
#include "filexfer/flags.h"
#include "filexfer/placing.h"
#include "filexfer/wire.h"

namespace ft_impl {

namespace {

// A reason the run cannot write to a folder, and what the person is asked.
struct problem {
  const char* handler;
  const char* question;
  const char* stop_text;  // when the person closes the question
};

const problem k_access{
    "change_destination_access",
    "Could not set the download location. Click \"Browse\" to select a different download location.",
    "Unable to save files because your user does not have sufficient privileges to save to the target directory."};
const problem k_space{
    "change_destination_size",
    "Download location is running out of free disk space. Click \"Continue\" to proceed with file transfer anyway or "
    "click \"Browse\" to select a different download location.",
    "Unable to save files because there is not enough disk space."};
// Room kept free beyond what the sender announced.
constexpr uint64_t k_reserve = 1048576;

const vexa::errlog& log() {
  static const vexa::errlog instance("ft_start");
  return instance;
}

struct free_space_check {
  std::mutex mutex;
  std::function<bool(const std::string&, uint64_t)> replaced;
};

free_space_check& space_check() {
  static free_space_check* const check = new free_space_check;
  return *check;
}

std::map<std::string, std::string> folder_question(receiving_run& run, const std::string& text) {
  return {{"type", "folder"}, {"text", text}, {"transfer_id", run.state_id()}};
}

// What is still to come, and the reserve.
uint64_t room_needed(receiving_run& run) {
  const uint64_t done = run.progress();
  const uint64_t total = run.total_size() + k_reserve;
  return total > done ? total - done : 0;
}

}  // namespace

bool check_free_space(const std::string& path, uint64_t bytes) {
  {
    free_space_check& check = space_check();
    const std::lock_guard<std::mutex> hold(check.mutex);
    if (check.replaced) return check.replaced(path, bytes);
  }
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return true;
  const unsigned __int128 available = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
  return available >= bytes;
}

void set_free_space_check(std::function<bool(const std::string& path, uint64_t bytes)> check) {
  free_space_check& space = space_check();
  const std::lock_guard<std::mutex> hold(space.mutex);
  space.replaced = std::move(check);
}

// A work folder that the run made and will not use: it is still empty.
void destination::drop_work_folder(receiving_run& run, const std::string& chosen, const std::string& work) {
  if (run.kind() != receiving_run::k_simple || work == chosen) return;
  if (made_mark_) made_mark_->release();
  made_mark_.reset();
  ::rmdir(work.c_str());
}

void destination::release_work_marks() {
  for (const std::unique_ptr<work_mark>& mark : marks_) mark->release();
}

bool destination::set_destination(receiving_run& run, std::string folder) {
  log().log(vexa::fmt("updating destination folder \"%1%\"").add(folder).str());
  if (folder.empty()) {
    if (!ask_folder(run, folder)) {
      stop_run(run, ft::wire::k_user_aborted);
      return false;
    }
    log().log(vexa::fmt("using \"%1%\"").add(folder).str());
  }
  for (;;) {
    const std::string chosen = folder;
    const problem* found = nullptr;
    if (!prepare_work_folder(run, folder)) {
      found = &k_access;
    } else {
      if (!check_free_space(folder, room_needed(run))) found = &k_space;
    }
    if (!found) break;
    std::string answer;
    try {
      const quorjson::element question = ft::string_object(folder_question(run, found->question));
      answer = run.asker().ask(ft::questions::k_session, found->handler, question).to_stdstring();
    } catch (...) {
    }
    if (answer == "continue") break;
    drop_work_folder(run, chosen, folder);
    folder = chosen;
    if (answer == "retry" && ask_folder(run, folder)) continue;
    if (ft::flags::expand_stop_reason.enabled() && answer.empty()) {
      stop_with_text(run, ft::wire::k_cannot_create_file, found->stop_text);
    } else {
      stop_run(run, ft::wire::k_user_aborted);
    }
    return false;
  }
  use_destination(run, folder);
  return true;
}

bool destination::take_named_folder(receiving_run& run, const std::string& folder) {
  log().log(vexa::fmt("updating destination folder \"%1%\"").add(folder).str());
  struct stat info {};
  const problem* found = nullptr;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    found = &k_access;
  } else if (!check_free_space(folder, room_needed(run))) {
    found = &k_space;
  }
  if (found) {
    stop_with_text(run, ft::wire::k_cannot_create_file, found->stop_text);
    return false;
  }
  use_destination(run, folder);
  return true;
}

bool destination::ask_folder(receiving_run& run, std::string& folder) {
  std::map<std::string, std::string> question = folder_question(run, "Please select destination folder.");
  question["folder"] = folder;
  try {
    folder = run.asker()
                 .ask(ft::questions::k_session, "change_destination_folder", ft::string_object(question))
                 .to_stdstring();
  } catch (...) {
    folder.clear();
  }
  return !folder.empty();
}

bool destination::prepare_work_folder(receiving_run& run, std::string& folder) {
  if (folder.empty()) {
    log().log("null directory1");
    return false;
  }
  const bool simple = run.kind() == receiving_run::k_simple;
  const bool random_names = ft::flags::status_updates.enabled();
  std::string work;
  if (!simple) {
    work = folder;
  } else {
    for (int attempt = 0; attempt < 100 && work.empty(); ++attempt) {
      const std::string candidate =
          folder + "/" + (random_names ? ft_misc::random_name(8) : std::to_string(attempt)) + ".file_part";
      // Only this user may look into what is being received.
      if (::mkdir(candidate.c_str(), 0700) != 0) {
        log().log_fmt_s("failed to create temp folder: %1%", std::strerror(errno));
        continue;
      }
      // Marked from the start: a program that dies from here on leaves it
      // for its next start to remove.
      made_mark_ = work_mark::make(candidate);
      if (made_mark_) {
        work = candidate;
      } else {
        log().log_fmt_s("failed to mark temp folder: %1%", std::strerror(errno));
        ::rmdir(candidate.c_str());
      }
    }
  }
  if (work.empty()) {
    log().log("null directory2");
    return false;
  }
  std::string probe = work;
  if (!random_names || probe.back() != '/') probe += "/";
  probe += random_names ? ft_misc::random_name(8) + ".txt" : "tmp.txt";
  std::unique_ptr<ft::file> written;
  std::string error;
  if (!ft::file::open(written, probe, ft::file::k_create, &error)) {
    log().log(vexa::fmt("cannot create tmp file %1% %2%").add(work).add(error).str());
    if (simple) drop_work_folder(run, folder, work);
    return false;
  }
  written.reset();
  ::unlink(probe.c_str());
  folder = work;
  return true;
}

void destination::use_destination(receiving_run& run, const std::string& folder) {
  if (made_mark_) marks_.push_back(std::move(made_mark_));
  run.publish_destination(folder);
  folder_ = folder;
  used_.push_back(folder);
  log().log_fmt_s("set to %1%", folder);
}

}  // namespace ft_impl
