#pragma once

// The flag store tool: stores the flags text form given as its one argument
// (further arguments are ignored) into the machine-wide flag store. Gives 0
// when every flag was stored, 1 without an argument or on any failure. It
// prints nothing.
int flagwarden_main(int argc, char** argv);
