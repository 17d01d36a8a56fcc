#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "camera/v4l2_host.h"

namespace camera_testing {

// One answer of the camera to a dequeue.
struct step {
  enum kind { frame, interrupted, again, gone };
  kind what = frame;
  std::vector<uint8_t> data;  // the picture's bytes (rows as the camera pads them)
  int64_t bytesused = -1;     // -1: the data's length
  int64_t timestamp_us = 0;
};

// A camera played from a table.
struct scripted_camera {
  std::string node;  // file name under the root, "video0"
  std::string card = "Scripted Camera";
  std::string bus = "usb-0000:00:14.0-1";
  uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<uint32_t> formats = {V4L2_PIX_FMT_YUYV};  // what S_FMT can give, in preference order
  uint32_t width = 320, height = 240;                   // what S_FMT answers whatever is asked
  uint32_t row_padding = 0;                             // bytes after each row of a packed picture
  bool refuse_rate = false;                             // S_PARM answers EINVAL
  std::vector<step> steps;
};

// The kernel calls of Video4Linux2 answered from the table; a camera whose
// script says gone has its node file removed under root, as an unplug does.
class scripted_v4l2 : public quor::camera::v4l2_io {
public:
  scripted_v4l2(std::string root, std::vector<scripted_camera> cameras);

  int open(const std::string& path, int flags) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  void* mmap(size_t length, int fd, off_t offset) override;
  int munmap(void* address, size_t length) override;
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override;
  int close(int fd) override;

  // Descriptors open now (a clean close leaves none).
  int open_count();

private:
  struct state {
    scripted_camera camera;
    bool removed = false;
    uint32_t format = 0;
    size_t next_step = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bool> queued;
  };
  state* of(int fd);

  std::string root_;
  std::mutex mutex_;
  std::vector<state> states_;
  std::vector<std::pair<int, size_t>> fds_;  // descriptor, camera
  int next_fd_ = 1000;
};

// A YUYV picture of w x h whose row y holds the value y + 1 in every
// sample, padded by padding bytes of 0xEE per row.
std::vector<uint8_t> yuyv_rows(uint32_t w, uint32_t h, uint32_t padding);

}  // namespace camera_testing
