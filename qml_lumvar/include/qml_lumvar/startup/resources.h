#pragma once

#include <string>
#include <vector>

#include "base/core/refc.h"
#include "common/config/configuration.h"

// The read-only files shipped beside the program (configuration texts, the
// customer's customization, branding images, the page archives) and the
// readers of the customization, installer and scheme files among them.
//
// A customized build differs from the standard one only by these files, so
// every reader treats their content as outside input: a missing, unreadable
// or garbled file gives the standard values, never an error.

namespace lumvar_qml {

// The path of the resource file in folder (empty: the resource folder
// itself). The executable's folder holds the resources; whether the file
// exists is not checked. When the executable's path cannot be had, the
// relative path comes back, for the current folder. Never throws.
std::string get_resource_path(const std::string& folder, const std::string& file);

// Puts the resources in folder instead of beside the executable, for tests
// that build a resource tree of their own; empty puts the executable's
// folder back.
void set_resource_folder(const std::string& folder);

// Publishes "customization.conf_ini", ".colors" and ".templates" of the
// customization settings below config. Without a settings file nothing is
// published; an unreadable one publishes empty colours. Throws only what
// the view throws.
void read_customization_conf(const vexa::refc_obj<quor_lumvar::configuration_i>& config);

// Publishes "customization.images." + key ("path", a file URL, and
// "custom", "true" or "false") for the keys "app_icon", "company_logo" and
// "keyvisual"; a key without any image file is logged and left out.
// Throws only what the view throws.
void init_customization_images(const vexa::refc_obj<quor_lumvar::configuration_i>& config);

// Appends "/Branding=" and the installer's branding parameters to args when
// the installation is branded (a name, folder and scheme of its own); a
// standard installation appends nothing. Never throws.
void get_quorlumvar_installer(std::vector<std::string>& args);
// What get_quorlumvar_installer appends for the installer file's text and
// the scheme name, or empty text for a standard installation. Garbage text
// is taken as the parameter pairs it happens to hold.
std::string installer_branding_argument(const std::string& installer_text, const std::string& scheme);

// The program's URL scheme name followed by suffix. The name is read from
// the scheme file at the first call of the process and kept.
std::string get_quorlumvar_schema(const std::string& suffix);

// What the scheme file names now, without the cache: its ASCII letters in
// lower case, or "quorlumvar" when the file is missing or holds fewer than
// 5 or more than 16 letters.
std::string read_quorlumvar_schema();

}  // namespace lumvar_qml
