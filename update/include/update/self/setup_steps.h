#pragma once

#include <string>
#include <vector>

// The set-up steps the program takes from its first argument: an instant
// (not installed) program installs itself through "install.pl" beside its
// executable; an installed one takes over downloaded plug-ins and
// translations, finishes its installation or starts the installed program
// for the user.

namespace lumvar {

// What the steps work on; the program's start-up gives its own.
struct setup_places {
  std::string executable;                        // the running executable
  std::string plugins_resource;                  // the plug-ins shipped with it
  std::string translations;                      // the translations package it reads
  std::vector<std::string> installer_arguments;  // the installation's own arguments
  std::string scheme;                            // the program's URL scheme
};

// True for the arguments that start an installation.
bool is_start_setup_arg(const std::string& argument);

// Performs the step args[1] names ("" when missing). "/VERYSILENT" is
// replaced by "--setup-silent" in args. An installation ends the process
// with the installation script's exit code, or kills it when the script
// cannot run or the executable is not inside an application bundle.
void run_setup_step(const setup_places& places, std::vector<std::string>& args);

}  // namespace lumvar
