#include "common/webapi/session_list.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "base/threads/time.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/webapi/webapi2utils.h"
#include "flags/item.h"

namespace quor_lumvar {

namespace {

flag::item g_additional_info("2022-03-17 QUORLUMVAR-5985 show additional info in session list", true);

constexpr const char* k_list_method = "quorlumvar/session/list/1";
constexpr const char* k_info_method = "quorlumvar/session/info/1";
constexpr const char* k_info_method_newer = "quorlumvar/session/info/4";
// How long a round stays open after the server refused the list, so that
// the pages' refreshes meanwhile do not ask again.
constexpr int64_t k_error_hold_ms = 300000;

const vexa::errlog& sessions_log() {
  static const vexa::errlog log("sessions");
  return log;
}

// Status codes of a session and their texts, both ways.
const char* const k_status_texts[] = {"waiting for client", "active", "paused", "finished", "cancelled"};
constexpr int32_t k_status_active = 1;

std::string status_text(int32_t status) {
  if (status < 0 || status >= static_cast<int32_t>(std::size(k_status_texts))) return "active";
  return k_status_texts[status];
}

int32_t status_code(const std::string& text) {
  for (int32_t code = 0; code < static_cast<int32_t>(std::size(k_status_texts)); ++code) {
    if (text == k_status_texts[code]) return code;
  }
  return k_status_active;
}

// An id becomes a member name of the sessions node; one that is empty or
// holds a path step would write into another part of the tree.
bool usable_id(const std::string& id) { return !id.empty() && id.find_first_of(".[]") == std::string::npos; }

// The text at path (a string of either kind), or none.
std::optional<std::string> text_at(const quorjson::element& value, const std::string& path) {
  std::string text;
  if (!quorjson::simplify<std::string>(value.c_get(path), text)) return std::nullopt;
  return text;
}

// The node of a grid's list in the process's state tree, held for the life
// of the updater. The node's clear removes the value at its path, which is
// how a session leaves the list.
class tree_sessions_node final : public i_sessions_node {
 public:
  explicit tree_sessions_node(plugin_abi::state_ifc* node) : node_(node) {}

  bool get(const std::string& path, quorjson::element& out) override { return node_.try_get(path, out); }
  void set(const std::string& path, const quorjson::element& value) override { plugin::state_set(node_, path, value); }
  void erase(const std::string& path) override { node_.ifc()->clear(xapi_in<std::string>::local(), &path); }
  vexa::fut<quorjson::element> call(const std::string& path, const quorjson::element& argument) override {
    return node_.call(path, argument);
  }

 private:
  const plugin_abi::state_ref node_;
};

class lumvar_state_updater_impl final : public i_sessions_updater {
 public:
  using client_ref = vexa::refc_obj<vexa::webapi2::i_client>;

  lumvar_state_updater_impl(std::string grid, vexa::refc_obj<i_sessions_node> node, const vexa::executor& target)
      : grid_(std::move(grid)), node_(std::move(node)), executor_(target) {}

  void refresh(const client_ref& client) override {
    const int32_t n = busy_.fetch_add(1) + 1;
    post([this, client, first = n == 1] { begin_refresh(client, first); });
    if (n != 1) return;
    quorjson::element arguments;
    arguments["status"].make_string() = "any";
    const vexa::fut<quorjson::element> answer = webapi2utils::call(client, k_list_method, arguments);
    when_done(answer, [this, client, answer] { finalize_list(client, answer); });
  }

  void session_added(const std::string& id, const std::string& path) override {
    post_for(id, [this, id, path] {
      session_info& info = record(id);
      info.owner = true;
      info.path = path;
      if (publish(id)) set_fields(id, {{"path", info.path}, {"code", info.code}});
    });
  }

  void session_removed(const std::string& id) override {
    post_for(id, [this, id] {
      session_info& info = record(id);
      info.owner = false;
      info.listed = false;
      publish(id);
    });
  }

  void code_changed(const std::string& id, const std::string& code) override {
    post_for(id, [this, id, code] {
      record(id).code = code;
      if (publish(id)) set_fields(id, {{"code", code}});
    });
  }

  void session_renamed(const std::string& old_id, const std::string& new_id) override {
    if (!usable_id(old_id) || !usable_id(new_id)) {
      sessions_log().log_fmt_s("ignoring session id %1%", usable_id(old_id) ? new_id : old_id);
      return;
    }
    post([this, old_id, new_id] {
      session_info& renamed = record(new_id);
      session_info& old = record(old_id);
      renamed.owner = true;
      old.owner = false;
      renamed.path = old.path;
      renamed.code = old.code;
      old.path.clear();
      old.code.clear();
      if (publish(new_id)) {
        set_fields(new_id, {{"path", renamed.path}, {"code", renamed.code}});
        pending_.insert(new_id);
      }
      // The server may still list the old id for a while; its entry then
      // points at the renamed session's path, marked as stale.
      if (publish(old_id)) set_fields(old_id, {{"path", renamed.path + "_"}});
    });
  }

  void session_connected(const std::string& id) override {
    post_for(id, [this, id] {
      session_info& info = record(id);
      if (!publish(id)) return;
      pending_.insert(id);
      info.connected = true;
      info.status = k_status_active;
      set_fields(id, {{"status", status_text(k_status_active)}});
    });
  }

  void mark_dirty(const std::string& id) override {
    post_for(id, [this, id] { pending_.insert(id); });
  }

  void mark_all_dirty() override {
    post([this] { full_refresh_ = true; });
  }

 private:
  struct session_info : vexa::refc_obj_class {
    std::string code;
    std::string path;
    bool owner = false;
    // The server's list holds the session and its details are asked for
    // or known.
    bool listed = false;
    bool connected = false;
    int64_t created_on = vexa::absolute_time();
    int32_t status = 0;
  };

  // Runs work on the updater's executor, keeping the updater alive until
  // it has run.
  template <class F>
  void post(F work) {
    vexa::refc_obj<lumvar_state_updater_impl> self(this);
    executor_.execute(vexa::runnable_of([self, work = std::move(work)]() mutable { work(); }));
  }

  template <class F>
  void post_for(const std::string& id, F work) {
    if (!usable_id(id)) {
      sessions_log().log_fmt_s("ignoring session id %1%", id);
      return;
    }
    post(std::move(work));
  }

  // Runs work on the updater's executor once answer is complete.
  template <class F>
  void when_done(const vexa::fut<quorjson::element>& answer, F work) {
    vexa::refc_obj<lumvar_state_updater_impl> self(this);
    answer.then(vexa::executor::immediate(),
                vexa::runnable_of([self, work = std::move(work)]() mutable { self->post(std::move(work)); }));
  }

  void begin_refresh(const client_ref& client, bool first) {
    client_ = client;
    if (!first) step_done();
  }

  void step_done() {
    if (busy_.fetch_sub(1) - 1 != 0) return;
    const client_ref client = std::exchange(client_, client_ref());
    if (!pending_.empty() && client) refresh(client);
  }

  void finalize_list(const client_ref& client, const vexa::fut<quorjson::element>& answer) {
    const std::set<std::string> pending = std::exchange(pending_, {});
    const bool full_refresh = std::exchange(full_refresh_, false);
    if (const vexa::exception* failure = answer.exception()) {
      sessions_log().log_fmt_s("finalize_list exception %1%", failure->description());
      step_done();
      return;
    }
    const quorjson::element& result = answer.get();
    if (const std::optional<std::string> code = text_at(result, "result.code"); code && *code != "OK") {
      hold_after_refusal(result, *code);
      return;
    }
    const quorjson::element* listed_ids = result.c_get("data.databaseIds");
    if (!listed_ids || !listed_ids->c_array()) {
      sessions_log().log_fmt("finalize_list error: no dbids");
      step_done();
      return;
    }
    std::vector<std::string> ids;
    for (const quorjson::element& entry : *listed_ids->c_array()) {
      std::string id;
      if (quorjson::simplify<std::string>(&entry, id)) ids.push_back(std::move(id));
    }
    const std::vector<int64_t> sizes = group_sizes(result, ids.size());

    // A session the server no longer lists leaves the list, unless it is
    // one of this program's: that one shows its own entry again rather
    // than the server's last details.
    const std::set<std::string> still_listed(ids.begin(), ids.end());
    std::vector<std::string> gone;
    for (const auto& [id, info] : sessions_) {
      if (still_listed.count(id)) continue;
      info->listed = false;
      gone.push_back(id);
    }
    for (const std::string& id : gone) publish(id);

    // sizes[g] ids in a row have the status g. Ids left over once the
    // sizes are used up form one last group, so none of them is lost.
    size_t next = 0;
    for (size_t group = 0; next < ids.size(); ++group) {
      const size_t count = group < sizes.size() ? static_cast<size_t>(sizes[group]) : ids.size() - next;
      for (size_t end = next + std::min(count, ids.size() - next); next < end; ++next) {
        // An id that would be a tree path keeps its place in its group but
        // is never asked for or written.
        if (!usable_id(ids[next])) {
          sessions_log().log_fmt_s("ignoring session id %1%", ids[next]);
          continue;
        }
        query_details(client, ids[next], static_cast<int64_t>(group), full_refresh, pending);
      }
    }
    step_done();
  }

  // The integer entries of "data.statusSizes", a negative one counting as
  // 0; fewer than three are padded with three entries of the number of ids.
  static std::vector<int64_t> group_sizes(const quorjson::element& result, size_t id_count) {
    std::vector<int64_t> sizes;
    const quorjson::element* listed = result.c_get("data.statusSizes");
    if (listed && listed->c_array()) {
      for (const quorjson::element& entry : *listed->c_array()) {
        if (const long long* size = entry.c_number()) sizes.push_back(*size < 0 ? 0 : *size);
      }
    }
    if (sizes.size() < 3) sizes.insert(sizes.end(), 3, static_cast<int64_t>(id_count));
    return sizes;
  }

  void query_details(const client_ref& client, const std::string& id, int64_t group, bool full_refresh,
                     const std::set<std::string>& pending) {
    session_info& info = record(id);
    if (info.status == group && info.listed && !full_refresh && !pending.count(id)) return;
    info.listed = true;
    busy_.fetch_add(1);
    quorjson::element arguments;
    arguments["rights"].make_string() = "show";
    arguments["databaseId"].make_string() = id;
    const vexa::fut<quorjson::element> answer =
        g_additional_info.enabled() ? webapi2utils::call_with_fallback(grid_, executor_.as_executor(), client,
                                                                       k_info_method_newer, k_info_method, arguments)
                                    : webapi2utils::call(client, k_info_method, arguments);
    when_done(answer, [this, id, answer] { finalize_info(id, answer); });
  }

  // The server refused the list: the user is told, and the round stays
  // open so that refreshes meanwhile are merged into it instead of asking
  // again at once.
  void hold_after_refusal(const quorjson::element& result, const std::string& code) {
    sessions_log().log_fmt_s("error during session query: %1%", result.c_get("result.code")->to_javascript());
    quorjson::element message;
    message["text"].make_string() = text_at(result, "result.description").value_or(code);
    vexa::fut<quorjson::element> shown;
    try {
      shown = node_->call("message.async", message);
    } catch (const vexa::exception& e) {
      sessions_log().log_fmt_s("message.async failed: %1%", e.description());
      shown.set_exception(e);
    }
    // Whether the message could be shown or not, the hold is the same.
    when_done(shown, [this] {
      vexa::refc_obj<lumvar_state_updater_impl> self(this);
      vexa::schedule_task_executor(vexa::relative_time() + k_error_hold_ms, vexa::stt_absolute, executor_.as_executor(),
                                   vexa::runnable_of([self] { self->step_done(); }));
    });
  }

  void finalize_info(const std::string& id, const vexa::fut<quorjson::element>& answer) {
    session_info& info = record(id);
    info.listed = false;
    if (const vexa::exception* failure = answer.exception()) {
      vexa::fmt line("finalize_info exception %2%: %1%");
      line.add(failure->description()).add(id);
      sessions_log().log(line.str());
    } else if (const quorjson::element* details = answer.get().c_get("data.info"); details && details->c_object()) {
      quorjson::element entry = *details;
      info.listed = true;
      // A status of another kind reads as the empty text.
      const std::string status = text_at(entry, "status").value_or("");
      entry["status"].make_string() = status;
      info.status = status_code(status);
      if (info.connected && info.status == 0) {
        info.status = k_status_active;
        entry["status"].make_string() = status_text(k_status_active);
      }
      if (!info.path.empty()) entry["path"].make_string() = info.path;
      write_entry(id, entry);
    } else {
      sessions_log().log_fmt_s("finalize_info error: no info for %1%", id);
    }
    publish(id);
    step_done();
  }

  // Whether the session stays in the list; writes the entry of a session
  // of this program that the server does not report, removes the others.
  bool publish(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return false;
    const session_info& info = *found->second;
    if (info.listed) return true;
    if (info.owner) {
      quorjson::element entry;
      entry["dbid"].make_string() = id;
      entry["owner"].make_string() = "true";
      entry["status"].make_string() = status_text(info.status);
      entry["createdOn"].make_number() = info.created_on;
      if (!info.path.empty()) entry["path"].make_string() = info.path;
      if (!info.code.empty()) entry["code"].make_string() = info.code;
      write_entry(id, entry);
      return true;
    }
    node_->erase(id);
    sessions_.erase(found);
    return false;
  }

  // Unchanged entries are not written again, so watchers of the list only
  // hear of real changes.
  void write_entry(const std::string& id, const quorjson::element& entry) {
    quorjson::element current;
    if (node_->get(id, current) && current.equal(entry)) return;
    node_->set(id, entry);
  }

  void set_fields(const std::string& id, const std::vector<std::pair<const char*, std::string>>& fields) {
    for (const auto& [name, text] : fields) {
      quorjson::element value;
      value.make_string() = text;
      node_->set(id + "." + name, value);
    }
  }

  session_info& record(const std::string& id) {
    vexa::refc_obj<session_info>& info = sessions_[id];
    if (!info) info.reset(new session_info);
    return *info;
  }

  const std::string grid_;
  const vexa::refc_obj<i_sessions_node> node_;
  std::map<std::string, vexa::refc_obj<session_info>> sessions_;
  std::set<std::string> pending_;
  bool full_refresh_ = true;
  vexa::queued_executor executor_;
  // The running list query, the running detail queries and the refreshes
  // not yet taken in.
  std::atomic<int32_t> busy_{0};
  client_ref client_;
};

}  // namespace

std::string sessions_node_path(const std::string& grid) {
  return "grids." + vexa::urlencode(grid, vexa::urlencode_strict, true) + ".sessions";
}

vexa::refc_obj<i_sessions_updater> create_sessions_updater(const std::string& grid,
                                                           const vexa::refc_obj<i_sessions_node>& node,
                                                           const vexa::executor& target) {
  return vexa::refc_obj<i_sessions_updater>(new lumvar_state_updater_impl(grid, node, target));
}

vexa::refc_obj<i_sessions_updater> get_sessions_updater(const std::string& grid) {
  static std::mutex registry_lock;
  static auto* registry = new std::map<std::string, vexa::refc_obj<i_sessions_updater>>;
  std::lock_guard<std::mutex> guard(registry_lock);
  const auto found = registry->find(grid);
  if (found != registry->end()) return found->second;
  plugin_abi::state_ifc* root = plugin::get_root_state();
  if (!root) throw vexa::exception("get_sessions_updater: the plug-in host has not started");
  const vexa::refc_obj<i_sessions_node> node(
      new tree_sessions_node(plugin_abi::state_ref(root).child(sessions_node_path(grid))));
  return registry->emplace(grid, create_sessions_updater(grid, node, vexa::scheduler_pool())).first->second;
}

}  // namespace quor_lumvar
