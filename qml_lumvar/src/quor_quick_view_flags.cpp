/*
 * Defines the switches that view and window code ask at run time, each constructed with false;
 * QuorWindow, for example, hands the state of connect_lambda to both of its connection lists when
 * it is constructed.
 */
#include "qml_lumvar/quor_quick_view_flags.h"

namespace lumvar_qml::view_flags {
const flag::item multi_window("2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows",
                              false);
const flag::item connect_lambda("2020-05-16 QUORLUMVAR-5521 fix connect lambda", false);
const flag::item opengl_context("2021-11-24 QUORLUMVAR-4991 fix opengl context usage", false);
const flag::item component_on_close("2021-09-10 QUORLUMVAR-5854 disconnect component on close", false);
const flag::item check_close("2021-09-10 QUORLUMVAR-5854 check close on gui events", false);
const flag::item destruct_signals("2021-10-14 QUORLUMVAR-5880 disconnect signals in destructor", false);
}  // namespace lumvar_qml::view_flags
