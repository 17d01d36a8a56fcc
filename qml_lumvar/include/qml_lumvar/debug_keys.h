#pragma once

#include <string>

#include "common/tr_callback.h"

// The diagnostics of the GUI and the session layer's way into the program's
// translator.

namespace lumvar_qml {

// How the session core, which has no Qt of its own, translates its texts:
// through Qt once the application object exists (which reaches the
// program's translator), directly through the translator before that.
// Holds no state; any thread.
class app_translator final : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override;
  std::string language() override;
};

}  // namespace lumvar_qml
