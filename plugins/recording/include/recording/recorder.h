#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"

// The session recorder: turns the "rec.data" packets of one support session
// into a recording file. Packets taken while no file is open wait in a
// bounded cache and are written when a file starts, so a recording begins
// with the moments before the user chose a file. All file work runs on the
// recorder's own worker thread; callers only post jobs (start waits for its
// header to be written).

namespace quor_recording {

using header_map = std::map<std::string, std::string>;

class recorder_i : public vexa::refc_obj_class {
public:
  // A packet in the "rec.data" layout: payload, then channel, kind and
  // source as packet strings at its end. A copy is posted.
  virtual void write(netbuf& packet) = 0;
  // Writes the magic and the header into file and the cached packets after
  // it; returns the take time of the oldest written cached packet, or now
  // (current recorder), or the last drop time (legacy). Throws
  // vexa::exception when the job fails.
  virtual int64_t start(std::unique_ptr<vexa::xfile> file, header_map header, bool discard_cache) = 0;
  // Continues an earlier file (opened for appending) with the given time base.
  virtual void resume(std::unique_ptr<vexa::xfile> file, int64_t begin) = 0;
  virtual void close() = 0;
  virtual int64_t begin_time() = 0;
  virtual void set_allowed(bool allowed) = 0;
  // True once start or resume was called, before their jobs run.
  virtual bool started() = 0;
  // Returns once every job posted before the call has run (the file then
  // holds every packet written so far); throws vexa::exception when the
  // worker could not run them.
  virtual void wait_for_jobs() = 0;

  // Called on the worker thread, with the system's error text, when a write
  // into the open file failed: the recorder has logged it once and closed
  // that file, and drops what follows until the next start or resume. Set
  // before the first start; an empty function reports nowhere.
  virtual void on_write_failure(std::function<void(const std::string& error)> report) = 0;
};

// The current recorder and the legacy one, each with one reference.
vexa::refc_obj<recorder_i> get_recorder();
vexa::refc_obj<recorder_i> get_recorder_deprecated();

}  // namespace quor_recording
