#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "common/webapi/webapi2.h"

namespace quor_lumvar::webapi2utils {

// The client's call; never throws: an exception of the client becomes a
// failed future.
vexa::fut<quorjson::element> call(const vexa::refc_obj<vexa::webapi2::i_client>& client, const std::string& method,
                                  const quorjson::element& arguments);

// Calls newer when the grid's server has it, else older. The server is
// asked once per grid and method ("utils/server/query/1"); the answer is
// remembered in the configuration at
// "grids.<grid, URL-encoded>.features.webapi2.<newer>". The query and the
// decision run on executor.
vexa::fut<quorjson::element> call_with_fallback(const std::string& grid, const vexa::executor& executor,
                                                const vexa::refc_obj<vexa::webapi2::i_client>& client,
                                                const std::string& newer, const std::string& older,
                                                const quorjson::element& arguments);

// The reply as JSON text fit for a log or a screen: the session tokens a
// client takes from replies ("result.hs", and with mask_sid a login's
// "data.sid") are shown as "***".
std::string printable_reply(const quorjson::element& reply, bool mask_sid);

}  // namespace quor_lumvar::webapi2utils
