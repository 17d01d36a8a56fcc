#include "qml_lumvar/startup/program_main.h"

int main(int argc, char** argv) { return lumvar_main(argc, argv); }
