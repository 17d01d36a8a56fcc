/*
 * Captures pictures from V4L2 cameras through memory-mapped driver buffers. A scan finds the
 * capture nodes and their ids; open picks one by id, settles format and rate, and maps and queues
 * the buffers; start turns the stream on and runs a thread that takes filled buffers, hands out
 * copies of the pictures and gives the buffers back. A byte in a pipe wakes that thread for stop,
 * and close stops before it releases anything. The mutex guards opening, starting and stopping,
 * while the capture loop runs without it.
 */
#include "camera/v4l2_host.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/core/refc.h"
#include "base/files/fs_notifier.h"
#include "base/log/errlog.h"

namespace quor::camera {

namespace {

const vexa::errlog g_log("v4l2 camera");

// Bounds the sizes taken from a driver: the largest YUYV picture is 4096 * 2 * 4096 bytes, 32 MiB.
constexpr uint32_t k_max_side = 4096;
// Both the number of buffers asked for and the size of the array that holds their mappings.
constexpr int k_buffers = 4;

class real_io : public v4l2_io {
public:
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags | O_CLOEXEC); }
  int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  void* mmap(size_t length, int fd, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(void* address, size_t length) override { return ::munmap(address, length); }
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override { return ::poll(fds, count, timeout_ms); }
  int close(int fd) override { return ::close(fd); }
};

// An ioctl that a signal interrupted is tried again.
int xioctl(v4l2_io& io, int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = io.ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

struct node {
  std::string path;
  camera_info info;
};

// Passes a folder change on without its path, since the listener lists the cameras again anyway.
class change_receiver : public vexa::fs_notifier_cb {
public:
  explicit change_receiver(std::function<void()> listener) : listener_(std::move(listener)) {}
  void on_change(const std::string&) override { listener_(); }

private:
  std::function<void()> listener_;
};

}  // namespace

// fd is -1 while no camera is open, and open_id counts only together with a valid fd.
struct v4l2_host::impl {
  std::string root, by_id;
  std::shared_ptr<v4l2_io> io;
  std::function<void()> listener;
  vexa::refc_obj<vexa::fs_notifier_ex> notifier;

  std::mutex mutex;
  std::string open_id;
  int fd = -1;
  v4l2_format format{};
  bool rate_refused = false;
  struct mapped {
    void* address = nullptr;
    size_t length = 0;
  } buffers[k_buffers];
  // Counts the buffers mapped so far, which lets release_buffers clean up after an open that
  // failed halfway.
  int buffer_count = 0;

  std::thread capture;
  int stop_pipe[2] = {-1, -1};
  bool capturing = false;

  // Opens each node briefly to ask what it is, and closes it again. Nodes that do not open or do
  // not answer are left out rather than reported.
  std::vector<node> scan() {
    // by-id links first, so that a node's id is its stable name.
    std::map<std::string, std::string> by_target;
    std::error_code error;
    for (const auto& link : std::filesystem::directory_iterator(by_id, error)) {
      std::error_code e;
      // Link targets may be relative, so they are joined to the link's own folder first:
      // /dev/v4l/by-id with ../../video0 becomes /dev/video0, stored under the key video0.
      const auto target = std::filesystem::weakly_canonical(link.path().parent_path() / std::filesystem::read_symlink(link.path(), e), e);
      if (!e) by_target[target.filename().string()] = link.path().filename().string();
    }
    std::vector<node> out;
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
      if (entry.path().filename().string().rfind("video", 0) == 0) paths.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting keeps the list steady between scans. It is an order
    // of strings, so video10 comes before video2.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
      const int node_fd = io->open(path, O_RDWR | O_NONBLOCK);
      if (node_fd < 0) continue;
      v4l2_capability caps{};
      const bool queried = xioctl(*io, node_fd, VIDIOC_QUERYCAP, &caps) == 0;
      io->close(node_fd);
      if (!queried) continue;
      // The capabilities field speaks for the whole device; device_caps, when the driver fills it,
      // speaks for this node alone.
      const uint32_t device_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
      // Metadata nodes of the same camera carry no capture capability.
      if (!(device_caps & V4L2_CAP_VIDEO_CAPTURE) || !(device_caps & V4L2_CAP_STREAMING)) continue;
      node n;
      n.path = path;
      // The driver's text fields have a fixed size, so the length is bounded by the array and does
      // not rely on a closing NUL.
      const std::string card(reinterpret_cast<const char*>(caps.card), strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
      const std::string bus(reinterpret_cast<const char*>(caps.bus_info), strnlen(reinterpret_cast<const char*>(caps.bus_info), sizeof caps.bus_info));
      const auto linked = by_target.find(std::filesystem::path(path).filename().string());
      n.info.id = linked != by_target.end() ? linked->second : bus + ":" + card;
      n.info.name = card;
      out.push_back(std::move(n));
    }
    return out;
  }

  // Asks for 320 x 240 in YUYV, else MJPG; keeps what the driver answers
  // when its sizes make sense.
  bool set_format() {
    for (const uint32_t code : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
      v4l2_format f{};
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.fmt.pix.width = 320;
      f.fmt.pix.height = 240;
      f.fmt.pix.pixelformat = code;
      f.fmt.pix.field = V4L2_FIELD_ANY;
      // A driver may change the request instead of refusing it, so what counts from here on is the
      // answer in f. A request for YUYV answered with MJPEG is accepted on the first pass.
      if (xioctl(*io, fd, VIDIOC_S_FMT, &f) < 0) continue;
      const v4l2_pix_format& p = f.fmt.pix;
      if (p.pixelformat != V4L2_PIX_FMT_YUYV && p.pixelformat != V4L2_PIX_FMT_MJPEG) continue;
      if (p.width == 0 || p.height == 0 || p.width > k_max_side || p.height > k_max_side) return false;
      // A line may be padded but not shorter than its pixels: at 320 x 240 it needs at least 640
      // bytes, and the image 153600. The copying in run relies on this.
      if (p.pixelformat == V4L2_PIX_FMT_YUYV && (p.bytesperline < p.width * 2 || p.sizeimage < p.bytesperline * p.height)) {
        return false;
      }
      format = f;
      return true;
    }
    return false;
  }

  // The body of the capture thread. It ends when the stop pipe becomes readable or the device is
  // gone; other errors lead to another round.
  void run() {
    pthread_setname_np(pthread_self(), "Video Capture Q");
    const v4l2_pix_format& p = format.fmt.pix;
    const bool packed = p.pixelformat == V4L2_PIX_FMT_YUYV;
    const size_t row = size_t(p.width) * 2;
    std::vector<uint8_t> picture;
    int64_t number = 0;
    int64_t last_us = -1;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      const int ready = io->poll(fds, 2, 2000);
      if (ready < 0 && errno == EINTR) continue;
      // Looked at before the camera, so a stop wins over a picture that is ready at the same time.
      if (fds[1].revents) return;
      // POLLERR is let through so that the dequeue below can tell why, ENODEV above all. A timeout
      // after two seconds just waits again.
      if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (xioctl(*io, fd, VIDIOC_DQBUF, &b) < 0) {
        if (errno == EAGAIN) continue;
        // The listener runs on this thread. capturing stays true after the loop has ended, and the
        // thread is still to be joined by stop.
        if (errno == ENODEV) {
          g_log.log("camera gone: " + open_id);
          if (listener) listener();
          return;
        }
        continue;
      }
      if (b.index >= static_cast<uint32_t>(buffer_count)) continue;
      const uint8_t* data = static_cast<const uint8_t*>(buffers[b.index].address);
      // The driver's byte count is capped at the mapped length, so no copy reads past the buffer.
      const size_t used = std::min<size_t>(b.bytesused, buffers[b.index].length);
      // Microseconds, to compare with the last picture delivered. At 30 a second the stamps are 0,
      // 33333, 66667 and 100000; with thinning on, the first and fourth are kept. The limit of
      // 95000 leaves 5 ms for jitter.
      const int64_t at_us = int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
      // A driver that keeps its own rate is thinned to 10 pictures a second.
      const bool early = rate_refused && last_us >= 0 && at_us - last_us < 95000;
      // The last row needs only its pixels, not its padding: 240 rows of 704 bytes with 640 in use
      // need 704 * 239 + 640 = 168896 bytes. For MJPEG, whose size varies, any content will do.
      bool whole = packed ? used >= size_t(p.bytesperline) * (p.height - 1) + row : used > 0;
      if (whole && !early) {
        last_us = at_us;
        if (packed) {
          // Rows are copied by bytesperline, so padded rows do not shear.
          picture.resize(row * p.height);
          for (uint32_t y = 0; y < p.height; ++y) std::memcpy(&picture[y * row], data + size_t(y) * p.bytesperline, row);
        } else {
          picture.assign(data, data + used);
        }
        // The number goes up only for pictures handed out, so dropped ones leave no gap.
        frame f{int(p.width), int(p.height), p.pixelformat, picture.data(), picture.size(), number++};
        // An exception that left the thread's function would end the whole process.
        try {
          on_frame(f);
        } catch (...) {
        }
      }
      // Short and early pictures come through here too: a buffer not given back is lost to the
      // driver, which has at most a few to fill.
      if (xioctl(*io, fd, VIDIOC_QBUF, &b) < 0 && errno == ENODEV) {
        if (listener) listener();
        return;
      }
    }
  }

  frame_callback on_frame;

  // Unmaps before it asks for zero buffers, as a driver can refuse to free buffers that are still
  // mapped.
  void release_buffers() {
    for (int i = 0; i < buffer_count; ++i) io->munmap(buffers[i].address, buffers[i].length);
    buffer_count = 0;
    if (fd >= 0) {
      v4l2_requestbuffers none{};
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      xioctl(*io, fd, VIDIOC_REQBUFS, &none);
    }
  }
};

std::shared_ptr<v4l2_io> system_v4l2_io() { return std::make_shared<real_io>(); }

v4l2_host::v4l2_host(std::string root, std::string by_id_folder, std::shared_ptr<v4l2_io> io)
    : impl_(std::make_unique<impl>()) {
  impl_->root = std::move(root);
  impl_->by_id = std::move(by_id_folder);
  impl_->io = std::move(io);
}

v4l2_host::~v4l2_host() {
  close();
  impl_->notifier.reset();
}

std::vector<camera_info> v4l2_host::cameras() {
  std::vector<camera_info> out;
  for (node& n : impl_->scan()) out.push_back(std::move(n.info));
  return out;
}

// The listener has two callers: the folder watch, and the capture thread when the camera goes
// away.
void v4l2_host::set_change_listener(std::function<void()> listener) {
  impl_->listener = listener;
  vexa::refc_obj<vexa::fs_notifier_cb> receiver(new change_receiver(std::move(listener)));
  impl_->notifier = vexa::refc_obj<vexa::fs_notifier_ex>(new vexa::fs_notifier_ex(receiver, 0));
  impl_->notifier->add_dir(impl_->root, 0);
}

void v4l2_host::open(const std::string& id) {
  std::string path;
  // Scanned before the lock is taken. If two nodes share an id, the last in path order is opened.
  for (const node& n : impl_->scan()) {
    if (n.info.id == id) path = n.path;
  }
  if (path.empty()) throw camera_error(camera_error::kind::not_found, "no camera " + id);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->fd >= 0) throw camera_error(camera_error::kind::busy, "another camera is open");
  impl_->fd = impl_->io->open(path, O_RDWR | O_NONBLOCK);
  if (impl_->fd < 0) throw camera_error(camera_error::kind::device_error, path + ": " + std::strerror(errno));
  // Undoes a half-finished open and always throws, so the code after a call to it is not reached.
  // With fd back at -1 the next open is not taken for busy.
  auto fail = [&](const std::string& text) {
    impl_->release_buffers();
    impl_->io->close(impl_->fd);
    impl_->fd = -1;
    throw camera_error(camera_error::kind::device_error, path + ": " + text);
  };
  if (!impl_->set_format()) fail("no usable format");
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Seconds per picture as a fraction, so 1/10 asks for ten a second. A refusal is no error; it
  // turns on the thinning in run.
  parm.parm.capture.timeperframe = {1, 10};
  impl_->rate_refused = xioctl(*impl_->io, impl_->fd, VIDIOC_S_PARM, &parm) < 0;
  v4l2_requestbuffers request{};
  request.count = k_buffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(*impl_->io, impl_->fd, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) fail("no buffers");
  // The driver may grant another number than asked: with two granted two are used, with six only
  // four, as the array has no more room.
  const int count = std::min<int>(int(request.count), k_buffers);
  for (int i = 0; i < count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = uint32_t(i);
    if (xioctl(*impl_->io, impl_->fd, VIDIOC_QUERYBUF, &b) < 0) fail("buffer query refused");
    void* address = impl_->io->mmap(b.length, impl_->fd, b.m.offset);
    if (address == MAP_FAILED || !address) fail("buffer not mapped");
    impl_->buffers[i] = {address, b.length};
    // Raised before the buffer is queued, so that a failure there still unmaps it: at i = 2 the
    // count is already 3.
    impl_->buffer_count = i + 1;
    if (xioctl(*impl_->io, impl_->fd, VIDIOC_QBUF, &b) < 0) fail("buffer not queued");
  }
  impl_->open_id = id;
}

bool v4l2_host::is_open(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->fd >= 0 && impl_->open_id == id;
}

void v4l2_host::start(frame_callback on_frame) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->fd < 0) throw camera_error(camera_error::kind::not_open, "no camera is open");
  // A second start changes nothing, and its callback is dropped.
  if (impl_->capturing) return;
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*impl_->io, impl_->fd, VIDIOC_STREAMON, &type) < 0) {
    throw camera_error(camera_error::kind::device_error, std::string("stream refused: ") + std::strerror(errno));
  }
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) < 0) {
    throw camera_error(camera_error::kind::device_error, "no stop pipe");
  }
  // Set before the thread exists, as the loop reads it without the lock.
  impl_->on_frame = std::move(on_frame);
  impl_->capturing = true;
  impl_->capture = std::thread([this] { impl_->run(); });
}

void v4l2_host::stop() {
  std::thread capture;
  {
    // The lock is held to signal the stop but not during the join; otherwise a frame callback that
    // calls is_open would wait for the lock while this waits for the callback.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->capturing) return;
    impl_->capturing = false;
    const char wake = 1;
    (void)!::write(impl_->stop_pipe[1], &wake, 1);
    capture = std::move(impl_->capture);
  }
  if (capture.get_id() == std::this_thread::get_id()) {
    capture.detach();
  } else {
    capture.join();
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
  if (impl_->fd >= 0) {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(*impl_->io, impl_->fd, VIDIOC_STREAMOFF, &type);
  }
}

void v4l2_host::close() {
  // Called before the lock is taken, since stop locks the same mutex and it is not recursive. Both
  // calls do nothing when there is nothing to end, so close may be repeated.
  stop();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->fd < 0) return;
  impl_->release_buffers();
  impl_->io->close(impl_->fd);
  impl_->fd = -1;
  impl_->open_id.clear();
}

}  // namespace quor::camera
