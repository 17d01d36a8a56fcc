#include "qml_lumvar/dialogs/yubicou2fhost.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/files/fs.h"
#include "base/json/json_text.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/system/process.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"

namespace yubicou2fhost {

namespace {

// More output than any answer of the tool needs; what comes beyond it is
// read and dropped, and the answer counts as unreadable.
constexpr size_t max_output_bytes = 64 * 1024;

const char* const timed_out_text = "YubiKey authentication attempt timed out. Please try again.";

const vexa::errlog& u2f_log() {
  static const vexa::errlog log("u2f");
  return log;
}

// The outcome that ends a run early: an error result for the page.
struct run_error {
  const char* code;
  std::string description;
};

[[noreturn]] void internal_error(std::string text) { throw run_error{"INTERNAL_ERROR", std::move(text)}; }
[[noreturn]] void user_error(std::string text) { throw run_error{"USER_ERROR", std::move(text)}; }

const quorjson::element* member_of(const quorjson::element& object, const std::string& name) {
  const quorjson::element::object_type* members = object.c_object();
  if (!members) return nullptr;
  const auto found = members->find(name);
  return found == members->end() ? nullptr : &found->second;
}

std::string required_text(const quorjson::element& object, const std::string& name) {
  const quorjson::element* member = member_of(object, name);
  if (!member) internal_error("missing key: " + name);
  std::string text;
  if (!quorjson::simplify(member, text)) internal_error("invalid key: " + name);
  if (text.empty()) internal_error("empty: " + name);
  return text;
}

quorjson::element error_result(const run_error& error) {
  quorjson::element result;
  result.get("result.code").make_string() = error.code;
  result.get("result.description").make_string() = error.description;
  result.get("result.learn_more").make_string();
  return result;
}

void report(vexa::fut<quorjson::element>& result, const run_error& error) {
  u2f_log().log(vexa::fmt("error: [%1%] %2%").add(error.code).add(error.description).str());
  result.set(error_result(error));
}

// The tool's standard output as one attempt reads it. The capture fills it
// on a pool thread; ended is posted when the output is over.
class output_record : public vexa::refc_obj_class {
public:
  vexa::semaphore ended{1, 0};

  void add(const char* bytes, size_t length) {
    const std::lock_guard<std::mutex> hold(lock_);
    lines_.emplace_back(bytes, length);
  }
  void mark_overflow() {
    const std::lock_guard<std::mutex> hold(lock_);
    overflow_ = true;
  }
  // The lines joined by single blanks; none when there was too much.
  std::optional<std::string> text() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (overflow_) return std::nullopt;
    return vexa::join_tokens(" ", lines_);
  }

private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  bool overflow_ = false;
};

// The end of the capture chain: its end is the end of the output.
class capture_lines final : public vexa::process::capture_output {
public:
  explicit capture_lines(vexa::refc_obj<output_record> record) : record_(std::move(record)) {}
  ~capture_lines() override { record_->ended.post(); }

  void output(const char* bytes, size_t length) override { record_->add(bytes, length); }
  void pid(int) override {}

private:
  vexa::refc_obj<output_record> record_;
};

// Passes the first max_output_bytes on to the line splitter and drops the
// rest, so that a tool cannot make the program buffer without end.
class capped_output final : public vexa::process::capture_output {
public:
  capped_output(vexa::refc_obj<output_record> record, std::unique_ptr<capture_output> inner)
      : record_(std::move(record)), inner_(std::move(inner)) {}

  void output(const char* bytes, size_t length) override {
    const size_t room = max_output_bytes - passed_;
    if (length > room) {
      record_->mark_overflow();
      length = room;
    }
    passed_ += length;
    if (length > 0) inner_->output(bytes, length);
  }
  void pid(int child) override { inner_->pid(child); }

private:
  vexa::refc_obj<output_record> record_;
  std::unique_ptr<capture_output> inner_;
  size_t passed_ = 0;
};

struct tool_answer {
  int64_t status;
  std::string text;
  quorjson::element json;
};

// Makes sure the tool can be started: it must exist in the folder; the
// owner's execute bit is set when missing.
void prepare_tool(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      u2f_log().log_fmt_s("missing file: %1%", path);
      internal_error("failed to locate u2f external process");
    }
    internal_error("failed to retrieve stat info on u2f process: " + vexa::safe_strerror(error));
  }
  if ((info.st_mode & S_IXUSR) == 0 && ::chmod(path.c_str(), 0755) != 0)
    internal_error("failed to chmod on u2f process: " + vexa::system_error_string());
}

// One start of the tool. None when it did not finish within the attempt's
// time; the tool and whatever it started are killed as the handle goes.
std::optional<tool_answer> run_tool(const std::string& path, const std::vector<std::string>& arguments,
                                    const std::string& input, const u2f_options& options) {
  const vexa::refc_obj<output_record> record(new output_record);
  vexa::process::options start;
  start.out_executor = vexa::scheduler_pool();
  start.out_capture = std::make_unique<capped_output>(
      record, std::make_unique<vexa::process::capture_output_lines>(std::make_unique<capture_lines>(record)));
  start.own_process_group = true;
  const int64_t deadline = vexa::relative_time() + options.wait_seconds * 1000;
  vexa::process tool(path, arguments, start);
  u2f_log().log(vexa::fmt("start: %1%, args: [%2%], challenge: [%3%]")
                    .add(path)
                    .add(vexa::join_tokens(" ", arguments))
                    .add(input)
                    .str());
  try {
    tool.write(input.data(), input.size());
  } catch (const vexa::exception&) {
    // A tool that answers without reading its input is judged by its answer.
  }
  tool.close_write();

  int64_t status = -1;
  if (!tool.wait(options.wait_seconds, &status)) {
    u2f_log().log("process timeouted");
    return std::nullopt;
  }
  u2f_log().log_fmt_i("exit code: %1%", static_cast<int>(status));
  // The output may outlast the tool (something it started holds it open):
  // its end is awaited only for the rest of the attempt's time.
  if (!record->ended.wait_ms(std::max<int64_t>(0, deadline - vexa::relative_time()))) {
    u2f_log().log("process timeouted");
    return std::nullopt;
  }
  const std::optional<std::string> text = record->text();
  quorjson::element json;
  bool parsed = text.has_value();
  if (parsed) {
    try {
      quorjson::parse(json, *text);
    } catch (const vexa::exception&) {
      parsed = false;
    }
  }
  if (!parsed) {
    u2f_log().log_fmt_s("failed to parse process output to json: %1%", text.value_or("(more than 64 KiB)"));
    internal_error("failed to parse json");
  }
  return tool_answer{status, *text, std::move(json)};
}

quorjson::element success_result(const std::string& raw) {
  quorjson::element result;
  result.get("result.code").make_string() = "OK";
  result.get("raw").make_string() = raw;
  return result;
}

// Ends with a result (or by throwing run_error).
quorjson::element authenticate(const quorjson::element& request, const std::string& directory,
                               const u2f_options& options) {
  u2f_log().log("validating sign request");
  const std::string app_id = required_text(request, "appId");
  const std::string challenge = required_text(request, "challenge");
  const quorjson::element* keys = member_of(request, "registeredKeys");
  if (!keys) internal_error("missing key: registeredKeys");
  if (!keys->c_array()) internal_error("invalid key: registeredKeys");
  std::vector<std::map<std::string, std::string>> entries;
  for (const quorjson::element& key : *keys->c_array()) {
    std::map<std::string, std::string> entry;
    if (quorjson::element_to_string_map(&key, entry)) entries.push_back(std::move(entry));
  }
  if (entries.empty()) user_error("No YubiKeys are registered for authentication.");

  const std::string path = directory + "/yubicou2fhost";
  prepare_tool(path);
  const std::vector<std::string> arguments{"-aauthenticate", "-o", app_id};
  bool timeout_seen = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool last = i + 1 == entries.size();
    entries[i]["challenge"] = challenge;
    quorjson::element input;
    quorjson::element_from_map(input, entries[i]);
    const std::optional<tool_answer> answer = run_tool(path, arguments, input.to_javascript(), options);
    if (!answer) continue;
    if (answer->status == 0) {
      u2f_log().log("validating sign response");
      for (const char* name : {"signatureData", "clientData", "keyHandle"}) required_text(answer->json, name);
      u2f_log().log("authentication completed");
      return success_result(answer->text);
    }
    u2f_log().log_fmt_s("stdout: %1%", answer->text);
    const quorjson::element* code_member = member_of(answer->json, "code");
    if (!code_member) internal_error("missing key: code");
    const long long* code = code_member->c_number();
    if (!code) internal_error("invalid key: code");
    u2f_log().log_fmt_s("result code: %1%", std::to_string(*code));
    switch (*code) {
      case -7:  // the key timed out
        if (last) user_error(timed_out_text);
        timeout_seen = true;
        break;
      case -6:  // the key does not match this entry
        if (last)
          user_error(timeout_seen ? timed_out_text
                                  : "YubiKey does not match any registered devices. Please check the key and try again.");
        break;
      case -5:  // no key inserted
        u2f_log().log("no u2f devices connected");
        user_error("No YubiKey inserted. Please enter key and try again.");
      case -2:  // the tool could not talk to the key
        internal_error("failed to communicate with yubikey, possible duplicate process already running");
      default:
        break;
    }
  }
  internal_error("failed to perform U2F authentication");
}

void run(const quorjson::element& request, const std::string& directory, const u2f_options& options,
         vexa::fut<quorjson::element> result) {
  try {
    result.set(authenticate(request, directory, options));
  } catch (const run_error& error) {
    report(result, error);
  } catch (const vexa::exception& e) {
    u2f_log().log_fmt_s("internal exception: %1%", e.description());
    report(result, run_error{"INTERNAL_ERROR", e.description()});
  } catch (...) {
    u2f_log().log("fatal exception");
    result.set_exception(vexa::exception("fatal exception"));
  }
}

}  // namespace

vexa::fut<quorjson::element> run_external_u2f(const quorjson::element& sign_request) {
  std::string directory;
  try {
    directory = vexa::dirname(vexa::get_exe_path());
  } catch (const vexa::exception& e) {
    vexa::fut<quorjson::element> result;
    u2f_log().log_fmt_s("internal exception: %1%", e.description());
    report(result, run_error{"INTERNAL_ERROR", e.description()});
    return result;
  }
  return run_external_u2f(sign_request, directory);
}

vexa::fut<quorjson::element> run_external_u2f(const quorjson::element& sign_request, const std::string& directory,
                                              const u2f_options& options) {
  const vexa::fut<quorjson::element> result;
  vexa::scheduler_pool().execute(vexa::runnable_of(
      [sign_request, directory, options, result] { run(sign_request, directory, options, result); }));
  return result;
}

}  // namespace yubicou2fhost
