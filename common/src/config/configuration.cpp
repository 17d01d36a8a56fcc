#include "common/config/configuration.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/core/exception.h"
#include "base/json/json_document.h"
#include "base/json/json_xapi.h"
#include "base/log/errlog.h"
#include "base/threads/locks.h"
#include "common/settings/settings.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& notify_log() {
  static const vexa::errlog log("update_notify_callback");
  return log;
}

const vexa::errlog& major_log() {
  static const vexa::errlog log("major");
  return log;
}

const vexa::errlog& map_key_log() {
  static const vexa::errlog log("configuration");
  return log;
}

// Never destroyed: threads of the pools that nobody joins still read it
// while the process's exit runs the static destructors.
vexa::refc_obj<quorjson::i_dom> shared_document() {
  static const auto* document = new vexa::refc_obj<quorjson::i_dom>(quorjson::create_dom(quorjson::element()));
  return *document;
}

// Keys of maps often come from outside (the peer, files). The document
// reads member names as paths, so a key that is not one plain member name
// would reach past its own member, replace the node itself or grow arrays;
// such keys are logged and left out.
bool accept_map_key(const std::string& key) {
  if (!key.empty() && key.find_first_of(".[]") == std::string::npos) return true;
  map_key_log().log_fmt_s("key not written, not a plain name: %1%", key);
  return false;
}

quorjson::element string_element(const std::string& text) {
  quorjson::element e;
  e.make_string() = text;
  return e;
}

class simple_configuration final : public configuration_i {
public:
  explicit simple_configuration(const std::string& prefix) : document_(shared_document()), prefix_(prefix) {}
  ~simple_configuration() override;

  bool get_value(const std::string& path, quorjson::element& out) override;
  bool get_member_value(std::span<const std::string* const> names, quorjson::element& out) override;
  uint32_t get_size(const std::string& path) override;
  void set_value(const std::string& path, const quorjson::element& value) override;
  void erase_value(const std::string& path) override;
  std::string full_path(const std::string& path) const override { return quorjson::prefix_path(prefix_, path); }
  void update_notify_callback(const std::string& path, plugin_abi::state_notify_ifc* notify, bool add,
                              bool initial) override;
  void drop_notify_callbacks() override;

private:
  // Forwards the document's changes to one state-tree watcher, for every
  // path that watcher watches through this view.
  class dom_2_state_notify final : public quorjson::i_dom_notify_sink {
  public:
    explicit dom_2_state_notify(plugin_abi::state_notify_ifc* notify) : notify_(notify) {}

    void notify(const quorjson::change_list& changes) override;

    // Guarded by the owning view's mutex.
    std::set<std::string> paths;

  private:
    vexa_abi::refc_obj<plugin_abi::state_notify_ifc> notify_;
  };

  using sink_ref = vexa::refc_obj<dom_2_state_notify>;

  void add_watcher(const std::string& full, plugin_abi::state_notify_ifc* notify, bool initial);
  void remove_watcher(const std::string& full, plugin_abi::state_notify_ifc* notify);

  vexa::rec_mutex mutex_;
  vexa::refc_obj<quorjson::i_dom> document_;
  const std::string prefix_;
  std::map<plugin_abi::state_notify_ifc*, sink_ref> watchers_;
};

void simple_configuration::dom_2_state_notify::notify(const quorjson::change_list& changes) {
  for (const auto& [path, value] : changes) {
    const vexa_abi::refc_obj<plugin_abi::state_notify_ifc> target = notify_;
    target->changed(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &value);
  }
}

simple_configuration::~simple_configuration() {
  try {
    drop_notify_callbacks();
  } catch (const vexa::exception&) {
    // Only an empty document reference throws here, and then no watcher
    // can be registered anywhere.
  }
}

// Reads are the settings walk's most frequent call: one locked read of the
// document, without a batch.
bool simple_configuration::get_value(const std::string& path, quorjson::element& out) {
  if (prefix_.empty()) return document_->get_value(path, out);
  return document_->get_value(quorjson::prefix_path(prefix_, path), out);
}

bool simple_configuration::get_member_value(std::span<const std::string* const> names, quorjson::element& out) {
  if (prefix_.empty()) return document_->get_member_value(names, out);
  return configuration_i::get_member_value(names, out);
}

uint32_t simple_configuration::get_size(const std::string& path) {
  const std::unique_ptr<quorjson::i_dom::i_modify> cycle = document_->modify(prefix_);
  const quorjson::element* found = cycle->get(path);
  size_t size = 0;
  if (found && found->c_object()) size = found->c_object()->size();
  if (found && found->c_array()) size = found->c_array()->size();
  cycle->cancel();
  return static_cast<uint32_t>(size);
}

void simple_configuration::set_value(const std::string& path, const quorjson::element& value) {
  const std::unique_ptr<quorjson::i_dom::i_modify> cycle = document_->modify(prefix_);
  cycle->set(path) = value;
  cycle->commit();
}

void simple_configuration::erase_value(const std::string& path) {
  const std::unique_ptr<quorjson::i_dom::i_modify> cycle = document_->modify(prefix_);
  cycle->set(path);
  cycle->commit();
}

void simple_configuration::update_notify_callback(const std::string& path, plugin_abi::state_notify_ifc* notify,
                                                  bool add, bool initial) {
  if (!notify) throw vexa::exception::function("get");
  const std::string full = full_path(path);
  if (add) {
    add_watcher(full, notify, initial);
  } else {
    remove_watcher(full, notify);
  }
}

void simple_configuration::add_watcher(const std::string& full, plugin_abi::state_notify_ifc* notify, bool initial) {
  sink_ref sink(new dom_2_state_notify(notify));
  {
    vexa::rec_lock lock(mutex_);
    const auto [entry, inserted] = watchers_.emplace(notify, sink);
    if (!inserted) {
      notify_log().log_fmt_s("setting cb on exiting cb %1%", full);
      sink = entry->second;
      if (sink->paths.count(full) != 0) {
        notify_log().log_fmt_s("setting cb on exiting path %1%", full);
        major_log().log_fmt_i("bug in common: %1%", 175);
        return;
      }
    }
    sink->paths.insert(full);
  }
  document_->add_listener(full, sink, initial);
}

void simple_configuration::remove_watcher(const std::string& full, plugin_abi::state_notify_ifc* notify) {
  sink_ref sink;
  {
    vexa::rec_lock lock(mutex_);
    const auto entry = watchers_.find(notify);
    if (entry == watchers_.end()) {
      notify_log().log_fmt_s("deleting cb but path not set %1%", full);
      major_log().log_fmt_i("bug in common: %1%", 190);
      return;
    }
    sink = entry->second;
    sink->paths.erase(full);
    if (sink->paths.empty()) watchers_.erase(entry);
  }
  document_->remove_listener(full, sink);
}

void simple_configuration::drop_notify_callbacks() {
  std::map<plugin_abi::state_notify_ifc*, sink_ref> dropped;
  {
    vexa::rec_lock lock(mutex_);
    dropped.swap(watchers_);
  }
  for (const auto& [notify, sink] : dropped) {
    for (const std::string& full : sink->paths) document_->remove_listener(full, sink);
  }
}

}  // namespace

bool configuration_i::get_member_value(std::span<const std::string* const> names, quorjson::element& out) {
  std::string path;
  for (const std::string* name : names) {
    if (!path.empty()) path += '.';
    path += *name;
  }
  return get_value(path, out);
}

std::string configuration_i::get(const std::string& path) {
  quorjson::element value;
  std::string text;
  if (get_value(path, value)) quorjson::simplify<std::string>(&value, text);
  return text;
}

void configuration_i::set(const std::string& path, const std::string& value) {
  set_value(path, string_element(value));
}

void configuration_i::set_map(const std::string& path, const std::map<std::string, std::string>& value) {
  quorjson::element object;
  quorjson::element::object_type& members = object.make_object();
  for (const auto& [key, text] : value) {
    if (accept_map_key(key)) members.emplace(key, string_element(text));
  }
  set_value(path, object);
}

void configuration_i::set_vector(const std::string& path, const std::vector<std::string>& value) {
  quorjson::element array;
  quorjson::element::array_type& items = array.make_array();
  for (const std::string& text : value) items.push_back(string_element(text));
  set_value(path, array);
}

std::vector<std::string> configuration_i::get_vector(const std::string& path) {
  std::vector<std::string> texts;
  quorjson::element value;
  if (!get_value(path, value) || !value.c_array()) return texts;
  for (const quorjson::element& item : *value.c_array()) {
    std::string text;
    if (quorjson::simplify<std::string>(&item, text)) texts.push_back(std::move(text));
  }
  return texts;
}

std::map<std::string, std::string> configuration_i::get_map(const std::string& path) {
  std::map<std::string, std::string> texts;
  quorjson::element value;
  if (get_value(path, value)) quorjson::element_to_string_map(&value, texts);
  return texts;
}

void configuration_i::append(const std::string& prefix, const std::map<std::string, std::string>& pairs) {
  for (const auto& [key, text] : pairs) {
    if (accept_map_key(key)) set_value(quorjson::prefix_path(prefix, key), string_element(text));
  }
}

vexa::refc_obj<configuration_i> configuration_simple(const std::string& prefix) {
  return vexa::refc_obj<configuration_i>(new simple_configuration(prefix));
}

vexa::refc_obj<configuration_i> configuration_create_session(const std::string& name) {
  if (name.empty()) {
    vexa::exception e = vexa::exception::function("configuration_create_session");
    e.stream() << ": empty session name";
    throw e;
  }
  vexa::refc_obj<configuration_i> session = configuration_simple(name);
  quorjson::element program;
  configuration_simple("config")->get_value("", program);
  session->set_value("", program);
  session->set("this", name);
  session->set("options.features", "lumvar_v2");
  quorjson::element chat;
  chat.make_array();
  session->set_value("chat", chat);
  session->set("status.code", "waiting");
  settings::paths_prepare(*session);
  return session;
}

}  // namespace quor_lumvar
