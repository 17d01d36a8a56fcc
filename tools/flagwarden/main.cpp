#include "flagwarden.h"

int main(int argc, char** argv) { return flagwarden_main(argc, argv); }
