#pragma once

#include <optional>
#include <string>

#include "platform/console_user.h"

// Where the session helpers read the login manager's records.
namespace osx::login_records {

// The records' folder under the platform root ("/run/systemd" in programs).
std::string root();

// The console user: from the records under the platform root when there is
// one, else platform::find_console_user()'s.
std::optional<platform::console_user> console_user();

}  // namespace osx::login_records
