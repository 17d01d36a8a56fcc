#include "launchd/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "base/core/exception.h"
#include "launchd/control.h"
#include "launchd/job_file.h"
#include "launchd/locations.h"
#include "launchd/logind_sessions.h"

extern char** environ;

namespace launchd {

namespace {

using steady = std::chrono::steady_clock;

// A job that keeps exiting is started again at most this often.
constexpr auto k_restart_interval = std::chrono::seconds(10);
// A job's process group gets this long between SIGTERM and SIGKILL.
constexpr auto k_kill_delay = std::chrono::seconds(2);
// Far above any launchctl request; a client sending more is cut off.
constexpr size_t k_max_request = 64 * 1024;
// One mask for every folder: inotify keeps one watch per folder, so a job
// folder that also holds a watched path must see both kinds of change.
constexpr uint32_t k_folder_events = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr uint32_t k_change_events = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO;

// One write per line, so that lines stay whole between the jobs' own
// output on the same descriptor.
void note(const std::string& line) {
  const std::string text = "quor_launchd: " + line + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string normal_path(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Makes the folder and its missing parents, each root's with mode 0755;
// folders that exist are left as they are.
bool make_folders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      note("cannot make " + part + ": " + vexa::system_error_string());
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

int exit_code_of(file_refusal kind) {
  switch (kind) {
    case file_refusal::missing:
      return exit_missing_file;
    case file_refusal::untrusted:
      return exit_untrusted_file;
    case file_refusal::malformed:
      break;
  }
  return exit_malformed_file;
}

struct job_state {
  job_description description;
  std::string path;  // the job file it was loaded from
  pid_t pid = 0;     // the running program, also its process group; 0 when none runs
  int last_status = 0;  // exit status, or minus the signal that ended it
  steady::time_point last_start;
  std::optional<steady::time_point> restart_at;  // a kept-alive job's next start
  std::optional<steady::time_point> kill_at;     // SIGKILL for a group that had SIGTERM
  bool start_after_exit = false;                 // kickstart -k
};

struct domain_state {
  std::string name;  // "system" or "gui/<uid>"
  bool system = true;
  gui_session session;  // the session of a gui domain
  std::map<std::string, job_state> jobs;  // by label
};

// The program of a job that was unloaded, until it is reaped.
struct leaving_process {
  std::string name;  // domain and label
  std::optional<steady::time_point> kill_at;
};

struct client {
  uid_t uid = static_cast<uid_t>(-1);
  std::string received;
  std::string reply;
  size_t sent = 0;
  bool replying = false;
};

// Who a gui job runs as; looked up before the fork, so that the child only
// makes system calls.
struct identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};

class supervisor {
public:
  explicit supervisor(const supervisor_options& options)
      : paths_(normal_path(options.root.empty() ? "/" : options.root)),
        home_from_logind_(options.home_from_logind) {}

  ~supervisor() {
    for (const auto& [fd, ignored] : clients_) ::close(fd);
    for (int fd : {listener_, inotify_, signals_, epoll_})
      if (fd >= 0) ::close(fd);
    if (socket_made_) ::unlink(paths_.control_socket().c_str());
  }

  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  int run() {
    if (!start()) return 1;
    note("running; root \"" + paths_.root() + "\"");
    while (!stopping_ || anything_running()) {
      epoll_event events[32];
      const int count = ::epoll_wait(epoll_, events, 32, timeout_ms());
      if (count < 0 && errno != EINTR) {
        note("epoll_wait: " + vexa::system_error_string());
        return 1;
      }
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == signals_)
          on_signals();
        else if (fd == inotify_)
          on_inotify();
        else if (fd == listener_)
          accept_clients();
        else
          on_client(fd, events[i].events);
      }
      run_timers();
    }
    note("stopped");
    return 0;
  }

private:
  bool start() {
    ::umask(022);
    ::signal(SIGPIPE, SIG_IGN);
    for (const std::string& folder : {paths_.daemons_folder(), paths_.agents_folder(), parent_folder(paths_.control_socket())})
      if (!make_folders(folder)) return false;

    sigset_t handled;
    sigemptyset(&handled);
    for (int number : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&handled, number);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_ = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (signals_ < 0 || inotify_ < 0 || epoll_ < 0) {
      note("cannot start: " + vexa::system_error_string());
      return false;
    }
    if (!listen_on_socket()) return false;
    for (int fd : {signals_, inotify_, listener_}) poll_for(fd, EPOLLIN);

    watch(paths_.daemons_folder());
    watch(paths_.agents_folder());
    if (!watch(sessions_folder())) note("no per-session domains: the session records cannot be watched");
    domains_["system"].name = "system";
    rescan_sessions();
    load_folder(paths_.daemons_folder(), {&domains_["system"]});
    return true;
  }

  bool listen_on_socket() {
    const std::string path = paths_.control_socket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      note("the control socket's path is too long: " + path);
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket that answers belongs to a supervisor that runs; one that
    // does not was left by one that ended.
    if (call_supervisor(path, {"list"}).code != exit_unreachable) {
      note("another supervisor answers on " + path);
      return false;
    }
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      note("cannot bind " + path + ": " + vexa::system_error_string());
      return false;
    }
    socket_made_ = true;
    // Anyone may ask; each request is checked against the caller's uid.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listener_, 64) != 0) {
      note("cannot listen on " + path + ": " + vexa::system_error_string());
      return false;
    }
    return true;
  }

  void poll_for(int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }

  std::string sessions_folder() const { return paths_.logind_folder() + "/sessions"; }

  bool watch(const std::string& folder) {
    for (const auto& [wd, watched] : watched_)
      if (watched == folder) return true;
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), k_folder_events);
    if (wd < 0) {
      note("cannot watch " + folder + ": " + vexa::system_error_string());
      return false;
    }
    watched_.emplace(wd, folder);
    return true;
  }

  std::vector<domain_state*> gui_domains() {
    std::vector<domain_state*> found;
    for (auto& [name, domain] : domains_)
      if (!domain.system) found.push_back(&domain);
    return found;
  }

  // Domains follow the session records: a new session's domain loads the
  // per-session jobs, an ended one's jobs are stopped.
  void rescan_sessions() {
    std::map<std::string, gui_session> wanted;
    for (gui_session& session : read_gui_sessions(paths_.logind_folder()))
      wanted.emplace("gui/" + std::to_string(session.uid), std::move(session));
    for (auto it = domains_.begin(); it != domains_.end();) {
      if (it->second.system || wanted.count(it->first)) {
        ++it;
        continue;
      }
      note("session " + it->second.session.id + " ended: domain " + it->first + " goes");
      while (!it->second.jobs.empty()) unload(it->second, it->second.jobs.begin()->first);
      it = domains_.erase(it);
    }
    for (auto& [name, session] : wanted) {
      if (auto known = domains_.find(name); known != domains_.end()) {
        known->second.session = session;
        continue;
      }
      note("session " + session.id + " of " + session.user + " (" + session.session_type + "): domain " + name);
      domain_state& domain = domains_[name];
      domain.name = name;
      domain.system = false;
      domain.session = session;
      load_folder(paths_.agents_folder(), {&domain});
    }
  }

  void load_folder(const std::string& folder, const std::vector<domain_state*>& targets) {
    std::vector<std::string> names;
    if (DIR* entries = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(entries)) names.emplace_back(entry->d_name);
      ::closedir(entries);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) refresh_file(folder, name, IN_CLOSE_WRITE, targets);
  }

  // A change of one file of a job folder: a removed file's job is unloaded,
  // a written one's loaded or updated, a refused one's unloaded.
  void refresh_file(const std::string& folder, const std::string& name, uint32_t mask,
                    const std::vector<domain_state*>& targets) {
    if (!ends_with(name, ".plist")) return;
    const std::string path = folder + "/" + name;
    if (mask & (IN_DELETE | IN_MOVED_FROM)) {
      for (domain_state* domain : targets) unload_file(*domain, path, "its job file went");
      return;
    }
    // A file just made is still empty: it is read once its writer closes it.
    if (!(mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB))) return;
    job_description job;
    try {
      job = read_job_file(path);
    } catch (const refused_file& refusal) {
      note("refused " + refusal.description());
      for (domain_state* domain : targets) unload_file(*domain, path, "its job file was refused");
      return;
    }
    for (domain_state* domain : targets) {
      if (!domain->system && !job.session_types.count(domain->session.session_type))
        unload_file(*domain, path, "its session type is not " + domain->session.session_type);
      else
        apply(*domain, path, job);
    }
  }

  void unload_file(domain_state& domain, const std::string& path, const std::string& why) {
    for (const auto& [label, job] : domain.jobs) {
      if (job.path != path) continue;
      note("unloading " + label + " from " + domain.name + ": " + why);
      unload(domain, label);
      return;
    }
  }

  // Loads the job into the domain, or updates a loaded one of the same
  // file (its program runs on with the old description); exit_ok when it
  // was new.
  int apply(domain_state& domain, const std::string& path, const job_description& job) {
    for (const std::string& watched : job.watch_paths) watch(parent_folder(normal_path(watched)));
    if (auto known = domain.jobs.find(job.label); known != domain.jobs.end()) {
      if (known->second.path == path)
        known->second.description = job;
      else
        note(job.label + " is already loaded in " + domain.name + " from " + known->second.path);
      return exit_already_loaded;
    }
    job_state& loaded = domain.jobs[job.label];
    loaded.description = job;
    loaded.path = path;
    note("loaded " + job.label + " into " + domain.name + " from " + path);
    if (job.run_at_load || job.keep_alive) spawn(domain, loaded);
    return exit_ok;
  }

  void unload(domain_state& domain, const std::string& label) {
    const auto found = domain.jobs.find(label);
    if (found == domain.jobs.end()) return;
    if (const pid_t pid = found->second.pid) {
      leaving_[pid] = leaving_process{domain.name + "/" + label, steady::now() + k_kill_delay};
      terminate(pid);
    }
    domain.jobs.erase(found);
  }

  static void terminate(pid_t pid) {
    if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  }

  static void kill_group(pid_t pid) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }

  identity identity_of(const domain_state& domain) const {
    identity who;
    if (domain.system) return who;
    who.uid = domain.session.uid;
    who.gid = who.uid;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(who.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      who.gid = found->pw_gid;
      who.home = found->pw_dir;
      int count = 32;
      who.groups.resize(static_cast<size_t>(count));
      while (::getgrouplist(found->pw_name, who.gid, who.groups.data(), &count) < 0)
        who.groups.resize(static_cast<size_t>(count));
      who.groups.resize(static_cast<size_t>(count));
    } else if (home_from_logind_) {
      who.home = domain.session.home;
    }
    return who;
  }

  void spawn(domain_state& domain, job_state& job) {
    const job_description& description = job.description;
    const identity who = identity_of(domain);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      const std::string key = variable.substr(0, variable.find('='));
      if (domain.system || (key != "HOME" && key != "XDG_RUNTIME_DIR" && key != "DISPLAY")) variables.push_back(variable);
    }
    if (!domain.system) {
      if (!who.home.empty()) variables.push_back("HOME=" + who.home);
      if (!domain.session.runtime_dir.empty()) variables.push_back("XDG_RUNTIME_DIR=" + domain.session.runtime_dir);
      if (!domain.session.display.empty()) variables.push_back("DISPLAY=" + domain.session.display);
    }
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::vector<std::string> words = description.program_arguments;
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
      note("cannot start " + description.label + " in " + domain.name + ": " + vexa::system_error_string());
      if (description.keep_alive) job.restart_at = steady::now() + k_restart_interval;
      return;
    }
    if (pid == 0) run_child(domain.system, who, arguments, environment);
    // Also here, so that a signal to the group reaches it however soon it comes.
    ::setpgid(pid, pid);
    job.pid = pid;
    job.last_start = steady::now();
    job.restart_at.reset();
    note("started " + description.label + " in " + domain.name + ": pid " + std::to_string(pid) + ", " +
         joined(description.program_arguments));
  }

  [[noreturn]] static void run_child(bool system, const identity& who, std::vector<char*>& arguments,
                                     std::vector<char*>& environment) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null > 0) {
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
    // A job gets the standard descriptors only, not what the supervisor
    // itself was started with.
    ::close_range(3, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(126);
    if (!system && (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
                    ::setuid(who.uid) != 0))
      ::_exit(126);
    ::execve(arguments[0], arguments.data(), environment.data());
    ::_exit(127);
  }

  void on_signals() {
    signalfd_siginfo info{};
    bool children = false;
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD)
        children = true;
      else if (!stopping_)
        begin_stop(static_cast<int>(info.ssi_signo));
    }
    if (children) reap();
  }

  void begin_stop(int number) {
    stopping_ = true;
    note(std::string("stopping on ") + ::strsignal(number));
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
    ::close(listener_);
    listener_ = -1;
    const auto kill_at = steady::now() + k_kill_delay;
    for (auto& [name, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        job.restart_at.reset();
        job.start_after_exit = false;
        if (!job.pid) continue;
        terminate(job.pid);
        job.kill_at = kill_at;
      }
    }
  }

  bool anything_running() const {
    if (!leaving_.empty()) return true;
    for (const auto& [name, domain] : domains_)
      for (const auto& [label, job] : domain.jobs)
        if (job.pid) return true;
    return false;
  }

  void reap() {
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) on_exit(pid, status);
  }

  void on_exit(pid_t pid, int status) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : 0;
    if (const auto leaving = leaving_.find(pid); leaving != leaving_.end()) {
      note("unloaded " + leaving->second.name + ": pid " + std::to_string(pid) + " ended with " + std::to_string(code));
      leaving_.erase(leaving);
      return;
    }
    for (auto& [name, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        if (job.pid != pid) continue;
        job.pid = 0;
        job.kill_at.reset();
        job.last_status = code;
        note(label + " in " + name + " ended with " + std::to_string(code));
        if (stopping_) return;
        if (job.start_after_exit) {
          job.start_after_exit = false;
          spawn(domain, job);
        } else if (job.description.keep_alive) {
          const auto next = job.last_start + k_restart_interval;
          if (next <= steady::now()) {
            spawn(domain, job);
          } else {
            job.restart_at = next;
            note("starting " + label + " in " + name + " again in " +
                 std::to_string(std::chrono::ceil<std::chrono::seconds>(next - steady::now()).count()) + " s");
          }
        }
        return;
      }
    }
  }

  void on_inotify() {
    alignas(inotify_event) char buffer[16384];
    bool sessions_changed = false;
    bool overflow = false;
    ssize_t length = 0;
    while ((length = ::read(inotify_, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) overflow = true;
        const auto folder = watched_.find(event->wd);
        if (folder == watched_.end()) continue;
        if (event->mask & IN_IGNORED) {
          watched_.erase(folder);
          continue;
        }
        if (event->len == 0) continue;
        const std::string name = event->name;
        if (folder->second == sessions_folder()) sessions_changed = true;
        if (folder->second == paths_.daemons_folder())
          refresh_file(folder->second, name, event->mask, {&domains_["system"]});
        if (folder->second == paths_.agents_folder())
          refresh_file(folder->second, name, event->mask, gui_domains());
        if (event->mask & k_change_events) start_watchers(folder->second + "/" + name);
      }
    }
    if (overflow) {
      // Changes were lost: what the folders hold now is loaded again.
      note("too many changes at once; reading every folder again");
      rescan_sessions();
      resync_folder(paths_.daemons_folder(), {&domains_["system"]});
      resync_folder(paths_.agents_folder(), gui_domains());
    } else if (sessions_changed) {
      rescan_sessions();
    }
  }

  void resync_folder(const std::string& folder, const std::vector<domain_state*>& targets) {
    for (domain_state* domain : targets) {
      std::vector<std::string> gone;
      for (const auto& [label, job] : domain->jobs)
        if (parent_folder(job.path) == folder && ::access(job.path.c_str(), F_OK) != 0) gone.push_back(job.path);
      for (const std::string& path : gone) unload_file(*domain, path, "its job file went");
    }
    load_folder(folder, targets);
  }

  void start_watchers(const std::string& changed) {
    if (stopping_) return;
    for (auto& [name, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        if (job.pid) continue;
        for (const std::string& watched : job.description.watch_paths) {
          if (normal_path(watched) != changed) continue;
          note(label + " in " + name + ": " + changed + " changed");
          spawn(domain, job);
          break;
        }
      }
    }
  }

  std::optional<steady::time_point> next_deadline() const {
    std::optional<steady::time_point> next;
    const auto consider = [&](const std::optional<steady::time_point>& at) {
      if (at && (!next || *at < *next)) next = at;
    };
    for (const auto& [name, domain] : domains_) {
      for (const auto& [label, job] : domain.jobs) {
        consider(job.restart_at);
        consider(job.kill_at);
      }
    }
    for (const auto& [pid, leaving] : leaving_) consider(leaving.kill_at);
    return next;
  }

  int timeout_ms() const {
    const std::optional<steady::time_point> next = next_deadline();
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  void run_timers() {
    const auto now = steady::now();
    for (auto& [name, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        if (job.kill_at && *job.kill_at <= now && job.pid) {
          note(label + " in " + name + " did not end on SIGTERM: SIGKILL");
          kill_group(job.pid);
          job.kill_at.reset();
        }
        if (job.restart_at && *job.restart_at <= now && !job.pid) spawn(domain, job);
      }
    }
    for (auto& [pid, leaving] : leaving_) {
      if (!leaving.kill_at || *leaving.kill_at > now) continue;
      note(leaving.name + " did not end on SIGTERM: SIGKILL");
      kill_group(pid);
      leaving.kill_at.reset();
    }
  }

  void accept_clients() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        ::close(fd);
        continue;
      }
      clients_[fd].uid = peer.uid;
      poll_for(fd, EPOLLIN);
    }
  }

  void on_client(int fd, uint32_t events) {
    const auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    client& peer = found->second;
    if (!peer.replying) {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
          peer.received.append(buffer, static_cast<size_t>(got));
          if (peer.received.size() <= k_max_request) continue;
          answer(fd, peer, {exit_usage, "the request is too long\n"});
          return;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
      }
      if (events & EPOLLERR) return drop(fd);
      const std::optional<std::vector<std::string>> arguments = decode_request(peer.received);
      answer(fd, peer, arguments ? handle(peer.uid, *arguments) : reply{exit_usage, "the request is not ended\n"});
      return;
    }
    if (events & (EPOLLERR | EPOLLHUP)) return drop(fd);
    send_reply(fd, peer);
  }

  void answer(int fd, client& peer, const reply& result) {
    peer.replying = true;
    peer.reply = encode_reply(result);
    send_reply(fd, peer);
  }

  void send_reply(int fd, client& peer) {
    while (peer.sent < peer.reply.size()) {
      const ssize_t done = ::send(fd, peer.reply.data() + peer.sent, peer.reply.size() - peer.sent, MSG_NOSIGNAL);
      if (done > 0) {
        peer.sent += static_cast<size_t>(done);
      } else if (done < 0 && errno == EINTR) {
        continue;
      } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
        return;
      } else {
        break;
      }
    }
    drop(fd);
  }

  void drop(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients_.erase(fd);
  }

  reply handle(uid_t caller, const std::vector<std::string>& arguments) {
    const reply result = decide(caller, arguments);
    // Tests poll for the running jobs; their log would drown the rest.
    if (!arguments.empty() && arguments[0] == "job-pids" && result.code == exit_ok) return result;
    note("uid " + std::to_string(caller) + ": " + joined(arguments) + ": " + std::to_string(result.code) +
         (result.code == exit_ok || result.text.empty() ? "" : ", " + result.text.substr(0, result.text.find('\n'))));
    return result;
  }

  reply decide(uid_t caller, const std::vector<std::string>& arguments) {
    request asked;
    try {
      asked = parse_request(arguments);
    } catch (const vexa::exception& error) {
      return {exit_usage, error.description() + "\n"};
    }
    if (asked.action == request::verb::job_pids) {
      if (caller != 0) return {exit_not_permitted, "not permitted: only root lists every job\n"};
      return {exit_ok, job_pid_lines()};
    }
    const domain_target target = asked.domain ? *asked.domain : caller == 0 ? domain_target{} : domain_target{false, caller};
    if (caller != 0 && (target.system || target.uid != caller))
      return {exit_not_permitted, "not permitted: " + target.name() + " is not the domain of uid " + std::to_string(caller) + "\n"};
    const auto found = domains_.find(target.name());
    if (found == domains_.end())
      return {exit_no_session, "uid " + std::to_string(target.uid) + " has no graphical session\n"};
    domain_state& domain = found->second;
    if (!asked.path.empty() && asked.path[0] != '/') return {exit_usage, "the job file's path is not absolute\n"};
    const std::string path = asked.path.empty() ? std::string() : normal_path(asked.path);

    switch (asked.action) {
      case request::verb::list:
        return list(domain, asked.label);
      case request::verb::enable:
        return {exit_ok, ""};
      case request::verb::bootstrap:
      case request::verb::load:
        return load_file(domain, path);
      case request::verb::bootout:
      case request::verb::unload: {
        const std::string label = asked.label.empty() ? label_from(domain, path) : asked.label;
        if (!domain.jobs.count(label)) return not_loaded(domain, asked.label.empty() ? path : label);
        note("unloading " + label + " from " + domain.name + " on request");
        unload(domain, label);
        return {exit_ok, ""};
      }
      case request::verb::kickstart: {
        const auto job = domain.jobs.find(asked.label);
        if (job == domain.jobs.end()) return not_loaded(domain, asked.label);
        if (!job->second.pid) {
          spawn(domain, job->second);
        } else if (asked.kill_first) {
          terminate(job->second.pid);
          job->second.kill_at = steady::now() + k_kill_delay;
          job->second.start_after_exit = true;
        }
        return {exit_ok, ""};
      }
      case request::verb::job_pids:
        break;
    }
    return {exit_usage, "unknown request\n"};
  }

  reply load_file(domain_state& domain, const std::string& path) {
    job_description job;
    try {
      job = read_job_file(path);
    } catch (const refused_file& refusal) {
      note("refused " + refusal.description());
      return {exit_code_of(refusal.kind()), refusal.description() + "\n"};
    }
    if (!domain.system && !job.session_types.count(domain.session.session_type))
      return {exit_session_type, job.label + " is not for a session of the type " + domain.session.session_type + "\n"};
    if (apply(domain, path, job) == exit_ok) return {exit_ok, ""};
    return {exit_already_loaded, job.label + " is already loaded in " + domain.name + "\n"};
  }

  static std::string label_from(const domain_state& domain, const std::string& path) {
    for (const auto& [label, job] : domain.jobs)
      if (job.path == path) return label;
    return {};
  }

  static reply not_loaded(const domain_state& domain, const std::string& what) {
    return {exit_not_loaded, "no job " + what + " is loaded in " + domain.name + "\n"};
  }

  static reply list(const domain_state& domain, const std::string& label) {
    const auto row = [](const std::string& name, const job_state& job) {
      return (job.pid ? std::to_string(job.pid) : std::string("-")) + "\t" + std::to_string(job.last_status) + "\t" +
             name + "\n";
    };
    std::string text = "PID\tStatus\tLabel\n";
    if (!label.empty()) {
      const auto job = domain.jobs.find(label);
      if (job == domain.jobs.end()) return not_loaded(domain, label);
      return {exit_ok, text + row(label, job->second)};
    }
    for (const auto& [name, job] : domain.jobs) text += row(name, job);
    return {exit_ok, text};
  }

  std::string job_pid_lines() const {
    std::string text;
    for (const auto& [name, domain] : domains_)
      for (const auto& [label, job] : domain.jobs)
        if (job.pid) text += name + "\t" + label + "\t" + std::to_string(job.pid) + "\n";
    for (const auto& [pid, leaving] : leaving_) {
      const size_t slash = leaving.name.rfind('/');
      text += leaving.name.substr(0, slash) + "\t" + leaving.name.substr(slash + 1) + "\t" + std::to_string(pid) + "\n";
    }
    return text;
  }

  const locations paths_;
  const bool home_from_logind_;
  int epoll_ = -1;
  int inotify_ = -1;
  int signals_ = -1;
  int listener_ = -1;
  bool socket_made_ = false;
  bool stopping_ = false;
  std::map<int, std::string> watched_;  // inotify watch → folder
  std::map<std::string, domain_state> domains_;
  std::map<pid_t, leaving_process> leaving_;
  std::map<int, client> clients_;
};

}  // namespace

int run_supervisor(const supervisor_options& options) {
  supervisor running(options);
  return running.run();
}

}  // namespace launchd
