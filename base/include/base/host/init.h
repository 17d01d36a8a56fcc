#pragma once

namespace vexa::init {

struct api_table;

// Starts this build's modules of the base runtime once per process, in
// their fixed order. table_in is the host's service table to bind first (a
// plug-in's start-up), or null; table_out, when given, is filled with this
// build's services for plug-ins. Throws vexa::exception "vexa-rpt already
// initialized" on a second call and "vexa-rpt api missing" for a table
// older than version 16.
void install_api(api_table* table_out, const api_table* table_in);
// The start-up of a program or tool that hands no table to anyone.
void install_api();
// The flag store tool's shorter start-up: as install_api(), without the
// network layer (and its event threads), the connection, system monitor,
// XML and translation modules.
void install_tool_api();

}  // namespace vexa::init
