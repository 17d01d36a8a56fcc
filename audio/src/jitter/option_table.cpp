#include "option_table.h"

#include "base/core/exception.h"

namespace brenlo {

const jitter_option& brenlo_jitter_buffer_common::find(const std::string& name) const {
  const auto it = options_.find(name);
  if (it == options_.end()) throw vexa::exception("invalid_option");
  return it->second;
}

void brenlo_jitter_buffer_common::option_names(std::vector<std::string>& names, bool settable_only) {
  for (const auto& [name, option] : options_) {
    if (!settable_only || option.setter) names.push_back(name);
  }
}

std::string brenlo_jitter_buffer_common::option_description(const std::string& name) { return find(name).description; }

int32_t brenlo_jitter_buffer_common::option_min(const std::string& name) { return find(name).minimum; }

int32_t brenlo_jitter_buffer_common::option_max(const std::string& name) { return find(name).maximum; }

uint32_t brenlo_jitter_buffer_common::option_value(const std::string& name) { return find(name).getter(); }

bool brenlo_jitter_buffer_common::option_settable(const std::string& name) { return bool(find(name).setter); }

int32_t brenlo_jitter_buffer_common::set_option(const std::string& name, int32_t& value) {
  const jitter_option& option = find(name);
  if (!option.setter) throw vexa::exception("invalid_option");
  // The maximum first, so a table whose minimum is above its maximum
  // still ends at the minimum.
  if (value > option.maximum) value = option.maximum;
  if (value < option.minimum) value = option.minimum;
  return option.setter(value);
}

}  // namespace brenlo
