#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/refc.h"

namespace quor_lumvar {

// Lets a program that started this client follow it through two files: a
// report file that grows by one line of two numbers per progress call, and
// a slot file that always holds only the latest status line. The session
// layer calls it from any of its threads; the writer gives meaning to no
// number and no key of its own except "pid", "time" and "status".
class notification_i : public vexa::refc_obj_class {
public:
  // Appends "<a> <b>\n" to the report file and flushes it; nothing without
  // a report file.
  virtual void progress(uint64_t a, uint64_t b) = 0;
  // True while the slot file opened at start is open.
  virtual bool is_open() = 0;
  // Rewrites the slot file with one line: the slot's own parameters, "pid",
  // "time" (seconds since 1970) and the entries of values whose keys do not
  // clash with those, URL-encoded as name=value pairs in key order.
  // Nothing without a slot.
  virtual void write(const std::map<std::string, std::string>& values) = 0;
  // The writer's last lines: the report line "0 0" and the slot status
  // "quit"; then both files close, and later calls write nothing. Only the
  // first call counts. The release of the last holder calls it; a program
  // that ends without releasing the writer calls it on its way out.
  virtual void end() = 0;
};

// The writer behind create_notification. Write errors are ignored: a
// failing file never stops the client.
class notification_impl final : public notification_i {
public:
  notification_impl() = default;
  // end, unless it has been called.
  ~notification_impl() override;
  notification_impl(const notification_impl&) = delete;
  notification_impl& operator=(const notification_impl&) = delete;

  // Opens path (truncated) as the report file, replacing an earlier one.
  // False when it cannot be opened; an earlier file then stays.
  bool open_report(const std::string& path);
  // Takes the slot from its parameter text ("name=<path>&key=value..."),
  // in place of an earlier slot. False, with no slot in use, when the name
  // is missing or its file cannot be created.
  bool open_slot(const std::string& params);

  void progress(uint64_t a, uint64_t b) override;
  bool is_open() override;
  void write(const std::map<std::string, std::string>& values) override;
  void end() override;

private:
  // With lock_ held.
  void progress_locked(uint64_t a, uint64_t b);
  void write_locked(const std::map<std::string, std::string>& values);
  void close_slot();

  // progress and write come from several threads of the session layer.
  std::mutex lock_;
  std::map<std::string, std::string> slot_params_;
  FILE* report_file_ = nullptr;
  FILE* slot_file_ = nullptr;
  std::string slot_path_;
  bool ended_ = false;
};

// The writer the options "--notification-file <path>" and
// "--notification-slot <params>" ask for, after it has written the slot
// status "start". Never fails: options that cannot be used are logged and
// the writer then writes less, or nothing. A slot without a name or whose
// file cannot be created ends the scan of the options.
vexa::refc_obj<notification_i> create_notification(const std::vector<std::string>& args);

}  // namespace quor_lumvar
