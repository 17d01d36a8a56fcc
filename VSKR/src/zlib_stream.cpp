#include "vskr/zlib_stream.h"

#include <zlib.h>

#include <algorithm>

#include "base/exception.h"

namespace vskr {

namespace {

constexpr int k_most_output = 65536;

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

  void set_output_limit(size_t max) override { limit_ = max; }

private:
  void inflate_run(int mode) {
    run_zlib(zstream_, output_, [&] {
      const int result = inflate(&zstream_, mode);
      if (result != Z_OK && result != Z_BUF_ERROR) throw vexa::exception::function("stream_");
      if (static_cast<size_t>(output_.size()) - zstream_.avail_out > limit_)
        throw vexa::exception("zlib_stream: inflated data over limit");
      return true;
    });
  }

  z_stream zstream_{};
  netbuf output_;
  size_t limit_ = SIZE_MAX;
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
    decompressor_->set_output_limit(max_output_);
    try {
      decompressor_->push(under_.pos, left_);
      decompressor_->flush();
    } catch (...) {
      decompressor_->set_output_limit(SIZE_MAX);
      throw;
    }
    decompressor_->set_output_limit(SIZE_MAX);
    under_.pos += left_;
    left_ = 0;
    decompressor_->take(output_);
    const char* data = nullptr;
    int size = 0;
    if (!output_.empty()) output_.whole(data, size);
    view(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
  }
  const size_t left = remaining();
  if (item_size != 0 && count > left / item_size) throw vexa::exception("no more data");
  return left;
}

}  // namespace vskr
