#pragma once

namespace lumvar {

// The base start of the GUI program, once, before the application object:
// the base library with its service table and flag system, the client
// agent named in crash reports, and the termination hook on SIGHUP, SIGINT
// and SIGTERM. Throws vexa::exception ("vexa-rpt already initialized" for a
// second start).
void startup();

}  // namespace lumvar
