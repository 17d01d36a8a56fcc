#pragma once

#include "base/log/metric.h"

namespace vexa::metric {

// The metric of a descriptor whose size, name and kind (1 to 7) the caller
// has checked, with counters at zero and its own copy of the descriptor (a
// null unit becomes the kind's default; with copy_name the name is copied
// and never freed). Null when the kind has no sound layout for the
// descriptor: an enum whose lo is not 1, a linear or enum bucket count below
// 1 or above INT_MAX, or no memory for the counts.
stats_ifc* build_metric(const stats_ifc_info& info, bool copy_name);

}  // namespace vexa::metric
