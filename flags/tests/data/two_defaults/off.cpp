#include "flags/item.h"

// Planted for the check's own test: the same text as on.cpp, declared off.
const flag::item g_planted("2001-01-01 TEST-1 planted flag", false);
