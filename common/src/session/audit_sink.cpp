#include "common/session/audit_sink.h"

#include <algorithm>
#include <map>

#include "../texts/exception_text.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace quor_lumvar {

namespace {

const flag::item g_improve_audit_locks("2020-11-24 QUORLUMVAR-5593 improve locks in audit interface", false);
const flag::item g_audit_to_server("2020-10-29 QUORLUMVAR-5569 add support for sending audit logs to zpx", false);
const flag::item g_filter_empty_fields("2020-11-03 QUORLUMVAR-5572 filter out empty fields from audit log map", false);
const flag::item g_audit_in_recording("2020-11-03 QUORLUMVAR-5574 capture audit log in session recording", false);

void push_side(netbuf& packet, bool desk) {
  vexa_packet<std::string>::push(packet, "_");
  vexa_packet<std::string>::push(packet, "audit");
  vexa_packet<std::string>::push(packet, desk ? "desk" : "client");
}

}  // namespace

audit_sink::audit_sink(session_program_ifc_imp& program) : reliable_records(program, "audit"), desk_(program.is_desk()) {
  ++plugin_counters::session_member_ifc;
  if (g_improve_audit_locks.enabled()) push_side(head_, desk_);
}

audit_sink::~audit_sink() { --plugin_counters::session_member_ifc; }

void audit_sink::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

void audit_sink::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void audit_sink::set_level(int64_t level) {
  const int32_t stored = static_cast<int32_t>(std::clamp<int64_t>(level, 0, 2));
  if (stored != level) {
    const vexa::errlog log("audit", true, &log_id());
    log.log(vexa::fmt("fixed audit level: %1% => %2%").add(std::to_string(level)).add(std::to_string(stored)).str());
  }
  const vexa::rec_lock hold(mutex_);
  level_ = stored;
}

int32_t audit_sink::level() {
  const vexa::rec_lock hold(mutex_);
  return level_;
}

void audit_sink::close() {
  if (!g_improve_audit_locks.enabled()) set_level(0);
}

void audit_sink::write(int32_t level, const xapi_in<std::string>* category_table, const void* category_view,
                       const xapi_in<std::string>* action_table, const void* action_view, uint64_t field_count,
                       const xapi_view<std::string>* fields, plugin_abi::result_out out) {
  const vexa::errlog log("audit", true, &log_id());
  const std::string category = xapi_in<std::string>::str(category_table, category_view);
  const std::string action = xapi_in<std::string>::str(action_table, action_view);
  const bool filter_empty = g_filter_empty_fields.enabled();
  std::map<std::string, std::string> kept;
  std::string field_text;
  for (uint64_t i = 0; i < field_count; ++i) {
    const xapi_view<std::string>& name_view = fields[2 * i];
    const xapi_view<std::string>& value_view = fields[2 * i + 1];
    const std::string name = xapi_in<std::string>::str(name_view.table, name_view.object);
    const std::string value = xapi_in<std::string>::str(value_view.table, value_view.object);
    if (name.empty() || (filter_empty && value.empty())) continue;
    kept[name] = value;
    field_text += "\"" + name + "\": \"" + value + "\", ";
  }

  netbuf record;
  uint32_t number = 0;
  bool to_server = false;
  {
    const vexa::rec_lock hold(mutex_);
    number = next_number();
    vexa::push_string_map(record, kept);
    vexa_packet<std::string>::push(record, action);
    vexa_packet<std::string>::push(record, category);
    vexa_packet<long long>::push(record, level);
    vexa_packet<unsigned int>::push(record, number);
    // Level 0 is "send nothing", which the program sets before and after a
    // session: a record of level 0 must not pass it.
    to_server = g_audit_to_server.enabled() && level_ > 0 && level <= level_ && desk_;
    if (to_server) keep(number, record);
  }
  if (out.function) {
    netbuf text = netbuf::from_string(std::to_string(number));
    out.function(out.user, text.get_ptr());
  }

  if (to_server) {
    try {
      send(record);
    } catch (...) {
      // Kept: the record goes again with the resend after a reconnect.
      log.log_fmt_s("failed to send audit: %1%", exception_text(std::current_exception(), "NA"));
    }
  }
  if (g_audit_in_recording.enabled()) {
    if (session* owner = session_now()) {
      netbuf copy = record;
      if (g_improve_audit_locks.enabled()) {
        copy.append(head_);
      } else {
        push_side(copy, owner->m_session_type == session::SESSION_DESK);
      }
      try {
        owner->m_plugins.invoke_callback("rec.data", copy);
      } catch (...) {
        log.log_fmt_s("failed to record audit: %1%", exception_text(std::current_exception(), "NA"));
      }
    }
  }
  log.log(vexa::fmt("%1%: %2%, {%3%}").add(category).add(action).add(field_text).str());
}

}  // namespace quor_lumvar
