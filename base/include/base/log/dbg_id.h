#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vexa {

// The object debug id put at the head of an object's log lines:
// "<prefix>TAG.<number> ". A non-empty prefix (usually the owner's own id,
// which ends in a blank) has its last character turned into "." so that ids
// of nested objects read "OWNER.3.TAG.0 ".
std::string fmt_dbg_id(const std::string& prefix, const std::string& class_tag, int64_t number);

// The running number of one class's objects. Each new object takes
// g_id++, so the first object of a class gets 0.
template <class T>
struct fmt_dbg_class_seq {
  static std::atomic<int32_t> g_id;
};

template <class T>
std::atomic<int32_t> fmt_dbg_class_seq<T>::g_id{0};

// Decimal text of value.
std::string int64_to_string(int64_t value);

}  // namespace vexa
