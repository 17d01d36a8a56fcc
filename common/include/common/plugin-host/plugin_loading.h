#pragma once

#include <cstdint>
#include <string>

#include "common/plugin-host/session_program.h"

// Getting a session's plug-ins into the process: the loading pass decides
// which definitions are needed, prepares their packages from the program's
// resources, the user's plug-in folder or a download, loads each library
// once per process and calls its entry, and publishes each plug-in's
// status ("plugins.NAME.status") and the error of a failed preparation
// ("plugins.NAME.error"). Passes, preparations and retries all run on
// session pool 2, one task at a time.

namespace quor_lumvar::loading {

// Downloads that fail, are cancelled or cannot start are tried again after
// k_first_retry_ms, doubling up to k_last_retry_ms, on a timed task; after
// k_download_attempts failures the plug-in is invalid.
inline constexpr int64_t k_first_retry_ms = 1000;
inline constexpr int64_t k_last_retry_ms = 30000;
inline constexpr int32_t k_download_attempts = 5;

// The published text of a status: "downloading" (1 to 4), "extracted",
// "loaded", "invalid", or empty for 0.
std::string status_text(int32_t status);

// One loading pass (log component "prepare_libs"); nothing once the program
// is closed. Runs on pool 2.
void plugin_lib_load(session_program_ifc_imp& program);

// A download of the definition moved or ended (on pool 2): a complete one
// is prepared by the next pass, a failed or cancelled one is tried again
// after its wait.
void download_ended(session_program_ifc_imp& program, const session_program_ifc_imp::definition_ref& definition);

}  // namespace quor_lumvar::loading
