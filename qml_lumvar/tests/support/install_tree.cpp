#include "install_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/config/config_store.h"
#include "flags/key.h"
#include "testing/config_roots.h"

namespace qml_lumvar_testing {

namespace fs = std::filesystem;

namespace {

constexpr auto k_bound = std::chrono::seconds(120);

std::string read_or_empty(const std::string& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  return vexa_testing::read_file(path);
}

void copy_tree(const std::string& from, const std::string& to) {
  std::error_code error;
  if (fs::exists(from, error)) fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace

program::program(const install_tree& tree, pid_t pid, std::string out, std::string err)
    : tree_(tree), pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

program::~program() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool program::wait_for_log(const std::string& text, int instance) {
  const auto end = std::chrono::steady_clock::now() + k_bound;
  while (std::chrono::steady_clock::now() < end) {
    if (tree_.trace(instance).find(text) != std::string::npos) return true;
    int status = 0;
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      result_.exited = WIFEXITED(status);
      result_.code = result_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    }
    if (ended_) return tree_.trace(instance).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void program::signal(int number) {
  if (!ended_) ::kill(pid_, number);
}

run_result program::wait() {
  const auto end = std::chrono::steady_clock::now() + k_bound;
  while (!ended_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      ended_ = true;
      result_.exited = WIFEXITED(status);
      result_.code = result_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result_.out = read_or_empty(out_);
  result_.err = read_or_empty(err_);
  return result_;
}

install_tree::install_tree() {
  fs::create_directories(install());
  fs::copy_file(QUORLUMVAR_REDIRECTED_PATH, exe());
  for (const char* name : {"qml_lib.minitar", "qml_gui.minitar", "qml_branding.minitar"})
    fs::copy_file(std::string(QUORLUMVAR_BUILD_DIR) + "/" + name, install() + "/" + name);
  copy_tree(std::string(QUORLUMVAR_BUILD_DIR) + "/translations", install() + "/translations");
  fs::create_directories(install() + "/conf");
  fs::create_directories(install() + "/conf_static");
  for (const char* folder : {"home/data", "home/config", "home/user_store", "home/machine_store", "home/tmp"})
    fs::create_directories(folder_.file(folder));
  fs::create_directories(folder_.file("home/run"));
  fs::permissions(folder_.file("home/run"), fs::perms::owner_all);

  env_ = {
      {"HOME", home()},
      {"XDG_RUNTIME_DIR", folder_.file("home/run")},
      {"XDG_DATA_HOME", folder_.file("home/data")},
      {"XDG_CONFIG_HOME", folder_.file("home/config")},
      {"XDG_DATA_DIRS", folder_.file("home/data")},
      {"TMPDIR", folder_.file("home/tmp")},
      {"QUORLUMVAR_TEST_USER_ROOT", folder_.file("home/user_store")},
      {"QUORLUMVAR_TEST_MACHINE_ROOT", folder_.file("home/machine_store")},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"QT_QUICK_BACKEND", "software"},
      {"PATH", "/usr/bin:/bin"},
  };
  // A child that dies under the sanitizers says so on its stderr.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DISPLAY", "XAUTHORITY"})
    if (const char* value = std::getenv(name)) env_[name] = value;
}

std::string install_tree::trace(int number) const { return read_or_empty(instance(number) + "/trace.out"); }

void install_tree::write(const std::string& relative, const std::string& content) const {
  const std::string path = install() + "/" + relative;
  fs::create_directories(fs::path(path).parent_path());
  vexa_testing::write_file(path, content);
}

void install_tree::set_installed() const {
  const vexa_testing::config_roots roots(folder_.file("home/user_store"), folder_.file("home/machine_store"));
  xstd::set_config_string_ex(xstd::storage_machine, "quorlumvar::Gui", exe(), xstd::storage_file);
}

void install_tree::set_env(const std::string& name, const std::string& value) {
  if (value.empty())
    env_.erase(name);
  else
    env_[name] = value;
}

void install_tree::set_flag(const std::string& description, bool on) const {
  const vexa_testing::config_roots roots(folder_.file("home/user_store"), folder_.file("home/machine_store"));
  xstd::set_config_string_ex(xstd::storage_machine, "Quor Lumvar\\flags/" + flag::impl::desc_to_key(description),
                             on ? "true" : "false", xstd::storage_file);
}

std::unique_ptr<program> install_tree::start(const std::vector<std::string>& args) const { return spawn(exe(), args); }

run_result install_tree::run_other(const std::string& path, const std::vector<std::string>& args) const {
  return spawn(path, args)->wait();
}

std::unique_ptr<program> install_tree::spawn(const std::string& path, const std::vector<std::string>& args) const {
  static int serial = 0;
  const std::string base = folder_.file("child" + std::to_string(++serial));
  const std::string out = base + ".out";
  const std::string err = base + ".err";
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (::chdir(home().c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return std::unique_ptr<program>(new program(*this, pid, out, err));
}

run_result install_tree::run(const std::vector<std::string>& args) const { return start(args)->wait(); }

}  // namespace qml_lumvar_testing
