#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"

namespace brenlo {

// One knob of a jitter buffer.
struct jitter_option {
  std::string description;
  int32_t minimum = 0;
  int32_t maximum = 0;
  std::function<uint32_t()> getter;
  // Empty for a read-only option.
  std::function<int32_t(int32_t)> setter;
};

// The option operations of every kind, over a table that the kind fills in
// its constructor; put and get are the kind's own.
class brenlo_jitter_buffer_common : public i_audio_jitter_buffer {
public:
  void option_names(std::vector<std::string>& names, bool settable_only) override;
  std::string option_description(const std::string& name) override;
  int32_t option_min(const std::string& name) override;
  int32_t option_max(const std::string& name) override;
  uint32_t option_value(const std::string& name) override;
  bool option_settable(const std::string& name) override;
  int32_t set_option(const std::string& name, int32_t& value) override;

protected:
  void add_option(const std::string& name, jitter_option option) { options_[name] = std::move(option); }

private:
  // Throws "invalid_option" for a name not in the table.
  const jitter_option& find(const std::string& name) const;

  // Byte-wise name order, which option_names reports.
  std::map<std::string, jitter_option> options_;
};

}  // namespace brenlo
