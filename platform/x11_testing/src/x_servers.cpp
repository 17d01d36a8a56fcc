#include "x11_testing/x_servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace x11_testing {
namespace {

constexpr int k_start_bound_ms = 30000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls condition every 20 ms until it holds or bound_ms have passed.
template <class F>
bool wait_for(F condition, int bound_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

uint32_t shift_of(uint32_t mask) {
  uint32_t shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

uint32_t field(const std::string& dump, size_t index) {
  const auto* p = reinterpret_cast<const uint8_t*>(dump.data()) + index * 4;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

child::child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
             const std::vector<std::pair<int, int>>& fd_map) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const std::string errors = output + ".err";
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  bool ok = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0 &&
            ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0;
  for (const auto& [from, to] : fd_map) ok = ok && ::posix_spawn_file_actions_adddup2(&actions, from, to) == 0;
  // The first matching environment entry wins, so the test's own come first.
  if (ok && ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  ::posix_spawn_file_actions_destroy(&actions);
}

child::~child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait(10000) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int child::wait(int bound_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound_ms);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

scratch::scratch() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/x11_testing_XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratch::~scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

xvfb::xvfb(const std::string& screen, const std::vector<std::string>& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Xvfb writes the display number it took to descriptor 3 once it
  // accepts clients.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<child>(argv, std::vector<std::string>{}, folder_.file("out"),
                                     std::vector<std::pair<int, int>>{{fds[1], 3}});
  ::close(fds[1]);
  std::string announced;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_start_bound_ms);
  while (announced.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    announced.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (announced.find('\n') != std::string::npos) number_ = std::stoi(announced);
}

xvfb::~xvfb() = default;

std::string xvfb::errors() const { return read_file(folder_.file("out.err")); }

x11vnc::x11vnc(const xvfb& display, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"x11vnc", "-display", display.display(), "-forever", "-shared"};
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<child>(argv, std::vector<std::string>{}, folder_.file("out"));
  // It prints "PORT=<n>" on its standard output once it listens.
  wait_for(
      [&] {
        const std::string out = read_file(folder_.file("out"));
        const size_t at = out.find("PORT=");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        port_ = std::atoi(out.c_str() + at + 5);
        return true;
      },
      k_start_bound_ms);
}

x11vnc::~x11vnc() = default;

std::string x11vnc::errors() const { return read_file(folder_.file("out.err")); }

const xvfb& program_display(const std::string& screen) {
  static const std::unique_ptr<xvfb> server = [&] {
    auto started = std::make_unique<xvfb>(screen);
    if (!started->ready()) throw std::runtime_error("Xvfb did not start: " + started->errors());
    ::setenv("DISPLAY", started->display().c_str(), 1);
    return started;
  }();
  return *server;
}

std::string run_x_tool(const xvfb& display, const std::vector<std::string>& argv) {
  scratch folder;
  child tool(argv, {"DISPLAY=" + display.display()}, folder.file("out"));
  const int code = tool.wait(k_start_bound_ms);
  if (code != 0)
    throw std::runtime_error(argv[0] + " failed (" + std::to_string(code) + "): " + read_file(folder.file("out.err")));
  return read_file(folder.file("out"));
}

x_image xwd_root(const xvfb& display) { return parse_xwd(run_x_tool(display, {"xwd", "-root", "-silent"})); }

x_image parse_xwd(const std::string& dump) {
  // The header is 25 big-endian 32-bit fields, then the window name, then
  // ncolors colour entries of 12 bytes, then the pixels.
  if (dump.size() < 100) throw std::runtime_error("xwd: short header");
  const uint32_t header_size = field(dump, 0);
  const uint32_t width = field(dump, 4);
  const uint32_t height = field(dump, 5);
  const uint32_t byte_order = field(dump, 7);
  const uint32_t bits_per_pixel = field(dump, 11);
  const uint32_t bytes_per_line = field(dump, 12);
  const uint32_t masks[3] = {field(dump, 14), field(dump, 15), field(dump, 16)};
  const uint32_t ncolors = field(dump, 19);
  if (field(dump, 1) != 7 || field(dump, 2) != 2) throw std::runtime_error("xwd: not a version 7 ZPixmap");
  if (bits_per_pixel != 32 && bits_per_pixel != 24) throw std::runtime_error("xwd: not 24 or 32 bits per pixel");
  const uint64_t start = uint64_t{header_size} + uint64_t{ncolors} * 12;
  if (start + uint64_t{bytes_per_line} * height > dump.size()) throw std::runtime_error("xwd: short pixels");

  x_image image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.pixels.resize(static_cast<size_t>(width) * height);
  const size_t bytes = bits_per_pixel / 8;
  for (uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(dump.data()) + start + uint64_t{y} * bytes_per_line;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + x * bytes;
      uint32_t word = 0;
      for (size_t i = 0; i < bytes; ++i) {
        // Byte order 0 is least significant byte first.
        const size_t at = byte_order == 0 ? bytes - 1 - i : i;
        word = word << 8 | p[at];
      }
      uint32_t rgb = 0;
      for (int c = 0; c < 3; ++c) {
        const uint32_t value = (word & masks[c]) >> shift_of(masks[c]);
        rgb = rgb << 8 | (value & 0xFF);
      }
      image.pixels[static_cast<size_t>(y) * width + x] = rgb;
    }
  }
  return image;
}

std::string write_xwd(const x_image& image) {
  const std::string name = "image";
  const uint32_t header_size = 100 + static_cast<uint32_t>(name.size()) + 1;
  const auto w = static_cast<uint32_t>(image.width);
  const auto h = static_cast<uint32_t>(image.height);
  const uint32_t fields[25] = {header_size, 7, 2, 24, w, h, 0, 1, 32, 1, 32, 32, w * 4, 4, 0xFF0000, 0x00FF00, 0x0000FF,
                               8, 256, 0, w, h, 0, 0, 0};
  std::string out;
  for (const uint32_t f : fields) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(f >> shift & 0xFF);
  }
  out += name;
  out += '\0';
  out.reserve(out.size() + image.pixels.size() * 4);
  for (const uint32_t p : image.pixels) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(p >> shift & 0xFF);
  }
  return out;
}

}  // namespace x11_testing
