/*
 * Runs a private PulseAudio daemon out of a temporary folder that holds its socket, start script
 * and log. The constructor writes the script, starts the daemon and returns only after pactl has
 * had an answer, so clients can connect at once. The test environment keeps one such server in a
 * static pointer from SetUp to TearDown and exports its address to the process.
 */
#include "audio_testing/pulse_server.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace audio_testing {
namespace {

// sockaddr_un holds 108 bytes with the NUL.
constexpr size_t k_socket_path_limit = 107;

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

// When this throws, the destructor of the class does not run, but those of daemon_ and folder_ do.
pulse_server::pulse_server() {
  const std::string socket = folder_.file("native");
  if (socket.size() > k_socket_path_limit) {
    throw std::runtime_error("the server's socket path " + socket + " is longer than 107 bytes");
  }
  ::chmod(folder_.path().c_str(), 0700);
  address_ = "unix:" + socket;
  vexa_testing::write_file(folder_.file("server.pa"),
                           "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n"
                           "load-module module-null-sink sink_name=a rate=48000 channels=2 "
                           "sink_properties=device.description=Sink_A\n"
                           "load-module module-null-sink sink_name=b rate=16000 channels=1 "
                           "sink_properties=device.description=Sink_B\n"
                           "load-module module-sine-source source_name=tone frequency=440 rate=16000\n"
                           "set-default-sink a\n");
  // The daemon ends with the thread that started it, also when a test
  // program dies without its destructors (a sanitizer's halt, a crash).
  const std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
                                      "-F", folder_.file("server.pa"), "--use-pid-file=no", "--disable-shm=yes",
                                      "--log-target=stderr"};
  daemon_ = std::make_unique<x11_testing::child>(
      argv, std::vector<std::string>{"HOME=" + folder_.path(), "XDG_RUNTIME_DIR=" + folder_.path()},
      folder_.file("server.log"));
  if (daemon_->pid() <= 0) throw std::runtime_error("pulseaudio did not start");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A valid pid says only that the process exists; pactl succeeds once the socket takes clients.
  while (shell("PULSE_SERVER=" + address_ + " pactl info >/dev/null 2>&1") != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the private sound server did not answer; its log: " +
                               vexa_testing::read_file(folder_.file("server.log.err")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pulse_server::~pulse_server() { stop(); }

// May be called more than once, as the destructor calls it again; resetting an empty pointer does
// nothing.
void pulse_server::stop() { daemon_.reset(); }

std::string pulse_server::run(const std::string& command) const {
  return vexa_testing::run_tool("PULSE_SERVER=" + address_ + " " + command, "");
}

std::unique_ptr<pulse_server> pulse_environment::server_;

void pulse_environment::SetUp() {
  server_ = std::make_unique<pulse_server>();
  ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
}

void pulse_environment::TearDown() {
  ::unsetenv("PULSE_SERVER");
  server_.reset();
}

// Valid only between SetUp and TearDown, since the pointer is empty outside them.
pulse_server& pulse_environment::server() { return *server_; }

}  // namespace audio_testing
