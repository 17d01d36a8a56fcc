#pragma once

#include "common/plugin-host/plugin_session_abi.h"

// The recording plug-in's object for one support session: it owns the
// session's recorder, takes the "rec.data" packets of the other plug-ins,
// continues a recording after a reconnect, starts one by itself when the
// settings ask for it, and carries the peers' consent over its socket.

namespace quor_recording {

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

}  // namespace quor_recording
