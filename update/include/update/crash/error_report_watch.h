#pragma once

#include <string>
#include <vector>

namespace vexa {

// Arms error reporting: a crash of this process then starts exe again in
// the upload mode ("--upload-error-report" and the state file's path),
// from arguments prepared now, as nothing may be allocated once the
// process has crashed. The state file "error_rpt.dat" (0600) goes into
// folder, which also takes the crash files. second holds extra arguments
// in shell-like words (split_error_report_words), placed before the
// upload mode's. An empty executable path, one of 1,024 bytes or more, a
// state file that cannot be written and arguments beyond the prepared
// buffer leave error reporting unarmed; nothing is thrown.
void error_reporting_watch(const std::string& exe, const std::string& second, const std::string& connect,
                           const std::string& connect_options, const std::string& reproduce, const std::string& info,
                           const std::string& folder, const std::string& kinds);
// Disarms: a crash then starts nothing.
void error_reporting_clean();

// Whether a crash now would start the upload mode.
bool error_reporting_armed();
// What the crash handler runs when armed: forks, and the child becomes the
// prepared program. Async-signal-safe; does nothing when unarmed.
void error_reporting_start();

// The words of the extra argument text: blanks separate words; a word that
// starts with a quote runs to the same quote and keeps blanks (an empty
// one is kept); other quotes are dropped; an open word ends with the text.
std::vector<std::string> split_error_report_words(const std::string& text);

}  // namespace vexa
