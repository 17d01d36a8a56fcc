#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/net-buffers/netbuf.h"
#include "payload_blocks.h"

namespace vexa::ipc2 {

// Reads the frames of one blocking socket. Every read asks for at most one
// piece of 8192 bytes. The length field is read together with whatever has
// arrived behind it, so that a small message, or the start of a large one,
// costs no read of its own; payload bytes beyond that start are read
// straight into the message's memory and never past the frame's end.
class frame_reader {
public:
  static constexpr size_t k_piece = 8192;
  // Parts of a message of at least this size are read into blocks that the
  // connection keeps, smaller ones into the buffers' own cached chunks: a
  // block is then never held for less than a quarter of its size.
  static constexpr int64_t k_block_part = payload_blocks::k_block_size / 4;

  explicit frame_reader(int fd);
  frame_reader(const frame_reader&) = delete;
  frame_reader& operator=(const frame_reader&) = delete;

  // The next frame's length field, as it came: false at the end of the
  // stream or on an error.
  bool read_length(int64_t& length);
  // Appends length (> 0) payload bytes to message, which grows only by
  // what has arrived, a block at most ahead of it: false at the end of the
  // stream or on an error.
  bool read_payload(int64_t length, netbuf& message);

private:
  // Fills size bytes at destination, first from what is buffered.
  bool fill(char* destination, size_t size);
  // Reads up to count bytes, waiting for the first: how many, or 0 at the
  // end of the stream or on an error.
  size_t read_some(char* destination, size_t count);
  size_t buffered() const { return end_ - begin_; }

  const int fd_;
  const std::shared_ptr<payload_blocks> blocks_;
  char buffer_[k_piece];
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace vexa::ipc2
