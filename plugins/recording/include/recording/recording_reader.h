#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads a session recording file back: the header entries, the stream
// definitions and the data records, as the recorder wrote them.

namespace quor_recording {

struct recording_stream {
  uint32_t id = 0;  // the definition's 32-bit id field
  std::string kind, source, channel;
  size_t offset = 0;  // of the definition record in the file
};

struct recording_data {
  uint16_t stream = 0;
  int32_t time = 0;  // ms since the file's time base, wrapped at 32 bits
  std::string payload;
  size_t offset = 0;  // of the data record in the file
};

struct recording_contents {
  std::vector<std::pair<std::string, std::string>> header;  // in file order
  std::vector<recording_stream> streams;                    // in file order
  std::vector<recording_data> data;                         // in file order

  // The definition of a data record's stream; null when there is none.
  const recording_stream* stream_of(const recording_data& record) const;
};

// Strict: a wrong magic, a header line without "=" or line feed, a header
// without its closing 0x00, an unknown record type, a truncated record
// and a data record of a stream not defined before it throw
// vexa::exception, whose text names the byte offset of the fault.
recording_contents read_recording(std::string_view bytes);
// The file at path, read as above; also throws when it cannot be read.
recording_contents read_recording_file(const std::string& path);

}  // namespace quor_recording
