#include "update/cache/signed_parts.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"

namespace vexa {
namespace {

const errlog& cache_log() {
  static const errlog log("File part cache");
  return log;
}

void log_line(const char* text, std::initializer_list<std::string> arguments) {
  fmt line(text);
  for (const std::string& argument : arguments) line.add(argument);
  cache_log().log(line.str());
}

constexpr char k_cache_prefix[] = "file_cache_";
constexpr char k_part_prefix[] = "file_cache_v2_";

std::string part_path(const std::string& folder, const std::string& md5) {
  return folder + "/" + k_part_prefix + xstd::hexcode(md5);
}

// Unique per process and thread, so that two writers sharing one cache
// never write into each other's file.
std::string temporary_path(const std::string& folder) {
  char thread[32];
  std::snprintf(thread, sizeof thread, "%p", reinterpret_cast<void*>(pthread_self()));
  return folder + "/tmp_" + std::to_string(getpid()) + "_" + thread;
}

std::string md5_of(const netbuf& data) {
  xstd::md5 digest;
  digest.update(data);
  return digest.finish();
}

std::string md5_of_file(const std::string& path) {
  netbuf content;
  get_file(content, path);
  return md5_of(content);
}

// The part's file, private to the user from its creation on.
void write_private(const std::string& path, const netbuf& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw exception::system_error_context("construct_signed_parts::save", "open", path);
  for (netbuf::iterator piece(data); piece.valid(); piece.next()) {
    const char* bytes = nullptr;
    int length = 0;
    piece.get(bytes, length);
    while (length > 0) {
      const ssize_t written = ::write(fd, bytes, static_cast<size_t>(length));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        exception failure = exception::system_error_context("construct_signed_parts::save", "write", path);
        ::close(fd);
        throw failure;
      }
      bytes += written;
      length -= static_cast<int>(written);
    }
  }
  if (::close(fd) != 0) throw exception::system_error_context("construct_signed_parts::save", "close", path);
}

// Moves the finished temporary file to its cache name. Another writer (or
// an earlier part of the same list) may have stored the same name first:
// a file with the same bytes means the part is stored already; a file
// with other bytes is a corrupt copy, and this one, whose whole has been
// checked, replaces it.
void store_part(const std::string& temporary, const std::string& path, const std::string& md5) {
  try {
    move_file(temporary, path);
    return;
  } catch (const exception&) {
    if (!file_exists(path)) throw;
  }
  if (md5_of_file(path) == md5) {
    delete_file(temporary);
    return;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw exception::system_error_context("construct_signed_parts::save", "rename", path);
}

void touch_now(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
    throw exception::system_error_context("construct_signed_parts::save", "utimensat", path);
}

struct new_part {
  std::string path;
  std::string md5;
  const netbuf* data;
};

struct held_part {
  std::string path;
  bool remove;
};

int save_checked(const construct_signed_parts& parts, const std::string& folder, netbuf& out) {
  out.clear();
  if (parts.chunks.empty()) {
    log_line("error, no chunks", {});
    return 3;
  }
  log_line("chunks: %1%", {std::to_string(parts.chunks.size())});

  std::vector<new_part> to_store;
  std::vector<held_part> held;
  for (const construct_signed_parts::chunk& chunk : parts.chunks) {
    if (!chunk.md5.empty()) {
      const std::string path = part_path(folder, chunk.md5);
      log_line("using cached chunk %1% MD5=[%2%]", {path, xstd::hexcode(chunk.md5)});
      netbuf content;
      get_file(content, path);
      const std::string read_md5 = md5_of(content);
      log_line("chunk %1% bytes MD5=[%2%]", {std::to_string(content.size()), xstd::hexcode(read_md5)});
      if (read_md5 != chunk.md5) {
        log_line("error, corrupt cache", {});
        return 1;
      }
      out.append_move(content);
      if (chunk.no_cache) log_line("'no_cache': marking cached chunk for removal", {});
      held.push_back({path, chunk.no_cache});
    } else {
      log_line("using chunk %1% bytes", {std::to_string(chunk.data.size())});
      out.append(chunk.data);
      if (!chunk.no_cache) {
        const std::string md5 = md5_of(chunk.data);
        to_store.push_back({part_path(folder, md5), md5, &chunk.data});
        log_line("marking chunk to be saved into %1%", {to_store.back().path});
      }
    }
  }

  if (parts.signature_type == 1) {
    xstd::sha512 whole;
    whole.update(out);
    const std::string digest = whole.finish();
    log_line("bytes=%1% sha512=[%2%]", {std::to_string(out.size()), xstd::hexcode(digest)});
    if (digest != parts.digest) {
      log_line("signature error, should_be=[%1%]", {xstd::hexcode(parts.digest)});
      return 2;
    }
  } else {
    log_line("cannot handle signature type %1%, ignoring", {std::to_string(parts.signature_type)});
  }

  const std::string temporary = temporary_path(folder);
  for (const new_part& part : to_store) {
    log_line("saving temporary file %1%...", {temporary});
    write_private(temporary, *part.data);
    log_line("... and moving into %1%", {part.path});
    store_part(temporary, part.path, part.md5);
  }
  for (const held_part& part : held) {
    if (part.remove) {
      log_line("removing file %1%", {part.path});
      delete_file(part.path);
    } else {
      log_line("touching file %1%", {part.path});
      touch_now(part.path);
    }
  }
  log_line("returning ok", {});
  return 0;
}

bool has_prefix(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

}  // namespace

int construct_signed_parts::save(const std::string& folder, netbuf& out) const {
  try {
    return save_checked(*this, folder, out);
  } catch (...) {
    log_line("returning error", {});
    return 3;
  }
}

void construct_signed_parts::prepare_cache(const std::string& folder, int max_files) {
  log_line("preparing cache %1% (%2% max files)", {folder, std::to_string(max_files)});
  // The parts are the user's own: the folder is private, and an existing
  // one (or one that cannot be made) is left to the listing below.
  ::mkdir(folder.c_str(), 0700);

  std::vector<std::string> paths;
  read_dir listing(folder);
  for (std::string name = listing.next(); !name.empty(); name = listing.next())
    if (has_prefix(name, k_cache_prefix)) paths.push_back(folder + "/" + name);
  log_line("... %1% files in cache", {std::to_string(paths.size())});

  if (static_cast<int64_t>(paths.size()) > max_files) {
    std::vector<std::pair<struct timespec, std::string>> aged;
    for (std::string& path : paths) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0)
        throw exception::system_error_context("construct_signed_parts::prepare_cache", "stat", path);
      aged.emplace_back(info.st_mtim, std::move(path));
    }
    std::sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) {
      if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
      if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
      return a.second < b.second;
    });
    for (int i = 0; i < max_files / 2; ++i) {
      log_line("removing stale cache file %1%", {aged[static_cast<size_t>(i)].second});
      delete_file(aged[static_cast<size_t>(i)].second);
    }
  }
  log_line("... done, cache prepared", {});
}

void construct_signed_parts::get_my_md5(const std::string& folder, std::set<std::string>& md5s) {
  log_line("getting MD5s from %1%", {folder});
  read_dir listing(folder);
  for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
    if (!has_prefix(name, k_part_prefix)) continue;
    std::string md5 = name.substr(sizeof k_part_prefix - 1);
    xstd::dehexcode(md5);
    md5s.insert(std::move(md5));
  }
  log_line("... done, %1% MD5s collected", {std::to_string(md5s.size())});
}

void construct_signed_parts::set_signed_format_query(std::map<std::string, std::string>& query) {
  query["use_signed_format"] = "3";
}

}  // namespace vexa
