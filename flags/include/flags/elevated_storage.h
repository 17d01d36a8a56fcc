#pragma once

#include <string>

#include "flags/storage.h"
#include "platform/elevated_run.h"

namespace flag {

// An in-memory storage whose save also stores the entries machine-wide: it
// runs the flag store tool "flagwarden" from the folder of the running
// program with administrator rights, the text form as its one argument. A
// save the tool does not finish with exit status 0 (refused, not started,
// failed) keeps the entries for a later save and throws "save". A save with
// no entries returns "" and runs nothing.
item_storage_ex_api* create_elevate();
// The same, running tool through runner.
item_storage_ex_api* create_elevate(const std::string& tool, platform::elevated_run runner);

// Loads text into the process's flag system, which writes the machine-wide
// store. Throws "load" on a malformed text, storing nothing.
void store_elevated(const std::string& text);

}  // namespace flag
