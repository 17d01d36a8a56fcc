#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/translation/tr_engine.h"

// The translations package from a JSON description that people edit:
//
//   {"name": "<engine name>",
//    "languages": {"de": {"NAME": "German", "NATIVE": "Deutsch", ...}, ...},
//    "texts": [{"context": "main", "source": "&Join", "output": "gui",
//               "translations": {"de": "&Beitreten"}}, ...],
//    "auxiliary": {"<key>": ["first", "second", "third"], ...}}
//
// "source" is the text as the code writes it (a Qt text or a raw marked-up
// text); it is filed under the cString, output kind and context the
// program looks it up by. "output" defaults to "gui"; "languages" and
// "auxiliary" may be left out. Translations are the finished texts of
// their output kind ("&Beitreten" for gui, markup for html). The text is
// read by the program's own JSON reader, whose one escape is \u: a quote
// inside a string is written \u0022.
namespace tr_pack {

// Throws vexa::exception naming the fault for text that is no JSON or not
// of the form above (a member of the wrong kind, an unknown output kind,
// an empty source, the same text twice).
vexa::tr_engine engine_from_json(const std::string& text);

// The engine in the package form the program reads at start.
netbuf package_of(const vexa::tr_engine& engine);

}  // namespace tr_pack
