#include "camera_testing/scripted_v4l2.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace camera_testing {

scripted_v4l2::scripted_v4l2(std::string root, std::vector<scripted_camera> cameras) : root_(std::move(root)) {
  for (scripted_camera& c : cameras) {
    state s;
    s.camera = std::move(c);
    states_.push_back(std::move(s));
  }
}

scripted_v4l2::state* scripted_v4l2::of(int fd) {
  for (auto& [open_fd, index] : fds_)
    if (open_fd == fd) return &states_[index];
  return nullptr;
}

int scripted_v4l2::open(const std::string& path, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < states_.size(); ++i) {
    if (root_ + "/" + states_[i].camera.node != path) continue;
    if (states_[i].removed) break;
    fds_.push_back({next_fd_, i});
    return next_fd_++;
  }
  errno = ENOENT;
  return -1;
}

int scripted_v4l2::ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::mutex> lock(mutex_);
  state* s = of(fd);
  if (!s) {
    errno = EBADF;
    return -1;
  }
  if (s->removed) {
    errno = ENODEV;
    return -1;
  }
  const scripted_camera& c = s->camera;
  const uint32_t bytesperline = c.width * 2 + c.row_padding;
  const uint32_t sizeimage = bytesperline * c.height;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* caps = static_cast<v4l2_capability*>(argument);
      std::memset(caps, 0, sizeof *caps);
      std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "%s", c.card.c_str());
      std::snprintf(reinterpret_cast<char*>(caps->bus_info), sizeof caps->bus_info, "%s", c.bus.c_str());
      caps->capabilities = c.device_caps | V4L2_CAP_DEVICE_CAPS;
      caps->device_caps = c.device_caps;
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(argument);
      const bool offered = std::find(c.formats.begin(), c.formats.end(), f->fmt.pix.pixelformat) != c.formats.end();
      s->format = offered ? f->fmt.pix.pixelformat : c.formats.front();
      f->fmt.pix.pixelformat = s->format;
      f->fmt.pix.width = c.width;
      f->fmt.pix.height = c.height;
      f->fmt.pix.bytesperline = s->format == V4L2_PIX_FMT_YUYV ? bytesperline : 0;
      f->fmt.pix.sizeimage = sizeimage;
      return 0;
    }
    case VIDIOC_S_PARM:
      if (c.refuse_rate) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(argument);
      s->buffers.assign(r->count, std::vector<uint8_t>(sizeimage));
      s->queued.assign(r->count, false);
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(argument);
      if (b->index >= s->buffers.size()) break;
      b->length = sizeimage;
      b->m.offset = b->index * sizeimage;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(argument);
      if (b->index >= s->queued.size()) break;
      s->queued[b->index] = true;
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
      return 0;
    case VIDIOC_DQBUF: {
      if (s->next_step >= c.steps.size()) {
        errno = EAGAIN;
        return -1;
      }
      const step& st = c.steps[s->next_step++];
      if (st.what == step::interrupted) {
        errno = EINTR;
        return -1;
      }
      if (st.what == step::again) {
        errno = EAGAIN;
        return -1;
      }
      if (st.what == step::gone) {
        s->removed = true;
        std::remove((root_ + "/" + c.node).c_str());
        errno = ENODEV;
        return -1;
      }
      auto* b = static_cast<v4l2_buffer*>(argument);
      const auto slot = std::find(s->queued.begin(), s->queued.end(), true);
      if (slot == s->queued.end()) {
        errno = EAGAIN;
        return -1;
      }
      b->index = uint32_t(slot - s->queued.begin());
      *slot = false;
      std::vector<uint8_t>& buffer = s->buffers[b->index];
      std::memcpy(buffer.data(), st.data.data(), std::min(buffer.size(), st.data.size()));
      b->bytesused = uint32_t(st.bytesused >= 0 ? st.bytesused : int64_t(std::min(buffer.size(), st.data.size())));
      b->timestamp.tv_sec = st.timestamp_us / 1000000;
      b->timestamp.tv_usec = st.timestamp_us % 1000000;
      return 0;
    }
    default:
      break;
  }
  errno = EINVAL;
  return -1;
}

void* scripted_v4l2::mmap(size_t length, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  state* s = of(fd);
  if (!s || s->buffers.empty()) return MAP_FAILED;
  const size_t index = size_t(offset) / s->buffers[0].size();
  if (index >= s->buffers.size() || length > s->buffers[index].size()) return MAP_FAILED;
  return s->buffers[index].data();
}

int scripted_v4l2::munmap(void*, size_t) { return 0; }

int scripted_v4l2::poll(pollfd* fds, nfds_t count, int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      state* s = of(fds[i].fd);
      if (s && s->next_step < s->camera.steps.size()) fds[i].revents = POLLIN;
    }
    for (nfds_t i = 0; i < count; ++i)
      if (fds[i].revents) return 1;
  }
  // Nothing more to play: only the other descriptors (the stop pipe) wake.
  std::vector<pollfd> others;
  for (nfds_t i = 0; i < count; ++i)
    if (fds[i].fd < 1000) others.push_back(fds[i]);
  const int ready = ::poll(others.data(), others.size(), timeout_ms);
  for (nfds_t i = 0, j = 0; i < count; ++i)
    if (fds[i].fd < 1000) fds[i].revents = others[j++].revents;
  return ready;
}

int scripted_v4l2::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (it->first == fd) {
      fds_.erase(it);
      return 0;
    }
  }
  errno = EBADF;
  return -1;
}

int scripted_v4l2::open_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(fds_.size());
}

std::vector<uint8_t> yuyv_rows(uint32_t w, uint32_t h, uint32_t padding) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y) {
    out.insert(out.end(), size_t(w) * 2, uint8_t(y + 1));
    out.insert(out.end(), padding, 0xEE);
  }
  return out;
}

}  // namespace camera_testing
