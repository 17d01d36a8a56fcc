#pragma once

#include "common/texts/tr_callback.h"

namespace plugin {

// This module's translator: it asks the host interface of the module
// (plugin_abi::g_init_ifc) to translate and answers an empty text when the
// host cannot. Its language is an empty text. Made on first use, never
// freed.
vexa::tr_callback* get_translator();

}  // namespace plugin
