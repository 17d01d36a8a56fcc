#include "common/session/recording_feed.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "../texts/exception_text.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/text.h"
#include "base/threads/time.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-rpt/session-mux/message_channel.h"

namespace quor_lumvar {

namespace {

const flag::item g_direct_call("2020-10-29 QUORLUMVAR-5569 use direct call - refactor", false);
const flag::item g_improve_audit_locks("2020-11-24 QUORLUMVAR-5593 improve locks in audit interface", false);

constexpr char k_data[] = "rec.data";
constexpr char k_clear[] = "rec.clear";
constexpr char k_resend[] = "rec.resend";
constexpr char k_chat_live[] = "chat.live";

void put_u32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

netbuf make_record(char kind, uint32_t number, uint32_t time, uint32_t stream, const std::string& body) {
  std::string bytes(1, kind);
  put_u32(bytes, number);
  put_u32(bytes, time);
  put_u32(bytes, stream);
  put_u32(bytes, 0);
  put_u32(bytes, static_cast<uint32_t>(body.size()));
  bytes += body;
  netbuf record = netbuf::from_string(bytes);
  vexa_packet<unsigned int>::push(record, number);
  return record;
}

std::string failure_text() {
  const std::string text = exception_text(std::current_exception(), "");
  return text.empty() ? std::string("NA") : text;
}

// The option as the integer it reads as, or 0 when it is missing or no
// integer.
long long option(session_program_ifc_imp& program, const std::string& path) {
  quorjson::element value;
  long long number = 0;
  if (!configuration_simple(program.state_path())->get_value(path, value) || !quorjson::simplify(&value, number)) {
    return 0;
  }
  return number;
}

void manage(session_program_ifc_imp& program, const std::string& name, plugin_abi::callback_ifc* hook, bool on) {
  program.callback_manage(xapi_in<std::string>::local(), &name, hook, on);
}

// The session's header record: what the server needs to file the
// recording.
netbuf header_record(session_program_ifc_imp& program) {
  const vexa::refc_obj<configuration_i> node = configuration_simple(program.state_path());
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  const std::string full = host;
  const size_t dot = full.find('.');
  const std::string short_name = full.substr(0, dot);
  const std::string domain = dot == std::string::npos ? std::string() : full.substr(dot + 1);
  const std::map<std::string, std::string> info{
      {"MAJOR_VERSION", "1"},
      {"MINOR_VERSION", "3"},
      {"MODULE", "QuorLumvar"},
      {"TIME", std::to_string(vexa::absolute_time_t())},
      {"HOST", short_name},
      {"HOSTNAME", domain + "\\" + short_name},
      {"LOCATION", node->get("type")},
      {"GRID", node->get("session_params.grid_id")},
      {"SESSION", node->get("session_params.sid_string")},
      {"QUORUSER", node->get("session_params.username")},
      {"CODE", node->get("session_params.code")},
  };
  netbuf record = netbuf::from_string("QUORSR" + vexa::join_map(info));
  record.append('\0');
  vexa_packet<long long>::push(record, 0);
  return record;
}

}  // namespace

// --- the recording data forwarder

rec_data_hook::rec_data_hook(session_program_ifc_imp& program, int64_t start_ms)
    : reliable_records(program, "rec"), start_ms_(start_ms) {
  ++plugin_counters::session_member_ifc;
}

rec_data_hook::~rec_data_hook() { --plugin_counters::session_member_ifc; }

void rec_data_hook::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

void rec_data_hook::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void rec_data_hook::enable(session_program_ifc_imp& program, bool on) {
  manage(program, k_data, this, on);
  if (g_direct_call.enabled()) return;
  manage(program, k_clear, this, on);
  manage(program, k_resend, this, on);
}

void rec_data_hook::header(const netbuf& record) {
  if (g_improve_audit_locks.enabled()) {
    const vexa::rec_lock hold(mutex_);
    keep(next_number(), record);
  } else {
    const vexa::rec_lock hold(mutex_);
    next_number();
  }
  send(record);
}

int32_t rec_data_hook::callback(const xapi_in<std::string>* name_table, const void* name_view, void* buffer) {
  const std::string name = xapi_in<std::string>::str(name_table, name_view);
  netbuf data(buffer, true);
  if (name == k_data) {
    try {
      this->data(data);
    } catch (...) {
      const vexa::errlog log("rec", true, &log_id());
      log.log_fmt_s("failed to send rec: %1%", failure_text());
    }
  } else if (name == k_clear) {
    confirm(data);
  } else if (name == k_resend) {
    resend();
  }
  return 0;
}

void rec_data_hook::data(netbuf buffer) {
  std::array<std::string, 3> texts;
  for (int i = 2; i >= 0; --i) vexa_packet<std::string>::pop(buffer, texts[static_cast<size_t>(i)]);
  const uint32_t time = static_cast<uint32_t>(vexa::relative_time() - start_ms_);
  const std::string bytes = buffer.to_string();
  std::vector<netbuf> made;
  {
    const vexa::rec_lock hold(mutex_);
    auto found = table_.find(texts);
    if (found == table_.end()) {
      found = table_.emplace(texts, ++streams_).first;
      netbuf body;
      for (const std::string& text : texts) vexa_packet<std::string>::push(body, text);
      const uint32_t number = next_number();
      made.push_back(make_record('C', number, time, static_cast<uint32_t>(found->second), body.to_string()));
      keep(number, made.back());
    }
    for (size_t at = 0; at < bytes.size(); at += k_piece) {
      const uint32_t number = next_number();
      made.push_back(make_record('D', number, time, static_cast<uint32_t>(found->second), bytes.substr(at, k_piece)));
      keep(number, made.back());
    }
  }
  for (const netbuf& record : made) send(record);
}

// --- the live chat transcript

chat_live_hook::chat_live_hook(session_program_ifc_imp& program) : session_(program.owner()) {}

void chat_live_hook::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

void chat_live_hook::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t chat_live_hook::callback(const xapi_in<std::string>*, const void*, void* data) {
  try {
    if (session_ == nullptr) return 0;
    const vexa::object<vexa::rptMsg> channel = session_->copy_msg();
    if (!channel) return 0;
    vexa::rptMsgCall call = channel->call("chat_live");
    vexa_packet<std::string>::push(call.payload(), netbuf(data, true).to_string());
    vexa_packet<unsigned int>::push(call.payload(), 1);
    !call;
  } catch (...) {
  }
  return 0;
}

// --- the connect steps and the session's deliveries

void drop_recording_hook(session_program_ifc_imp& program) {
  const vexa_abi::refc_obj<rec_data_hook> old = program.exchange_recording_hook({});
  if (old) old->enable(program, false);
}

void install_chat_transcript_hook(session_program_ifc_imp& program) {
  if (program.has_chat_transcript_hook() || option(program, "options.send_chat_live") != 1) return;
  const vexa::errlog log("quorlumvar", true, &program.log_id());
  log.log("installing chat transcript hook");
  const vexa_abi::refc_obj<chat_live_hook> hook(new chat_live_hook(program));
  if (program.set_chat_transcript_hook(hook)) manage(program, k_chat_live, hook.get(), true);
}

void install_recording_hook(session_program_ifc_imp& program) {
  if (option(program, "options.send_rec_data") != 1) return;
  const netbuf header = header_record(program);
  const vexa::errlog log("quorlumvar", true, &program.log_id());
  log.log("installing recording hook");
  const vexa_abi::refc_obj<rec_data_hook> hook(new rec_data_hook(program, vexa::relative_time()));
  drop_recording_hook(program);
  program.exchange_recording_hook(hook);
  hook->enable(program, true);
  try {
    hook->header(header);
  } catch (...) {
    const vexa::errlog rec("rec", true, &program.log_id());
    rec.log_fmt_s("failed to send rec: %1%", failure_text());
  }
}

void recording_acknowledged(session_program_ifc_imp& program, netbuf& data) {
  if (const vexa_abi::refc_obj<rec_data_hook> hook = program.recording_hook()) hook->confirm(data);
}

void recording_resend(session_program_ifc_imp& program) {
  if (const vexa_abi::refc_obj<rec_data_hook> hook = program.recording_hook()) hook->resend();
}

}  // namespace quor_lumvar
