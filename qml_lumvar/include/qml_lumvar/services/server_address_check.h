#pragma once

#include <map>
#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"

// The two GUI actions that test a server address a page was given. Both
// take the action's argument as a map of texts (other members are dropped),
// start a reference-counted job off the GUI thread and return its result at
// once; neither throws.
namespace lumvar_qml {

// "server_address": connects to "connect" (ports from the address or
// "httpt_port"), learns the service address, ports and grid the server
// answers for, stores the grid's settings ("<service>::address",
// "<service>::ports", "config.grids.<grid>") and completes with an object
// of texts: "httpt_port", "original", "address", "grid_conf", "server",
// "reproduce", "transport", "transport_type", each where known. Fails with
// "Failed retrieving connection parameters from server." when no
// connection was made.
vexa::fut<quorjson::element> check_server_address(const quorjson::element& argument);
// The options that check hands the address checker: the argument's text
// members with "service" (by default "Quor Lumvar") and "product", and
// the ports of "connect" moved to "httpt_port" as the fix flags say.
std::map<std::string, std::string> address_check_options(const quorjson::element& argument);

// "connect_options.check": the transports the automatic selection would
// try for "connect" at the first port of "httpt_port" (7615 when there is
// none), without connecting, as an array of report lines. An empty address
// gives an empty array.
vexa::fut<quorjson::element> check_connect_options(const quorjson::element& argument);

}  // namespace lumvar_qml
