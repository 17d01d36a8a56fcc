/*
 * Streams data through zlib and appends the result to a netbuf. Both directions repeat one cycle:
 * reserve room at the back of the output, let deflate or inflate write into it, then give back
 * what stayed unfilled. A compressor may be pushed to many times, with sync_flush in between, and
 * ends with finish. A decompressor remembers in ended_ that its stream is complete and limits how
 * much output one push may produce.
 */
#include "base/net-buffers/zstream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/core/exception.h"

namespace vexa {

namespace {

constexpr int k_zlib_window_bits = 15;
// The 16 added to the plain window size asks zlib for a gzip header and trailer instead of its
// own.
constexpr int k_gzip_window_bits = 31;
constexpr int k_memory_level = 8;
// zlib counts input in 32-bit units; longer inputs are fed in slices.
constexpr size_t k_max_slice = size_t{1} << 30;

// Room for one deflate or inflate call: a little more than the input left,
// at most one network chunk, and never past what a netbuf can hold.
void reserve_output(netbuf& out, z_stream& stream, const char* operation) {
  // An input of 1000 bytes asks for 1062. With no input left, as in a flush, the amount still
  // pending is unknown, so a whole chunk is requested.
  uint64_t wish = network_chunk;
  if (stream.avail_in > 0)
    wish = std::min<uint64_t>(uint64_t{stream.avail_in} * 105 / 100 + 12, network_chunk);
  if (wish > static_cast<uint64_t>(INT_MAX - out.size()))
    throw vexa::exception::function(operation);
  char* room = nullptr;
  int got = 0;
  out.wish_allocate_back(static_cast<int>(wish), room, got);
  stream.next_out = reinterpret_cast<Bytef*>(room);
  stream.avail_out = static_cast<uInt>(got);
}

// Must follow each deflate or inflate call, because the reserved room already counts towards out's
// size.
void give_back_unfilled(netbuf& out, const z_stream& stream) {
  if (stream.avail_out > 0)
    out.erase_back(static_cast<int>(stream.avail_out));
}

void set_input(z_stream& stream, const char* data, size_t length) {
  // zlib never writes through next_in; its type just lacks the const.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(length);
}

// Runs deflate until a call leaves room unfilled. Z_BUF_ERROR only means
// that nothing was left to do, which happens when the previous call
// happened to fill its room exactly.
void run_deflate(netbuf& out, z_stream& stream, int flush, const char* operation) {
  for (;;) {
    reserve_output(out, stream, operation);
    int result = deflate(&stream, flush);
    bool filled = stream.avail_out == 0;
    // Done before the result is examined, so out holds only produced bytes even when an exception
    // follows.
    give_back_unfilled(out, stream);
    if (result == Z_BUF_ERROR)
      return;
    // Z_STREAM_END is a proper outcome only while finishing.
    if (result != Z_OK && !(flush == Z_FINISH && result == Z_STREAM_END))
      throw vexa::exception::function(operation);
    if (!filled)
      return;
  }
}

}  // namespace

// make_unique zeroes the z_stream, and null allocator fields make zlib use its defaults. zlib's
// state points back at this struct, so it must keep its address. If initialisation fails, the
// destructor does not run, and deflateEnd is not called.
zlib_compress::zlib_compress(bool gzip) : stream_(std::make_unique<z_stream>()) {
  int bits = gzip ? k_gzip_window_bits : k_zlib_window_bits;
  if (deflateInit2(stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, k_memory_level, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw vexa::exception::function("zlib_compress");
}

// Duplicates the window and pending output too, so both compressors can continue from the same
// point independently.
zlib_compress::zlib_compress(const zlib_compress& from, copy_tag) : stream_(std::make_unique<z_stream>()) {
  if (deflateCopy(stream_.get(), from.stream_.get()) != Z_OK) throw vexa::exception::function("zlib_compress");
}

zlib_compress::~zlib_compress() { deflateEnd(stream_.get()); }

std::unique_ptr<zlib_compress> zlib_compress::copy() const {
  return std::unique_ptr<zlib_compress>(new zlib_compress(*this, copy_tag{}));
}

void zlib_compress::push(netbuf& out, const char* data, size_t length) {
  // Runs once even for a length of 0; 2.5 GiB is fed as slices of 1, 1 and 0.5 GiB.
  do {
    size_t slice = std::min(length, k_max_slice);
    set_input(*stream_, data, slice);
    run_deflate(out, *stream_, Z_NO_FLUSH, "push");
    data += slice;
    length -= slice;
  } while (length > 0);
}

void zlib_compress::push(netbuf& out, const netbuf& in) {
  for (netbuf::iterator piece(in); piece.valid(); piece.next()) {
    const char* data = nullptr;
    int length = 0;
    piece.get(data, length);
    push(out, data, static_cast<size_t>(length));
  }
}

// Brings out what deflate still holds back, so a receiver can decode everything pushed so far, and
// keeps the stream open.
void zlib_compress::sync_flush(netbuf& out) {
  set_input(*stream_, nullptr, 0);
  run_deflate(out, *stream_, Z_SYNC_FLUSH, "sync");
}

// Writes the final block and trailer; pushing more data afterwards makes deflate fail and throws.
void zlib_compress::finish(netbuf& out) {
  set_input(*stream_, nullptr, 0);
  run_deflate(out, *stream_, Z_FINISH, "finish");
}

zlib_decompress::zlib_decompress(bool gzip, int max_push_output)
    : stream_(std::make_unique<z_stream>()), max_push_output_(max_push_output) {
  if (inflateInit2(stream_.get(), gzip ? k_gzip_window_bits : k_zlib_window_bits) != Z_OK)
    throw vexa::exception::function("zlib_decompress");
}

zlib_decompress::~zlib_decompress() { inflateEnd(stream_.get()); }

// Returns false only if the stream had ended before this call; the call that reaches the end still
// returns true.
bool zlib_decompress::push(netbuf& out, const char* data, size_t length) {
  int64_t budget = max_push_output_;
  return push_step(out, data, length, budget);
}

bool zlib_decompress::push(netbuf& out, const netbuf& in) {
  if (ended_)
    return false;
  // One budget covers all pieces of in, so splitting the input differently does not raise the
  // limit.
  int64_t budget = max_push_output_;
  for (netbuf::iterator piece(in); piece.valid() && !ended_; piece.next()) {
    const char* data = nullptr;
    int length = 0;
    piece.get(data, length);
    push_step(out, data, static_cast<size_t>(length), budget);
  }
  return true;
}

bool zlib_decompress::push_step(netbuf& out, const char* data, size_t length, int64_t& budget) {
  if (ended_)
    return false;
  z_stream& stream = *stream_;
  do {
    size_t slice = std::min(length, k_max_slice);
    set_input(stream, data, slice);
    for (;;) {
      reserve_output(out, stream, "push");
      uInt room = stream.avail_out;
      int result = inflate(&stream, Z_NO_FLUSH);
      bool filled = stream.avail_out == 0;
      // Counts the bytes really produced. Output equal to the limit passes; with a limit of 100,
      // producing 120 leaves -20 and throws, with those bytes already in out.
      budget -= room - stream.avail_out;
      give_back_unfilled(out, stream);
      if (budget < 0)
        throw vexa::exception::function("push");
      if (result == Z_STREAM_END)
        ended_ = true;
      else if (result != Z_OK && result != Z_BUF_ERROR)
        throw vexa::exception::function("push");
      if (ended_)
        return true;
      // Unfilled room means inflate has used up the slice; a full one may hide more output, so the
      // loop calls again without new input.
      if (!filled)
        break;
    }
    data += slice;
    length -= slice;
  } while (length > 0);
  return true;
}

}  // namespace vexa
