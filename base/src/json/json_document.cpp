#include "base/json/json_document.h"

#include <optional>

#include "base/core/exception.h"
#include "base/json/json_text.h"
#include "base/text/text.h"
#include "base/threads/locks.h"

namespace quorjson {

namespace {

using sink_ref = vexa::refc_obj<i_dom_notify_sink>;

class shared_document final : public i_dom {
public:
  explicit shared_document(const element& value) : value_(value) {}

  void add_listener(const std::string& path, const sink_ref& listener, bool notify_now) override;
  void remove_listener(const std::string& path, const sink_ref& listener) override;
  void set(const std::string& path, const element& value) override;
  void set_number(const std::string& path, int64_t value) override;
  void set_string(const std::string& path, const std::string& value) override;
  element get(const std::string& path) override;
  bool get_value(const std::string& path, element& out) override;
  bool get_member_value(std::span<const std::string* const> names, element& out) override;
  int64_t get_number(const std::string& path, bool* found, int64_t fallback) override;
  std::string get_string(const std::string& path, bool* found, const std::string& fallback) override;
  std::string dump_html() override;
  std::unique_ptr<i_modify> modify(const std::string& prefix) override;

  // For a batch, with the mutex held by it.
  vexa::rec_mutex& mutex() { return mutex_; }
  const element& value() const { return value_; }
  void apply(const modify_list& records);

private:
  // Ordered by address, so that a listener is told once per path however
  // often it was added.
  using listener_set = std::map<i_dom_notify_sink*, sink_ref>;

  vexa::rec_mutex mutex_;
  std::map<std::string, listener_set> listeners_;
  element value_;
};

class change_batch final : public i_dom::i_modify {
public:
  // The document's mutex is taken here and held until the batch ends.
  change_batch(shared_document* document, const std::string& prefix);
  ~change_batch() override;

  const element* get(const std::string& path) override;
  element& set(const std::string& path) override;
  void cancel() override;
  void commit() override;

private:
  // Unlocks first: the reference may be the document's last.
  void release_document();

  vexa::refc_obj<shared_document> document_;
  std::string prefix_;
  // Made by the first set: most batches only read, and an empty list
  // already allocates.
  std::optional<modify_list> records_;
};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void shared_document::add_listener(const std::string& path, const sink_ref& listener, bool notify_now) {
  if (!listener) return;
  change_list now;
  {
    vexa::rec_lock lock(mutex_);
    listeners_[path].emplace(listener.raw(), listener);
    if (notify_now) {
      if (const element* at = value_.c_get(path)) now.emplace_back(std::string(), *at);
    }
  }
  if (!now.empty()) listener->notify(now);
}

void shared_document::remove_listener(const std::string& path, const sink_ref& listener) {
  vexa::rec_lock lock(mutex_);
  const auto found = listeners_.find(path);
  if (found == listeners_.end()) return;
  found->second.erase(listener.raw());
  if (found->second.empty()) listeners_.erase(found);
}

void shared_document::apply(const modify_list& records) {
  expansion_map map;
  element_modify_expand(value_, records, map);

  std::map<std::string, change_list> collected;
  for (const auto& [path, change] : map) {
    if (change.is_null()) {
      try {
        value_.reset(path);
      } catch (const vexa::exception&) {
        // Removing what is not there changes nothing, and listeners still
        // hear of the removal.
      }
    } else {
      value_.get(path) = change;
    }
    for (const auto& [listener_path, listeners] : listeners_) {
      if (starts_with(path, listener_path))
        collected[listener_path].emplace_back(path.substr(listener_path.size()), change);
    }
  }

  for (const auto& [listener_path, changes] : collected) {
    // Looked up afresh: an earlier listener may have changed the table.
    const auto found = listeners_.find(listener_path);
    if (found == listeners_.end()) continue;
    const listener_set told = found->second;
    for (const auto& [raw, listener] : told) listener->notify(changes);
  }
}

void shared_document::set(const std::string& path, const element& value) {
  vexa::rec_lock lock(mutex_);
  apply(modify_list{quorjson::modify{path, value}});
}

void shared_document::set_number(const std::string& path, int64_t value) {
  element number;
  number.make_number() = value;
  set(path, number);
}

void shared_document::set_string(const std::string& path, const std::string& value) {
  element text;
  text.make_string() = value;
  set(path, text);
}

element shared_document::get(const std::string& path) {
  vexa::rec_lock lock(mutex_);
  const element* at = value_.c_get(path);
  return at ? *at : element();
}

bool shared_document::get_value(const std::string& path, element& out) {
  vexa::rec_lock lock(mutex_);
  const element* at = value_.c_get(path);
  if (!at) return false;
  out = *at;
  return true;
}

bool shared_document::get_member_value(std::span<const std::string* const> names, element& out) {
  vexa::rec_lock lock(mutex_);
  const element* at = value_.c_get_members(names);
  if (!at) return false;
  out = *at;
  return true;
}

int64_t shared_document::get_number(const std::string& path, bool* found, int64_t fallback) {
  vexa::rec_lock lock(mutex_);
  const element* at = value_.c_get(path);
  const long long* number = at ? at->c_number() : nullptr;
  if (found) *found = number != nullptr;
  return number ? *number : fallback;
}

std::string shared_document::get_string(const std::string& path, bool* found, const std::string& fallback) {
  vexa::rec_lock lock(mutex_);
  const element* at = value_.c_get(path);
  const std::string* text = at ? at->c_string() : nullptr;
  if (found) *found = text != nullptr;
  return text ? *text : fallback;
}

std::string shared_document::dump_html() {
  vexa::rec_lock lock(mutex_);
  return dump_element_html(value_);
}

std::unique_ptr<i_dom::i_modify> shared_document::modify(const std::string& prefix) {
  return std::make_unique<change_batch>(this, prefix);
}

change_batch::change_batch(shared_document* document, const std::string& prefix)
    : document_(document), prefix_(prefix) {
  document_->mutex().lock();
}

change_batch::~change_batch() {
  try {
    release_document();
  } catch (...) {
    // Unlocking a mutex this thread holds does not fail; a destructor must
    // not throw all the same.
  }
}

void change_batch::release_document() {
  if (!document_) return;
  vexa::refc_obj<shared_document> document = std::move(document_);
  document->mutex().unlock();
}

const element* change_batch::get(const std::string& path) {
  if (!document_) throw vexa::exception::function("get");
  if (prefix_.empty()) return document_->value().c_get(path);
  return document_->value().c_get(prefix_path(prefix_, path));
}

element& change_batch::set(const std::string& path) {
  if (!records_) records_.emplace();
  records_->push_back(quorjson::modify{prefix_path(prefix_, path), element()});
  return records_->back().value;
}

void change_batch::cancel() {
  records_.reset();
  release_document();
}

void change_batch::commit() {
  if (!document_) return;
  struct release_at_end {
    change_batch* batch;
    ~release_at_end() { batch->release_document(); }
  } release{this};
  if (!records_) return;
  const modify_list records = std::move(*records_);
  records_.reset();
  document_->apply(records);
}

}  // namespace

vexa::refc_obj<i_dom> create_dom(const element& value) { return vexa::refc_obj<i_dom>(new shared_document(value)); }

void modify_expand(const std::string& path, const element& value, expansion_map& map) {
  if (const element::array_type* items = value.c_array()) {
    map[path].make_array();
    // A path reads one index per step, so the items of an array that is
    // itself an item take a step of their own: "m[0].[1]", not "m[0][1]",
    // which would address m[0] again and lose the inner array.
    const std::string item_prefix = !path.empty() && path.back() == ']' ? path + ".[" : path + "[";
    for (size_t i = 0; i < items->size(); ++i)
      modify_expand(item_prefix + std::to_string(i) + "]", (*items)[i], map);
    return;
  }
  if (const element::object_type* members = value.c_object()) {
    map[path].make_object();
    for (const auto& [key, member] : *members) modify_expand(path.empty() ? key : path + "." + key, member, map);
    return;
  }
  map[path] = value;
}

std::string element_path_expand(const element& document, const std::string& path, expansion_map& map) {
  std::vector<std::string> tokens;
  vexa::tokenize(&tokens, path, '.');
  std::string concrete;
  for (const std::string& token : tokens) {
    const element* parent = document.c_get(concrete);
    if (!parent || !parent->c_object()) map[concrete].make_object();

    const size_t open = token.find('[');
    const size_t close = open == std::string::npos ? std::string::npos : token.find(']', open + 1);
    bool append = false;
    if (close != std::string::npos) {
      std::string index = token.substr(open + 1, close - open - 1);
      if (!index.empty() && index.front() == '+') index.erase(0, 1);
      append = index.empty();
    }

    if (!concrete.empty()) concrete += '.';
    if (!append) {
      concrete += token;
      continue;
    }
    concrete.append(token, 0, open);
    const element* at = document.c_get(concrete);
    const element::array_type* items = at ? at->c_array() : nullptr;
    if (!items) map[concrete].make_array();
    concrete += '[';
    concrete += std::to_string(items ? items->size() : 0);
    concrete += ']';
  }
  return concrete;
}

void element_modify_expand(const element& document, const modify_list& records, expansion_map& map) {
  for (const modify& record : records) {
    if (record.value.is_null()) {
      map[record.path] = element();
      continue;
    }
    modify_expand(element_path_expand(document, record.path, map), record.value, map);
  }
}

}  // namespace quorjson
