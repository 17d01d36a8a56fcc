#pragma once

#include <string>

#include "base/json/json.h"

namespace quor_lumvar {

// Reads a dialog description, a small subset of XML (elements, quoted or
// unquoted attributes, text, the five predefined entities and "&#39;"), into
// a tree of objects: "name" (the tag as written), "attributes" (null or an
// object of strings), "children" (only when there is a named child) and
// "value" (the trimmed, decoded text; absent for an empty-element tag). The
// text ends at its first NUL byte.
//
// The fix flag of the strict reader chooses the mode: strict errors say
// "Syntax error on token 'c', at L:C, <message>" (or "Syntax error at L:C,
// ..." at the end of the text); legacy errors are the function error of
// "throw_syntax_error". Elements nested deeper than 64 fail "nesting too
// deep", as descriptions may come from a server. Throws vexa::exception on
// any failure and never returns a partial tree.
quorjson::element xml_dialog_read(const std::string& description);

}  // namespace quor_lumvar
