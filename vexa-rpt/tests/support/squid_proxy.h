#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "net_test_support.h"
#include "testing/support.h"

// A real web proxy for the tunnel tests: squid on 127.0.0.1 with a port of
// its own, configured from scratch in a temporary folder (no cache, no disk,
// no name service beyond the loopback), CONNECT allowed to any port, and
// proxy authentication by squid's own helpers, one scheme or several.

namespace net_test {

class squid_proxy {
public:
  enum class auth_mode {
    none,    // every request from the loopback is let through
    basic,   // Basic, checked by basic_ncsa_auth against a generated password file
    digest,  // Digest (qop auth), checked by digest_file_auth against a generated file
    ntlm,    // NTLM by ntlm_fake_auth, which accepts any user and any password
    // Negotiate offered, but its helper refuses every token: there is no
    // Kerberos here, and clients are to pick another scheme.
    negotiate,
  };

  // What squid asks for: the schemes in the order of its challenges, none
  // for a proxy that lets every request through.
  struct offer {
    std::vector<auth_mode> schemes;
    // The challenges of a request without credentials joined on one
    // Proxy-Authenticate line ("Negotiate, NTLM, Basic realm=...") in place
    // of squid's line per scheme, as proxies that join their fields send
    // them. Not with digest, whose challenge squid makes afresh each time.
    bool one_line = false;
  };

  // One line of squid's access log: one request it finished, in the order
  // finished (a CONNECT tunnel is written when it closes).
  struct access_entry {
    int status = 0;      // the status squid answered, 0 when it sent none
    std::string result;  // squid's own verdict, such as "TCP_TUNNEL" or "TCP_DENIED"
    std::string method;
    std::string target;  // the request URL; for CONNECT the host and port
    std::string user;    // the user squid authenticated or was offered, "-" for none
  };

  static constexpr const char* realm = "quor-test";

  // Starts squid and returns once it accepts connections. user and password
  // are the one account the password files know (used by basic and digest
  // only; neither may hold a line break, the user no colon). Throws
  // vexa::exception with squid's own log when squid does not come up within
  // the generous bound, and for an offer that squid cannot make.
  explicit squid_proxy(offer what, std::string user = {}, std::string password = {})
      : offer_(std::move(what)), user_(std::move(user)), password_(std::move(password)) {
    check_offer();
    check_account();
    write_helper_files();
    // The port was free a moment ago; another program may take it first.
    for (int attempt = 1;; ++attempt) {
      port_ = free_port();
      if (start()) return;
      if (attempt == 3) fail("the port was taken by someone else, three times");
      stop();
    }
  }

  // One scheme, or none with auth_mode::none.
  explicit squid_proxy(auth_mode mode, std::string user = {}, std::string password = {})
      : squid_proxy(offer{mode == auth_mode::none ? std::vector<auth_mode>{} : std::vector<auth_mode>{mode}},
                    std::move(user), std::move(password)) {}

  // Stops squid and its helpers and waits until they are gone.
  ~squid_proxy() { stop(); }

  squid_proxy(const squid_proxy&) = delete;
  squid_proxy& operator=(const squid_proxy&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }

  // Every request squid finished so far. Connections that closed before
  // sending a request are not requests and are left out.
  std::vector<access_entry> requests() const {
    std::vector<access_entry> entries;
    std::istringstream lines(vexa_testing::read_file(folder_.file("access.log")));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      access_entry entry;
      if (!(words >> entry.status >> entry.result >> entry.method >> entry.target >> entry.user)) continue;
      if (entry.target.rfind("error:", 0) == 0) continue;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  // The requests once there are at least count of them, or what there is
  // when the generous bound has passed.
  std::vector<access_entry> wait_for_requests(size_t count) const {
    const auto limit = std::chrono::steady_clock::now() + generous;
    std::vector<access_entry> entries = requests();
    while (entries.size() < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      entries = requests();
    }
    return entries;
  }

  // Where its configuration, password files and logs are.
  const std::string& folder() const { return folder_.path(); }

  // squid's own log, for failure messages.
  std::string cache_log() const { return vexa_testing::read_file(folder_.file("cache.log")); }

private:
  static constexpr const char* squid_program = "/usr/sbin/squid";
  static constexpr const char* helpers = "/usr/lib/squid/";
  static constexpr const char* ready_line = "Accepting HTTP Socket connections";

  // squid refuses to keep running as root and moves to this account, which
  // then has to own the folder.
  static constexpr const char* unprivileged_user = "proxy";

  bool offers(auth_mode mode) const {
    return std::find(offer_.schemes.begin(), offer_.schemes.end(), mode) != offer_.schemes.end();
  }

  void check_offer() const {
    for (size_t i = 0; i < offer_.schemes.size(); ++i) {
      if (offer_.schemes[i] == auth_mode::none ||
          std::find(offer_.schemes.begin(), offer_.schemes.begin() + i, offer_.schemes[i]) !=
              offer_.schemes.begin() + i)
        throw vexa::exception("squid_proxy: every scheme is offered once, and none is no scheme");
    }
    if (offer_.one_line && (offer_.schemes.empty() || offers(auth_mode::digest)))
      throw vexa::exception("squid_proxy: only fixed challenges can be joined on one line");
  }

  void check_account() const {
    const bool bad_user = user_.find_first_of(":\r\n") != std::string::npos;
    const bool bad_password = password_.find_first_of("\r\n") != std::string::npos;
    if (bad_user || bad_password) throw vexa::exception("squid_proxy: the account does not fit squid's password files");
  }

  // The password files, and the script that serves as the Negotiate helper.
  void write_helper_files() const {
    if (offers(auth_mode::basic)) {
      const std::string hash = vexa_testing::run_tool("openssl passwd -apr1 -stdin", password_ + "\n");
      vexa_testing::write_file(folder_.file("basic.passwd"), user_ + ":" + hash);
    }
    // digest_file_auth reads a clear password only up to a colon; the
    // stored HA1 form takes any password.
    if (offers(auth_mode::digest)) {
      const std::string ha1 = vexa_testing::run_tool("openssl dgst -md5 -r", user_ + ":" + realm + ":" + password_);
      vexa_testing::write_file(folder_.file("digest.passwd"), user_ + ":" + realm + ":" + ha1.substr(0, 32) + "\n");
    }
    if (offers(auth_mode::negotiate)) {
      // "BH": the helper cannot handle the token.
      vexa_testing::write_file(folder_.file("negotiate_refuse"),
                               "#!/bin/sh\nwhile read -r line; do echo 'BH no Kerberos here'; done\n");
      if (::chmod(folder_.file("negotiate_refuse").c_str(), 0755) != 0)
        throw vexa::exception("squid_proxy: cannot make the Negotiate helper executable");
    }
  }

  // The helper that checks the answers of the mode, with its arguments;
  // empty for none.
  std::string helper_command(auth_mode mode) const {
    const std::string folder(helpers);
    switch (mode) {
      case auth_mode::none:
        return {};
      case auth_mode::basic:
        return folder + "basic_ncsa_auth " + folder_.file("basic.passwd");
      case auth_mode::digest:
        return folder + "digest_file_auth -c " + folder_.file("digest.passwd");
      case auth_mode::ntlm:
        return folder + "ntlm_fake_auth";
      case auth_mode::negotiate:
        return folder_.file("negotiate_refuse");
    }
    return {};
  }

  static std::string scheme(auth_mode mode) {
    switch (mode) {
      case auth_mode::basic:
        return "basic";
      case auth_mode::digest:
        return "digest";
      case auth_mode::ntlm:
        return "ntlm";
      case auth_mode::negotiate:
        return "negotiate";
      case auth_mode::none:
        break;
    }
    return {};
  }

  // The challenges squid would send, on one line, written as a quoted
  // value of its configuration.
  std::string joined_challenges() const {
    std::string line;
    for (const auth_mode mode : offer_.schemes) {
      if (!line.empty()) line += ", ";
      switch (mode) {
        case auth_mode::basic:
          line += std::string("Basic realm=\\\"") + realm + "\\\"";
          break;
        case auth_mode::ntlm:
          line += "NTLM";
          break;
        case auth_mode::negotiate:
          line += "Negotiate";
          break;
        case auth_mode::none:
        case auth_mode::digest:
          break;
      }
    }
    return "\"" + line + "\"";
  }

  std::string configuration() const {
    std::ostringstream text;
    text << "http_port 127.0.0.1:" << port_ << "\n"
         << "visible_hostname quor-test\n"
         << "pid_filename " << folder_.file("squid.pid") << "\n"
         << "cache_log " << folder_.file("cache.log") << "\n"
         << "coredump_dir " << folder_.path() << "\n"
         << "logformat quor %>Hs %Ss %rm %ru %un\n"
         << "access_log stdio:" << folder_.file("access.log") << " quor\n"
         << "logfile_rotate 0\n"
         << "cache deny all\n"
         << "cache_mem 0 MB\n"
         << "netdb_filename none\n"
         << "pinger_enable off\n"
         << "digest_generation off\n"
         // Tests name hosts by address; should a name slip in, its look-up
         // stays on this machine.
         << "dns_nameservers 127.0.0.1\n"
         << "shutdown_lifetime 0 seconds\n"
         << "acl loopback src 127.0.0.1/32\n";
    if (::geteuid() == 0) text << "cache_effective_user " << unprivileged_user << "\n";
    if (offer_.schemes.empty()) {
      text << "http_access allow loopback\n";
    } else {
      // One helper is there from the start, so that the first request
      // does not wait for it.
      for (const auth_mode mode : offer_.schemes) {
        text << "auth_param " << scheme(mode) << " program " << helper_command(mode) << "\n"
             << "auth_param " << scheme(mode) << " children 2 startup=1\n";
        if (mode == auth_mode::basic || mode == auth_mode::digest)
          text << "auth_param " << scheme(mode) << " realm " << realm << "\n";
      }
      if (offer_.one_line) {
        // Only the first challenge: an NTLM challenge message, which
        // answers a request with credentials, stays as squid writes it.
        text << "acl challenge http_status 407\n"
             << "acl answering req_header Proxy-Authorization .\n"
             << "reply_header_access Proxy-Authenticate deny challenge !answering\n"
             << "reply_header_add Proxy-Authenticate " << joined_challenges() << " challenge !answering\n";
      }
      text << "acl authenticated proxy_auth REQUIRED\n"
           << "http_access allow loopback authenticated\n";
    }
    text << "http_access deny all\n";
    return text.str();
  }

  // As root squid works as the unprivileged account, which must be able to
  // write its logs and read the password files.
  void hand_folder_over() const {
    if (::geteuid() != 0) return;
    const passwd* account = ::getpwnam(unprivileged_user);
    if (!account) throw vexa::exception(std::string("squid_proxy: no account ") + unprivileged_user + " to run squid");
    std::vector<std::string> paths{folder_.path()};
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) paths.push_back(entry.path());
    for (const std::string& path : paths) {
      if (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0)
        throw vexa::exception("squid_proxy: cannot hand " + path + " to " + unprivileged_user);
    }
  }

  // False when the port was taken in the meantime; throws when squid does
  // not come up for any other reason.
  bool start() {
    std::filesystem::remove(folder_.file("cache.log"));
    std::filesystem::remove(folder_.file("access.log"));
    vexa_testing::write_file(folder_.file("squid.conf"), configuration());
    hand_folder_over();
    launch();
    const auto limit = std::chrono::steady_clock::now() + generous;
    for (;;) {
      // Whether it ended is asked before its log is read, so that the log
      // of a squid that ended is complete.
      const bool ended = guard_has_ended();
      const std::string log = cache_log();
      if (log.find("Address already in use") != std::string::npos) return false;
      if (ended) fail("squid exited while starting");
      // squid writes the line once its port is bound and listens only a
      // moment later, so until a connection gets through it may refuse.
      if (log.find(ready_line) != std::string::npos && accepts_connections(port_)) return true;
      if (std::chrono::steady_clock::now() >= limit) fail("squid did not accept connections in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string text = "squid_proxy: " + what + " (port " + std::to_string(port_) + ")\n" +
                       vexa_testing::read_file(folder_.file("squid.out")) + cache_log();
    stop();
    throw vexa::exception(text);
  }

  // squid runs under a small shell guard that reads the pipe whose writing
  // end only this process holds: when this object stops squid, or when the
  // test program dies without stopping it, the pipe closes and the guard
  // terminates squid, whose exit then stops its helpers.
  void launch() {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw vexa::exception("squid_proxy: pipe failed");
    guard_input_ = pipe_ends[1];
    const std::string script =
        "exec 3<&0 </dev/null\n"
        "\"$0\" -N -f \"$1\" 3<&- >\"$2\" 2>&1 &\n"
        "squid=$!\n"
        "{ read -r ignored <&3; kill -TERM $squid; } &\n"
        "reader=$!\n"
        "wait $squid\n"
        "status=$?\n"
        "kill $reader 2>/dev/null\n"
        "exit $status\n";
    const std::string config = folder_.file("squid.conf");
    const std::string out = folder_.file("squid.out");
    const char* const argv[] = {"sh", "-c", script.c_str(), squid_program, config.c_str(), out.c_str(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
    // The runtime ignores SIGPIPE and its threads may block signals; squid
    // and the guard start with the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned =
        ::posix_spawn(&guard_, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[0]);
    if (spawned != 0) {
      guard_ = -1;
      ::close(guard_input_);
      guard_input_ = -1;
      throw vexa::exception("squid_proxy: cannot start /bin/sh: " + std::to_string(spawned));
    }
  }

  bool guard_has_ended() {
    if (guard_ < 0) return true;
    int status = 0;
    if (::waitpid(guard_, &status, WNOHANG) != guard_) return false;
    guard_ = -1;
    return true;
  }

  void stop() {
    if (guard_input_ >= 0) {
      ::close(guard_input_);
      guard_input_ = -1;
    }
    const auto limit = std::chrono::steady_clock::now() + generous;
    while (!guard_has_ended()) {
      if (std::chrono::steady_clock::now() >= limit) {
        kill_squid_by_pid_file();
        ::kill(guard_, SIGKILL);
        ::waitpid(guard_, nullptr, 0);
        guard_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void kill_squid_by_pid_file() const {
    std::istringstream text(vexa_testing::read_file(folder_.file("squid.pid")));
    pid_t squid = 0;
    if (text >> squid && squid > 0) ::kill(squid, SIGKILL);
  }

  offer offer_;
  std::string user_;
  std::string password_;
  vexa_testing::temp_folder folder_;
  int port_ = 0;
  pid_t guard_ = -1;
  int guard_input_ = -1;
};

}  // namespace net_test
