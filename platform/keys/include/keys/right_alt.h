#pragma once

// Whether the right Alt key (Alt_R, or ISO_Level3_Shift where the layout
// makes it AltGr) is held down on the viewer's X display ($DISPLAY). False
// when no display can be opened.

namespace keys {

bool right_alt_held();
// The same for the named display.
bool right_alt_held_on(const char* display_name);

}  // namespace keys
