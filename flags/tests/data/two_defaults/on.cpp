#include "flags/item.h"

// Planted for the check's own test: the same text as off.cpp, declared on
// over two lines and two pieces, as long texts are written.
const flag::item g_planted("2001-01-01 TEST-1 "
                           "planted flag",
                           true);
