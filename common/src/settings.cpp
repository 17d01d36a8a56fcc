#include "common/settings.h"

#include <string>
#include <vector>

namespace quor_lumvar {

namespace {

// Positions in the list of settings paths, one per origin of a value.
constexpr size_t k_origin_count = 9;
constexpr size_t k_command_line = 6;
constexpr size_t k_running_session = 7;
constexpr size_t k_features_session = 8;

}  // namespace

void settings::paths_prepare(configuration_i& session_configuration) {
  const std::string prefix = session_configuration.full_path("");
  std::vector<std::string> paths = session_configuration.get_vector("settings.paths");
  if (paths.size() < k_origin_count) paths.resize(k_origin_count);
  paths[k_running_session] = prefix + ".settings.";
  paths[k_command_line] = prefix + ".app_on.";
  paths[k_features_session] = prefix + ".features.";
  session_configuration.set_vector("settings.paths", paths);
}

}  // namespace quor_lumvar
