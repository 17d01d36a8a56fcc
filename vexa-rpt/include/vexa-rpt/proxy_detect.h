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
// not consulted. Never throws for what the environment holds. Logs under
// "AutoTransport".
void http_proxy_detect(bool& system_found, std::string& http_proxy, std::string& https_proxy, std::string& pac,
                       const std::string& target, const std::string& custom_setting, const std::string& custom_pac);

}  // namespace vexa
