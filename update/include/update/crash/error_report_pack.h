#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

struct compact_report {
  // "ZIP", then a gzip stream (zlib's default level) of one record per
  // file in the given order: the path's length (4 bytes, little-endian),
  // the path, the content's length and the content.
  std::string data;
  // The bytes of the records before compression.
  uint64_t raw_size = 0;
  // The first non-empty file whose name ends in ".minicrash"; empty when
  // there is none.
  std::string summary_source;
};

// The compact file of an error report's files. A file that cannot be read
// throws.
compact_report compact_error_files(const std::vector<std::string>& paths);

// The gzip form of text, at zlib's default level.
std::string gzip_text(const std::string& text);

// Shortens a summary in place to what came after its last "upload:" line
// (the last crash record, "agent:" line first, with "skipped:N" for the
// records before it) and, with limit 2 or more, to limit bytes around a
// "clipped:N" line. False, summary untouched, when nothing followed the
// last upload.
bool error_reporting_minimize(std::string& summary, size_t limit);

}  // namespace vexa
