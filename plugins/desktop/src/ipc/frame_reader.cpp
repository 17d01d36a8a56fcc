#include "frame_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/ipc2.h"

namespace vexa::ipc2 {

frame_reader::frame_reader(int fd) : fd_(fd), blocks_(std::make_shared<payload_blocks>()) {}

bool frame_reader::read_length(int64_t& length) {
  if (buffered() < sizeof(length)) {
    std::memmove(buffer_, buffer_ + begin_, buffered());
    end_ = buffered();
    begin_ = 0;
    while (end_ < sizeof(length)) {
      const ssize_t n = ::read(fd_, buffer_ + end_, k_piece - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += size_t(n);
    }
  }
  std::memcpy(&length, buffer_ + begin_, sizeof(length));
  begin_ += sizeof(length);
  return true;
}

bool frame_reader::read_payload(int64_t length, netbuf& message) {
  if (length <= k_block_threshold) {
    for (int64_t missing = length; missing > 0;) {
      // What came with the length field is one piece of its own, so that
      // the next read asks for a whole piece again.
      const int size = int(std::min<int64_t>(missing, buffered() > 0 ? buffered() : k_piece));
      if (!fill(message.allocate_back(size), size_t(size))) return false;
      missing -= size;
    }
    return true;
  }
  for (int64_t missing = length; missing > 0;) {
    payload_blocks::held block = blocks_->take();
    const int size = int(std::min<int64_t>(missing, payload_blocks::k_block_size));
    if (!fill(payload_blocks::bytes(block), size_t(size))) return false;
    payload_blocks::append(std::move(block), size, message);
    missing -= size;
  }
  return true;
}

bool frame_reader::fill(char* destination, size_t size) {
  const size_t taken = std::min(size, buffered());
  std::memcpy(destination, buffer_ + begin_, taken);
  begin_ += taken;
  for (size_t done = taken; done < size;) {
    const size_t n = std::min(size - done, k_piece);
    if (!read_full(fd_, destination + done, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace vexa::ipc2
