#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/core/refc.h"
#include "base/files/fs_notifier.h"
#include "base/log/errlog.h"
#include "camera/camera_host.h"
#include "camera/v4l2_host.h"

namespace quor::camera {

namespace {

const vexa::errlog g_log("virtual camera");

constexpr int k_width = 320, k_height = 240;
constexpr uint32_t k_bgr4 = 'B' | 'G' << 8 | 'R' << 16 | uint32_t('4') << 24;

struct camera_file {
  camera_info info;
  std::string pattern = "bars";
  std::string raw_file;
  int width = k_width, height = k_height;
};

// A camera file, or nothing (logged) when it does not parse.
bool parse(const std::filesystem::path& path, camera_file& out) {
  std::ifstream in(path);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      g_log.log("skipped " + path.string() + ": a line without '='");
      return false;
    }
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  out.info.id = values["id"];
  out.info.name = values["name"];
  const std::string& where = values["position"];
  if (out.info.id.empty()) {
    g_log.log("skipped " + path.string() + ": no id");
    return false;
  }
  if (where == "front") {
    out.info.position = position::front;
  } else if (where == "back") {
    out.info.position = position::back;
  } else if (where.empty() || where == "unspecified") {
    out.info.position = position::unspecified;
  } else {
    g_log.log("skipped " + path.string() + ": unknown position " + where);
    return false;
  }
  if (values.count("pattern")) out.pattern = values["pattern"];
  if (out.pattern == "raw") {
    out.raw_file = values["file"];
    out.width = std::atoi(values["width"].c_str());
    out.height = std::atoi(values["height"].c_str());
    if (out.raw_file.empty() || out.width <= 0 || out.height <= 0 || out.width > 4096 || out.height > 4096) {
      g_log.log("skipped " + path.string() + ": raw pattern without file, width and height");
      return false;
    }
  } else if (out.pattern != "bars") {
    g_log.log("skipped " + path.string() + ": unknown pattern " + out.pattern);
    return false;
  }
  return true;
}

std::vector<camera_file> scan(const std::string& folder) {
  std::map<std::string, camera_file> by_file;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".camera") continue;
    camera_file file;
    if (parse(entry.path(), file)) by_file.emplace(entry.path().filename().string(), std::move(file));
  }
  std::vector<camera_file> out;
  for (auto& [name, file] : by_file) out.push_back(std::move(file));
  return out;
}

class change_receiver : public vexa::fs_notifier_cb {
public:
  explicit change_receiver(std::function<void()> listener) : listener_(std::move(listener)) {}
  void on_change(const std::string&) override { listener_(); }
  void on_watch(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = true;
    changed_.notify_all();
  }
  // The watch is set up on the notifier's thread; a change before it
  // stands would be missed.
  bool wait_watched() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return watched_; });
  }

private:
  std::function<void()> listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool watched_ = false;
};

}  // namespace

struct virtual_host::impl {
  std::string folder;
  bool manual = false;
  std::mutex mutex;
  std::condition_variable changed;
  vexa::refc_obj<vexa::fs_notifier_ex> notifier;

  bool is_open = false;
  camera_file open_camera;
  std::vector<uint8_t> raw;  // the frames of a raw pattern

  std::thread capture;
  frame_callback on_frame;
  bool capturing = false;
  bool stopping = false;
  bool due = false;
  bool delivering = false;
  int64_t delivered = 0;

  void run() {
    pthread_setname_np(pthread_self(), "Video Capture Q");
    std::unique_lock<std::mutex> lock(mutex);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
      if (manual) {
        changed.wait(lock, [&] { return stopping || due; });
      } else {
        changed.wait_until(lock, next, [&] { return stopping; });
        next += std::chrono::milliseconds(100);
      }
      if (stopping) return;
      due = false;
      std::vector<uint8_t> pixels = picture(delivered);
      frame f{open_camera.width, open_camera.height, k_bgr4, pixels.data(), pixels.size(), delivered};
      delivering = true;
      lock.unlock();
      try {
        on_frame(f);
      } catch (...) {
      }
      lock.lock();
      delivering = false;
      ++delivered;
      changed.notify_all();
    }
  }

  std::vector<uint8_t> picture(int64_t number) {
    if (open_camera.pattern == "bars") return numbered_bars(static_cast<uint32_t>(number), k_width, k_height);
    const size_t size = size_t(open_camera.width) * open_camera.height * 4;
    const size_t count = raw.size() / size;
    const size_t at = (static_cast<size_t>(number) % count) * size;
    return std::vector<uint8_t>(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + size));
  }
};

std::vector<uint8_t> numbered_bars(uint32_t number, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &out[(size_t(y) * width + x) * 4];
      uint8_t b, g, r;
      if (y < 16) {
        const int block = x / 20;
        const bool bit = block < 16 && ((number >> (15 - block)) & 1);
        b = g = r = bit ? 255 : 0;
      } else {
        // Eight coloured bars that move 4 pixels a frame.
        const int bar = ((x + int(number % 100000) * 4) / 40) % 8;
        b = (bar & 1) ? 230 : 30;
        g = (bar & 2) ? 210 : 40;
        r = (bar & 4) ? 220 : 50;
      }
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return out;
}

virtual_host::virtual_host(const std::string& folder, bool manual_ticks) : impl_(std::make_unique<impl>()) {
  impl_->folder = folder;
  impl_->manual = manual_ticks;
}

virtual_host::~virtual_host() {
  stop();
  impl_->notifier.reset();
}

std::vector<camera_info> virtual_host::cameras() {
  std::vector<camera_info> out;
  for (camera_file& file : scan(impl_->folder)) out.push_back(std::move(file.info));
  return out;
}

void virtual_host::set_change_listener(std::function<void()> listener) {
  auto* receiver = new change_receiver(std::move(listener));
  vexa::refc_obj<vexa::fs_notifier_cb> held(receiver);
  impl_->notifier = vexa::refc_obj<vexa::fs_notifier_ex>(new vexa::fs_notifier_ex(held, 0));
  impl_->notifier->add_dir(impl_->folder, 0);
  if (!receiver->wait_watched()) g_log.log("the folder " + impl_->folder + " is not watched yet");
}

void virtual_host::open(const std::string& id) {
  camera_file found;
  bool present = false;
  for (camera_file& file : scan(impl_->folder)) {
    if (file.info.id == id) {
      found = std::move(file);
      present = true;
      break;
    }
  }
  if (!present) throw camera_error(camera_error::kind::not_found, "no camera " + id);
  std::vector<uint8_t> raw;
  if (found.pattern == "raw") {
    std::ifstream in(found.raw_file, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (raw.size() < size_t(found.width) * found.height * 4) {
      throw camera_error(camera_error::kind::device_error, "no whole frame in " + found.raw_file);
    }
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->is_open) throw camera_error(camera_error::kind::busy, "another camera is open");
  impl_->is_open = true;
  impl_->open_camera = std::move(found);
  impl_->raw = std::move(raw);
}

bool virtual_host::is_open(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->is_open && impl_->open_camera.info.id == id;
}

void virtual_host::start(frame_callback on_frame) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->is_open) throw camera_error(camera_error::kind::not_open, "no camera is open");
  if (impl_->capturing) return;
  impl_->on_frame = std::move(on_frame);
  impl_->capturing = true;
  impl_->stopping = false;
  impl_->delivered = 0;
  impl_->capture = std::thread([this] { impl_->run(); });
}

void virtual_host::stop() {
  std::thread capture;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->capturing) return;
    impl_->stopping = true;
    impl_->capturing = false;
    impl_->changed.notify_all();
    capture = std::move(impl_->capture);
  }
  // A stop from the frame callback itself cannot wait for its own thread.
  if (capture.get_id() == std::this_thread::get_id()) {
    capture.detach();
  } else {
    capture.join();
  }
}

void virtual_host::close() {
  stop();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->is_open = false;
  impl_->raw.clear();
}

bool virtual_host::tick() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->manual || !impl_->capturing || impl_->delivering) return false;
  const int64_t before = impl_->delivered;
  impl_->due = true;
  impl_->changed.notify_all();
  return impl_->changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return impl_->delivered > before || !impl_->capturing; }) &&
         impl_->delivered > before;
}

std::unique_ptr<camera_host> make_system_host() {
  const char* folder = std::getenv("QUOR_VIRTUAL_CAMERAS");
  if (folder && *folder && std::filesystem::is_directory(folder)) return std::make_unique<virtual_host>(folder, false);
  return std::make_unique<v4l2_host>("/dev", "/dev/v4l/by-id", system_v4l2_io());
}

}  // namespace quor::camera
