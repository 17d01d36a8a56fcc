#pragma once

#include <string>

#include "base/core/exception.h"
#include "common/session/control_rpc.h"
#include "common/texts/tr_callback.h"

namespace quor_lumvar {

// The HTML texts a user sees when a connect or a server call fails, made
// of a translated heading that names the server address the user gave and
// a translated line for the cause. The address and the exception's own
// description are outside text and reach the HTML escaped; a heading that
// translates to nothing becomes "-", so a text is never empty.

// An error the server reported: the server heading and the text of its
// code (every code without a text of its own, 3 included, is a general
// server error).
std::string get_lang_description(const quor::control_rpc::exception& e, const std::string& address,
                                 vexa::tr_callback& translator);

// A failure of the base library. connecting chooses the connect heading
// and adds the exception's description (line breaks as "<br/>"); without
// it the text is the server heading alone.
std::string get_lang_description(const vexa::exception& e, bool connecting, const std::string& address,
                                 vexa::tr_callback& translator);

}  // namespace quor_lumvar
