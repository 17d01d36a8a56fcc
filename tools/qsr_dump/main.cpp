// qsr_dump: shows what a session recording file holds, and takes one
// stream out of it.
//
//   qsr_dump FILE                       header, streams, totals
//   qsr_dump FILE --extract ID OUT      the stream's payloads into OUT:
//                                       the VP8 frames of a "video"
//                                       stream as an IVF file from its
//                                       first key frame, any other stream
//                                       as it came
//   qsr_dump FILE --extract-jpeg ID DIR each JPEG picture of a "video"
//                                       stream as a file of its own,
//                                       DIR/00001.jpg, DIR/00002.jpg, ...
//                                       in file order (DIR is made when
//                                       missing); prints "PATH TIME ms"
//                                       for each
//
// A call that changes to a snapshot quality goes on in the same stream
// with JPEG pictures: the IVF leaves them out, and --extract-jpeg leaves out
// the VP8 frames.
//
// A malformed file, an unknown stream and a stream without JPEG pictures
// end with status 1 and the error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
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

// A JPEG picture: the start-of-image marker and the next marker's 0xFF.
// No VP8 frame begins so: its first byte would name version 7.
bool jpeg_picture(const std::string& record) {
  return record.size() >= 3 && static_cast<unsigned char>(record[0]) == 0xFF &&
         static_cast<unsigned char>(record[1]) == 0xD8 && static_cast<unsigned char>(record[2]) == 0xFF;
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

// The stream named by its id text; null, with the error written, when
// the file has none.
const recording_stream* find_stream(const recording_contents& file, const std::string& id_text) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(id_text.c_str(), &end, 10);
  const bool number = !id_text.empty() && *end == '\0';
  for (const recording_stream& s : file.streams)
    if (number && s.id == id) return &s;
  std::fprintf(stderr, "qsr_dump: no stream %s in the file\n", id_text.c_str());
  return nullptr;
}

std::vector<const recording_data*> records_of(const recording_contents& file, const recording_stream* stream) {
  std::vector<const recording_data*> records;
  for (const recording_data& d : file.data)
    if (file.stream_of(d) == stream) records.push_back(&d);
  return records;
}

int extract(const recording_contents& file, const std::string& id_text, const std::string& out_path) {
  const recording_stream* stream = find_stream(file, id_text);
  if (!stream) return 1;
  const std::vector<const recording_data*> records = records_of(file, stream);
  int width = 0, height = 0;
  std::string out;
  if (stream->kind == "video") {
    std::vector<const recording_data*> frames;
    for (const recording_data* d : records)
      if (!jpeg_picture(d->payload)) frames.push_back(d);
    // A recording started during a call joins each picture stream between
    // key frames; what comes before the first one decodes to nothing.
    auto key = frames.begin();
    while (key != frames.end() && !vp8_key_frame((*key)->payload, width, height)) ++key;
    if (key != frames.end() && width > 0) {
      out = ivf(std::vector<const recording_data*>(key, frames.end()), width, height);
    }
  }
  if (out.empty()) {
    for (const recording_data* d : records) out += d->payload;
  }
  vexa::put_file(out_path, out);
  return 0;
}

int extract_jpeg(const recording_contents& file, const std::string& id_text, const std::string& folder) {
  const recording_stream* stream = find_stream(file, id_text);
  if (!stream) return 1;
  std::vector<const recording_data*> pictures;
  if (stream->kind == "video") {
    for (const recording_data* d : records_of(file, stream))
      if (jpeg_picture(d->payload)) pictures.push_back(d);
  }
  if (pictures.empty()) {
    std::fprintf(stderr, "qsr_dump: no JPEG pictures in stream %s\n", id_text.c_str());
    return 1;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "qsr_dump: cannot make %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  for (size_t n = 0; n < pictures.size(); ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "%05zu.jpg", n + 1);
    const std::string path = (std::filesystem::path(folder) / name).string();
    vexa::put_file(path, pictures[n]->payload);
    std::printf("%s %d ms\n", path.c_str(), pictures[n]->time);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool extracting = args.size() == 4 && args[1] == "--extract";
  const bool extracting_jpeg = args.size() == 4 && args[1] == "--extract-jpeg";
  if (args.size() != 1 && !extracting && !extracting_jpeg) {
    std::fprintf(stderr,
                 "usage: qsr_dump FILE                        header, streams, totals\n"
                 "       qsr_dump FILE --extract ID OUT       stream ID into OUT, VP8 video as IVF\n"
                 "       qsr_dump FILE --extract-jpeg ID DIR  the JPEG pictures of video stream ID\n"
                 "                                            as DIR/00001.jpg, DIR/00002.jpg, ...\n");
    return 2;
  }
  try {
    const recording_contents file = quor_recording::read_recording_file(args[0]);
    if (extracting) return extract(file, args[2], args[3]);
    if (extracting_jpeg) return extract_jpeg(file, args[2], args[3]);
    list(file);
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "qsr_dump: %s\n", e.what());
    return 1;
  }
}
