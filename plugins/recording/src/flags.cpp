/*
 * Defines the plug-in's switches, which its code queries through enabled() at the point of use, so
 * an item left off keeps the behaviour without that feature.
 */
#include "recording/flags.h"

// Built-in defaults are off; the product flag table switches them as it lists.
namespace quor_recording::flags {

const flag::item fix_consent("2021-04-20 QUORLUMVAR-5752 fix recording consent", false);
const flag::item post_start_with_file("2019-05-28 QUORLUMVAR-5315 post start of recording with file", false);
const flag::item improved_recorder("2019-08-08 QUORLUMVAR-5365 improve recording implementation", false);
const flag::item dialog_at_stop("2020-01-21 QUORLUMVAR-2931 show recording dialog when session recording stops",
                                false);
// While off, "$[TIME_LOCAL]" expands to nothing unless the process environment has a variable of
// that name.
const flag::item readable_timestamp("2021-08-31 QUORLUMVAR-5838 recording filename human readable timestamp", false);
// While off, allow_recording() returns true without reading the setting.
const flag::item disable_recording("2021-09-16 QUORLUMVAR-5858 disable session recording", false);
const flag::item start_setting_checkbox("2022-02-24 QUORLUMVAR-5972 switch start recording setting to checkbox",
                                        false);

}  // namespace quor_recording::flags
