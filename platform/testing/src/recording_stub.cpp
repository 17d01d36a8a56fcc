#include "platform_testing/recording_stub.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/core/exception.h"
#include "base/json/json_text.h"

#ifndef QUOR_RECORDING_STUB
#error "QUOR_RECORDING_STUB names the stub program"
#endif

namespace platform_testing {
namespace {

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

void write_whole(const std::string& path, const std::string& content, mode_t mode) {
  std::string partial = path + ".new";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw vexa::exception("recording_stub: cannot write " + partial);
  }
  // The stub may read the script at any moment: it sees the old one or the
  // new one, never half of one.
  ::chmod(partial.c_str(), mode);
  if (::rename(partial.c_str(), path.c_str()) != 0) throw vexa::exception::system_error("recording_stub", "rename");
}

[[noreturn]] void bad_line(const std::string& line) {
  throw vexa::exception("recording_stub: not a call record: " + line);
}

stub_call parse_call(const std::string& line) {
  quorjson::element record;
  quorjson::parse(record, line);
  const auto* argv = record.c_get("argv") ? record.c_get("argv")->c_array() : nullptr;
  const auto* uid = record.c_get("uid") ? record.c_get("uid")->c_number() : nullptr;
  const auto* pid = record.c_get("pid") ? record.c_get("pid")->c_number() : nullptr;
  if (!argv || !uid || !pid) bad_line(line);
  stub_call call;
  for (const auto& word : *argv) {
    bool found = false;
    call.argv.push_back(word.to_stdstring(&found));
    if (!found) bad_line(line);
  }
  call.uid = static_cast<uid_t>(*uid);
  call.pid = static_cast<pid_t>(*pid);
  return call;
}

}  // namespace

stub_answer stub_answer::exit(int code, std::string output) { return {false, code, std::move(output)}; }

stub_answer stub_answer::stay_running(std::string output) { return {true, 0, std::move(output)}; }

std::vector<std::string> stub_call::args() const {
  return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
}

recording_stub::recording_stub(const std::string& folder, const std::string& name)
    : script_(folder + "/" + name + ".script"), log_(folder + "/" + name + ".log") {
  clear_calls();
  script({stub_answer::exit(0)});
}

void recording_stub::script(const std::vector<stub_answer>& answers) {
  if (answers.empty()) throw vexa::exception("recording_stub: a script needs an answer");
  std::string text = "log " + log_ + "\n";
  for (const auto& answer : answers) {
    text += answer.stay ? "stay" : "exit " + std::to_string(answer.exit_code);
    if (!answer.output.empty()) text += " " + escape(answer.output);
    text += "\n";
  }
  write_whole(script_, text, 0644);
}

void recording_stub::clear_calls() { write_whole(log_, "", 0666); }

std::vector<std::string> recording_stub::command() const {
  return {"/usr/bin/env", "QUOR_STUB_SCRIPT=" + script_, program()};
}

std::string recording_stub::program() { return QUOR_RECORDING_STUB; }

std::vector<stub_call> recording_stub::calls() const {
  std::ifstream in(log_);
  std::vector<stub_call> calls;
  std::string line;
  // A line without its end is a record still being written.
  while (std::getline(in, line) && !in.eof()) calls.push_back(parse_call(line));
  return calls;
}

bool recording_stub::wait_for_calls(size_t count, std::chrono::milliseconds bound) const {
  auto until = std::chrono::steady_clock::now() + bound;
  while (calls().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace platform_testing
