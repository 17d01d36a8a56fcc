// qsr_dump: shows what a session recording file holds, and takes one
// stream out of it.
//
//   qsr_dump FILE                  header, streams, totals
//   qsr_dump FILE --extract ID OUT the stream's payloads into OUT: VP8
//                                  frames of a "video" stream as an IVF
//                                  file from its first key frame, any
//                                  other stream as it came
//
// A malformed file ends with status 1 and the reader's error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "recording/recording_reader.h"

namespace {

using quor_recording::recording_contents;
using quor_recording::recording_data;
using quor_recording::recording_stream;

struct stream_totals {
  size_t count = 0;
  uint64_t bytes = 0;
  int32_t first = 0, last = 0;
};

void list(const recording_contents& file) {
  for (const auto& [key, value] : file.header) std::printf("header %s=%s\n", key.c_str(), value.c_str());
  std::map<uint16_t, stream_totals> totals;
  for (const recording_data& d : file.data) {
    stream_totals& t = totals[d.stream];
    if (t.count == 0) t.first = d.time;
    ++t.count;
    t.bytes += d.payload.size();
    t.last = d.time;
  }
  for (const recording_stream& s : file.streams) {
    const stream_totals& t = totals[static_cast<uint16_t>(s.id & 0xFFFF)];
    std::printf("stream %u %s/%s/%s records %zu bytes %llu time %d..%d ms\n", s.id, s.kind.c_str(), s.source.c_str(),
                s.channel.c_str(), t.count, static_cast<unsigned long long>(t.bytes), t.first, t.last);
  }
  int64_t span = 0;
  if (!file.data.empty()) span = int64_t(file.data.back().time) - file.data.front().time;
  std::printf("total %zu streams %zu records %.1f s\n", file.streams.size(), file.data.size(), double(span) / 1000.0);
}

// A VP8 key frame: the frame tag's key bit clear, the start code, then the
// 14-bit width and height.
bool vp8_key_frame(const std::string& frame, int& width, int& height) {
  if (frame.size() < 10 || (frame[0] & 1) != 0) return false;
  if (static_cast<unsigned char>(frame[3]) != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return false;
  width = (static_cast<unsigned char>(frame[6]) | (static_cast<unsigned char>(frame[7]) << 8)) & 0x3FFF;
  height = (static_cast<unsigned char>(frame[8]) | (static_cast<unsigned char>(frame[9]) << 8)) & 0x3FFF;
  return true;
}

void put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// IVF with a millisecond time base, each frame at its record time after the
// first frame's.
std::string ivf(const std::vector<const recording_data*>& frames, int width, int height) {
  std::string out = "DKIF";
  put16(out, 0);
  put16(out, 32);
  out += "VP80";
  put16(out, static_cast<uint32_t>(width));
  put16(out, static_cast<uint32_t>(height));
  put32(out, 1000);
  put32(out, 1);
  put32(out, static_cast<uint32_t>(frames.size()));
  put32(out, 0);
  for (const recording_data* f : frames) {
    const uint64_t pts = static_cast<uint32_t>(f->time - frames.front()->time);
    put32(out, static_cast<uint32_t>(f->payload.size()));
    put32(out, static_cast<uint32_t>(pts));
    put32(out, static_cast<uint32_t>(pts >> 32));
    out += f->payload;
  }
  return out;
}

int extract(const recording_contents& file, const std::string& id_text, const std::string& out_path) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(id_text.c_str(), &end, 10);
  const bool number = !id_text.empty() && *end == '\0';
  const recording_stream* stream = nullptr;
  for (const recording_stream& s : file.streams)
    if (number && s.id == id) stream = &s;
  if (!stream) {
    std::fprintf(stderr, "qsr_dump: no stream %s in the file\n", id_text.c_str());
    return 1;
  }
  std::vector<const recording_data*> records;
  for (const recording_data& d : file.data)
    if (file.stream_of(d) == stream) records.push_back(&d);
  int width = 0, height = 0;
  std::string out;
  // A recording started during a call joins each picture stream between
  // key frames; what comes before the first one decodes to nothing.
  auto key = records.begin();
  if (stream->kind == "video") {
    while (key != records.end() && !vp8_key_frame((*key)->payload, width, height)) ++key;
  }
  if (key != records.end() && width > 0) {
    out = ivf(std::vector<const recording_data*>(key, records.end()), width, height);
  } else {
    for (const recording_data* d : records) out += d->payload;
  }
  vexa::put_file(out_path, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool extracting = args.size() == 4 && args[1] == "--extract";
  if (args.size() != 1 && !extracting) {
    std::fprintf(stderr, "usage: qsr_dump FILE [--extract ID OUT]\n");
    return 2;
  }
  try {
    const recording_contents file = quor_recording::read_recording_file(args[0]);
    if (extracting) return extract(file, args[2], args[3]);
    list(file);
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "qsr_dump: %s\n", e.what());
    return 1;
  }
}
