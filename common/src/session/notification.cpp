#include "common/session/notification.h"

#include <unistd.h>

#include <cinttypes>
#include <ctime>

#include "base/log/errlog.h"
#include "base/text/url.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& notification_log() {
  static const vexa::errlog log("notifications");
  return log;
}

}  // namespace

notification_impl::~notification_impl() { end(); }

void notification_impl::end() {
  // One hold of the lock for all of it: no line of another thread can come
  // after the last ones.
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_) return;
  ended_ = true;
  progress_locked(0, 0);
  write_locked({{"status", "quit"}});
  close_slot();
  if (report_file_) std::fclose(report_file_);
  report_file_ = nullptr;
}

bool notification_impl::open_report(const std::string& path) {
  notification_log().log_fmt_s("using file %1%", path);
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    notification_log().log_fmt("failed to open file");
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (report_file_) std::fclose(report_file_);
  report_file_ = file;
  return true;
}

bool notification_impl::open_slot(const std::string& params) {
  notification_log().log_fmt_s("checking slot %1%", params);
  std::lock_guard<std::mutex> guard(lock_);
  // A later slot option replaces an earlier slot whole, its handle too.
  close_slot();
  slot_params_ = vexa::cgi_parse_param(params, '&', '=');
  const auto name = slot_params_.find("name");
  if (name == slot_params_.end() || name->second.empty()) {
    notification_log().log_fmt("missing name");
    slot_params_.clear();
    return false;
  }
  slot_params_["pid"] = std::to_string(::getpid());
  notification_log().log_fmt_s("using slot file %1%", name->second);
  slot_file_ = std::fopen(name->second.c_str(), "w");
  if (!slot_file_) {
    notification_log().log_fmt("failed to open file");
    slot_params_.clear();
    return false;
  }
  slot_path_ = name->second;
  slot_params_.erase(name);
  return true;
}

void notification_impl::progress(uint64_t a, uint64_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  progress_locked(a, b);
}

void notification_impl::progress_locked(uint64_t a, uint64_t b) {
  if (!report_file_) return;
  std::fprintf(report_file_, "%" PRIu64 " %" PRIu64 "\n", a, b);
  std::fflush(report_file_);
}

bool notification_impl::is_open() {
  std::lock_guard<std::mutex> guard(lock_);
  return slot_file_ != nullptr;
}

void notification_impl::write(const std::map<std::string, std::string>& values) {
  std::lock_guard<std::mutex> guard(lock_);
  write_locked(values);
}

void notification_impl::write_locked(const std::map<std::string, std::string>& values) {
  if (!slot_file_ || slot_path_.empty()) return;
  std::map<std::string, std::string> line = slot_params_;
  line["time"] = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  line.insert(values.begin(), values.end());
  FILE* file = std::fopen(slot_path_.c_str(), "w");
  if (!file) {
    // The slot went away under us; the launcher no longer listens.
    slot_params_.clear();
    slot_path_.clear();
    return;
  }
  std::fprintf(file, "%s\n", vexa::cgi_get_param(line, vexa::urlencode_strict).c_str());
  std::fclose(file);
}

void notification_impl::close_slot() {
  if (slot_file_) std::fclose(slot_file_);
  slot_file_ = nullptr;
  slot_params_.clear();
  slot_path_.clear();
}

vexa::refc_obj<notification_i> create_notification(const std::vector<std::string>& args) {
  vexa::refc_obj<notification_impl> writer(new notification_impl());
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "--notification-file") {
      writer->open_report(args[i]);
    } else if (args[i - 1] == "--notification-slot") {
      if (!writer->open_slot(args[i])) return writer;
    }
  }
  writer->write({{"status", "start"}});
  return writer;
}

}  // namespace quor_lumvar
