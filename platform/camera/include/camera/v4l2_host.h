#pragma once

#include <poll.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "camera/camera_host.h"

namespace quor::camera {

// The kernel calls of Video4Linux2, so that tests can play a camera.
class v4l2_io {
public:
  virtual ~v4l2_io() = default;
  virtual int open(const std::string& path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual void* mmap(size_t length, int fd, off_t offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
  virtual int close(int fd) = 0;
};

// The real calls.
std::shared_ptr<v4l2_io> system_v4l2_io();

// The capture nodes "video*" under root (metadata nodes skipped), their id
// the /dev/v4l/by-id name that points at them (by_id_folder), else bus and
// card. Pictures are asked for at 320 x 240 YUYV, else MJPG, else what the
// driver offers nearest, at 10 per second (thinned by timestamp when the
// driver refuses the rate); frames whose bytesused is short of the format
// are dropped. A camera that goes away while streaming (ENODEV) ends the
// capture and is announced as a change.
class v4l2_host : public camera_host {
public:
  v4l2_host(std::string root, std::string by_id_folder, std::shared_ptr<v4l2_io> io);
  ~v4l2_host() override;

  std::vector<camera_info> cameras() override;
  void set_change_listener(std::function<void()> listener) override;
  void open(const std::string& id) override;
  bool is_open(const std::string& id) override;
  void start(frame_callback on_frame) override;
  void stop() override;
  void close() override;

  struct impl;

private:
  std::unique_ptr<impl> impl_;
};

}  // namespace quor::camera
