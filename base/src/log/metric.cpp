/*
 * Hands out metrics by name, either from a registry that counts or from a null manager whose
 * metrics ignore what is added. Callers reach a manager through the get_manager pointer, which
 * starts at the null one and is switched by init_metric when the flag is on. In the registry,
 * find_or_create runs a creator under the lock; the ifc_alloc functions build a descriptor, pass
 * it to create and check what came back. A descriptor that cannot be built yields the shared null
 * metric, so its users can add without a null check.
 */
#include "base/log/metric.h"

#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/threads/locks.h"
#include "flags/item.h"
#include "metric_kinds.h"

namespace vexa::metric {

namespace {

flag::item flag_2022_08_02_QUORLUMVAR_6067_report_metric_to_server("2022-08-02 QUORLUMVAR-6067 report metric to server",
                                                                   false);

// Descriptors that report less are refused before their other fields are read; the ifc_alloc
// functions fill in exactly this size.
constexpr uint64_t k_min_info_size = 40;
constexpr int64_t k_max_kind = k_us;

// Ignores every count and has no buckets.
class ifc final : public stats_ifc {
public:
  int version() const override { return 1; }
  const stats_ifc_info* info() const override { return nullptr; }
  void add(int, int) override {}
  size_t totals(int& samples, int64_t& sum) const override {
    samples = 0;
    sum = 0;
    return 0;
  }
  bool range(size_t, int&, int&, int&) const override { return false; }
  stats_snapshot* snapshot() const override { return nullptr; }
  void fill(stats_snapshot*) const override {}
};

ifc g_null_ifc;

class global final : public stats_ifc_manager {
public:
  int version() override { return 1; }
  uint64_t info_key(const stats_ifc_info*) override { return 0; }
  stats_ifc* create(const stats_ifc_info*, bool) override { return &g_null_ifc; }
  stats_ifc* find_or_create(const char*, creator_function) override { return &g_null_ifc; }
  // Null even for index 0, so a walk over this manager ends at once.
  stats_ifc* at(size_t) override { return nullptr; }
};

global g_null_manager;

// FNV-1a: keys are only compared within one process.
uint64_t name_hash(const char* name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char* p = name; p && *p; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Unsigned, so that a negative bound wraps in the products of info_key instead of overflowing a
// signed type.
uint64_t widened(int64_t v) { return static_cast<uint64_t>(v); }

class registry final : public stats_ifc_manager {
public:
  int version() override { return 1; }

  // A linear descriptor (kind 1) over 1..10 gives the name hash ^ 2 ^ 4 ^ 80. The unit is left
  // out, so a default unit filled in by build_metric does not make the key differ from the
  // requested one.
  uint64_t info_key(const stats_ifc_info* info) override {
    if (!info || info->size < k_min_info_size) return 0;
    return name_hash(info->name) ^ widened(info->kind) * 2 ^ widened(info->lo) * 4 ^ widened(info->hi) * 8;
  }

  // Never returns null. A missing name or k_none is refused silently, an out-of-range kind also
  // adds to "metric.errors", and a failed build is not counted.
  stats_ifc* create(const stats_ifc_info* info, bool copy_name) override {
    if (!info || info->size < k_min_info_size || !info->name || info->kind == k_none) return &g_null_ifc;
    if (info->kind < 0 || info->kind > k_max_kind) {
      count_error();
      return &g_null_ifc;
    }
    stats_ifc* metric = build_metric(*info, copy_name);
    return metric ? metric : &g_null_ifc;
  }

  stats_ifc* find_or_create(const char* name, creator_function creator) override {
    if (!name) return nullptr;
    // Held while the creator runs, so two threads asking for the same new name cannot both create
    // it.
    rec_lock lock(mutex_);
    if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
    if (!creator) return nullptr;
    stats_ifc* metric = creator(name);
    // A null entry would end every walk over the registry early and would
    // be handed to call sites that add to it.
    if (!metric) metric = &g_null_ifc;
    // A creator that met an unknown kind registered "metric.errors" through
    // this same lock; if that was this very name, its entry stands.
    auto [it, inserted] = by_name_.emplace(name, metric);
    if (!inserted) return it->second;
    list_.push_back(metric);
    return metric;
  }

  // Entries are appended and never removed, so an index keeps its metric and a walk can stop at
  // the first null.
  stats_ifc* at(size_t index) override {
    rec_lock lock(mutex_);
    return index < list_.size() ? list_[index] : nullptr;
  }

private:
  // May run inside a creator, with mutex_ held by this thread; the mutex is
  // recursive, so registering the error metric then does not wait.
  void count_error() {
    stats_ifc* errors = errors_.load();
    if (!errors) {
      errors =
          find_or_create("metric.errors", [](const char* name) { return get_manager_impl()->ifc_alloc_enum(name, 1); });
      errors_.store(errors);
    }
    errors->add(1, 1);
  }

  rec_mutex mutex_;
  std::vector<stats_ifc*> list_;
  std::map<std::string, stats_ifc*, std::less<>> by_name_;
  std::atomic<stats_ifc*> errors_{nullptr};
};

}  // namespace

stats_ifc_manager* (*get_manager)() = &get_null_manager;

stats_ifc_manager* get_null_manager() { return &g_null_manager; }

stats_ifc_manager* get_manager_impl() {
  static registry* const instance = new registry;  // lives until the process ends
  return instance;
}

void init_metric() {
  if (flag_2022_08_02_QUORLUMVAR_6067_report_metric_to_server.enabled()) get_manager = &get_manager_impl;
}

// The null metric has no descriptor and fails the first test; comparing kind and key then rejects
// a metric whose layout differs from the requested one.
stats_ifc* stats_ifc_manager::ifc_alloc_check(const stats_ifc_info& info, bool copy_name) {
  stats_ifc* metric = create(&info, copy_name);
  if (!metric) return &g_null_ifc;
  const stats_ifc_info* made = metric->info();
  if (!made || made->kind != info.kind || info_key(made) != info_key(&info)) return &g_null_ifc;
  return metric;
}

stats_ifc* stats_ifc_manager::ifc_alloc_enum(const char* name, int n) {
  // The registry keeps this name pointer without copying it, so the name must outlive the metric;
  // ifc_alloc_event asks for a copy instead.
  const stats_ifc_info info{k_min_info_size, name, nullptr, k_enum, 1, n};
  return ifc_alloc_check(info, false);
}

stats_ifc* stats_ifc_manager::ifc_alloc_event(const char* name) {
  const stats_ifc_info info{k_min_info_size, name, nullptr, k_event, 0, INT_MAX};
  return ifc_alloc_check(info, true);
}

}  // namespace vexa::metric
