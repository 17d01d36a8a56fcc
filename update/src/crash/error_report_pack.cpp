/*
 * Packs crash files into one compressed report and cuts a text summary down to what is new. The
 * report is a plain tag followed by a compressed stream of length, path, length and content for
 * each file. The summary is cut by its line marks: what precedes the last "upload:" line counts as
 * already sent. The functions share no state; the caller passes the chosen summary file's text on
 * to the cutting step.
 */
#include "update/crash/error_report_pack.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "base/net-buffers/zstream.h"

namespace vexa {
namespace {

// Writes four bytes, lowest first: 258 goes out as 2, 1, 0, 0. A longer length than 32 bits can
// hold throws instead of being cut.
void push_length(zlib_compress& stream, netbuf& out, size_t length) {
  if (length > std::numeric_limits<uint32_t>::max()) throw exception("file too large for the report");
  const uint32_t value = static_cast<uint32_t>(length);
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  stream.push(out, bytes, sizeof bytes);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool starts_at(const std::string& text, size_t at, const char* word) { return text.compare(at, std::strlen(word), word) == 0; }

}  // namespace

compact_report compact_error_files(const std::vector<std::string>& paths) {
  compact_report report;
  zlib_compress stream(true);
  netbuf out;
  out.append("ZIP", 3);
  for (const std::string& path : paths) {
    netbuf content;
    get_file(content, path);
    push_length(stream, out, path.size());
    stream.push(out, path.data(), path.size());
    push_length(stream, out, static_cast<size_t>(content.size()));
    stream.push(out, content);
    // The 8 is the two four-byte lengths: a path of 10 characters with 100 bytes of content adds
    // 118.
    report.raw_size += 8 + path.size() + static_cast<uint64_t>(content.size());
    if (report.summary_source.empty() && ends_with(path, ".minicrash") && !content.empty())
      report.summary_source = path;
  }
  stream.finish(out);
  report.data = out.to_string();
  return report;
}

std::string gzip_text(const std::string& text) {
  zlib_compress stream(true);
  netbuf out;
  stream.push(out, text.data(), text.size());
  stream.finish(out);
  return out.to_string();
}

// Keeps the text from the last "agent:" line after the last "upload:" line, or all that follows
// that upload line if no agent came later, or everything if neither mark exists. Returns false,
// with summary untouched, when nothing follows the last upload line.
bool error_reporting_minimize(std::string& summary, size_t limit) {
  size_t last_upload_end = std::string::npos;
  size_t last_agent = std::string::npos;
  size_t agents_after_upload = 0;
  for (size_t start = 0; start < summary.size();) {
    size_t end = summary.find_first_of("\r\n", start);
    size_t next = end == std::string::npos ? summary.size() : end + 1;
    if (end != std::string::npos && summary[end] == '\r' && next < summary.size() && summary[next] == '\n') ++next;
    if (starts_at(summary, start, "upload:")) {
      // An upload line voids the agents before it, so both agent values start over.
      last_upload_end = next;
      last_agent = std::string::npos;
      agents_after_upload = 0;
    } else if (starts_at(summary, start, "agent:")) {
      last_agent = start;
      ++agents_after_upload;
    }
    start = next;
  }
  const size_t kept = last_agent != std::string::npos       ? last_agent
                      : last_upload_end != std::string::npos ? last_upload_end
                                                             : 0;
  if (kept == summary.size() && last_upload_end != std::string::npos) return false;
  std::string result = summary.substr(kept);
  // With three agent lines since the upload the last one is kept and "skipped:2" is added.
  if (kept != 0 && agents_after_upload > 1) result += "skipped:" + std::to_string(agents_after_upload - 1) + "\n";
  // Keeps head and tail: 7000 characters with a limit of 6144 become the first 3072, "clipped:856"
  // and the last 3072. The marker line comes on top of the limit.
  if (limit >= 2 && result.size() > limit) {
    result = result.substr(0, limit / 2) + "\nclipped:" + std::to_string(result.size() - limit) + "\n" +
             result.substr(result.size() - (limit - limit / 2));
  }
  summary = std::move(result);
  return true;
}

}  // namespace vexa
