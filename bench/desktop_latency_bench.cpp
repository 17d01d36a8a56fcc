// A shared desktop end to end on loopback: how long a change on the desk's
// screen takes to reach the viewer's pixels, how many frames a second the
// viewer shows while the screen keeps changing, and how long a click in
// the viewer takes to reach the desk's display; our two programs
// through the local grid beside x11vnc and libvncclient on the same display
// in the same run.
//
// The benchmark's own Xvfb display (1920 x 1080) is the desk's screen. In a
// window of its own there the benchmark draws a number as a strip of black
// and white blocks, its bits and under them their complement (so that a
// number caught half drawn is left out), in one XPutImage, and notes the
// time once the server has drawn it. Our rows: a desk session demo shares
// the display, with control, through the grid with a client session demo,
// which views it in its headless frame and prints the blocks' pixels with
// the time of each present (--watch-pixels).
// The x11vnc rows: x11vnc shares the same display and libvncclient, in this
// process, reads the blocks from its framebuffer after each whole update.
// Both viewers take ZRLE in 24-bit colour. Times are the machine's
// monotonic clock, which every process reads alike.
//
// Rows:
// - latency/MIN/MAX: one change, then the time until the viewer shows it,
//   after a random pause of MIN to MAX ms: 0 to 100 puts the changes
//   anywhere in the sharing side's capture period while the screen keeps
//   changing, 1000 to 2000 makes each change the first on a screen that
//   was still for a while. The time of a row is the mean, p10_ms, p50_ms and
//   p90_ms its quantiles.
// - rate: the number is redrawn every 10 ms for a second; frames_per_s is
//   how often the viewer showed a new one of those numbers, age_ms the median of how
//   old a number was when it showed, desk_cpu_ms_per_s the CPU time the
//   sharing side took a second (for ours the desk and its stream process,
//   for the other x11vnc), in steps of the kernel's clock tick.
// - click: a left click in the viewer's picture of a window of the
//   benchmark's own on the desk's screen, after a random pause of 0 to
//   100 ms, then the time until that window's X client (an Xlib connection
//   of the benchmark's, selecting ButtonPress) receives the press; p50_ms
//   and p95_ms are its quantiles. Our client takes the click as a "click X
//   Y" line of its --input, fed to its view's input owner through
//   qt_mouse_event as the GUI's video item feeds it; it is timed from when
//   the client reports it fed ("input click X Y", read as it is written,
//   which leaves out how long the client took to pick up the line).
//   libvncclient sends the same moves and button changes with
//   SendPointerEvent, timed from just before the press went.
//
// Our stream sends at most 10 frames a second. The session demo and the X
// servers are the tests' programs, which the benchmark build makes too.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_grid.h"
#include "bench_peer.h"
#include "support/child_process.h"
#include "x11_testing/x_servers.h"

namespace {

constexpr int k_width = 1920;
constexpr int k_height = 1080;
// The strip: k_bits blocks of k_block pixels from (k_left, k_top), the
// complement's row under it.
constexpr int k_bits = 16;
constexpr int k_block = 16;
constexpr int k_left = 64;
constexpr int k_top = 64;
// The window the click rows click into, below the strip, and the point
// they click (frame pixels are the screen's: the views do not scale).
constexpr int k_click_left = k_left;
constexpr int k_click_top = 160;
constexpr int k_click_width = 256;
constexpr int k_click_height = 64;
constexpr int k_click_x = k_click_left + k_click_width / 2;
constexpr int k_click_y = k_click_top + k_click_height / 2;
constexpr auto k_bound = std::chrono::seconds(60);

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The centres of the strip's blocks: the bits, then the complement.
std::vector<std::pair<int, int>> block_centres() {
  std::vector<std::pair<int, int>> centres;
  for (int row = 0; row < 2; ++row)
    for (int bit = 0; bit < k_bits; ++bit)
      centres.emplace_back(k_left + bit * k_block + k_block / 2, k_top + row * k_block + k_block / 2);
  return centres;
}

bool bright(uint32_t pixel) { return (pixel & 0xFF) + (pixel >> 8 & 0xFF) + (pixel >> 16 & 0xFF) > 3 * 128; }

// The number the blocks' pixels show (in block_centres' order), or none
// when a bit and its complement agree.
std::optional<uint32_t> read_number(const std::vector<uint32_t>& pixels) {
  if (pixels.size() != 2 * k_bits) return std::nullopt;
  uint32_t number = 0;
  for (int bit = 0; bit < k_bits; ++bit) {
    const bool on = bright(pixels[bit]);
    if (on == bright(pixels[k_bits + bit])) return std::nullopt;
    if (on) number |= 1u << bit;
  }
  return number;
}

// Draws numbers on the desk's screen, in a window of its own: the sharing
// side paints the root's background over while it shares.
class painter {
public:
  explicit painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + display);
    const int screen = DefaultScreen(display_);
    pixels_.resize(size_t(k_bits) * k_block * 2 * k_block);
    image_ = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(pixels_.data()), k_bits * k_block, 2 * k_block, 32, 0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x305070;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), k_left, k_top, k_bits * k_block, 2 * k_block, 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                            &attributes);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSync(display_, False);
  }
  ~painter() {
    image_->data = nullptr;  // the pixels are the vector's
    XDestroyImage(image_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  painter(const painter&) = delete;
  painter& operator=(const painter&) = delete;

  // Draws number and returns the time the server had drawn it.
  int64_t show(uint32_t number) {
    for (int y = 0; y < 2 * k_block; ++y) {
      for (int x = 0; x < k_bits * k_block; ++x) {
        const bool on = (number >> (x / k_block) & 1) != (y >= k_block);
        pixels_[size_t(y) * k_bits * k_block + x] = on ? 0xFFFFFF : 0x000000;
      }
    }
    XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, k_bits * k_block, 2 * k_block);
    XSync(display_, False);
    return monotonic_us();
  }

private:
  Display* display_;
  std::vector<uint32_t> pixels_;
  XImage* image_ = nullptr;
  Window window_;
  GC gc_;
};

// The numbers a viewer showed, with when.
struct sighting {
  int64_t at_us;
  uint32_t number;
};

class sightings {
public:
  void add(sighting s) {
    const std::lock_guard<std::mutex> hold(mutex_);
    seen_.push_back(s);
    added_.notify_all();
  }
  size_t count() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return seen_.size();
  }
  // When number was first seen from the index from on, waiting up to
  // bound; none when it was not.
  std::optional<int64_t> wait_for(uint32_t number, size_t from, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    std::optional<int64_t> at;
    added_.wait_for(hold, bound, [&] {
      for (; from < seen_.size(); ++from) {
        if (seen_[from].number == number) {
          at = seen_[from].at_us;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  std::vector<sighting> since(size_t from) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return {seen_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen_.size())), seen_.end()};
  }

private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<sighting> seen_;
};

// A window on the desk's screen that notes the button presses and releases
// it receives, with when (the number is the X event's type), from a thread
// of its own with an Xlib connection of its own.
class click_target {
public:
  explicit click_target(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + display);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x703050;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), k_click_left, k_click_top, k_click_width,
                            k_click_height, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XSelectInput(display_, window_, ButtonPressMask | ButtonReleaseMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~click_target() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  click_target(const click_target&) = delete;
  click_target& operator=(const click_target&) = delete;

  sightings events;

private:
  void run() {
    pollfd connection{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      // Every event read in one go arrived by the time poll returned.
      ::poll(&connection, 1, 100);
      const int64_t at = monotonic_us();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ButtonPress || event.type == ButtonRelease) events.add({at, uint32_t(event.type)});
      }
    }
  }

  Display* display_;
  Window window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU time of a process and its descendants, in milliseconds.
double tree_cpu_ms(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  const double tick_ms = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = bench::read_all("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field && values.size() < 13) values.push_back(field);
    if (values.size() < 13) continue;
    // After the name: state, ppid, ..., utime (14th field), stime (15th).
    parent[pid] = std::atoi(values[1].c_str());
    cpu[pid] = (std::atof(values[11].c_str()) + std::atof(values[12].c_str())) * tick_ms;
  }
  ::closedir(proc);
  double total = 0;
  for (const auto& [pid, ms] : cpu) {
    for (pid_t at = pid; at > 1; at = parent.count(at) ? parent[at] : 0) {
      if (at == root) {
        total += ms;
        break;
      }
    }
  }
  return total;
}

// The pid of the benchmark's own child running program, or -1.
pid_t child_named(const std::string& program) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = bench::read_all("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != program) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) found = pid;
  }
  ::closedir(proc);
  return found;
}

// A viewer of the desk's screen that notes what it shows.
class viewer {
public:
  virtual ~viewer() = default;
  // The process whose tree shares the screen.
  virtual pid_t sharing_side() const = 0;
  // Clicks the left button at (x, y) of the viewer's picture, as a move
  // there, a press and a release; when the press left the viewer, or none
  // when the viewer did not take the click within the bound. Called from
  // the benchmark's thread, one click at a time.
  virtual std::optional<int64_t> click(int x, int y) = 0;
};

// Our desk and client through the local grid.
class our_view final : public viewer {
public:
  our_view(const x11_testing::xvfb& display, sightings& seen) : seen_(seen) {
    const std::string folder = grid_.folder();
    if (grid_.port() == 0) throw std::runtime_error("the grid did not start: " + bench::read_all(folder + "/out.err"));
    const std::string key = folder + "/relay_key.pem";
    std::ofstream(key) << grid_.relay_key();
    const std::vector<std::string> common{"--grid", "127.0.0.1:" + std::to_string(grid_.port()), "--relay-key", key,
                                          "--desktop-bundle", VSKR_DESKTOP_PATH, "--quiet"};
    // Shared with control, as x11vnc shares it, so that the click rows'
    // clicks reach the display.
    std::vector<std::string> desk_args{SESSION_DEMO_PATH, "desk", "--display", display.display(), "--set",
                                       "app_on.connect.desktop.show=true", "--set",
                                       "app_on.connect.desktop.control=true"};
    desk_args.insert(desk_args.end(), common.begin(), common.end());
    desk_ = std::make_unique<bench::child_process>(desk_args, folder + "/desk");
    const std::string code = desk_->announce("code");
    if (code.empty()) throw std::runtime_error("the desk has no code: " + bench::read_all(folder + "/desk.err"));
    std::string points;
    for (const auto& [x, y] : block_centres()) points += (points.empty() ? "" : ",") + std::to_string(x) + "," +
                                                         std::to_string(y);
    input_ = folder + "/input";
    std::ofstream(input_) << "view quality ZRLE_24\nview refresh\n";
    std::vector<std::string> client{SESSION_DEMO_PATH, "client", "--code", code, "--input", input_,
                                    "--watch-pixels", points};
    client.insert(client.end(), common.begin(), common.end());
    client_output_ = folder + "/client";
    client_ = std::make_unique<bench::child_process>(client, client_output_);
    reader_ = std::thread([this] { follow(); });
  }
  ~our_view() override {
    stop_ = true;
    reader_.join();
    client_->end();
    desk_->end();
  }

  pid_t sharing_side() const override { return desk_->pid(); }

  std::optional<int64_t> click(int x, int y) override {
    // The reports are numbered by their order, one per click.
    const size_t from = fed_.count();
    const std::string line = "click " + std::to_string(x) + " " + std::to_string(y) + "\n";
    const int descriptor = ::open(input_.c_str(), O_WRONLY | O_APPEND);
    if (descriptor < 0) return std::nullopt;
    const bool written = ::write(descriptor, line.data(), line.size()) == ssize_t(line.size());
    ::close(descriptor);
    if (!written) return std::nullopt;
    return fed_.wait_for(uint32_t(from), from, k_bound);
  }

private:
  // Follows the client's output for its "pixels" and "input click" lines,
  // woken as soon as the client writes: the time a click's report is read
  // is the time the click is timed from.
  void follow() {
    int descriptor = -1;
    const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::string pending;
    char buffer[65536];
    while (!stop_) {
      if (descriptor < 0) {
        descriptor = ::open(client_output_.c_str(), O_RDONLY);
        // Watched before the first read, so that no write after it goes
        // unnoticed.
        if (descriptor >= 0 && changes >= 0) ::inotify_add_watch(changes, client_output_.c_str(), IN_MODIFY);
      }
      const ssize_t n = descriptor < 0 ? 0 : ::read(descriptor, buffer, sizeof buffer);
      const int64_t at = monotonic_us();
      if (n <= 0) {
        if (descriptor < 0 || changes < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        pollfd changed{changes, POLLIN, 0};
        if (::poll(&changed, 1, 100) > 0) {
          alignas(inotify_event) char events[4096];
          while (::read(changes, events, sizeof events) > 0) {
          }
        }
        continue;
      }
      pending.append(buffer, size_t(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        take(pending.substr(0, end), at);
      }
    }
    if (descriptor >= 0) ::close(descriptor);
    if (changes >= 0) ::close(changes);
  }
  // read_at is when the line was read.
  void take(const std::string& line, int64_t read_at) {
    if (line.rfind("input click ", 0) == 0) {
      fed_.add({read_at, uint32_t(fed_.count())});
      return;
    }
    std::istringstream words(line);
    std::string word;
    int64_t at = 0;
    if (!(words >> word >> at) || word != "pixels") return;
    std::vector<uint32_t> pixels;
    while (words >> word) pixels.push_back(word == "-" ? 0 : uint32_t(std::strtoul(word.c_str(), nullptr, 16)));
    if (const std::optional<uint32_t> number = read_number(pixels)) seen_.add({at, *number});
  }

  sightings& seen_;
  // The client's reports of the clicks it fed, numbered by their order.
  sightings fed_;
  bench::grid grid_{bench::read_all(std::string(QUOR_SOURCE_DIR) + "/grid/scenarios/desktop_session.json")};
  std::unique_ptr<bench::child_process> desk_;
  std::unique_ptr<bench::child_process> client_;
  std::string input_;
  std::string client_output_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void quiet(const char*, ...) {}

// x11vnc and libvncclient in this process.
class vnc_view final : public viewer {
public:
  vnc_view(const x11_testing::xvfb& display, sightings& seen) : server_(display, {"-nopw", "-localhost"}), seen_(seen) {
    if (server_.port() == 0) throw std::runtime_error("x11vnc did not start: " + server_.errors());
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    client_ = rfbGetClient(8, 3, 4);
    free(client_->serverHost);
    client_->serverHost = strdup("127.0.0.1");
    client_->serverPort = server_.port();
    client_->appData.encodingsString = "zrle";
    client_->FinishedFrameBufferUpdate = &finished;
    rfbClientSetClientData(client_, &k_tag, this);
    if (!rfbInitClient(client_, nullptr, nullptr)) {
      // rfbInitClient frees the client when it fails.
      client_ = nullptr;
      throw std::runtime_error("libvncclient did not connect to x11vnc");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        const int ready = WaitForMessage(client_, 100000);
        if (ready < 0) break;
        if (ready == 0) continue;
        const std::lock_guard<std::mutex> hold(mutex_);
        if (!HandleRFBServerMessage(client_)) break;
      }
    });
  }
  ~vnc_view() override {
    stop_ = true;
    thread_.join();
    free(client_->frameBuffer);  // the application's to free
    client_->frameBuffer = nullptr;
    rfbClientCleanup(client_);
  }

  pid_t sharing_side() const override { return child_named("x11vnc"); }

  std::optional<int64_t> click(int x, int y) override {
    // libvncclient writes from one thread at a time: a click waits for the
    // message being handled, as it would in a viewer's one loop.
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!SendPointerEvent(client_, x, y, 0)) return std::nullopt;
    const int64_t at = monotonic_us();
    if (!SendPointerEvent(client_, x, y, rfbButton1Mask) || !SendPointerEvent(client_, x, y, 0)) return std::nullopt;
    return at;
  }

private:
  static void finished(rfbClient* client) {
    auto* self = static_cast<vnc_view*>(rfbClientGetClientData(client, &k_tag));
    const int64_t at = monotonic_us();
    const auto* frame = reinterpret_cast<const uint32_t*>(client->frameBuffer);
    std::vector<uint32_t> pixels;
    for (const auto& [x, y] : block_centres()) pixels.push_back(frame[size_t(y) * client->width + x]);
    if (const std::optional<uint32_t> number = read_number(pixels)) self->seen_.add({at, *number});
  }

  static inline int k_tag = 0;
  x11_testing::x11vnc server_;
  sightings& seen_;
  rfbClient* client_ = nullptr;
  // Held while the client is handling a message or sending input.
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class system_kind { ours, vnc };

// The desk's display and the one viewer the rows at hand measure; the other
// is ended, so that it takes no CPU time from them.
class desk;
// Made by the first row, ended by main.
std::unique_ptr<desk> g_desk;

class desk {
public:
  static desk& get() {
    if (!g_desk) g_desk.reset(new desk);
    return *g_desk;
  }

  // The viewer of kind, started (and showing the current number) when it
  // was not; null when it did not start.
  viewer* use(system_kind kind, std::string& error) {
    if (kind != kind_ || !viewer_) {
      viewer_.reset();
      try {
        if (kind == system_kind::ours) {
          viewer_ = std::make_unique<our_view>(display_, seen);
        } else {
          viewer_ = std::make_unique<vnc_view>(display_, seen);
        }
      } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
      }
      kind_ = kind;
      // Until the viewer shows the desk's screen, nothing can be timed.
      const auto limit = std::chrono::steady_clock::now() + k_bound;
      for (;;) {
        const size_t from = seen.count();
        const uint32_t number = next();
        painter_->show(number);
        if (seen.wait_for(number, from, std::chrono::seconds(1))) break;
        if (std::chrono::steady_clock::now() > limit) {
          viewer_.reset();
          error = "the viewer never showed the desk's screen";
          return nullptr;
        }
      }
    }
    return viewer_.get();
  }

  uint32_t next() { return ++number_ & ((1u << k_bits) - 1); }
  int64_t show(uint32_t number) { return painter_->show(number); }
  // The presses and releases on the desk's display, as X event types.
  sightings& clicks() { return click_target_->events; }

  sightings seen;

private:
  desk() {
    // The client runs on no display: only the desk shares one.
    ::unsetenv("DISPLAY");
    if (!display_.ready()) throw std::runtime_error("Xvfb did not start: " + display_.errors());
    painter_ = std::make_unique<painter>(display_.display());
    click_target_ = std::make_unique<click_target>(display_.display());
  }

  x11_testing::xvfb display_{std::to_string(k_width) + "x" + std::to_string(k_height) + "x24"};
  std::unique_ptr<painter> painter_;
  std::unique_ptr<click_target> click_target_;
  std::unique_ptr<viewer> viewer_;
  system_kind kind_ = system_kind::ours;
  uint32_t number_ = 0;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

// The viewer of that kind on the shared desk; none, with the benchmark
// skipped and told why, when it does not run.
viewer* viewer_or_skip(benchmark::State& state, system_kind kind) {
  std::string error;
  viewer* v = desk::get().use(kind, error);
  if (!v) state.SkipWithError(error.c_str());
  return v;
}

void BM_latency(benchmark::State& state, system_kind kind) {
  desk& d = desk::get();
  if (!viewer_or_skip(state, kind)) return;
  std::mt19937 random(7);
  std::vector<double> ms;
  for (auto _ : state) {
    // Outside the measured time.
    const auto shortest = state.range(0), longest = state.range(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(shortest + int64_t(random() % (longest - shortest + 1))));
    const size_t from = d.seen.count();
    const uint32_t number = d.next();
    const int64_t drawn = d.show(number);
    const std::optional<int64_t> shown = d.seen.wait_for(number, from, k_bound);
    if (!shown) {
      state.SkipWithError("the viewer did not show the change");
      break;
    }
    const double seconds = double(*shown - drawn) / 1e6;
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
  }
  state.counters["p10_ms"] = quantile(ms, 0.1);
  state.counters["p50_ms"] = quantile(ms, 0.5);
  state.counters["p90_ms"] = quantile(ms, 0.9);
}

void BM_rate(benchmark::State& state, system_kind kind) {
  desk& d = desk::get();
  viewer* v = viewer_or_skip(state, kind);
  if (!v) return;
  constexpr auto k_window = std::chrono::seconds(1);
  constexpr auto k_step = std::chrono::milliseconds(10);
  // Frame intervals and the time they span: the count of frames in a
  // second would depend on where the second falls between two of them.
  double intervals = 0;
  double shown_us = 0;
  double cpu_ms = 0;
  std::vector<double> ages;
  for (auto _ : state) {
    const size_t from = d.seen.count();
    const pid_t sharing = v->sharing_side();
    const double cpu_before = tree_cpu_ms(sharing);
    std::map<uint32_t, int64_t> drawn;
    const auto start = std::chrono::steady_clock::now();
    for (auto at = start; at < start + k_window; at += k_step) {
      std::this_thread::sleep_until(at);
      const uint32_t number = d.next();
      drawn[number] = d.show(number);
    }
    cpu_ms += tree_cpu_ms(sharing) - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(k_window).count());
    // What is still on its way shows within the latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::map<uint32_t, int64_t> first;
    for (const sighting& s : d.seen.since(from)) {
      if (drawn.count(s.number) && !first.count(s.number)) first[s.number] = s.at_us;
    }
    int64_t earliest = INT64_MAX, latest = 0;
    for (const auto& [number, at] : first) {
      ages.push_back(double(at - drawn[number]) / 1e3);
      earliest = std::min(earliest, at);
      latest = std::max(latest, at);
    }
    if (first.size() > 1) {
      intervals += double(first.size() - 1);
      shown_us += double(latest - earliest);
    }
  }
  const double seconds = double(state.iterations()) * std::chrono::duration<double>(k_window).count();
  state.counters["frames_per_s"] = shown_us > 0 ? intervals / (shown_us / 1e6) : 0;
  state.counters["desk_cpu_ms_per_s"] = cpu_ms / seconds;
  state.counters["age_ms"] = quantile(ages, 0.5);
}

void BM_click(benchmark::State& state, system_kind kind) {
  desk& d = desk::get();
  viewer* v = viewer_or_skip(state, kind);
  if (!v) return;
  std::mt19937 random(11);
  std::vector<double> ms;
  for (auto _ : state) {
    // Outside the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 101));
    const size_t from = d.clicks().count();
    const std::optional<int64_t> sent = v->click(k_click_x, k_click_y);
    if (!sent) {
      state.SkipWithError("the viewer did not take the click");
      break;
    }
    const std::optional<int64_t> pressed = d.clicks().wait_for(ButtonPress, from, k_bound);
    // The next click starts with the button up.
    if (!pressed || !d.clicks().wait_for(ButtonRelease, from, k_bound)) {
      state.SkipWithError("the click did not reach the desk's display");
      break;
    }
    const double seconds = double(*pressed - *sent) / 1e6;
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
  }
  state.counters["p50_ms"] = quantile(ms, 0.5);
  state.counters["p95_ms"] = quantile(ms, 0.95);
}

void rows(system_kind kind, const char* name) {
  const std::string suffix = std::string("/") + name;
  for (const auto& [shortest, longest, changes] : {std::array<int64_t, 3>{0, 100, 40}, {1000, 2000, 20}}) {
    benchmark::RegisterBenchmark(("BM_latency" + suffix).c_str(), BM_latency, kind)
        ->Args({shortest, longest})
        ->ArgNames({"min", "max"})
        ->Iterations(changes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(("BM_rate" + suffix).c_str(), BM_rate, kind)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_click" + suffix).c_str(), BM_click, kind)
      ->Iterations(40)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_latency/ours", "BM_latency/x11vnc"},
    {"BM_rate/ours", "BM_rate/x11vnc"},
    {"BM_click/ours", "BM_click/x11vnc"},
});

}  // namespace

int main(int argc, char** argv) {
  rows(system_kind::ours, "ours");
  rows(system_kind::vnc, "x11vnc");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The viewers, the grid and the display end before the library does; a
  // crash or a signal ends them through the kernel instead.
  const bool made = g_desk != nullptr;
  g_desk.reset();
  std::error_code ignored;
  if (made) std::filesystem::remove_all(bench::private_folder(), ignored);
  benchmark::Shutdown();
  return 0;
}
