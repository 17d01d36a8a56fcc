#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace lumvar_qml::view_flags {
const flag::item multi_window("2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows",
                              false);
const flag::item connect_lambda("2020-05-16 QUORLUMVAR-5521 fix connect lambda", false);
const flag::item opengl_context("2021-11-24 QUORLUMVAR-4991 fix opengl context usage", false);
const flag::item component_on_close("2021-09-10 QUORLUMVAR-5854 disconnect component on close", false);
const flag::item check_close("2021-09-10 QUORLUMVAR-5854 check close on gui events", false);
const flag::item destruct_signals("2021-10-14 QUORLUMVAR-5880 disconnect signals in destructor", false);
const flag::item context_destroyed("2021-12-16 QUORLUMVAR-5925 do not call settimeout callback when context is destroyed",
                                   false);
// The trailing blank is part of the name the product flag table knows.
const flag::item callback_paths("2022-03-22 QUORLUMVAR-5987 fix jscallbackproxy code paths ", false);
const flag::item schema_username("2018-10-17 QUORLUMVAR-5165 add support for schema username", false);
const flag::item multiplex_ping("2020-06-06 QUORLUMVAR-5530 multiplex ping on all service connections", false);
const flag::item evrion_access("2018-03-28 QUORLUMVAR-4976 update this computer co ids", false);
const flag::item modal_queue("2018-10-15 QUORLUMVAR-5124 improve handling of modal dialogs", false);
const flag::item update_modals("2018-11-13 QUORLUMVAR-5180 update modal dialogs", false);
const flag::item absolute_rect("2019-01-04 QUORLUMVAR-5212 use absoluteRect info", false);
const flag::item modal_position("2021-09-15 QUORLUMVAR-5857 fix position of opened modals", false);
const flag::item message_box_v2("2020-11-12 QUORLUMVAR-5587 refactor message box and add support for translations",
                                false);
const flag::item button_titles("2020-12-03 QUORLUMVAR-5587 missing code for button translations", false);
const flag::item checkbox_font("2020-01-04 QUORLUMVAR-5428 use smaller font for checkbox", false);
const flag::item session_dialogs("2020-12-21 QUORLUMVAR-5595 close all session dialogs before closing page windows",
                                 false);
const flag::item invite_operators("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators", false);
const flag::item checkbox_enabled("2022-04-22 QUORLUMVAR-6002 sync lock computer remote state with kwel setting",
                                  false);
const flag::item length_of_string(
    "2022-06-29 QUORLUMVAR-6045 add an arbitrary value to get length of string result", false);
const flag::item remember_size("2020-02-05 QUORLUMVAR-5454 remember window size", false);
const flag::item dpi_scaling("2021-06-02 QUORLUMVAR-5785 fix dpi scaling in qt515", false);
const flag::item gc_windows("2021-09-10 QUORLUMVAR-5854 gc qml windows on mac", false);
}  // namespace lumvar_qml::view_flags

// The module's fix flags that nothing here branches on yet, declared so
// that the flag system lists the whole module.
namespace {
const flag::item g_module_flag_0("2018-07-25 QUORLUMVAR-5085 fix schema handling on OSX", false);
const flag::item g_module_flag_7("2020-03-20 QUORLUMVAR-5476 fix utility windows behaviour", false);
const flag::item g_module_flag_8("2020-04-16 QUORLUMVAR-5503 open textedit app without full filepath", false);
const flag::item g_module_flag_14("2021-09-22 QUORLUMVAR-5861 do not set use96dpi attribute", false);
const flag::item g_module_flag_15("2022-02-02 QUORLUMVAR-5896 set qml env vars for unittests", false);
const flag::item g_module_flag_20("2022-09-01 QUORLUMVAR-6096 fix a crash in to custom gc", false);
}  // namespace
