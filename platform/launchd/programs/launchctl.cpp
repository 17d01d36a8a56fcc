// The launchctl stand-in of an installed system.
#include "launchd/launchctl.h"

int main(int argc, char** argv) { return launchd::launchctl_main("", argc, argv); }
