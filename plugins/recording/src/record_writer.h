#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"
#include "recording/recorder.h"

// The file side shared by both recorders: the header, the stream and data
// records, and what a failed write does to the file.

namespace quor_recording {

// kind, source, channel.
using stream_names = std::array<std::string, 3>;

// Takes source, kind and channel off the end of a "rec.data" packet; throws
// the packet codec's exception when they are missing.
stream_names pop_stream_names(netbuf& packet);
inline bool has_empty_name(const stream_names& names) {
  return names[0].empty() || names[1].empty() || names[2].empty();
}

// The header as it is written: the recorder's fixed entries over the
// caller's, values without line breaks or NUL, keys that would break the
// line form dropped, the session code masked.
header_map file_header(header_map header);

// The open recording file of one recorder with its stream table. A write
// that fails is logged once, closes the file and reports the error; the
// output then stays closed, so everything aimed at it is dropped, until
// the next open.
class recording_output {
public:
  using failure_report = std::function<void(const std::string& error)>;

  // One counter per recorder implementation: ids are never given twice in
  // a run, not even across recordings.
  explicit recording_output(std::atomic<int32_t>& stream_ids) : stream_ids_(stream_ids) {}
  ~recording_output();
  recording_output(const recording_output&) = delete;
  recording_output& operator=(const recording_output&) = delete;

  bool is_open() const { return file_ != nullptr; }
  // True from a failed write until the next open.
  bool failed() const { return failed_; }
  void set_failure_report(failure_report report) { report_ = std::move(report); }

  // Replaces the open file (closing it) with file, whose streams are all
  // new to it: every file defines its streams before their data, also one
  // that a resume continues.
  void open(std::unique_ptr<vexa::xfile> file);
  // Magic and header; a failure closes the file and throws vexa::exception.
  void write_header(const header_map& header);
  // With remove, the file is deleted from the disk once closed. Failures
  // are logged, not thrown.
  void close(bool remove);

  // The record writer: defines the stream when it is new to this file
  // (setting base to t when it is 0), then writes the data record of the
  // payload with its time t - base. Nothing when a name is empty or no file
  // is open.
  void write_packet(const stream_names& names, int64_t t, int64_t& base, const netbuf& payload);

private:
  // Logs, closes and reports the first failure of this file.
  void fail(const vexa::exception& error);

  static constexpr size_t k_buffer_size = 64 * 1024;

  std::atomic<int32_t>& stream_ids_;
  // Declared before file_, so that it outlives the stream that uses it.
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<vexa::xfile> file_;
  std::map<stream_names, int32_t> streams_;
  failure_report report_;
  bool failed_ = false;
};

}  // namespace quor_recording
