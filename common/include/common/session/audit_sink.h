#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/session/reliable_records.h"

// The audit sink of one session: plug-ins write auditable actions through
// it; each record is numbered, logged, sent to the server from the desk
// side while the session's level allows it, kept until the server
// acknowledges it, and copied into the session recording.

namespace quor_lumvar {

class audit_sink final : public plugin_abi::audit_ifc, public reliable_records {
public:
  // The side is the program's at creation.
  explicit audit_sink(session_program_ifc_imp& program);

  void add_ref() override;
  void release() override;
  // Plug-ins call it from their own threads. Records are numbered and
  // kept also when sending fails; out receives the number as decimal text.
  void write(int32_t level, const xapi_in<std::string>* category_table, const void* category,
             const xapi_in<std::string>* action_table, const void* action, uint64_t field_count,
             const xapi_view<std::string>* fields, plugin_abi::result_out out) override;
  void close() override;
  int32_t level() override;

  // Clamps level to 0..2, logging "fixed audit level: ..." when it had to.
  void set_level(int64_t level);

private:
  ~audit_sink();

  std::atomic<int32_t> refs_{0};
  int32_t level_ = 0;  // mutex_
  const bool desk_;
  netbuf head_;
};

}  // namespace quor_lumvar
