#pragma once

#include "flags/item.h"

// The recording plug-in's fix flags, one item each for all its files.

namespace quor_recording::flags {

// The socket hands its sending end to the session at start.
extern const flag::item fix_consent;
// Start and stop of a recording are told to the peer; the file is reported to the host.
extern const flag::item post_start_with_file;
// On: the current recorder, alive checks, stop closes the recorder; off: the legacy recorder.
extern const flag::item improved_recorder;
// Off: registration overrides the text of "recording.open_at_end".
extern const flag::item dialog_at_stop;
// The file-name variables "TIME_LOCAL", "TIME_UTC" and "TIMESTAMP" exist.
extern const flag::item readable_timestamp;
// The setting "recording.allow_recording" can forbid recording.
extern const flag::item disable_recording;
// Off: registration overrides the text of "recording.start_recording".
extern const flag::item start_setting_checkbox;

}  // namespace quor_recording::flags
