#pragma once

// The main program: starts the runtime and the GUI, runs until the user
// ends it and answers the process's exit code.
int lumvar_main(int argc, char** argv);
