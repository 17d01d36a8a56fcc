#include "filexfer/audit.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"

namespace ft_audit {

namespace {

std::atomic<int64_t> g_group_id{0};
std::atomic<int64_t> g_record_id{0};

// The notice texts by type and state.
const std::map<std::pair<std::string, std::string>, std::string>& notice_table() {
  static const std::map<std::pair<std::string, std::string>, std::string> table{
      {{"list", "request"}, "[]The {{origin}} requested to view a directory."},
      {{"list", "done"}, "[]The {{origin}} viewed a directory."},
      {{"list", "refresh"}, "[]The {{origin}} refreshed a directory."},
      {{"rm", "request"}, "[]The {{origin}} requested to delete a file/directory."},
      {{"rm", "done"}, "[]The {{origin}} deleted a file/directory."},
      {{"mv", "request"}, "[]The {{origin}} requested to rename a file/directory."},
      {{"mv", "done"}, "[]The {{origin}} renamed a file/directory."},
      {{"mkdir", "request"}, "[]The {{origin}} requested to create a directory."},
      {{"mkdir", "done"}, "[]The {{origin}} created a directory."},
      {{"permission", "request"}, "[]The {{origin}} requested permission to view files."},
      {{"permission", "grant"}, "[]The {{origin}} granted permission to view files to the {{target}}."},
      {{"permission", "deny"}, "[]The {{origin}} denied the {{target}} permission to view files."},
      {{"permission", "revoke"}, "[]The {{origin}} revoked permission to view files from the {{target}}."},
      {{"transfer", "request"}, "[]The {{origin}} requested a transfer."},
      {{"transfer", "start"}, "[]Transfer has started."},
      {{"transfer", "pause"}, "[]The {{origin}} paused a transfer."},
      {{"transfer", "continue"}, "[]The {{origin}} resumed a transfer."},
      {{"transfer", "cancel"}, "[]The {{origin}} cancelled a transfer."},
      {{"transfer", "finish"}, "[]Transfer has finished."},
      {{"transfer", "done"}, "[]Transfer is complete."},
      {{"desktop_directory", "request"}, "[]{{origin}} requested information about desktop directory."},
      {{"desktop_directory", "done"}, "[]{{origin}} received information about desktop directory."},
      {{"drop_location", "request"}, "[]The {{origin}} requested information about the default transfer location."},
      {{"drop_location", "done"}, "[]The {{origin}} received information about the default transfer location."},
      {{"manager", "open"}, "[]The {{origin}} opened the File Manager."},
  };
  return table;
}

std::string value_of(const record_values& values, const std::string& key) {
  for (const auto& [name, value] : values) {
    if (name == key) return value;
  }
  return {};
}

std::string side_word(const std::string& side) { return side == "desk" ? "operator" : "client"; }

// The records of one history key; the map of keys keeps them for the life
// of the process.
class audit_history final : public vexa::refc_obj_class {
public:
  void append(quorjson::element record, const vexa::refc_obj<ft_common::v4_ifc>& session) {
    bool schedule = false;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      records_.push_back(std::move(record));
      if (records_.size() > k_history_limit) records_.pop_front();
      schedule = !count_pending_;
      count_pending_ = true;
    }
    if (!schedule) return;
    const vexa::refc_obj<audit_history> self(this);
    // Records come in bursts (one transfer writes several per file); the
    // page hears of them once a burst is over.
    try {
      vexa::schedule_task(vexa::relative_time() + 200, vexa::stt_absolute, true,
                          vexa::runnable_of([self, session] { self->publish_count(*session); }));
    } catch (...) {
      const std::lock_guard<std::mutex> hold(mutex_);
      count_pending_ = false;
    }
  }

  quorjson::element page(const quorjson::element& request) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto count = static_cast<long long>(records_.size());
    long long from = 0;
    long long to = count;
    quorjson::simplify(request.c_get("from"), from);
    quorjson::simplify(request.c_get("to"), to);
    quorjson::element answer;
    if (from < 0 || from >= to || to > count) return answer;
    auto& data = answer["data"].make_array();
    for (long long i = from; i < to; ++i) data.push_back(records_[static_cast<size_t>(i)]);
    answer["total"].make_number() = count;
    return answer;
  }

private:
  void publish_count(ft_common::v4_ifc& session) {
    const std::lock_guard<std::mutex> hold(mutex_);
    count_pending_ = false;
    try {
      session.set_audit_count(static_cast<int64_t>(records_.size()));
    } catch (...) {
    }
  }

  std::mutex mutex_;
  std::deque<quorjson::element> records_;  // mutex_
  bool count_pending_ = false;             // mutex_
};

vexa::refc_obj<audit_history> history_of(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, vexa::refc_obj<audit_history>> histories;
  const std::lock_guard<std::mutex> hold(mutex);
  vexa::refc_obj<audit_history>& found = histories[key];
  if (!found) found.reset(new audit_history);
  return found;
}

quorjson::element history_record(const record_values& values) {
  quorjson::element record;
  record.make_object();
  for (const auto& [key, value] : values) record[key].make_string() = value;
  if (!record.c_get("timestamp")) record["timestamp"].make_number() = vexa::absolute_time_t();
  if (!record.c_get("id")) record["id"].make_string() = "id_" + std::to_string(++g_record_id);
  return record;
}

class audit_impl;

class audit_request_impl final : public audit_request {
public:
  audit_request_impl(const vexa::refc_obj<audit_impl>& audit, bool client_side, bool remote_command,
                     const record_values& opening)
      : audit_(audit), client_side_(client_side), remote_command_(remote_command), values_(opening) {}

  quorjson::element finish(const vexa::svar2<quorjson::element>& result) override;
  void mark_quiet() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    quiet_ = true;
  }
  std::string event_group_id() override { return value_of(values_, "event_group_id"); }

private:
  ~audit_request_impl() override {
    bool unfinished = false;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      unfinished = static_cast<bool>(audit_);
    }
    if (!unfinished) return;
    try {
      finish(vexa::svar2<quorjson::element>::of_exception(vexa::exception("audit finish not called")));
    } catch (...) {
    }
  }

  std::mutex mutex_;
  vexa::refc_obj<audit_impl> audit_;  // mutex_; taken by the first finish
  bool quiet_ = false;                // mutex_
  const bool client_side_;
  const bool remote_command_;
  // event_group_id, type, state, source, destination, target, origin.
  const record_values values_;
};

class audit_impl final : public audit_object {
public:
  audit_impl(plugin_abi::audit_ifc* sink, const vexa::refc_obj<ft_common::v4_ifc>& session)
      : sink_(sink),
        session_(session),
        client_side_(session->is_client_side()),
        history_(history_of(session->history_key())) {}

  int32_t level() override {
    const auto sink = current_sink();
    return sink ? sink->level() : 0;
  }

  void close() override {
    vexa_abi::refc_obj<plugin_abi::audit_ifc> sink;
    {
      const vexa::rec_lock hold(mutex_);
      std::swap(sink, sink_);
    }
    if (!sink) return;
    try {
      sink->close();
    } catch (...) {
    }
  }

  void write(int32_t level, const record_values& fields) override { write_record(level, "filexfer", "", fields); }

  void write_record(int32_t kind, const std::string& category, const std::string& text,
                    const record_values& values) override {
    if (const auto sink = current_sink()) {
      const std::string notice = text.empty() ? notice_text(values, *session_) : text;
      std::vector<xapi_view<std::string>> fields;
      fields.reserve(values.size() * 2);
      for (const auto& [key, value] : values) {
        fields.push_back({xapi_in<std::string>::local(), &key});
        fields.push_back({xapi_in<std::string>::local(), &value});
      }
      sink->write(kind, xapi_in<std::string>::local(), &category, xapi_in<std::string>::local(), &notice, values.size(),
                  fields.data(), plugin_abi::result_out{nullptr, nullptr});
    }
    if (kind == k_session_audit) history_->append(history_record(values), session_);
  }

  quorjson::element history_page(const quorjson::element& request) override { return history_->page(request); }

  vexa::refc_obj<audit_request> begin_request(const std::string& command, const quorjson::element& request,
                                              bool from_peer) override {
    const bool remote_command = vexa::ends_with(command, ".remote");
    std::string type = command.substr(0, command.find(".remote"));
    if (type == "send_dest") type = "transfer";

    std::string state = "request";
    if (type == "list") {
      if (text_member(request, "refresh") == "refresh") state = "refresh";
    } else if (type == "permission") {
      state = text_member(request, "action");
    }

    std::vector<std::string> files;
    if (const auto* items = request.c_get("files") ? request.c_get("files")->c_array() : nullptr) {
      for (const quorjson::element& item : *items) files.push_back(item.to_stdstring());
    }
    const std::string source =
        type == "list" || type == "permission" ? text_member(request, "n") : (files.empty() ? "" : files[0]);
    const std::string destination = type == "mv" && files.size() >= 2 ? files[1] : text_member(request, "destination");
    const std::string target = remote_command == client_side_ ? "desk" : "client";
    const std::string origin = from_peer == client_side_ ? "desk" : "client";

    const record_values opening{{"event_group_id", new_event_group_id()},
                                {"type", type},
                                {"state", state},
                                {"source", source},
                                {"destination", destination},
                                {"target", target},
                                {"origin", origin}};
    vexa::refc_obj<audit_request> made(
        new audit_request_impl(vexa::refc_obj<audit_impl>(this), client_side_, remote_command, opening));
    if (command != "permission") write_record(k_session_audit, "filexfer", "", opening);
    return made;
  }

private:
  static std::string text_member(const quorjson::element& request, const char* key) {
    const quorjson::element* member = request.c_get(key);
    return member ? member->to_stdstring() : std::string();
  }

  vexa_abi::refc_obj<plugin_abi::audit_ifc> current_sink() {
    const vexa::rec_lock hold(mutex_);
    return sink_;
  }

  vexa::rec_mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::audit_ifc> sink_;  // mutex_
  const vexa::refc_obj<ft_common::v4_ifc> session_;
  const bool client_side_;
  const vexa::refc_obj<audit_history> history_;
};

quorjson::element audit_request_impl::finish(const vexa::svar2<quorjson::element>& result) {
  quorjson::element reply;
  std::string error;
  if (result.tag() == 1) {
    reply = result.value();
    if (!reply.c_get("status")) reply["status"].make_number() = 200;
  } else {
    error = result.tag() == 2 ? result.error().description() : std::string();
    reply["status"].make_number() = 500;
    reply["description"].make_string() = error;
  }

  vexa::refc_obj<audit_impl> audit;
  bool quiet = false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    std::swap(audit, audit_);
    quiet = quiet_;
  }
  if (!audit) return reply;

  const quorjson::element& status_value = *reply.c_get("status");
  const long long* status_number = status_value.c_number();
  const std::string status = status_number ? std::to_string(*status_number) : status_value.to_stdstring();
  if (quiet && status == "200") return reply;

  const std::string type = value_of(values_, "type");
  std::string state = "done";
  std::string origin = value_of(values_, "origin");
  if (type == "transfer" && status != "200") {
    state = "cancel";
    origin = remote_command_ == client_side_ ? "desk" : "client";
  } else if (type == "permission") {
    state = value_of(values_, "state");
  }
  audit->write_record(k_session_audit, "filexfer", "",
                      {{"event_group_id", value_of(values_, "event_group_id")},
                       {"type", type},
                       {"state", state},
                       {"source", value_of(values_, "source")},
                       {"destination", value_of(values_, "destination")},
                       {"target", value_of(values_, "target")},
                       {"origin", origin},
                       {"status", status},
                       {"error", error}});
  return reply;
}

}  // namespace

std::string new_event_group_id() { return "id_" + std::to_string(++g_group_id); }

std::string notice_text(const record_values& values, ft_common::v4_ifc& session) {
  const auto found = notice_table().find({value_of(values, "type"), value_of(values, "state")});
  if (found == notice_table().end()) return {};
  std::string text = found->second;
  vexa::replace_all(text, "{{origin}}", side_word(value_of(values, "origin")));
  vexa::replace_all(text, "{{target}}", side_word(value_of(values, "target")));
  return session.translate(text);
}

vexa::refc_obj<audit_object> make_audit(plugin_abi::audit_ifc* sink, const vexa::refc_obj<ft_common::v4_ifc>& session) {
  return vexa::refc_obj<audit_object>(new audit_impl(sink, session));
}

}  // namespace ft_audit
