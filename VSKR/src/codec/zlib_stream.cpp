#include "vskr/codec/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <memory>

#include "base/core/exception.h"

namespace vskr {

namespace {

constexpr int k_most_output = 65536;
// The most room an inflate makes for its output before inflating.
constexpr size_t k_most_early_block = 4 << 20;

[[noreturn]] void over_limit() { throw vexa::exception("zlib_stream: inflated data over limit"); }

// The output space of one zlib run: about the pending input plus a margin,
// 64 KiB at most.
int output_wish(uInt pending) {
  if (pending == 0) return k_most_output;
  const uint64_t wish = uint64_t{pending} * 105 / 100 + 1024;
  return wish >= k_most_output ? k_most_output : static_cast<int>(wish);
}

// Runs step over zstream with output reserved at the back of output until a
// run leaves output space over or step answers that there was nothing to do.
template <class Step>
void run_zlib(z_stream& zstream, netbuf& output, Step step) {
  for (;;) {
    char* space = nullptr;
    int got = 0;
    output.wish_allocate_back(output_wish(zstream.avail_in), space, got);
    zstream.next_out = reinterpret_cast<Bytef*>(space);
    zstream.avail_out = static_cast<uInt>(got);
    const bool more = step();
    const uInt unused = zstream.avail_out;
    output.erase_back(static_cast<int>(unused));
    if (!more || unused > 0) return;
  }
}

class stream_compress_zlib_ final : public stream_compress {
public:
  stream_compress_zlib_() = default;
  ~stream_compress_zlib_() override {
    if (initialized_) deflateEnd(&zstream_);
  }

  vexa::refc_obj<stream_compress> clone() override {
    auto* copy = new stream_compress_zlib_();
    vexa::refc_obj<stream_compress> holder(copy);
    if (initialized_) {
      if (deflateCopy(&copy->zstream_, &zstream_) != Z_OK) throw vexa::exception("zlib_stream: deflateInit failed");
      copy->initialized_ = true;
      copy->output_ = netbuf(output_);
    }
    return holder;
  }

  void push(const uint8_t* data, size_t length) override {
    if (!initialized_) {
      zstream_ = {};
      if (deflateInit(&zstream_, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw vexa::exception("zlib_stream: deflateInit failed");
      initialized_ = true;
    }
    // zlib counts its input in uInt: larger inputs go in pieces.
    while (length > 0) {
      const uInt piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
      zstream_.next_in = const_cast<Bytef*>(data);
      zstream_.avail_in = piece;
      deflate_run(Z_NO_FLUSH);
      data += piece;
      length -= piece;
    }
  }

  void flush() override {
    if (initialized_) deflate_run(Z_SYNC_FLUSH);
  }

  void take(netbuf& out) override {
    if (initialized_) out.append_move(output_);
  }

  void reset() override {
    if (!initialized_) return;
    deflate_run(Z_FULL_FLUSH);
    if (deflateReset(&zstream_) != Z_OK) throw vexa::exception("zlib_stream: deflateReset failed");
    output_.clear();
  }

private:
  void deflate_run(int mode) {
    run_zlib(zstream_, output_, [&] {
      const int result = deflate(&zstream_, mode);
      // Z_BUF_ERROR only says that this run had nothing to do (a repeated
      // flush, an empty push): no failure.
      if (result == Z_BUF_ERROR) return false;
      if (result != Z_OK) throw vexa::exception("zlib_stream: deflate failed");
      return true;
    });
  }

  z_stream zstream_{};
  bool initialized_ = false;
  netbuf output_;
};

class stream_decompress_zlib_ final : public stream_decompress {
public:
  stream_decompress_zlib_() {
    if (inflateInit(&zstream_) != Z_OK) throw vexa::exception("zlib_stream: inflateInit failed");
    // zlib compares its check value only at a stream's end, which a ZRLE
    // stream never reaches while its connection lasts: computing it over
    // every inflated byte (a fifteenth of inflating) would be for nothing.
    if (inflateValidate(&zstream_, 0) != Z_OK) {
      inflateEnd(&zstream_);
      throw vexa::exception("zlib_stream: inflateValidate failed");
    }
  }
  ~stream_decompress_zlib_() override { inflateEnd(&zstream_); }

  void push(const uint8_t* data, size_t length) override {
    while (length > 0) {
      const uInt piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
      zstream_.next_in = const_cast<Bytef*>(data);
      zstream_.avail_in = piece;
      inflate_run(Z_NO_FLUSH);
      // Input left over means the stream ended inside it.
      if (zstream_.avail_in != 0) throw vexa::exception::function("stream_");
      data += piece;
      length -= piece;
    }
  }

  void flush() override {
    zstream_.next_in = nullptr;
    zstream_.avail_in = 0;
    inflate_run(Z_SYNC_FLUSH);
  }

  void take(netbuf& out) override { out.append_move(output_); }

  void reset() override {
    output_.clear();
    if (inflateReset(&zstream_) != Z_OK) throw vexa::exception::function("stream_");
  }

  std::span<const uint8_t> inflate_whole(const uint8_t* data, size_t length, size_t max_output) override {
    size_t used = 0;
    if (!output_.empty()) {
      reserve(static_cast<size_t>(output_.size()), max_output);
      used = static_cast<size_t>(output_.copy_front(reinterpret_cast<char*>(block_.get()), output_.size()));
      output_.clear();
      if (used > max_output) over_limit();
    }
    // ZRLE data inflates to about twice its size for photos and more for
    // text: room for four times the input saves most growing (and copying)
    // of a connection's first large rectangles. The block is kept for the
    // connection, so beyond k_most_early_block only what inflates grows it.
    const size_t cap = max_output == SIZE_MAX ? SIZE_MAX : max_output + 1;
    reserve(std::min(used + std::min({length, cap / 4, k_most_early_block / 4}) * 4, cap), max_output);
    zstream_.next_in = const_cast<Bytef*>(data);
    size_t unread = length;
    // zlib counts in uInt: input and output space go in pieces.
    for (;;) {
      if (zstream_.avail_in == 0 && unread > 0) {
        zstream_.avail_in = static_cast<uInt>(std::min<size_t>(unread, 1u << 30));
        unread -= zstream_.avail_in;
      }
      if (used == capacity_) reserve(used + 1, max_output);
      const uInt space = static_cast<uInt>(std::min<size_t>(capacity_ - used, 1u << 30));
      zstream_.next_out = block_.get() + used;
      zstream_.avail_out = space;
      const int result = inflate(&zstream_, Z_SYNC_FLUSH);
      used += space - zstream_.avail_out;
      if (used > max_output) over_limit();
      if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END)
        throw vexa::exception::function("stream_");
      // Input left over means the stream ended inside it.
      if (result == Z_STREAM_END && (zstream_.avail_in != 0 || unread != 0))
        throw vexa::exception::function("stream_");
      if (zstream_.avail_out > 0 && zstream_.avail_in == 0 && unread == 0) break;
      if (result == Z_BUF_ERROR && zstream_.avail_out > 0) throw vexa::exception::function("stream_");
    }
    zstream_.next_in = nullptr;
    return {block_.get(), used};
  }

private:
  // Grows the block to hold at least wanted bytes, doubling so that a
  // connection's rectangles soon fit without growing; never past one byte
  // over max_output, which is how an over-long output is caught.
  void reserve(size_t wanted, size_t max_output) {
    const size_t cap = max_output == SIZE_MAX ? SIZE_MAX : max_output + 1;
    if (wanted > cap) over_limit();
    if (wanted <= capacity_) return;
    const size_t grown = std::min(std::max({wanted, capacity_ * 2, size_t{k_most_output}}), cap);
    // realloc grows in place or remaps a large block where it can, and
    // copies otherwise.
    void* block = std::realloc(block_.get(), grown);
    if (!block) throw std::bad_alloc();
    (void)block_.release();
    block_.reset(static_cast<uint8_t*>(block));
    capacity_ = grown;
  }

  void inflate_run(int mode) {
    run_zlib(zstream_, output_, [&] {
      const int result = inflate(&zstream_, mode);
      if (result != Z_OK && result != Z_BUF_ERROR) throw vexa::exception::function("stream_");
      return true;
    });
  }

  z_stream zstream_{};
  netbuf output_;
  struct free_block {
    void operator()(uint8_t* block) const { std::free(block); }
  };
  std::unique_ptr<uint8_t, free_block> block_;
  size_t capacity_ = 0;
};

}  // namespace

vexa::refc_obj<stream_compress> create_compressor() {
  return vexa::refc_obj<stream_compress>(new stream_compress_zlib_());
}

vexa::refc_obj<stream_decompress> create_decompressor() {
  return vexa::refc_obj<stream_decompress>(new stream_decompress_zlib_());
}

stream_compress& ensure(vexa::refc_obj<stream_compress>& holder) {
  if (!holder) holder = create_compressor();
  return *holder;
}

stream_decompress& ensure(vexa::refc_obj<stream_decompress>& holder) {
  if (!holder) holder = create_decompressor();
  return *holder;
}

void compress_netbuf(stream_compress& compressor, const netbuf& in, netbuf& out) {
  for (netbuf::iterator it(in); it.valid(); it.next()) {
    const char* data = nullptr;
    int size = 0;
    it.get(data, size);
    compressor.push(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
  }
  compressor.flush();
  compressor.take(out);
}

stream_in_zip::stream_in_zip(stream_in& under, vexa::refc_obj<stream_decompress>& holder, size_t max_output)
    : under_(under), max_output_(max_output) {
  ensure(holder);
  decompressor_ = holder;
  compact = under.compact;
  left_ = compressed_ = read_u32(under);
}

size_t stream_in_zip::need(size_t count, size_t item_size) {
  if (left_ > 0) {
    under_.need(left_);
    const std::span<const uint8_t> inflated = decompressor_->inflate_whole(under_.pos, left_, max_output_);
    under_.pos += left_;
    left_ = 0;
    view(inflated.data(), inflated.size());
  }
  const size_t left = remaining();
  if (item_size != 0 && count > left / item_size) throw vexa::exception("no more data");
  return left;
}

}  // namespace vskr
