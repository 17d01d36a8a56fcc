#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "vskr/codec/stream.h"

// The zlib streams of ZRLE: one compressor on the sharing side and one
// decompressor on the viewing side for the life of a connection, so that
// every rectangle's bytes continue the same zlib stream. Reference counted,
// so that a holder can travel into a task without copying zlib's state.
// One thread at a time.

namespace vskr {

class stream_ifc {
public:
  virtual void push(const uint8_t* data, size_t length) = 0;
  // Makes everything pushed so far available in the output.
  virtual void flush() = 0;
  // Moves the output collected so far to the back of out.
  virtual void take(netbuf& out) = 0;
  // The next bytes start a new zlib stream.
  virtual void reset() = 0;

protected:
  ~stream_ifc() = default;
};

class stream_compress : public vexa::refc_obj_class, public stream_ifc {
public:
  virtual int32_t query() { return 0; }
  // A compressor with a copy of this one's whole state.
  virtual vexa::refc_obj<stream_compress> clone() = 0;
};

class stream_decompress : public vexa::refc_obj_class, public stream_ifc {
public:
  // Inflates all of data at once into one contiguous block of the
  // decompressor's own, kept for the next call, and answers the inflated
  // bytes; they stay valid until the next call or reset. Output collected
  // by push and not taken comes first. More than max_output bytes throw
  // "zlib_stream: inflated data over limit" before more is allocated.
  virtual std::span<const uint8_t> inflate_whole(const uint8_t* data, size_t length, size_t max_output) = 0;
};

// A compressor starts deflate (default level) at its first push; a
// decompressor starts inflate at once ("zlib_stream: inflateInit failed").
vexa::refc_obj<stream_compress> create_compressor();
vexa::refc_obj<stream_decompress> create_decompressor();

// The held object, after creating one when the holder is empty.
stream_compress& ensure(vexa::refc_obj<stream_compress>& holder);
stream_decompress& ensure(vexa::refc_obj<stream_decompress>& holder);

// Pushes every chunk of in, flushes and takes the output into out.
void compress_netbuf(stream_compress& compressor, const netbuf& in, netbuf& out);

// The inflated bytes of one ZRLE rectangle. Construction reads the
// compressed length (a U32 of the underlying stream); the first need takes all
// compressed bytes at once (vskr::incomplete until they have all arrived),
// inflates them and reads on in the inflated view. A read past the inflated
// bytes is "no more data": those bytes are all there will be. When inflating
// gives more than max_output bytes the rectangle is refused with
// "zlib_stream: inflated data over limit" before more is collected.
class stream_in_zip : public stream_in {
public:
  stream_in_zip(stream_in& under, vexa::refc_obj<stream_decompress>& holder, size_t max_output = SIZE_MAX);

  size_t need(size_t count, size_t item_size = 1) override;
  bool consume() override { return pos < end; }

  uint32_t compressed_length() const { return compressed_; }

private:
  stream_in& under_;
  vexa::refc_obj<stream_decompress> decompressor_;
  uint32_t left_;
  uint32_t compressed_;
  size_t max_output_;
};

}  // namespace vskr
