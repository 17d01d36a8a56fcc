#include "base/core/object.h"

#include <iterator>
#include <mutex>

namespace vexa {

rec_mutex* object_registry::m_hsem = nullptr;
std::map<uintptr_t, object_registry::entry>* object_registry::m_objects = nullptr;

void init_object() {
  static std::once_flag once;
  std::call_once(once, [] {
    object_registry::m_hsem = new rec_mutex;
    object_registry::m_objects = new std::map<uintptr_t, object_registry::entry>;
  });
}

std::atomic<int32_t>* object_registry::acquire(const void* p, uint32_t size, t_deleter* deleter) {
  init_object();
  const auto start = reinterpret_cast<uintptr_t>(p);
  rec_lock lock(*m_hsem);
  auto& objects = *m_objects;
  auto it = objects.lower_bound(start);

  if (it != objects.end() && it->first == start) {
    entry& e = it->second;
    // The larger view of an address decides how it is deleted.
    if (*e.size < size) {
      *e.size = size;
      std::swap(e.deleter, deleter);
    }
    delete deleter;
    e.count->fetch_add(1);
    return e.count;
  }

  if (it != objects.end() && it->first < start + size) {
    // A part of this object was registered first: the entry moves to the
    // whole object and keeps its count.
    entry e = it->second;
    objects.erase(it);
    delete e.deleter;
    e.deleter = deleter;
    *e.size = size;
    objects.emplace(start, e);
    e.count->fetch_add(1);
    return e.count;
  }

  if (it != objects.begin()) {
    const auto& [outer_start, outer] = *std::prev(it);
    if (outer_start + *outer.size > start) {
      delete deleter;
      outer.count->fetch_add(1);
      return outer.count;
    }
  }

  objects.emplace(start, entry{new std::atomic<int32_t>(1), new uint32_t(size), deleter});
  return objects.at(start).count;
}

// The caller's handle keeps the count above 0, so the entry stays.
void object_registry::add_ref(std::atomic<int32_t>* count) { count->fetch_add(1, std::memory_order_relaxed); }

bool object_registry::release(const void* p, std::atomic<int32_t>* count) {
  // While another reference remains, the entry stays and no lock is
  // needed. Only the step to 0 takes it: acquire may meanwhile find the
  // entry by its address and count the object again.
  int32_t seen = count->load(std::memory_order_relaxed);
  while (seen > 1)
    if (count->compare_exchange_weak(seen, seen - 1, std::memory_order_release, std::memory_order_relaxed))
      return false;
  t_deleter* doomed = nullptr;
  {
    rec_lock lock(*m_hsem);
    if (count->fetch_sub(1, std::memory_order_acq_rel) > 1) return false;
    // The entry starts at p or before it, since entries only ever move to
    // lower addresses.
    auto& objects = *m_objects;
    for (auto it = objects.upper_bound(reinterpret_cast<uintptr_t>(p)); it != objects.begin();) {
      --it;
      if (it->second.count != count) continue;
      doomed = it->second.deleter;
      delete it->second.size;
      objects.erase(it);
      break;
    }
    delete count;
  }
  try {
    doomed->destroy();
  } catch (...) {
  }
  delete doomed;
  return true;
}

}  // namespace vexa
