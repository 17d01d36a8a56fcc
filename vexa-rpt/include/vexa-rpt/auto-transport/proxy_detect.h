#pragma once

#include <string>

// Which HTTP and HTTPS proxies the automatic transport selection tries.
//
// A proxy setting text is a list of items separated by ";": "http=" and a
// host and port, "https=" and a host and port, or a bare host and port,
// which names the HTTP proxy. Items with another key, with more than one
// "=" or without a value are ignored; of several items for one proxy the
// last wins. A value without ":" gets the port 8080.

namespace vexa {

// The setting text of two configured proxies: the HTTP value alone when
// both are equal, else "http=<http>;https=<https>".
std::string http_proxy_setting(const std::string& http, const std::string& https);

// The proxies to use, as host:port: those of custom_setting (a setting
// text), else, when neither custom_setting nor custom_pac is given, those
// of the system, which here are the http_proxy and https_proxy environment
// variables (upper-case forms when the lower-case ones are unset or empty).
// Their URL forms ("http://user:pass@host:3128/") are reduced to host and
// port; credentials in them are dropped and never logged, and values with a
// scheme other than http or https are not used. When only one proxy is
// found it is used for both. system_found tells whether the system gave
// them. custom_pac is copied to pac; it is not fetched here. The target is
// not consulted: the system's exceptions depend on the port as well and are
// asked per attempt with system_proxy_bypassed. Never throws for what the
// environment holds. Logs under "AutoTransport".
void http_proxy_detect(bool& system_found, std::string& http_proxy, std::string& https_proxy, std::string& pac,
                       const std::string& target, const std::string& custom_setting, const std::string& custom_pac);

// Whether the system's proxy exceptions name host (a name or an IP
// address, IPv6 with or without brackets) on port, so that it is reached
// without the system's proxies. They are the no_proxy environment variable
// (NO_PROXY when it is unset or empty), read as curl reads it: entries
// separated by commas, blanks around them ignored; "*" as the whole list
// names every host; a name entry, with or without a leading dot, names
// that host and every host in its domain, compared without regard to case
// or a trailing dot; an address entry names that address only; an entry
// with ":port" ([address]:port for IPv6) names the host on that port only.
// Entries that fit none of these forms name nothing. Read anew on every
// call; never throws.
bool system_proxy_bypassed(const std::string& host, int port);

}  // namespace vexa
