#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/net-buffers/netbuf.h"

struct z_stream_s;

namespace vexa {

// The library-wide unit of network reads and writes, and the largest output
// step of the zlib streams.
inline constexpr uint64_t network_chunk = 65535;

// Deflate into netbufs, in the zlib format (Adler-32 trailer) or, with the
// gzip flag, the gzip format (CRC-32 trailer), at zlib's default level.
// Output is appended to the buffer each call is given; input may be held
// back by zlib until a later call or finish.
class zlib_compress {
public:
  // Throws vexa::exception ("zlib_compress") when zlib cannot start.
  explicit zlib_compress(bool gzip);
  ~zlib_compress();
  zlib_compress(const zlib_compress&) = delete;
  zlib_compress& operator=(const zlib_compress&) = delete;

  // A second stream in this one's state: what both are given from here on
  // comes out the same, and neither changes the other. Throws
  // vexa::exception ("zlib_compress") when zlib cannot copy.
  std::unique_ptr<zlib_compress> copy() const;

  // Compresses without flushing. Throws "push" on a zlib error, for example
  // after finish.
  void push(netbuf& out, const char* data, size_t length);
  void push(netbuf& out, const netbuf& in);
  // Appends everything pushed so far, ended on a byte boundary, so that the
  // other side inflates all of it now and the stream goes on. Throws "sync".
  void sync_flush(netbuf& out);
  // Ends the stream and appends the rest, trailer included. Throws "finish".
  void finish(netbuf& out);

private:
  struct copy_tag {};
  zlib_compress(const zlib_compress& from, copy_tag);

  std::unique_ptr<z_stream_s> stream_;
};

// Inflate from netbufs. Without the gzip flag only the zlib format is
// accepted, with it only gzip.
class zlib_decompress {
public:
  // The most one push appends unless the constructor is told otherwise.
  // Inflating multiplies its input by up to about a thousand, so a small
  // hostile input could otherwise fill memory; callers with more data push
  // it in smaller pieces.
  static constexpr int default_max_push_output = 256 << 20;

  // Throws vexa::exception ("zlib_decompress") when zlib cannot start.
  explicit zlib_decompress(bool gzip, int max_push_output = default_max_push_output);
  ~zlib_decompress();
  zlib_decompress(const zlib_decompress&) = delete;
  zlib_decompress& operator=(const zlib_decompress&) = delete;

  // Inflates and appends. Returns false, touching nothing, once the stream
  // has ended; input after the end of the stream is dropped. Corrupt or
  // wrong-format input, and output beyond max_push_output (or beyond what a
  // netbuf can hold), throw "push"; what was inflated before stays in out
  // (up to one output step beyond the limit), and the object should then be
  // discarded.
  bool push(netbuf& out, const char* data, size_t length);
  // False when the stream had ended before the call, else true.
  bool push(netbuf& out, const netbuf& in);

  // True once zlib has reported the end of the compressed stream.
  bool ended() const { return ended_; }

private:
  bool push_step(netbuf& out, const char* data, size_t length, int64_t& budget);

  std::unique_ptr<z_stream_s> stream_;
  int max_push_output_;
  bool ended_ = false;
};

}  // namespace vexa
