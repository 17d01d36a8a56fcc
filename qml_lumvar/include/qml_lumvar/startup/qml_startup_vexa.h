#pragma once

// The main program's start of the base library: the host service table that
// every plug-in bundle binds to, the socket registry and the stores, crash
// dumps, no-delay sockets, the flag system and the metric manager. Once per
// process, on the thread that starts the program; a second call throws
// vexa::exception ("vexa-rpt already initialized").
namespace vexa_qml {
void startup();
}
