#pragma once

#include <string>
#include <vector>

// The program's upload mode: makes the crash report dialog (hidden) and
// runs the upload of args (with "--upload-error-report" and the state
// file) on the scheduler pool; once it ends, the application is asked to
// quit. Returns at once; called in the GUI thread after the application
// object exists.
void send_error_report(std::vector<std::string> args);
