#pragma once

#include <cstdint>
#include <string>

// What the file naming takes from the machine, the clock and the process
// run, made replaceable for tests.

namespace quor_recording {

// The machine's name as the file-name variables see it, in place of the
// system's; an empty name brings the system's back. Any thread.
void set_host_name_for_tests(const std::string& name);

// The seconds since 1970 as the naming reads them, in place of
// vexa::absolute_time_t; null brings the system's clock back. Any thread.
void set_clock_for_tests(int64_t (*seconds)());

// The process-wide file number back at its first value, 1. Any thread.
void reset_file_number_for_tests();

}  // namespace quor_recording
