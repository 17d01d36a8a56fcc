#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor::camera {

// Where a camera sits; Linux drivers do not say, so real cameras are
// unspecified.
enum class position {
  unspecified,  // unknown
  back,         // facing away from the user
  front,        // facing the user
};

struct camera_info {
  std::string id;    // stable while the camera is plugged in
  std::string name;  // for people
  camera::position position = camera::position::unspecified;
};

// One picture as the camera delivered it; the bytes stand only during the
// frame callback.
struct frame {
  int width = 0;
  int height = 0;
  uint32_t fourcc = 0;  // "BGR4": B, G, R, A rows of width x 4 bytes
  const uint8_t* data = nullptr;
  size_t length = 0;
  int64_t number = 0;  // frames delivered since start
};

// What went wrong in an operation; the text says it for people.
class camera_error : public std::runtime_error {
public:
  enum class kind {
    not_found,     // no camera with that id (unplugged, or never there)
    busy,          // another camera of this host is open
    not_open,      // the operation needs the camera open
    device_error,  // the device refused
  };
  camera_error(kind k, const std::string& text) : std::runtime_error(text), which(k) {}
  kind which;
};

// The cameras of the machine. At most one camera is open at a time; its
// frames arrive on one capture thread, one at a time.
class camera_host {
public:
  using frame_callback = std::function<void(const frame&)>;
  virtual ~camera_host() = default;

  // The cameras present now, in the host's order.
  virtual std::vector<camera_info> cameras() = 0;
  // Called, on a thread of the host's, after cameras may have come or
  // gone; the listener lists them again. Set once, before anything else.
  virtual void set_change_listener(std::function<void()> listener) = 0;

  // Throws camera_error (not_found, busy, device_error).
  virtual void open(const std::string& id) = 0;
  // Whether id is the open camera.
  virtual bool is_open(const std::string& id) = 0;
  // Frames go to on_frame until stop; throws camera_error not_open.
  virtual void start(frame_callback on_frame) = 0;
  // Returns once no frame callback runs any more.
  virtual void stop() = 0;
  virtual void close() = 0;
};

// Cameras from files in folder, one key=value file "<anything>.camera" per
// camera (id, name, position: front, back or unspecified; pattern: bars,
// or raw with file, width and height of BGRA frames). A file that does not
// parse is skipped with a log line. Files that come and go are cameras
// plugged and unplugged; the folder's entries are watched, not writes into
// them, so a camera is plugged in by moving a whole file into the folder. Frames come every 100 ms, or, with manual_ticks,
// only on tick.
class virtual_host : public camera_host {
public:
  virtual_host(const std::string& folder, bool manual_ticks);
  ~virtual_host() override;

  std::vector<camera_info> cameras() override;
  void set_change_listener(std::function<void()> listener) override;
  void open(const std::string& id) override;
  bool is_open(const std::string& id) override;
  void start(frame_callback on_frame) override;
  void stop() override;
  void close() override;

  // With manual ticks: makes the next frame and returns once its callback
  // has run; false, and no frame, while a callback is still running (the
  // frame due then is dropped) or nothing captures.
  bool tick();

  struct impl;

private:
  std::unique_ptr<impl> impl_;
};

// The bars pattern: moving bars with the frame number in the top 16 rows as
// 16 blocks of 20 x 16 pixels, white for a set bit, most significant first.
std::vector<uint8_t> numbered_bars(uint32_t number, int width, int height);

// The host of this process: the virtual cameras of QUOR_VIRTUAL_CAMERAS
// when it names a folder (ticking every 100 ms), else the V4L2 cameras
// under /dev.
std::unique_ptr<camera_host> make_system_host();

}  // namespace quor::camera
