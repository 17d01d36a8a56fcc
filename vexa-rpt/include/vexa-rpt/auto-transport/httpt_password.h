#pragma once

#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"

// Where the automatic transport selection gets proxy and tunnel accounts
// from: the program's credential prompt, the account given in the options,
// and the adapter that lets the tunnels' authentication ask either.

namespace vexa {

// The program's credential prompt, installed with
// AutoTransport::set_httpt_password. Held through vexa::object.
class httpt_password {
public:
  httpt_password() = default;
  httpt_password(const httpt_password&) = delete;
  httpt_password& operator=(const httpt_password&) = delete;
  virtual ~httpt_password() = default;

  // hostport names the proxy or server that asks; retry is true when it
  // refused what was given before. Called on the scheduler pool, never on
  // a network thread, so it may block until the user answers. Throwing
  // refuses, and the connection that asked fails.
  virtual void get_credentials(bool retry, std::string hostport, std::string& user, std::string& password) = 0;
};

// The tunnels' view of prompt: its questions are posted to the scheduler
// pool and passed on unchanged. An empty prompt refuses every question
// with vexa::exception "get".
refc_obj<httpt_auth_engine::i_httpt_password> rpt_httpt_password(const object<httpt_password>& prompt);

// The credential source of one connection attempt. The first question that
// is no retry gets the forced account (user and password, as the options
// gave them) without asking anyone, when user is not empty; that account is
// then forgotten, so a refusal and every later question go to prompt. With
// no prompt those questions are refused with vexa::exception "get".
object<httpt_password> forced_account_password(const std::string& user, const std::string& password,
                                               const object<httpt_password>& prompt);

}  // namespace vexa
