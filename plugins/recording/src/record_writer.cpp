#include "record_writer.h"

#include <cstdio>
#include <cstring>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"

namespace quor_recording {

namespace {

const vexa::errlog log("session recorder");

constexpr char k_magic[] = "QUORSR";
constexpr size_t k_name_field = 33;
constexpr size_t k_name_max = 32;
constexpr size_t k_define_size = 108;
constexpr size_t k_data_head_size = 12;

void put_u16(char* at, uint32_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(char* at, uint32_t value) {
  put_u16(at, value & 0xFFFF);
  put_u16(at + 2, value >> 16);
}

// A header key must stay one key of one line: "=" would move the split, a
// control byte could end the line or the header.
bool usable_key(const std::string& key) {
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '=' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string one_line(std::string value) {
  for (char& c : value)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  return value;
}

}  // namespace

stream_names pop_stream_names(netbuf& packet) {
  stream_names names;
  vexa_packet<std::string>::pop(packet, names[1]);
  vexa_packet<std::string>::pop(packet, names[0]);
  vexa_packet<std::string>::pop(packet, names[2]);
  return names;
}

header_map file_header(header_map header) {
  header["MAJOR_VERSION"] = "1";
  header["MINOR_VERSION"] = "1";
  header["MODULE"] = "QuorLumvar";
  header_map written;
  for (auto& [key, value] : header) {
    if (!usable_key(key)) {
      log.log_fmt_i("header key of %1% bytes dropped: not a plain text", static_cast<int>(key.size()));
      continue;
    }
    // The session code lets anyone holding the file join the session, and
    // recordings are passed around: it is kept as the log keeps secrets.
    written[key] = key == "CODE" && !value.empty() ? "*" : one_line(std::move(value));
  }
  return written;
}

recording_output::~recording_output() { close(false); }

void recording_output::open(std::unique_ptr<vexa::xfile> file) {
  close(false);
  file_ = std::move(file);
  failed_ = false;
  streams_.clear();
  // Records come one small packet at a time; a larger stdio buffer than
  // the block size saves most of the write calls. The file is fresh, so
  // nothing has gone through the old buffer yet.
  if (file_ && static_cast<FILE*>(*file_)) {
    if (!buffer_) buffer_ = std::make_unique<char[]>(k_buffer_size);
    std::setvbuf(static_cast<FILE*>(*file_), buffer_.get(), _IOFBF, k_buffer_size);
  }
}

void recording_output::write_header(const header_map& header) {
  if (!file_) throw vexa::exception("no recording file to write the header into");
  std::string text(k_magic, sizeof k_magic - 1);
  for (const auto& [key, value] : header) text.append(key).append(1, '=').append(value).append(1, '\n');
  text.append(1, '\0');
  try {
    file_->write(text);
  } catch (const vexa::exception& e) {
    log.log_fmt_s("cannot write the recording header: %1%", e.what());
    // The recording never began: its caller hears of it, packets go on to
    // the cache for the next start.
    file_.reset();
    throw;
  }
}

void recording_output::close(bool remove) {
  if (!file_) return;
  const std::unique_ptr<vexa::xfile> file = std::move(file_);
  try {
    file->close();
  } catch (const vexa::exception& e) {
    if (!failed_) {
      failed_ = true;
      log.log_fmt_s("recording file write failed: %1%", e.what());
      if (report_) report_(e.what());
    }
  }
  if (!remove) return;
  try {
    vexa::delete_file(file->path());
  } catch (const vexa::exception& e) {
    log.log_fmt_s("cannot remove the recording file: %1%", e.what());
  }
}

void recording_output::fail(const vexa::exception& error) {
  failed_ = true;
  log.log_fmt_s("recording file write failed: %1%", error.what());
  // The file is given up: a later write could only leave a torn record.
  const std::unique_ptr<vexa::xfile> file = std::move(file_);
  try {
    file->close();
  } catch (const vexa::exception&) {
    // Already reported through the first failure.
  }
  if (report_) report_(error.what());
}

void recording_output::write_packet(const stream_names& names, int64_t t, int64_t& base, const netbuf& payload) {
  if (!file_ || has_empty_name(names)) return;
  try {
    auto known = streams_.find(names);
    if (known == streams_.end()) {
      const int32_t id = stream_ids_.fetch_add(1, std::memory_order_relaxed) + 1;
      char define[k_define_size] = {};
      define[0] = 'C';
      put_u32(define + 4, static_cast<uint32_t>(id) & 0xFFFF);
      for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(define + 8 + i * k_name_field, names[i].data(), std::min(names[i].size(), k_name_max));
      file_->write(define, sizeof define);
      if (base == 0) base = t;
      known = streams_.emplace(names, id).first;
    }
    char head[k_data_head_size] = {};
    head[0] = 'D';
    put_u16(head + 2, static_cast<uint32_t>(known->second) & 0xFFFF);
    put_u32(head + 4, static_cast<uint32_t>(static_cast<uint64_t>(t - base)));
    put_u32(head + 8, static_cast<uint32_t>(payload.size()));
    file_->write(head, sizeof head);
    file_->write(payload);
  } catch (const vexa::exception& e) {
    fail(e);
  }
}

}  // namespace quor_recording
