#include "common/configuration_init.h"

#include "base/sysquery.h"
#include "flags/item.h"

namespace quor_lumvar {

namespace {

flag::item flag_2020_06_29_QUORLUMVAR_5536_read_network_interfaces_only_once(
    "2020-06-29 QUORLUMVAR-5536 read network interfaces only once", true);

}  // namespace

std::vector<std::string> configuration_init::nics() {
  if (!flag_2020_06_29_QUORLUMVAR_5536_read_network_interfaces_only_once.enabled()) return vexa::get_nifs_hw();
  static const std::vector<std::string> once = vexa::get_nifs_hw();
  return once;
}

}  // namespace quor_lumvar
