#include "flags/resolver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/locks.h"
#include "flags/key.h"
#include "flags/reg_storage.h"
#include "flags/storage.h"
#include "system_resolver_hook.h"

flag::init_item_api_v1* vexa_flag_init_api = nullptr;

namespace flag {
namespace {

class init_item_api_impl;

// The records this copy of the library made, which live as long as the
// process. Another module's copy of the library may make records of a type
// of the same name but another layout, so a record is known as ours by its
// address, not by its type.
class own_records {
public:
  static void add(item_api* record) {
    std::lock_guard<std::mutex> lock(mutex());
    set().insert(record);
  }
  static bool contain(item_api* record) {
    std::lock_guard<std::mutex> lock(mutex());
    return set().count(record) != 0;
  }

private:
  static std::mutex& mutex() {
    static auto* const lock = new std::mutex;
    return *lock;
  }
  static std::unordered_set<item_api*>& set() {
    static auto* const records = new std::unordered_set<item_api*>;
    return *records;
  }
};

// One module's record of one flag. Getters read without the resolver's lock
// while set() and declarations change the record under it, hence the atomics.
class item_impl final : public item_api {
public:
  item_impl(init_item_api_impl* owner, bool default_value, int32_t stored, const char* tag, const char* description)
      : owner_(owner), default_(default_value), stored_(stored), tag_(tag), description_(description) {
    update_answer();
    own_records::add(this);
  }
  item_impl(const item_impl&) = delete;
  item_impl& operator=(const item_impl&) = delete;

  int version() const override { return 2; }
  // The answer is kept ready, since code asks it on hot paths.
  bool enabled() const override { return enabled_.load(std::memory_order_relaxed); }
  bool is_default() const override { return stored_.load(std::memory_order_relaxed) == 0; }
  void set(bool reset, bool value) override;
  const char* tag() const override { return tag_; }
  int32_t in_binary() const override { return in_binary_.load(std::memory_order_relaxed); }
  bool in_script() const override { return in_script_.load(std::memory_order_relaxed); }
  bool default_value() const override { return default_; }

  // The item answers what this record answers from now on, without asking.
  void bind(item* resolved);
  const char* description() const { return description_; }
  int32_t stored() const { return stored_.load(std::memory_order_relaxed); }
  bool removed() const { return removed_.load(std::memory_order_relaxed); }
  void mark_removed() {
    removed_.store(true, std::memory_order_relaxed);
    update_answer();
  }
  void count_declaration(bool from_binary, bool from_script) {
    if (from_binary) in_binary_.fetch_add(1, std::memory_order_relaxed);
    if (from_script) in_script_.store(true, std::memory_order_relaxed);
  }

private:
  // Called under the resolver's lock whenever removed or stored changes.
  void update_answer() {
    const int32_t stored = stored_.load(std::memory_order_relaxed);
    const bool on = removed_.load(std::memory_order_relaxed) || (stored != 0 ? stored > 0 : default_);
    enabled_.store(on, std::memory_order_relaxed);
    for (item* bound : bound_) bound->keep_answer(on);
  }

  init_item_api_impl* owner_;
  const bool default_;
  std::atomic<int32_t> stored_;
  std::atomic<bool> removed_ = false;
  std::atomic<bool> in_script_ = false;
  std::atomic<int32_t> in_binary_ = 0;
  std::atomic<bool> enabled_ = false;
  // Only items of this library's own module are bound (bind_hook is that
  // module's hook), so they stay in place while anything can change the
  // record.
  std::vector<item*> bound_;  // under the resolver's lock
  const char* const tag_;
  const char* const description_;
};

struct declaration {
  const std::string& module;
  bool is_static;
  const char* tag;
  const char* description;
  bool default_value;
  bool from_binary;
  bool from_script;
  bool quiet;
};

const char* const k_main_module = "exe";

class init_item_api_impl final : public init_item_api_v1 {
public:
  explicit init_item_api_impl(item_storage_api* storage)
      : storage_(storage), development_mode_(storage->get("development_mode") == 1) {}
  init_item_api_impl(const init_item_api_impl&) = delete;
  init_item_api_impl& operator=(const init_item_api_impl&) = delete;

  item_api* find(const char* description) override { return find_in(main_module_, description); }
  item_api* declare(bool is_static, const char* tag, const char* description, bool default_value) override {
    vexa::rec_lock lock(mutex_);
    item_impl* record = run({main_module_, is_static, tag, description, default_value, false, false, false});
    for (const auto& use : pending_uses_) {
      std::vector<item_impl*>& users = module_uses_[use];
      if (std::find(users.begin(), users.end(), record) == users.end()) users.push_back(record);
    }
    pending_uses_.clear();
    return record;
  }
  item_api* declare_in_binary(const char* description, bool default_value) override {
    return run({main_module_, true, nullptr, description, default_value, true, false, true});
  }
  item_api* declare_in_script(bool is_static, const char* description, bool default_value) override {
    return run({main_module_, is_static, nullptr, description, default_value, false, true, true});
  }
  void for_each_item(void* context, item_callback callback) override { walk_first(context, callback, false); }
  void store(const char* description, item_api* value) override {
    storage_->set(impl::desc_to_key(description), value);
  }
  item_api* declare_removed(const char* description) override {
    vexa::rec_lock lock(mutex_);
    item_impl* record = run({main_module_, true, nullptr, description, true, false, false, false});
    record->mark_removed();
    return record;
  }
  void for_each_removed(void* context, item_callback callback) override { walk_first(context, callback, true); }
  void for_each_problem(void* context, problem_callback callback) override {
    std::vector<std::pair<std::string, item_impl*>> problems;
    {
      vexa::rec_lock lock(mutex_);
      for (const auto& [key, text] : problems_) {
        const auto first = first_.find(key);
        if (first != first_.end()) problems.emplace_back(text, first->second);
      }
    }
    for (const auto& [text, record] : problems) callback(context, text.c_str(), record->description(), record);
  }

  int version() const override { return 1; }
  init_item_api* create_api_module(const char* module) override;
  void add_module_use(const char* path, const char* kind) override {
    vexa::rec_lock lock(mutex_);
    pending_uses_.emplace_back(path, kind);
  }
  void for_each_module_use(void* context, module_use_callback callback) override {
    std::vector<std::tuple<std::string, std::string, item_impl*>> uses;
    {
      vexa::rec_lock lock(mutex_);
      for (const auto& [use, records] : module_uses_)
        for (item_impl* record : records) uses.emplace_back(use.first, use.second, record);
    }
    for (const auto& [path, kind, record] : uses)
      callback(context, record->description(), path.c_str(), kind.c_str(), record);
  }
  void for_each_module_item(void* context, module_item_callback callback) override {
    std::vector<std::pair<std::string, item_impl*>> items;
    {
      vexa::rec_lock lock(mutex_);
      for (const auto& [module, records] : modules_)
        for (const auto& [key, record] : records)
          if (!record->removed()) items.emplace_back(module, record);
    }
    for (const auto& [module, record] : items) callback(context, record->description(), module.c_str(), record);
  }

  // The declaration rule shared by every declare operation of the resolver
  // and of its module views.
  item_impl* run(const declaration& d);
  item_impl* find_in(const std::string& module, const char* description) {
    const std::string key = impl::desc_to_key(description);
    vexa::rec_lock lock(mutex_);
    const auto records = modules_.find(module);
    if (records == modules_.end()) return nullptr;
    const auto found = records->second.find(key);
    return found == records->second.end() ? nullptr : found->second;
  }
  // The records of module that compiled code or a script declared, removed
  // ones left out, in key order.
  std::vector<item_impl*> in_use(const std::string& module) {
    std::vector<item_impl*> records;
    vexa::rec_lock lock(mutex_);
    const auto found = modules_.find(module);
    if (found == modules_.end()) return records;
    for (const auto& [key, record] : found->second)
      if (!record->removed() && (record->in_binary() > 0 || record->in_script())) records.push_back(record);
    return records;
  }
  vexa::rec_mutex& mutex() { return mutex_; }
  item_storage_api* storage() { return storage_; }

private:
  void walk_first(void* context, item_callback callback, bool removed) {
    std::vector<item_impl*> records;
    {
      vexa::rec_lock lock(mutex_);
      for (const auto& [key, record] : first_)
        if (record->removed() == removed) records.push_back(record);
    }
    for (item_impl* record : records) callback(context, record->description(), record);
  }

  vexa::rec_mutex mutex_;
  item_storage_api* const storage_;
  std::map<std::string, item_impl*> first_;
  std::map<std::string, std::map<std::string, item_impl*>> modules_;
  std::map<std::string, std::string> problems_;
  // Records in the order they were attached to the use.
  std::map<std::pair<std::string, std::string>, std::vector<item_impl*>> module_uses_;
  std::vector<std::pair<std::string, std::string>> pending_uses_;
  // Views are handed out and never freed; keeping them here keeps them
  // reachable for the life of the resolver.
  std::vector<init_item_api*> views_;
  const std::string main_module_ = k_main_module;
  const bool development_mode_;
};

void item_impl::set(bool reset, bool value) {
  vexa::rec_lock lock(owner_->mutex());
  stored_.store(reset ? 0 : (value ? 1 : -1), std::memory_order_relaxed);
  update_answer();
  owner_->storage()->set(impl::desc_to_key(description_), this);
}

void item_impl::bind(item* resolved) {
  vexa::rec_lock lock(owner_->mutex());
  bound_.push_back(resolved);
  resolved->keep_answer(enabled_.load(std::memory_order_relaxed));
}

item_impl* init_item_api_impl::run(const declaration& d) {
  const std::string key = impl::desc_to_key(d.description);
  bool effective_default = d.default_value || development_mode_;
  vexa::rec_lock lock(mutex_);
  item_impl*& slot = modules_[d.module][key];
  if (slot) {
    if (effective_default && !d.quiet && !slot->default_value()) problems_[key] = "default changed";
    if (slot->removed()) problems_[key] = "already removed";
  } else {
    const char* tag = d.tag && !d.is_static ? strdup(d.tag) : d.tag;
    item_impl*& first = first_[key];
    if (first) {
      if (!effective_default && d.from_binary && first->default_value()) effective_default = true;
      slot = new item_impl(this, effective_default, first->stored(), tag, first->description());
    } else {
      const char* description = d.is_static ? d.description : strdup(d.description);
      slot = new item_impl(this, effective_default, storage_->get(key), tag, description);
      first = slot;
    }
  }
  if (d.tag && !slot->tag()) problems_[key] = "tag changed";
  slot->count_declaration(d.from_binary, d.from_script);
  return slot;
}

// A module's view of the resolver: finds and declares in that module only.
class set_src final : public init_item_api {
public:
  set_src(init_item_api_impl* owner, std::string module) : owner_(owner), module_(std::move(module)) {}
  set_src(const set_src&) = delete;
  set_src& operator=(const set_src&) = delete;

  item_api* find(const char* description) override { return owner_->find_in(module_, description); }
  item_api* declare(bool is_static, const char* tag, const char* description, bool default_value) override {
    return owner_->run({module_, is_static, tag, description, default_value, false, false, false});
  }
  item_api* declare_in_binary(const char* description, bool default_value) override {
    return owner_->run({module_, true, nullptr, description, default_value, true, false, false});
  }
  item_api* declare_in_script(bool is_static, const char* description, bool default_value) override {
    return owner_->run({module_, is_static, nullptr, description, default_value, false, true, false});
  }
  void for_each_item(void* context, item_callback callback) override {
    for (item_impl* record : owner_->in_use(module_)) callback(context, record->description(), record);
  }
  void store(const char*, item_api*) override {}
  item_api* declare_removed(const char*) override { return nullptr; }
  void for_each_removed(void*, item_callback) override {}
  void for_each_problem(void*, problem_callback) override {}

private:
  init_item_api_impl* const owner_;
  const std::string module_;
};

init_item_api* init_item_api_impl::create_api_module(const char* module) {
  vexa::rec_lock lock(mutex_);
  views_.push_back(new set_src(this, module));
  return views_.back();
}

const vexa::errlog& flag_log() {
  static const vexa::errlog log("flag");
  return log;
}

struct dump_line {
  std::string status;
  std::string description;
  item_api* record;
};

void dump(init_item_api* api) {
  api->for_each_removed(nullptr, [](void*, const char* description, item_api*) {
    flag_log().log(vexa::fmt("[removed] %1%").add(description).str());
  });
  std::vector<dump_line> lines;
  api->for_each_item(&lines, [](void* context, const char* description, item_api* record) {
    static_cast<std::vector<dump_line>*>(context)->push_back(
        {record->tag() ? record->tag() : "resolved", description, record});
  });
  std::sort(lines.begin(), lines.end(), [](const dump_line& a, const dump_line& b) {
    return std::tie(a.status, a.description) < std::tie(b.status, b.description);
  });
  for (const dump_line& line : lines) {
    vexa::fmt f("[%2% is_default: %4% enabled: %3% in_binary: %5% in_script: %6%] %1%");
    f.add(line.description).add(line.status);
    vexa::fmt_add_bool(f, line.record->enabled());
    vexa::fmt_add_bool(f, line.record->is_default());
    vexa::fmt_add_int(f, line.record->in_binary());
    vexa::fmt_add_bool(f, line.record->in_script());
    flag_log().log(f.str());
  }
  api->for_each_problem(nullptr, [](void*, const char* problem, const char* description, item_api*) {
    flag_log().log(vexa::fmt("[problematic] %1%: %2%").add(problem).add(description).str());
  });
}

// Set while this thread starts the flag system, so that a flag asked during
// the start answers its default instead of waiting for itself.
thread_local bool t_starting = false;

init_item_api* start_hook() { return t_starting ? nullptr : vexa_flag_init_system_full(); }

// Records come from any resolver, also from another module's copy of this
// library or from a test's own; only this library's records keep their
// items' answers.
void bind_hook(item_api* record, item* resolved) {
  if (own_records::contain(record)) static_cast<item_impl*>(record)->bind(resolved);
}

[[maybe_unused]] const bool k_hooked = (item::g_starter = &start_hook, item::g_bind = &bind_hook, true);

}  // namespace

init_item_api_v1* create_api(item_storage_api* storage) { return new init_item_api_impl(storage); }

void dump_to_log_v1(init_item_api_v1* api, const char* module) {
  if (!api) return;
  dump(module ? api->create_api_module(module) : api);
}

void dump_to_log(init_item_api* api) {
  if (auto* resolver = dynamic_cast<init_item_api_v1*>(api))
    dump_to_log_v1(resolver, k_main_module);
  else if (api)
    dump(api);
}

}  // namespace flag

flag::init_item_api* vexa_flag_init_system() { return vexa_flag_init_system_full(); }

flag::init_item_api* vexa_flag_init_system_full() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct starting {
      starting() { flag::t_starting = true; }
      ~starting() { flag::t_starting = false; }
    } guard;
    if (!vexa_flag_init_api)
      vexa_flag_init_api = flag::test_hooks::system_resolver ? flag::test_hooks::system_resolver()
                                                              : flag::create_system_reg("Quor Lumvar\\flags");
    flag::item::init_each_once(vexa_flag_init_api);
  });
  return vexa_flag_init_api;
}
