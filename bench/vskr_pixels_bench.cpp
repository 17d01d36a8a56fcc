// The engine's JPEG codec beside TurboJPEG's own calls with the same
// settings, the ZRLE reader (inflate and tile drawing) beside the bare
// inflate of the same bytes, and the
// BGR32 to RGB565 translation beside a plain loop, on 1920 x 1080 frames: a
// photo-like one (smooth gradients with noise) and a text-like one (dark
// glyph strokes on a light background). Throughput counts input bytes.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"
#include "support/desktop_images.h"
#include "support/turbojpeg_baseline.h"
#include "common/plugin-host/image_frame_abi.h"
#include "vskr/codec/jpeg_codec.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/translator.h"
#include "vskr/codec/zlib_stream.h"

namespace {

const bool g_started = [] {
  netbuf::install(netbuf_imp::own_table());
  netbuf::init({0, 1});
  // TurboJPEG 2 optimises its Huffman tables only when asked through the
  // environment; the engine optimises above 640 pixels.
  setenv("TJ_OPTIMIZE", "1", 1);
  return true;
}();

constexpr int k_width = 1920, k_height = 1080, k_quality = 60;
constexpr size_t k_bytes = size_t(k_width) * k_height * 4;

const std::vector<uint32_t>& image(bool photo) {
  static const std::vector<uint32_t> images[2] = {bench_support::make_desktop_image(k_width, k_height, false),
                                                  bench_support::make_desktop_image(k_width, k_height, true)};
  return images[photo ? 1 : 0];
}

// A frame that only takes the pixels, as the host's frame does.
class sink_frame final : public vexa_abi::image_frame_ifc {
public:
  sink_frame() : pixels_(size_t(k_width) * k_height) {}
  int32_t add_ref() override { return 1; }
  int32_t release() override { return 1; }
  int32_t version() override { return k_version; }
  void unregister() override {}
  void fill(const vexa_abi::Rect& a, uint32_t colour) override {
    for (int y = 0; y < a.height; ++y) std::fill_n(&pixels_[size_t(a.y + y) * k_width + a.x], a.width, colour);
  }
  void write(const vexa_abi::Rect& a, const uint8_t* source, int32_t stride) override {
    for (int y = 0; y < a.height; ++y) {
      std::memcpy(&pixels_[size_t(a.y + y) * k_width + a.x], source + ptrdiff_t(y) * stride, size_t(a.width) * 4);
    }
  }
  void copy_rect(const vexa_abi::Rect&, const vexa_abi::Point&) override {}
  void copy_from_frame(const vexa_abi::Rect&, image_frame_ifc*) override {}
  void present() override {}
  uint64_t size() override { return uint64_t(k_width) | uint64_t(k_height) << 32; }
  void read(const vexa_abi::Rect&, uint8_t*, int32_t) override {}
  void set_flag(int32_t) override {}
  void set_cursor(const int32_t*, const vexa_abi::Point*, const uint8_t*) override {}
  void present_with(vexa_abi::image_frame_presented*) override {}
  void image_changed() override {}
  void destroy() override {}

  std::vector<uint32_t> pixels_;
};

const uint8_t* bytes(const std::vector<uint32_t>& pixels) { return reinterpret_cast<const uint8_t*>(pixels.data()); }

void engine_jpeg_encode(benchmark::State& state) {
  const auto& pixels = image(state.range(0) != 0);
  vskr::jpeg_encoder encoder;
  int size = 0;
  for (auto _ : state) {
    netbuf out;
    encoder.encode(bytes(pixels), k_width * 4, {0, 0, k_width, k_height}, k_quality, 2, 2, true, vskr::k_bgr32, out);
    size = out.size();
  }
  // Equal output sizes show that both sides compress with the same settings.
  state.counters["jpeg_bytes"] = size;
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void turbojpeg_encode(benchmark::State& state) {
  bench_support::turbojpeg_encode(state, image(state.range(0) != 0), k_width, k_height, k_quality, "jpeg_bytes");
}

std::string compressed(bool photo) {
  vskr::jpeg_encoder encoder;
  netbuf out;
  encoder.encode(bytes(image(photo)), k_width * 4, {0, 0, k_width, k_height}, k_quality, 2, 2, true, vskr::k_bgr32,
                 out);
  return out.to_string();
}

// The whole JPG payload as it travels with new header and table parts, read
// from the stream as the viewer reads it.
void engine_jpeg_decode(benchmark::State& state) {
  const std::string jpg = compressed(state.range(0) != 0);
  const vskr::jpeg_offsets at = vskr::scan_jpeg_markers({reinterpret_cast<const uint8_t*>(jpg.data()), jpg.size()});
  netbuf payload;
  vskr::stream_out_nb writer(&payload);
  vskr::write_u8(writer, 2 | 2 << 2);
  vskr::write_u32(writer, at.table);
  writer.put(jpg.data(), at.table);
  vskr::write_u32(writer, at.size);
  vskr::write_u32(writer, at.scan - at.table);
  writer.put(jpg.data() + at.table, at.scan - at.table);
  vskr::write_u32(writer, uint32_t(jpg.size() - at.scan));
  writer.put(jpg.data() + at.scan, jpg.size() - at.scan);
  writer.commit();
  const std::string bytes = payload.to_string();
  vskr::jpeg_decoder decoder;
  sink_frame frame;
  for (auto _ : state) {
    vskr::stream_in_mem in(bytes.data(), bytes.size());
    decoder.read(in, {0, 0, k_width, k_height}, 32, frame);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void turbojpeg_decode(benchmark::State& state) {
  const std::string jpg = compressed(state.range(0) != 0);
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> out(k_bytes);
  for (auto _ : state) {
    tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), out.data(), k_width,
                  k_width * 4, k_height, TJPF_BGRX, TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

// ZRLE tile data as a sharing side writes it: one colour, palette runs up
// to 127 colours, else plain CPIXELs; deflated with a sync flush.
std::string zrle_tiles(bool photo) {
  const auto& pixels = image(photo);
  std::string out;
  auto cpixel = [&](uint32_t p) {
    out += char(p & 255);
    out += char((p >> 8) & 255);
    out += char((p >> 16) & 255);
  };
  for (int ty = 0; ty < k_height; ty += 64) {
    for (int tx = 0; tx < k_width; tx += 64) {
      const int tw = std::min(64, k_width - tx), th = std::min(64, k_height - ty);
      std::vector<uint32_t> palette;
      std::vector<uint32_t> tile;
      for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) tile.push_back(pixels[size_t(ty + y) * k_width + tx + x]);
      }
      for (uint32_t p : tile) {
        if (palette.size() <= 127 && std::find(palette.begin(), palette.end(), p) == palette.end()) palette.push_back(p);
      }
      if (palette.size() == 1) {
        out += char(1);
        cpixel(palette[0]);
      } else if (palette.size() <= 127) {
        out += char(128 + palette.size());
        for (uint32_t p : palette) cpixel(p);
        for (size_t i = 0; i < tile.size();) {
          size_t run = 1;
          while (i + run < tile.size() && tile[i + run] == tile[i]) ++run;
          const auto index = char(std::find(palette.begin(), palette.end(), tile[i]) - palette.begin());
          if (run == 1) {
            out += index;
          } else {
            out += char(index | 0x80);
            size_t left = run - 1;
            for (; left >= 255; left -= 255) out += char(255);
            out += char(left);
          }
          i += run;
        }
      } else {
        out += char(0);
        for (uint32_t p : tile) cpixel(p);
      }
    }
  }
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::string packed(deflateBound(&z, out.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(out.data());
  z.avail_in = uInt(out.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = uInt(packed.size());
  deflate(&z, Z_SYNC_FLUSH);
  packed.resize(packed.size() - z.avail_out);
  deflateEnd(&z);
  return packed;
}

// Inflates the whole payload into out; returns the inflated size.
size_t inflate_all(const std::string& packed, std::vector<uint8_t>& out) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = uInt(packed.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  const size_t size = out.size() - z.avail_out;
  inflateEnd(&z);
  return size;
}

void zlib_inflate(benchmark::State& state) {
  const std::string packed = zrle_tiles(state.range(0) != 0);
  std::vector<uint8_t> out(k_bytes * 2);
  for (auto _ : state) benchmark::DoNotOptimize(inflate_all(packed, out));
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

// The ZRLE payload (length and bytes) read from the stream: inflated by the
// connection's decompressor, reset for each round since every round
// starts the stream anew, and drawn tile by tile.
void zrle_decode(benchmark::State& state) {
  const std::string packed = zrle_tiles(state.range(0) != 0);
  netbuf payload;
  vskr::stream_out_nb writer(&payload);
  vskr::write_u32(writer, uint32_t(packed.size()));
  writer.put(packed.data(), packed.size());
  writer.commit();
  const std::string bytes = payload.to_string();
  vexa::refc_obj<vskr::stream_decompress> decompressor;
  sink_frame frame;
  const vskr::frame_pixels pixels(vskr::k_bgr32, nullptr);
  for (auto _ : state) {
    if (decompressor) decompressor->reset();
    vskr::stream_in_mem in(bytes.data(), bytes.size());
    vskr::read_zrle(in, {0, 0, k_width, k_height}, decompressor, pixels, frame);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void engine_translate_32_to_16(benchmark::State& state) {
  const auto& pixels = image(true);
  vskr::translator t;
  t.init(vskr::k_bgr32, nullptr, vskr::k_rgb565, nullptr);
  std::vector<uint16_t> out(size_t(k_width) * k_height);
  for (auto _ : state) {
    t.translate_rect(bytes(pixels), k_width * 4, {0, 0, k_width, k_height}, reinterpret_cast<uint8_t*>(out.data()),
                     k_width * 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void plain_loop_32_to_16(benchmark::State& state) {
  const auto& pixels = image(true);
  std::vector<uint16_t> out(size_t(k_width) * k_height);
  for (auto _ : state) {
    for (size_t i = 0; i < pixels.size(); ++i) {
      const uint32_t p = pixels[i];
      out[i] = uint16_t(((p >> 8) & 0xF800) | ((p >> 5) & 0x7E0) | ((p >> 3) & 0x1F));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

// Argument 0: the text-like image, 1: the photo-like one.
BENCHMARK(engine_jpeg_encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(turbojpeg_encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(engine_jpeg_decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(turbojpeg_decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(zrle_decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(engine_translate_32_to_16)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_loop_32_to_16)->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"engine_jpeg_encode", "turbojpeg_encode"},
    {"engine_jpeg_decode", "turbojpeg_decode"},
    {"zrle_decode", "zlib_inflate"},
    {"engine_translate_32_to_16", "plain_loop_32_to_16"},
});

}  // namespace
