#pragma once

#include "flags/item.h"

// The fix flags of the configuration start-up, declared once in
// configuration_init.cpp and read by its companion sources.
namespace quor_lumvar::configuration_init_flags {

extern flag::item send_hostname;
extern flag::item use_additional;
extern flag::item read_network_interfaces_only_once;
extern flag::item recheck_address;
extern flag::item clean_one_off_commands;
extern flag::item clean_check_user;
extern flag::item command_line_language;

}  // namespace quor_lumvar::configuration_init_flags
