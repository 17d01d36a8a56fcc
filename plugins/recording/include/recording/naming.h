#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/files/xfile.h"
#include "common/plugin-host/plugin_session_abi.h"

// Naming and opening recording files: the file-name variables of a session
// (they also become the file's header) and a new file from a destination
// folder and a file-name template.

namespace quor_recording {

using variables = std::map<std::string, std::string>;

// The variables of the session as it stands now, read from the session
// program's node (missing values give empty texts).
variables recording_variables(plugin_abi::session_program_ifc& program);

// Replaces "$[NAME]" by the variable's value (nothing for an unknown name),
// at most 20 rounds from the start of the text, then every "__" by "_".
std::string expand_template(std::string text, const variables& vars);

// A new file opened for writing under destination (the desktop folder when
// empty) from the template ("$[HOST]-$[TIME]" when empty), numbered from the
// process-wide file number; null when recording is forbidden or no name
// could be opened. The file's path is its xfile::path().
std::unique_ptr<vexa::xfile> open_recording_file(const variables& vars, const std::string& destination,
                                                 const std::string& file_template,
                                                 plugin_abi::session_program_ifc& program);

// False only when the disable flag is on and the setting
// "recording.allow_recording" of the program's node is "false".
bool allow_recording(plugin_abi::session_program_ifc& program);

}  // namespace quor_recording
