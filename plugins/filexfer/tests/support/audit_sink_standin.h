/*
 * Keeps each audit record it is handed as plain strings, so that a test can look at them after the
 * writing thread has moved on. Records are guarded by a mutex, while the close count and the level
 * are atomics that a test may read or set directly.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/plugin-host/plugin_session_abi.h"
#include "filexfer/audit.h"

// The host's sink: notes every record as kind, category, notice and fields.
// Made with new and held by vexa_abi::refc_obj, as the host's sink is.
class audit_sink_standin final : public plugin_abi::audit_ifc {
public:
  struct record {
    int32_t kind;
    std::string category, notice;
    ft_audit::record_values fields;
  };

  void add_ref() override { ++refs_; }
  void release() override {
    // The count starts at 0, so the first holder's add_ref makes it 1. The private destructor
    // rules out a stack object.
    if (--refs_ == 0) delete this;
  }
  void write(int32_t level, const xapi_in<std::string>* category_table, const void* category,
             const xapi_in<std::string>* action_table, const void* action, uint64_t field_count,
             const xapi_view<std::string>* fields, plugin_abi::result_out) override {
    record r{level,
             xapi_in<std::string>::str(category_table, category),
             xapi_in<std::string>::str(action_table, action),
             {}};
    // field_count counts pairs: pair i has its key at 2 * i and its value right after.
    for (uint64_t i = 0; i < field_count; ++i) {
      r.fields.emplace_back(xapi_in<std::string>::str(fields[2 * i].table, fields[2 * i].object),
                            xapi_in<std::string>::str(fields[2 * i + 1].table, fields[2 * i + 1].object));
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    records_.push_back(std::move(r));
  }
  void close() override { ++closed; }
  int32_t level() override { return level_now; }

  // Returns a copy, so later writes do not disturb the caller.
  std::vector<record> records() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return records_;
  }
  std::atomic<int> closed{0};
  std::atomic<int32_t> level_now{2};

private:
  ~audit_sink_standin() = default;

  std::atomic<int> refs_{0};
  std::mutex mutex_;
  std::vector<record> records_;
};
