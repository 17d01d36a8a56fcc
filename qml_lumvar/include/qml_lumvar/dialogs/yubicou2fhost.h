#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"

// U2F login through the outside tool "yubicou2fhost" that lies beside the
// program: once per registered key it is started as
//   yubicou2fhost -aauthenticate -o <appId>
// gets the key's sign request as one JSON object of strings on its standard
// input and answers with one JSON object on its standard output: the
// signature ("signatureData", "clientData", "keyHandle") with exit status 0,
// else {"code": <negative number>}.
//
// The result handed to the login page is an object:
//   {"result": {"code": "OK"}, "raw": <the tool's answer text>}
//   {"result": {"code": "INTERNAL_ERROR" | "USER_ERROR",
//               "description": <text>, "learn_more": ""}}

namespace yubicou2fhost {

struct u2f_options {
  // How long one start of the tool may take, its output's end included; a
  // tool that runs longer is killed with everything it started, and the
  // next key is tried.
  int64_t wait_seconds = 30;
};

// What the GUI action "run_external_u2f" calls with its JSON argument: the
// two-argument form over the folder of the running executable. The tool is
// never looked for anywhere else (not on PATH).
vexa::fut<quorjson::element> run_external_u2f(const quorjson::element& sign_request);

// Returns at once; the run goes on on the scheduler pool. sign_request
// holds "appId" and "challenge" (non-empty strings) and "registeredKeys"
// (an array whose objects are the keys). The future always gets a result
// object, also for bad requests and tools that fail, hang or answer
// nonsense; it fails (with "fatal exception") only on a fault that is not
// the system's exception.
vexa::fut<quorjson::element> run_external_u2f(const quorjson::element& sign_request, const std::string& directory,
                                              const u2f_options& options = {});

}  // namespace yubicou2fhost
