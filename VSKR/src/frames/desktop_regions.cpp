#include "vskr/frames/desktop_regions.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace vskr {
namespace {

const vexa::errlog g_log("vskr_decoder");

}  // namespace

desktop_regions default_regions(int32_t width, int32_t height) {
  desktop_regions regions;
  regions.monitors.push_back({{0, 0, width, height}, true});
  regions.names.push_back("na");
  return regions;
}

void check_desktop_size(int64_t width, int64_t height) {
  if (width > k_max_desktop_side || height > k_max_desktop_side) throw vexa::exception("desktop size too large");
}

desktop_size regions_size(const desktop_regions& regions) {
  if (regions.monitors.empty()) throw vexa::exception("empty monitors");
  const vexa_abi::Rect bounds = selected_monitors_bounds(regions.monitors);
  g_log.log_fmt_ii("desktop regions size:%1%.%2%", bounds.width, bounds.height);
  if (bounds.width < 1 || bounds.height < 1) throw vexa::exception("invalid desktop size");
  check_desktop_size(bounds.width, bounds.height);
  return {bounds.width, bounds.height};
}

}  // namespace vskr
