#pragma once

#include <cstdint>

// The built-in session plug-in "recording" as the host knows it: its
// registration at program start and its descriptor, from which the host
// makes the settings "recording.*".

namespace quor_recording {

// Registers the instance counters and the plug-in with the host, writes the
// default destination folder (the desktop) and, for the flags that ask for
// it, the older texts of two settings. Once per process run, before any
// bundle is loaded; throws vexa::exception ("register_recording_plugin")
// without a host.
void register_recording_plugin();

// The plug-in's descriptor in the packet form of a JSON tree, every leaf a
// text; the bytes live as long as the process.
const char* info_packet(int32_t* length);

}  // namespace quor_recording
