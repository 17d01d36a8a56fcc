#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// X servers of a test's own: an Xvfb display on a free display number, a
// VNC server sharing it, and the X tools a test drives it with. Each
// server is a child process for the life of its object, spawned (a test
// runs threads, and a hand-made fork that allocates before exec can hang on
// a lock another thread held) and ended by its pid. Every wait has a
// generous bound and ends as soon as its condition holds.

namespace x11_testing {

// A child process with its standard output and error in files; ended with
// SIGTERM and reaped by the destructor.
class child {
public:
  // argv[0] is looked up on PATH. env entries ("NAME=value") are added to
  // the test's environment. fd_map moves the parent's descriptor `first`
  // to the child's `second`.
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
        const std::vector<std::pair<int, int>>& fd_map = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // -1 when it did not start.
  pid_t pid() const { return pid_; }
  // Waits up to bound_ms for the process to end; its exit code, or -1 when
  // it did not end in time (it is then killed) or did not start.
  int wait(int bound_ms);

private:
  pid_t pid_ = -1;
};

// A temporary folder of the server objects, removed with them.
class scratch {
public:
  scratch();
  ~scratch();
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Xvfb on the first free display (-displayfd), one screen of the given
// geometry ("1024x768x24"), no TCP listener, and the further server
// options given (e.g. "-extension", "DAMAGE" to turn an extension off).
class xvfb {
public:
  explicit xvfb(const std::string& screen = "1024x768x24", const std::vector<std::string>& options = {});
  ~xvfb();
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;

  // False when the server did not announce its display within 30 s.
  bool ready() const { return number_ >= 0; }
  // ":N".
  std::string display() const { return ":" + std::to_string(number_); }
  // What the server wrote to its standard error, for failure messages.
  std::string errors() const;

private:
  scratch folder_;
  std::unique_ptr<child> process_;
  int number_ = -1;
};

// One Xvfb for the whole test program, started on first use with $DISPLAY
// set to it: the main loop opens $DISPLAY once per process, so every test
// of a program that uses it shares one display. Later calls get the same
// server whatever geometry they name. Throws std::runtime_error when the
// server does not start.
const xvfb& program_display(const std::string& screen = "320x240x24");

// x11vnc sharing display on 127.0.0.1 with no password, taking one client
// after another, with the options given (the test chooses what the server
// sends); the port is the one the server reports.
class x11vnc {
public:
  x11vnc(const xvfb& display, const std::vector<std::string>& options);
  ~x11vnc();
  x11vnc(const x11vnc&) = delete;
  x11vnc& operator=(const x11vnc&) = delete;

  // 0 when the server did not report a port within 30 s.
  int port() const { return port_; }
  std::string errors() const;

private:
  scratch folder_;
  std::unique_ptr<child> process_;
  int port_ = 0;
};

// Runs an X tool on display and waits up to 30 s; its standard output, or
// throws std::runtime_error when it fails or does not end in time.
std::string run_x_tool(const xvfb& display, const std::vector<std::string>& argv);

// A picture of the display in 0x00RRGGBB words, rows top to bottom.
struct x_image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;

  uint32_t at(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// `xwd -root` of display, decoded from the dump's own byte order and masks
// (direct-colour dumps of 24 or 32 bits per pixel). Throws
// std::runtime_error for a dump it cannot read.
x_image xwd_root(const xvfb& display);
x_image parse_xwd(const std::string& dump);
// A dump of image (24-bit direct colour, 32 bits per pixel, most
// significant byte first) that xwud shows and parse_xwd reads back.
std::string write_xwd(const x_image& image);

}  // namespace x11_testing
