#include "base/object.h"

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

int32_t* object_registry::acquire(const void* p, uint32_t size, t_deleter* deleter) {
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
    ++*e.count;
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
    ++*e.count;
    return e.count;
  }

  if (it != objects.begin()) {
    const auto& [outer_start, outer] = *std::prev(it);
    if (outer_start + *outer.size > start) {
      delete deleter;
      ++*outer.count;
      return outer.count;
    }
  }

  objects.emplace(start, entry{new int32_t(1), new uint32_t(size), deleter});
  return objects.at(start).count;
}

void object_registry::add_ref(int32_t* count) {
  rec_lock lock(*m_hsem);
  ++*count;
}

bool object_registry::release(const void* p, int32_t* count) {
  t_deleter* doomed = nullptr;
  {
    rec_lock lock(*m_hsem);
    if (--*count > 0) return false;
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
