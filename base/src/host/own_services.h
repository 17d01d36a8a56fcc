#pragma once

#include <atomic>

namespace vexa::init {

// Whether this copy of the library runs its own clock and scheduler where
// no host's hook stands in: a program's copy always does; a plug-in's copy
// only after a start without a host's table (a process that loaded the
// bundle itself), never while it serves a host or before its start.
#if VEXA_PLUGIN_BUILD
extern constinit std::atomic<bool> g_stand_alone;
inline bool own_services() { return g_stand_alone.load(std::memory_order_acquire); }
#else
constexpr bool own_services() { return true; }
#endif

}  // namespace vexa::init
