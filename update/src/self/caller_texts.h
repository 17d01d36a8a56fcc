#pragma once

#include <map>
#include <string>

#include "base/log/errlog.h"

// What the program's own update and the outside-program runner have in
// common as callers of an update run: their status words, the cache of
// program parts, the program request and what they tell the server about
// themselves.

namespace lumvar {

// Whose words a text is: the own update's ("upgrade") or the runner's
// ("external"); the context the texts are translated in.
enum class caller_kind { own_update, external };

// The translated text of a status report; empty for a code without one.
std::string status_text(caller_kind kind, int code, const std::string& argument);
// The translated text of a progress report.
std::string progress_text(caller_kind kind, int group, int percent);

// The folder of cached program parts, beside the instance folder.
std::string cache_folder_of(const std::string& instance);
// The request for a program called name, asking for the signed form.
std::map<std::string, std::string> program_request(const std::string& name);

std::string caller_language();
std::string caller_agent();

// A folder of this user's only; an existing one is made so.
void make_private_folder(const std::string& path);
// Writes content by temporary name and rename, with mode from the start;
// false, with the reason logged, when it could not be written.
bool store_file(const vexa::errlog& log, const std::string& path, const std::string& content, unsigned mode);

}  // namespace lumvar
