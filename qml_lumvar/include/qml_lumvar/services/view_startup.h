#pragma once

#include <atomic>
#include <cstdint>

// The main view module's counters of the grids' web connections, their
// sinks and the page windows' proxies, registered with the host by the
// view's class start-up (QuorQuickView::init) beside the view counter.
extern std::atomic<int32_t> g_qml_webapi2_sink_count;
extern std::atomic<int32_t> g_qml_webapi2_grids_count;
extern std::atomic<int32_t> g_qml_view_proxy_count;
