#pragma once

namespace vexa {

// Start-up of the translation engine, called once by the library start-up;
// the engine needs nothing set up before its first use.
void init_translate();

}  // namespace vexa
