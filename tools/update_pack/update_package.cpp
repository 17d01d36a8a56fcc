#include "update_package.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "base/core/exception.h"

namespace update_package {
namespace {

constexpr char k_magic[] = "QLUPDATE";
constexpr size_t k_trailer = 16;

[[noreturn]] void refuse(const std::string& why) { throw vexa::exception("update package: " + why); }

void put32(std::string& out, uint64_t value) {
  if (value > 0xFFFFFFFFu) refuse("a length beyond 32 bits");
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_text(std::string& out, const std::string& text) {
  put32(out, text.size());
  out += text;
}

uint64_t get(const std::string& in, size_t& at, int bytes) {
  if (in.size() - at < static_cast<size_t>(bytes)) refuse("the archive ends early");
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += bytes;
  return value;
}

std::string get_text(const std::string& in, size_t& at) {
  const uint64_t length = get(in, at, 4);
  if (in.size() - at < length) refuse("the archive ends early");
  std::string text = in.substr(at, length);
  at += length;
  return text;
}

bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string pack(const std::string& data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) refuse("no LZMA preset");
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) refuse("cannot start the LZMA encoder");
  std::string out(data.size() + data.size() / 3 + 65536, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  const lzma_ret done = lzma_code(&stream, LZMA_FINISH);
  const size_t written = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (done != LZMA_STREAM_END) refuse("cannot pack the files");
  out.resize(written);
  // The header names the unpacked size, which a reader may stop at.
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xFF);
  return out;
}

std::string unpack_lzma(const char* data, size_t size, uint64_t max_whole) {
  if (size < 13) refuse("the packed part is too short");
  uint64_t whole = 0;
  for (int i = 0; i < 8; ++i) whole |= static_cast<uint64_t>(static_cast<unsigned char>(data[5 + i])) << (8 * i);
  if (whole > max_whole) refuse("the files are too large");
  lzma_stream stream = LZMA_STREAM_INIT;
  // The header names the dictionary, which the decoder allocates: a
  // packed part naming gigabytes is refused (every preset's dictionary,
  // ours the sixth, needs far less).
  constexpr uint64_t k_decoder_memory = 256ull << 20;
  if (lzma_alone_decoder(&stream, k_decoder_memory) != LZMA_OK) refuse("cannot start the LZMA decoder");
  // The output grows with what really unpacks, never by the header's word.
  std::string out;
  stream.next_in = reinterpret_cast<const uint8_t*>(data);
  stream.avail_in = size;
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK && out.size() < whole) {
    const size_t start = out.size();
    out.resize(start + std::min<uint64_t>(whole - start, 1 << 20));
    stream.next_out = reinterpret_cast<uint8_t*>(out.data() + start);
    stream.avail_out = out.size() - start;
    result = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    if (result == LZMA_OK && stream.avail_in == 0 && out.size() < whole) result = LZMA_DATA_ERROR;
  }
  lzma_end(&stream);
  if ((result != LZMA_OK && result != LZMA_STREAM_END) || out.size() != whole) refuse("the packed part does not unpack");
  return out;
}

}  // namespace

std::string write(const std::string& stub, const file_list& files) {
  std::string archive;
  put_text(archive, "");
  put32(archive, files.size());
  for (const auto& [name, bytes] : files) {
    if (!safe_name(name)) refuse("a file name that would leave its folder: " + name);
    put_text(archive, name);
    put_text(archive, bytes);
  }
  if (archive.size() > k_max_files_size) refuse("the files are too large");
  const std::string packed = pack(archive);
  std::string out = stub + packed;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<uint64_t>(packed.size()) >> (8 * i)) & 0xFF);
  out.append(k_magic, 8);
  return out;
}

file_list read(const std::string& package, uint64_t max_whole) {
  if (package.size() < k_trailer || package.compare(package.size() - 8, 8, k_magic, 8) != 0)
    refuse("no package trailer");
  size_t at = package.size() - k_trailer;
  const uint64_t packed = get(package, at, 8);
  if (packed > package.size() - k_trailer) refuse("the packed part is longer than the package");
  const std::string archive = unpack_lzma(package.data() + package.size() - k_trailer - packed, packed, max_whole);
  at = 0;
  const std::string folder = get_text(archive, at);
  if (!folder.empty()) refuse("an archive folder name");
  const uint64_t count = get(archive, at, 4);
  file_list files;
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = get_text(archive, at);
    if (!safe_name(name)) refuse("a file name that would leave its folder");
    std::string bytes = get_text(archive, at);
    files.emplace_back(std::move(name), std::move(bytes));
  }
  return files;
}

void unpack(const std::string& folder, const file_list& files) {
  for (const auto& [name, bytes] : files) {
    // Each folder on the way is made here or must be a real folder: a link
    // is never followed.
    size_t slash = 0;
    while ((slash = name.find('/', slash)) != std::string::npos) {
      const std::string path = folder + "/" + name.substr(0, slash);
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) refuse("cannot make " + path);
      struct stat info{};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) refuse("not a folder: " + path);
      ++slash;
    }
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) refuse("cannot write " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        refuse("cannot write " + path);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) refuse("cannot write " + path);
  }
}

}  // namespace update_package
