#pragma once

#include "flags/item.h"

// The fix flags of the main view's module. Each is declared with a built-in
// default of off; the product flag table turns them all on, which is the
// normal behaviour the view is written for.
namespace lumvar_qml::view_flags {
extern const flag::item multi_window;           // pages load through a component of their own
extern const flag::item connect_lambda;         // the view drops its connections when it goes
extern const flag::item opengl_context;         // the texture size is read through the window's context
extern const flag::item component_on_close;     // Null and Loading statuses of a component wait
extern const flag::item check_close;            // queued work that reaches a closed view is dropped
extern const flag::item destruct_signals;       // the old page is torn down before a reload
extern const flag::item context_destroyed;      // a page's callback is checked and never called once its page went
extern const flag::item callback_paths;         // a doubtful page callback is still used, not refused
extern const flag::item schema_username;        // the session list asks no ssh schema
extern const flag::item multiplex_ping;         // the keep-alive pings every service of a grid in turn
extern const flag::item evrion_access;          // pages read which Evrion computers may reach this one
extern const flag::item modal_queue;            // every modal of a view waits in one queue, not only boxes
extern const flag::item update_modals;          // closing all dialogs also ends a close marker, skips the dead
extern const flag::item absolute_rect;          // a dialog's "forceAbsoluteRect" sets its geometry
extern const flag::item modal_position;         // a modal page window off its screen is moved onto it
extern const flag::item message_box_v2;         // page box options are read by the description parser
extern const flag::item button_titles;          // box captions come from "titles" when given
extern const flag::item checkbox_font;          // a box's check box has a smaller font
extern const flag::item session_dialogs;        // a session page's boxes carry the tag "session"
extern const flag::item invite_operators;       // a box without title shows the product's name
extern const flag::item checkbox_enabled;       // a box's check box may start disabled
extern const flag::item length_of_string;       // a text's width for pages gets one pixel more
extern const flag::item remember_size;          // a raised window keeps its maximised state
extern const flag::item dpi_scaling;            // a new page window opens on its opener's screen
extern const flag::item gc_windows;             // a closed window waits until no other shows its root
}  // namespace lumvar_qml::view_flags
