#include "state_tree.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../texts/exception_text.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "base/tasks/xapi_fut.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/settings/settings.h"

namespace plugin::impl {

using quor_lumvar::exception_text;

namespace {

using quorjson::element;
using handler_ref = vexa_abi::refc_obj<plugin_abi::state_callback_ifc>;
using string_table = xapi_in<std::string>;
using future_table = xapi_fut<element>;
using element_future = vexa::fut<element>;
using element_fut_xapi = vexa::fut_xapi<element>;

const vexa::errlog& tree_log() {
  static const vexa::errlog log("state_impl");
  return log;
}

std::string text_of(const string_table* table, const void* text) {
  return text ? string_table::str(table, text) : std::string();
}

// A handler path names one member: no empty name between dots, and none of
// the characters that the document reads as array steps. Anything else
// would publish under "callbacks" outside the handler's own key. A prefix
// handler may end in one dot, which keeps "talk." from answering
// "talkative".
bool plain_path(const std::string& path, bool prefix) {
  const std::string_view names =
      prefix && path.size() > 1 && path.back() == '.' ? std::string_view(path).substr(0, path.size() - 1) : path;
  if (names.empty() || names.front() == '.' || names.back() == '.') return false;
  if (names.find("..") != std::string::npos) return false;
  return names.find_first_of("[]*") == std::string::npos;
}

void log_handler_change(bool add, const std::string& full, bool prefix) {
  tree_log().log(vexa::fmt("handler %1% \"%2%%3%\"").add(add ? "add" : "del").add(full).add(prefix ? "*" : "").str());
}

// One registration: the handler, how many leading characters of the full
// path belong to the node it was registered through, and the group it
// stands for when it is a broadcast handler.
struct entry {
  handler_ref handler;
  size_t prefix_length = 0;
  std::string group;
};

// The process's handlers. Its mutex is never held while a handler, the
// missing-handler hook or a watcher runs.
struct state_callback_ifc_impl {
  vexa::rec_mutex mutex;
  std::map<std::string, entry> exact;
  std::map<std::string, entry> prefix;
  std::map<std::string, std::map<std::string, entry>> groups;
  vexa::refc_obj<quor_lumvar::configuration_i> published = quor_lumvar::configuration_simple("callbacks");
};

state_callback_ifc_impl& handlers() {
  static state_callback_ifc_impl* const r = new state_callback_ifc_impl;  // outlives every node, never freed
  return *r;
}

// The handler list under "callbacks": the path with its dots made
// underscores ("*" added for a prefix handler) names the entry, the value
// is the path, null once the handler is gone.
void publish(const std::string& path, bool prefix, bool present) {
  std::string key = path;
  std::replace(key.begin(), key.end(), '.', '_');
  if (prefix) key += '*';
  element value;
  if (present) value.make_string() = path;
  handlers().published->set_value(key, value);
}

// The hook of the GUI for calls nobody handles, looked up once the host
// interface exists.
plugin::missing_handler_ifc* missing_handler_api() {
  static std::once_flag once;
  static plugin::missing_handler_ifc* api = nullptr;
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) return nullptr;
  std::call_once(once, [host] {
    if (host->version() >= 9) api = static_cast<plugin::missing_handler_ifc*>(host->query_api(k_missing_handler_api));
  });
  return api;
}

// Collects the results of one broadcast call and completes the caller's
// future with the array of the values, in the order they came; failed
// members are left out.
class call_return final : public vexa::refc_obj_class {
public:
  call_return(size_t members, const future_table* table, void* caller)
      : remaining_(members), table_(table), caller_(table->xapi_copy(caller)) {
    results_.make_array();
    ++broadcast_return_count();
  }
  ~call_return() override {
    // Nobody is left to answer: the caller must not wait for ever.
    if (!done_) table_->xapi_set_exception(caller_, "no handler");
    table_->xapi_del(caller_);
    --broadcast_return_count();
  }

  // value: the member's result, or null when it failed.
  void outcome(const element* value) {
    element finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value) results_.make_array().push_back(*value);
      if (--remaining_ != 0) return;
      finished = results_;
      done_ = true;
    }
    table_->xapi_set(caller_, xapi_in<element>::local(), &finished);
  }

private:
  std::mutex mutex_;
  size_t remaining_;
  element results_;
  bool done_ = false;
  const future_table* table_;
  void* caller_;
};

// Stands in the exact map for a member of a broadcast group: a call to
// any member's path reaches every member of the group.
class state_callback_proxy_broadcast final : public plugin_abi::state_callback_ifc {
public:
  explicit state_callback_proxy_broadcast(std::string group) : group_(std::move(group)) { ++broadcast_state_count(); }

  void add_ref() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  int32_t state_callback_f(const string_table*, const void*, const xapi_in<element>* argument_t,
                           const void* argument, const future_table* result_t, void* result) override;

private:
  ~state_callback_proxy_broadcast() { --broadcast_state_count(); }

  struct member {
    std::string path;
    handler_ref handler;
  };

  std::atomic<int32_t> count_{0};
  const std::string group_;
};

int32_t state_callback_proxy_broadcast::state_callback_f(const string_table*, const void*,
                                                         const xapi_in<element>* argument_t, const void* argument,
                                                         const future_table* result_t, void* result) {
  std::vector<member> members;
  {
    state_callback_ifc_impl& r = handlers();
    vexa::rec_lock lock(r.mutex);
    const auto group = r.groups.find(group_);
    if (group != r.groups.end()) {
      for (const auto& [full, e] : group->second) members.push_back({full.substr(e.prefix_length), e.handler});
    }
  }
  // A group emptied since the call was routed has nobody to answer: the
  // collector fails the call with "no handler" as it goes.
  const vexa::refc_obj<call_return> collector(new call_return(members.size(), result_t, result));
  for (const member& m : members) {
    const element_future f;
    void* handle = element_fut_xapi::handle(f);
    int32_t code = 1;
    try {
      code = m.handler->state_callback_f(string_table::local(), &m.path, argument_t, argument,
                                         element_fut_xapi::table(), handle);
    } catch (...) {
      tree_log().log_fmt_s("broadcast member failed: %1%", exception_text(std::current_exception(), "NA"));
    }
    element_fut_xapi::xapi_del(handle);
    if (code != 0) {
      // A member that refused will never set its future.
      collector->outcome(nullptr);
      continue;
    }
    // The continuation holds f until f completes; a member that took the
    // call and dropped its future unset would keep the collector waiting.
    f.then(vexa::executor::immediate(), vexa::runnable_of([collector, f] {
             collector->outcome(f.status() == vexa::fut_set ? &f.get() : nullptr);
           }));
  }
  return 0;
}

class state_ifc_impl final : public plugin_abi::state_ifc {
public:
  explicit state_ifc_impl(std::string path)
      : path_(std::move(path)), configuration_(quor_lumvar::configuration_simple(path_)), registry_(handlers()) {
    ++state_ifc_count();
  }

  void add_ref() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  int32_t version() override { return 6; }

  state_ifc* child(const path_table* path_t, const void* path) override {
    return new state_ifc_impl(quorjson::prefix_path(path_, text_of(path_t, path)));
  }
  state_ifc* clone() override { return new state_ifc_impl(path_); }

  int32_t set(const path_table* path_t, const void* path, const value_table* value_t, const void* value,
              int32_t) override;
  int32_t get(const path_table* path_t, const void* path, const out_table* out_t, void* out) override;
  int32_t size(const path_table* path_t, const void* path) override;
  int32_t clear(const path_table* path_t, const void* path) override;
  int32_t notify_set(const path_table* path_t, const void* path, plugin_abi::state_notify_ifc* notify, bool add,
                     bool immediate) override;
  int32_t handler_set(const path_table* path_t, const void* path, plugin_abi::state_callback_ifc* handler,
                      bool add) override {
    return handler_set(path_t, path, handler, add, false);
  }
  int32_t call(const path_table* path_t, const void* path, const value_table* argument_t, const void* argument,
               const future_table* result_t, void* result) override {
    return call(path_t, path, argument_t, argument, result_t, result, true);
  }
  int32_t handler_set(const path_table* path_t, const void* path, plugin_abi::state_callback_ifc* handler, bool add,
                      bool prefix) override;
  int32_t settings_init() override;
  int32_t settings_get_text(const path_table* path_t, const void* path, const xapi_out<std::string>* text_t,
                            void* text, const origin_in* origin_in_t, const void* origin_in_v,
                            const origin_out* origin_out_t, void* origin_out_v) override;
  int32_t settings_set_text(const path_table* path_t, const void* path, const xapi_in<std::string>* text_t,
                            const void* text, const origin_in* origin_t, const void* origin) override;
  int32_t settings_get(const path_table* path_t, const void* path, const out_table* value_t, void* value,
                       const origin_in* origin_in_t, const void* origin_in_v, const origin_out* origin_out_t,
                       void* origin_out_v) override;
  int32_t settings_set(const path_table* path_t, const void* path, const value_table* value_t, const void* value,
                       const origin_in* origin_t, const void* origin) override;
  int32_t settings_erase(const path_table* path_t, const void* path, const origin_in* origin_t,
                         const void* origin) override;
  int32_t call(const path_table* path_t, const void* path, const value_table* argument_t, const void* argument,
               const future_table* result_t, void* result, bool missing_handler) override;
  int32_t broadcast_init(const path_table* path_t, const void* path, const path_table* name_t,
                         const void* name) override;
  void destroy() override { delete this; }
  void path(plugin_abi::result_out out) override {
    const netbuf text = netbuf::from_string(path_);
    out.function(out.user, text.get_ptr());
  }

private:
  ~state_ifc_impl() override;

  // Both throw vexa::exception ("manage") when the registry refuses; a
  // removal names the group it emptied, if any.
  void add_handler(const std::string& full, size_t prefix_length, plugin_abi::state_callback_ifc* handler,
                   bool prefix);
  void remove_handler(const std::string& full, plugin_abi::state_callback_ifc* handler, bool prefix,
                      std::string& emptied_group);
  // The node's settings object, empty before settings_init.
  vexa::refc_obj<quor_lumvar::settings> settings_object() {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return settings_;
  }

  std::atomic<int32_t> count_{0};
  const std::string path_;
  vexa::refc_obj<quor_lumvar::configuration_i> configuration_;
  state_callback_ifc_impl& registry_;
  // The handlers registered through this node, guarded by the registry's
  // mutex.
  std::map<std::string, handler_ref> exact_;
  std::map<std::string, handler_ref> prefix_;
  std::mutex settings_mutex_;
  vexa::refc_obj<quor_lumvar::settings> settings_;
};

state_ifc_impl::~state_ifc_impl() {
  // Handlers live exactly as long as the node they were registered
  // through; a refusal here must not end the process, so it is logged and
  // the next handler is removed.
  for (const bool prefix : {false, true}) {
    std::map<std::string, handler_ref> own;
    {
      vexa::rec_lock lock(registry_.mutex);
      own = prefix ? prefix_ : exact_;
    }
    for (const auto& [full, handler] : own) {
      log_handler_change(false, full, prefix);
      try {
        std::string emptied_group;
        remove_handler(full, handler.raw(), prefix, emptied_group);
        publish(full, prefix, false);
        if (!emptied_group.empty()) publish(emptied_group, false, false);
      } catch (...) {
        tree_log().log_fmt_s("failed: %1%", exception_text(std::current_exception(), "NA"));
      }
    }
  }
  settings_.reset();
  configuration_.reset();
  --state_ifc_count();
}

int32_t state_ifc_impl::set(const path_table* path_t, const void* path, const value_table* value_t, const void* value,
                            int32_t) {
  try {
    element copy;
    xapi_in<element>::make(value_t, value, copy);
    const vexa::refc_obj<quor_lumvar::configuration_i> view = configuration_;
    view->set_value(text_of(path_t, path), copy);
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("set failed: %1%", exception_text(std::current_exception(), "NA"));
    return 1;
  }
}

// The reads and the clear must not let an error of the document cross
// into the caller's module either: a read that fails finds nothing, a
// clear that fails answers 1 as set does.
int32_t state_ifc_impl::get(const path_table* path_t, const void* path, const out_table* out_t, void* out) {
  try {
    element value;
    const vexa::refc_obj<quor_lumvar::configuration_i> view = configuration_;
    if (!view->get_value(text_of(path_t, path), value)) return 1;
    out_t->set_(out, xapi_in<element>::local(), &value);
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("get failed: %1%", exception_text(std::current_exception(), "NA"));
    return 1;
  }
}

int32_t state_ifc_impl::size(const path_table* path_t, const void* path) {
  try {
    const vexa::refc_obj<quor_lumvar::configuration_i> view = configuration_;
    return static_cast<int32_t>(view->get_size(text_of(path_t, path)));
  } catch (...) {
    tree_log().log_fmt_s("size failed: %1%", exception_text(std::current_exception(), "NA"));
    return 0;
  }
}

int32_t state_ifc_impl::clear(const path_table* path_t, const void* path) {
  try {
    const vexa::refc_obj<quor_lumvar::configuration_i> view = configuration_;
    view->erase_value(text_of(path_t, path));
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("clear failed: %1%", exception_text(std::current_exception(), "NA"));
    return 1;
  }
}

int32_t state_ifc_impl::notify_set(const path_table* path_t, const void* path, plugin_abi::state_notify_ifc* notify,
                                   bool add, bool immediate) {
  try {
    const vexa::refc_obj<quor_lumvar::configuration_i> view = configuration_;
    view->update_notify_callback(text_of(path_t, path), notify, add, immediate);
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("failed: %1%", exception_text(std::current_exception(), "NA"));
    return 1;
  }
}

void state_ifc_impl::add_handler(const std::string& full, size_t prefix_length, plugin_abi::state_callback_ifc* handler,
                                 bool prefix) {
  if (!handler || !plain_path(full, prefix) ||
      (prefix_length != full.size() && !plain_path(full.substr(prefix_length), prefix))) {
    throw vexa::exception("manage");
  }
  vexa::rec_lock lock(registry_.mutex);
  std::map<std::string, entry>& registered = prefix ? registry_.prefix : registry_.exact;
  if (registered.count(full) != 0) throw vexa::exception("manage");
  registered.emplace(full, entry{handler_ref(handler), prefix_length, {}});
  (prefix ? prefix_ : exact_).emplace(full, handler_ref(handler));
}

void state_ifc_impl::remove_handler(const std::string& full, plugin_abi::state_callback_ifc* handler, bool prefix,
                                    std::string& emptied_group) {
  vexa::rec_lock lock(registry_.mutex);
  std::map<std::string, entry>& registered = prefix ? registry_.prefix : registry_.exact;
  const auto found = registered.find(full);
  if (found == registered.end()) throw vexa::exception("manage");
  if (found->second.handler.raw() != handler) {
    // Only a broadcast member may stand behind another handler: its own
    // handler is the group's member.
    const std::string& group_name = found->second.group;
    const auto group = group_name.empty() ? registry_.groups.end() : registry_.groups.find(group_name);
    if (group == registry_.groups.end()) throw vexa::exception("manage");
    const auto member = group->second.find(full);
    if (member == group->second.end() || member->second.handler.raw() != handler) throw vexa::exception("manage");
    group->second.erase(member);
    if (group->second.empty()) {
      emptied_group = group->first;
      registry_.groups.erase(group);
    }
  }
  registered.erase(found);
  (prefix ? prefix_ : exact_).erase(full);
}

int32_t state_ifc_impl::handler_set(const path_table* path_t, const void* path, plugin_abi::state_callback_ifc* handler,
                                    bool add, bool prefix) {
  const std::string relative = text_of(path_t, path);
  const std::string full = quorjson::prefix_path(path_, relative);
  log_handler_change(add, full, prefix);
  try {
    std::string emptied_group;
    if (add) {
      add_handler(full, full.size() - relative.size(), handler, prefix);
    } else {
      remove_handler(full, handler, prefix, emptied_group);
    }
    publish(full, prefix, add);
    if (!emptied_group.empty()) publish(emptied_group, false, false);
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("failed: %1%", exception_text(std::current_exception(), "NA"));
    tree_log().log_fmt("failed");
    return 1;
  }
}

int32_t state_ifc_impl::call(const path_table* path_t, const void* path, const value_table* argument_t,
                             const void* argument, const future_table* result_t, void* result, bool missing_handler) {
  const std::string full = quorjson::prefix_path(path_, text_of(path_t, path));
  handler_ref handler;
  size_t prefix_length = 0;
  {
    vexa::rec_lock lock(registry_.mutex);
    const auto exact = registry_.exact.find(full);
    const entry* chosen = exact != registry_.exact.end() ? &exact->second : nullptr;
    if (!chosen) {
      // The last of the consecutive matching keys wins: with "a" and "ab"
      // a call to "abc" goes to "ab", and a key that does not match ends
      // the walk once something matched.
      for (const auto& [key, e] : registry_.prefix) {
        if (full.compare(0, key.size(), key) == 0) {
          chosen = &e;
        } else if (chosen) {
          break;
        }
      }
    }
    if (chosen) {
      handler = chosen->handler;
      prefix_length = chosen->prefix_length;
    }
  }
  if (handler) {
    const std::string relative = full.substr(std::min(prefix_length, full.size()));
    try {
      if (handler->state_callback_f(string_table::local(), &relative, argument_t, argument, result_t, result) == 0) {
        return 0;
      }
    } catch (...) {
      // The handler's error must not cross into the caller's module.
      tree_log().log_fmt_s("handler failed: %1%", exception_text(std::current_exception(), "NA"));
    }
  } else if (missing_handler) {
    if (plugin::missing_handler_ifc* hook = missing_handler_api()) {
      tree_log().log_fmt_s("missing handler for %1%", full);
      void* copy = result_t->xapi_copy(result);
      int32_t code = 1;
      try {
        code = hook->missing_handler(string_table::local(), &full, argument_t, argument, result_t, copy);
      } catch (...) {
        tree_log().log_fmt_s("missing handler failed: %1%", exception_text(std::current_exception(), "NA"));
      }
      result_t->xapi_del(copy);
      if (code == 0) return 0;
    }
  }
  tree_log().log_fmt_s("no handler for %1%", full);
  result_t->xapi_set_exception(result, "no handler");
  return 0;
}

int32_t state_ifc_impl::broadcast_init(const path_table* path_t, const void* path, const path_table* name_t,
                                       const void* name) {
  const std::string relative = text_of(path_t, path);
  const std::string group_name = text_of(name_t, name);
  tree_log().log(vexa::fmt("broadcast %1% to %2%").add(relative).add(group_name).str());
  const std::string full = quorjson::prefix_path(path_, relative);
  const std::string group_path = quorjson::prefix_path(group_name, relative);
  bool new_group = false;
  {
    vexa::rec_lock lock(registry_.mutex);
    const auto exact = registry_.exact.find(full);
    // A member of one group cannot join another: its entry already stands
    // for the first group.
    if (!plain_path(group_path, false) || exact == registry_.exact.end() || !exact->second.group.empty()) {
      throw vexa::exception("broadcast_init");
    }
    const auto group = registry_.groups.find(group_path);
    if (group != registry_.groups.end() && group->second.count(full) != 0) throw vexa::exception("broadcast_init");
    new_group = group == registry_.groups.end();
    registry_.groups[group_path].emplace(full, exact->second);
    exact->second.handler = handler_ref(new state_callback_proxy_broadcast(group_path));
    exact->second.group = group_path;
  }
  if (new_group) publish(group_path, false, true);
  return 0;
}

int32_t state_ifc_impl::settings_init() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  if (settings_) return 0;
  try {
    vexa::refc_obj<quor_lumvar::settings> made(new quor_lumvar::settings(path_));
    made->paths_load();
    settings_ = made;
  } catch (...) {
    tree_log().log_fmt_s("settings_init failed: %1%", exception_text(std::current_exception(), "NA"));
  }
  return 0;
}

// The origin the caller asks for, DefaultValue without a view.
plugin_abi::settings_origin origin_of(const xapi_in<plugin_abi::settings_origin>* table, const void* origin) {
  return origin ? table->get_(origin) : plugin_abi::settings_origin::DefaultValue;
}

int32_t state_ifc_impl::settings_get_text(const path_table* path_t, const void* path,
                                          const xapi_out<std::string>* text_t, void* text, const origin_in* origin_in_t,
                                          const void* origin_in_v, const origin_out* origin_out_t, void* origin_out_v) {
  const vexa::refc_obj<quor_lumvar::settings> store = settings_object();
  if (!store) return 1;
  try {
    plugin_abi::settings_origin origin = origin_of(origin_in_t, origin_in_v);
    std::string found;
    if (!store->get(text_of(path_t, path), found, origin)) return 2;
    text_t->assign_(text, found.data(), found.size());
    if (origin_out_v) origin_out_t->set_(origin_out_v, origin);
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("settings failed: %1%", exception_text(std::current_exception(), "NA"));
    return 2;
  }
}

int32_t state_ifc_impl::settings_set_text(const path_table* path_t, const void* path,
                                          const xapi_in<std::string>* text_t, const void* text,
                                          const origin_in* origin_t, const void* origin) {
  const vexa::refc_obj<quor_lumvar::settings> store = settings_object();
  if (!store) return 1;
  try {
    return store->set(text_of(path_t, path), text_of(text_t, text), origin_of(origin_t, origin)) ? 0 : 2;
  } catch (...) {
    tree_log().log_fmt_s("settings failed: %1%", exception_text(std::current_exception(), "NA"));
    return 2;
  }
}

int32_t state_ifc_impl::settings_get(const path_table* path_t, const void* path, const out_table* value_t, void* value,
                                     const origin_in* origin_in_t, const void* origin_in_v,
                                     const origin_out* origin_out_t, void* origin_out_v) {
  const vexa::refc_obj<quor_lumvar::settings> store = settings_object();
  if (!store) return 1;
  try {
    plugin_abi::settings_origin origin = origin_of(origin_in_t, origin_in_v);
    element found;
    if (!store->get(text_of(path_t, path), found, origin)) return 2;
    value_t->set_(value, xapi_in<element>::local(), &found);
    if (origin_out_v) origin_out_t->set_(origin_out_v, origin);
    return 0;
  } catch (...) {
    tree_log().log_fmt_s("settings failed: %1%", exception_text(std::current_exception(), "NA"));
    return 2;
  }
}

int32_t state_ifc_impl::settings_set(const path_table* path_t, const void* path, const value_table* value_t,
                                     const void* value, const origin_in* origin_t, const void* origin) {
  const vexa::refc_obj<quor_lumvar::settings> store = settings_object();
  if (!store) return 1;
  try {
    element copy;
    xapi_in<element>::make(value_t, value, copy);
    return store->set(text_of(path_t, path), copy, origin_of(origin_t, origin)) ? 0 : 2;
  } catch (...) {
    tree_log().log_fmt_s("settings failed: %1%", exception_text(std::current_exception(), "NA"));
    return 2;
  }
}

int32_t state_ifc_impl::settings_erase(const path_table* path_t, const void* path, const origin_in* origin_t,
                                       const void* origin) {
  const vexa::refc_obj<quor_lumvar::settings> store = settings_object();
  if (!store) return 1;
  try {
    return store->erase(text_of(path_t, path), origin_of(origin_t, origin)) ? 0 : 2;
  } catch (...) {
    tree_log().log_fmt_s("settings failed: %1%", exception_text(std::current_exception(), "NA"));
    return 2;
  }
}

}  // namespace

plugin_abi::state_ifc* create_state(const std::string& path) { return new state_ifc_impl(path); }

std::atomic<int32_t>& state_ifc_count() {
  static std::atomic<int32_t> count{0};
  return count;
}

std::atomic<int32_t>& broadcast_state_count() {
  static std::atomic<int32_t> count{0};
  return count;
}

std::atomic<int32_t>& broadcast_return_count() {
  static std::atomic<int32_t> count{0};
  return count;
}

}  // namespace plugin::impl
