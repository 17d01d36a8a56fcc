#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "testing/support.h"

// What the plug-in's tests make and read around reports and logs: gzip
// streams, state texts, and the opener a test puts first on PATH, which
// notes what the plug-in opens instead of opening it.

namespace sysinfo_testing {

inline std::string text_at(const plugin_abi::state_ref& node, const std::string& key) {
  std::string text;
  const quorjson::element value = node.get(key);
  quorjson::simplify(&value, text);
  return text;
}

inline netbuf gzip_of(const std::string& text) {
  vexa::zlib_compress compress(true);
  netbuf out;
  compress.push(out, text.data(), text.size());
  compress.finish(out);
  return out;
}

// An xdg-open in folder bin that appends each call's arguments to record
// as one line.
inline void write_recording_opener(const std::string& bin, const std::string& record) {
  ::mkdir(bin.c_str(), 0700);
  const std::string opener = bin + "/xdg-open";
  vexa_testing::write_file(opener, "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
  ::chmod(opener.c_str(), 0700);
}

// bin, then the report program's folder, then what PATH held: the PATH of
// a program whose opener is the recording one of bin.
inline std::string path_with(const std::string& bin, const std::string& old_path) {
  const std::string report = QUOR_SYSTEM_REPORT_PATH;
  return bin + ":" + report.substr(0, report.rfind('/')) + ":" + old_path;
}

// The test program's own PATH leads with the recording opener of bin and
// the report program while it lives.
class opener_on_path {
public:
  opener_on_path(const std::string& bin, const std::string& record) {
    write_recording_opener(bin, record);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", path_with(bin, old_path_).c_str(), 1);
  }
  ~opener_on_path() { ::setenv("PATH", old_path_.c_str(), 1); }
  opener_on_path(const opener_on_path&) = delete;
  opener_on_path& operator=(const opener_on_path&) = delete;

private:
  std::string old_path_;
};

}  // namespace sysinfo_testing
