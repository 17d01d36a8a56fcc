// A stand-in for a system program that records how it was called and
// answers from a script; see platform_testing/recording_stub.h for the
// script's form. Plain C++ and POSIX only, so that it starts fast and runs
// under any uid a test gives it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct answer {
  bool stay = false;
  int exit_code = 0;
  std::string output;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "quor_recording_stub: " << why << "\n";
  std::exit(125);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
  }
  return out;
}

// Every escape is a \u one: the system's own JSON reader knows no other.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A line "log PATH", then one answer a line: "exit CODE [TEXT]" or
// "stay [TEXT]", TEXT after one blank, with \n, \t and \\ escapes.
void read_script(const char* path, std::string& log, std::vector<answer>& answers) {
  std::ifstream in(path);
  if (!in) fail(std::string("cannot read the script ") + path);
  std::string line;
  // Splits off the word before the first blank; rest keeps every byte after that blank.
  auto split = [](const std::string& text, std::string& rest) {
    size_t blank = text.find(' ');
    rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    return text.substr(0, blank);
  };
  while (std::getline(in, line)) {
    std::string rest;
    std::string verb = split(line, rest);
    if (verb == "log") {
      log = rest;
    } else if (verb == "exit" || verb == "stay") {
      answer next;
      next.stay = verb == "stay";
      if (!next.stay) {
        std::string code_and_text = rest;
        std::string code = split(code_and_text, rest);
        char* end = nullptr;
        long value = std::strtol(code.c_str(), &end, 10);
        if (code.empty() || *end) fail("exit without a code: " + line);
        next.exit_code = static_cast<int>(value);
      }
      next.output = unescape(rest);
      answers.push_back(next);
    } else if (!line.empty()) {
      fail("unknown script line: " + line);
    }
  }
  if (log.empty() || answers.empty()) fail("the script names no log or no answer");
}

// Appends this call and returns how many calls came before it. The lock
// keeps calls running side by side from taking the same answer.
size_t record(const std::string& log, int argc, char** argv) {
  int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot open the log " + log);
  ::flock(fd, LOCK_EX);
  size_t earlier = 0;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) earlier += buffer[i] == '\n';
  }
  std::string line = "{\"argv\": [";
  for (int i = 0; i < argc; ++i) line += (i ? ", " : "") + json_string(argv[i]);
  line += "], \"uid\": " + std::to_string(::getuid()) + ", \"pid\": " + std::to_string(::getpid()) + "}\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) fail("cannot write the log " + log);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return earlier;
}

}  // namespace

int main(int argc, char** argv) {
  // A staying answer waits for a signal to end it. A caller that ignores
  // these passed that on through exec, and the stub would outlive the kill
  // it waits for; reset before the call is recorded, which tells a test
  // that it may kill.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  const char* script = std::getenv("QUOR_STUB_SCRIPT");
  if (!script || !*script) fail("QUOR_STUB_SCRIPT names no script");
  std::string log;
  std::vector<answer> answers;
  read_script(script, log, answers);
  size_t earlier = record(log, argc, argv);
  const answer& mine = answers[std::min(earlier, answers.size() - 1)];
  std::cout << mine.output << std::flush;
  if (mine.stay) {
    for (;;) ::pause();
  }
  return mine.exit_code;
}
