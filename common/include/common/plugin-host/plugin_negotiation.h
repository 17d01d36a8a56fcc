#pragma once

#include <string>

namespace quor_lumvar {

class session_program_ifc_imp;

// The agreement of the two peers' hosts on the plug-ins of a session: which
// plug-ins both sides run, which versions they speak and which socket
// channel each pair shares. Messages travel as session messages
// "module_plugin_NAME PAYLOAD" on the reliable channel: "req", "accept",
// "channels" and "init_ok" are sent and handled, "check" and "down" only
// handled. Every step returns at once while the program is closed.
namespace negotiation {

// Creates the session objects of the registered plug-ins that have no
// record yet, checks their features, marks a request for those that ask
// for a socket, then runs update_pin_table.
void plugin_init(session_program_ifc_imp& program);

// Queues one message (the text after "module_plugin_"; empty adds nothing)
// and, once the server's plug-in list is complete, handles the queue, one
// thread at a time per program. A handler's exception is logged and passed
// on; the queue stays usable.
void handle_message(session_program_ifc_imp& program, const std::string& text);

// The server's list is complete: the messages that waited are handled.
void handle_waiting_messages(session_program_ifc_imp& program);

// Sends the requests and answers of the plug-ins that are ready.
void update_pin_table(session_program_ifc_imp& program);

}  // namespace negotiation
}  // namespace quor_lumvar
