#pragma once

#include <map>
#include <string>

#include "base/log/errlog.h"

// The connect options a user or a product settled (transport ports, proxy
// address and account, forced transports, ...), kept in the configuration
// store so that the next connection starts with them: for a product in the
// user location under "<product>/Connect options", for the empty product
// in the machine location under "AutoTransport/Connect options", one value
// per option.
//
// The proxy address, user and password ("http_proxy", "http_proxy_user",
// "http_proxy_password") are never stored plain: each is kept wrapped
// under its name followed by "_io1" (padding, a byte scramble and base64,
// which hides it from a glance and nothing more). A product's proxy
// password goes to the user's secure store instead. Where that cannot be
// reached, and always for the empty product, the wrapped password stays in
// the settings, in a file only its owner can read, and one log line says
// so.

namespace vexa {

// Replaces everything stored for product with the non-empty options. A
// value that cannot be written follows the configuration store's rules
// (kept in this process's memory for the machine location, dropped for the
// user location).
void store_connect_options(const std::map<std::string, std::string>& options, const std::string& product);

// Adds the stored options of product that options lacks; a value the caller
// holds always wins. Logs what it uses and ignores on log, with the proxy
// values shown as "... NA ...". Never throws: a failure ends the import,
// keeping what was merged before it. A stored proxy password that cannot
// be had (secure store unreachable, unreadable file) is logged, never
// dropped silently.
void import_connect_options(const errlog& log, std::map<std::string, std::string>& options,
                            const std::string& product);
// The same, logging under "connect options".
void import_connect_options(std::map<std::string, std::string>& options, const std::string& product);

}  // namespace vexa
