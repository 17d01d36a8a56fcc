#include "frame_reader.h"

#include <poll.h>
#include <sys/socket.h>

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
      const size_t n = read_some(buffer_ + end_, k_piece - end_);
      if (n == 0) return false;
      end_ += n;
    }
  }
  std::memcpy(&length, buffer_ + begin_, sizeof(length));
  begin_ += sizeof(length);
  return true;
}

bool frame_reader::read_payload(int64_t length, netbuf& message) {
  for (int64_t missing = length; missing > 0;) {
    // A part that fills a good share of a block goes into one of the
    // connection's kept blocks; a smaller one would hold a block many
    // times its size for as long as the message lives, so it takes
    // memory of its own size, piece by piece.
    if (missing >= k_block_part) {
      payload_blocks::held block = blocks_->take();
      const int size = int(std::min<int64_t>(missing, payload_blocks::k_block_size));
      if (!fill(payload_blocks::bytes(block), size_t(size))) return false;
      payload_blocks::append(std::move(block), size, message);
      missing -= size;
      continue;
    }
    // What came with the length field is one piece of its own, so that
    // the next read asks for a whole piece again.
    const int size = int(std::min<int64_t>(missing, buffered() > 0 ? buffered() : k_piece));
    if (!fill(message.allocate_back(size), size_t(size))) return false;
    missing -= size;
  }
  return true;
}

bool frame_reader::fill(char* destination, size_t size) {
  const size_t taken = std::min(size, buffered());
  std::memcpy(destination, buffer_ + begin_, taken);
  begin_ += taken;
  for (size_t done = taken; done < size;) {
    const size_t n = read_some(destination + done, std::min(size - done, k_piece));
    if (n == 0) return false;
    done += n;
  }
  return true;
}

size_t frame_reader::read_some(char* destination, size_t count) {
  for (;;) {
    const ssize_t n = ::recv(fd_, destination, count, MSG_DONTWAIT);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    // The wait is in poll, not in a blocking read: the socket has one wait
    // queue for both directions, and a blocked read also wakes each time
    // the peer's reading frees room for what this process sends, several
    // times per message sent, whereas poll wakes only for bytes to read.
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return 0;
  }
}

}  // namespace vexa::ipc2
