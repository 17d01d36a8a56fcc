#pragma once

namespace vexa {

// True when the program runs as an instant application (started without
// being installed). The main program sets it before any session starts.
extern bool instant_app;

}  // namespace vexa
