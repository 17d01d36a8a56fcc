#pragma once

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace bench_support {

// TurboJPEG alone on a 32-bit BGR desktop, with the settings the engine's
// JPEG codec uses (4:2:0, fast DCT), as the baseline of its rows; the
// compressed size goes into the counter named.
inline void turbojpeg_encode(benchmark::State& state, const std::vector<uint32_t>& pixels, int width, int height,
                             int quality, const char* size_counter) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    tjCompress2(handle, reinterpret_cast<const unsigned char*>(pixels.data()), width, width * 4, height, TJPF_BGRX,
                &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(size);
  }
  state.counters[size_counter] = double(size);
  tjFree(out);
  tjDestroy(handle);
  state.SetBytesProcessed(int64_t(state.iterations()) * width * height * 4);
}

}  // namespace bench_support
