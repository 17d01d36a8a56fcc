// quor_url_launcher [-W] [-n] URL
//
// Opens a tunnel's URL for the user: an ssh URL (ssh://[user@]host:port) as
// "ssh -p PORT [user@]host" in a terminal (x-terminal-emulator -e), any
// other URL with xdg-open. With -W it waits for that program and exits
// with its status, so that a tunnel can live as long as the program; -n
// (a new instance) is what every launch is here. A user or host that ssh
// could read as an option, or a port that is no port, is refused (2).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/text/url.h"

extern char** environ;

namespace {

int usage() {
  std::cerr << "usage: quor_url_launcher [-W] [-n] URL\n";
  return 2;
}

// Text that ssh takes as one plain argument: not empty, no option, no
// blanks or control bytes.
bool plain_word(const std::string& text) {
  if (text.empty() || text[0] == '-') return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// The command for url, or empty when the URL is refused.
std::vector<std::string> command_for(const std::string& text) {
  const vexa::url url(text);
  if (url.protocol != "ssh") return {"xdg-open", text};
  std::string host = url.host, user;
  const size_t at = host.rfind('@');
  if (at != std::string::npos) {
    user = host.substr(0, at);
    host = host.substr(at + 1);
    if (!plain_word(user)) return {};
  }
  const uint32_t port = url.port == 0 ? 22 : url.port;
  if (!plain_word(host) || port > 65535) return {};
  return {"x-terminal-emulator", "-e", "ssh", "-p", std::to_string(port), user.empty() ? host : user + "@" + host};
}

}  // namespace

int main(int argc, char** argv) {
  bool wait = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-W") == 0)
      wait = true;
    else if (std::strcmp(argv[i], "-n") != 0)
      return usage();
  }
  if (i + 1 != argc) return usage();
  const std::vector<std::string> command = command_for(argv[i]);
  if (command.empty()) {
    std::cerr << "quor_url_launcher: refused " << argv[i] << "\n";
    return 2;
  }
  std::vector<char*> args;
  for (const std::string& word : command) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  const int failed = posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
  if (failed != 0) {
    std::cerr << "quor_url_launcher: cannot run " << command[0] << ": " << std::strerror(failed) << "\n";
    return 127;
  }
  if (!wait) return 0;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
