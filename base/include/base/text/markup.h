#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "base/net-buffers/netbuf.h"

// The program's own small markup for user-visible texts (chat lines,
// messages, dialog texts), and the escapers used when writing HTML or
// JavaScript. Every function is stateless and may run on any thread.
//
// Markup is text with tags: "<", an inner text and the first ">" after it.
// The inner text is the tag name up to its first space, then attributes
// separated by spaces: «name=value», «name="value"» or «name='value'»
// (inside quotes a backslash takes the next character literally; a missing
// closing quote runs the value to the end of the tag), or a bare name with an
// empty value. A lone "/" is no attribute; when the inner text ends with "/"
// and the name does not, "/" is appended to the name («<br />» is «br/»).
// A later attribute of the same name replaces an earlier one. Names are
// case-sensitive; a name starting with "/" closes a tag.
//
// Malformed markup never fails: a "<" without a later ">" is text, unknown
// tags vanish, closing tags that match nothing vanish.

namespace vexa {

// Reads the next piece of text starting at position and advances position
// (npos once the end has been reached). Returns true when out is a tag name,
// with its attributes added to attributes (pass the map empty), and false
// when out is a run of text. Start at 0 and call until position is npos.
bool quorhtml_next_tag(const std::wstring& text, size_t& position, std::wstring& out,
                       std::map<std::wstring, std::wstring>& attributes);

// Markup (UTF-8) to HTML (UTF-8) for rich-text views. Known tags: br and
// br/ give "<br/>"; b, i, u open the same tag; font opens a font tag, with
// color="#..." when its color attribute starts with a hex number; a opens a
// link numbered by the attribute _TC="href_0", "href_1", ... in order of
// the links written; /b, /i, /u, /font, /a close that tag and every tag
// opened after it; cl and cl/ close every open tag. Open tags are closed at
// the end.
//
// Text runs are written HTML-escaped, except that entity references already
// written in the text («&amp;», «&#233;», «&#xe9;») are kept, so «a<b» gives
// «a&lt;b» while «&lt;» still shows "<". The colour value is escaped too. A
// link is only written for an empty target or one starting with "http:",
// "https:" or "mailto:" (in any case); for other targets (javascript:,
// data:, relative paths, ...) the tag is dropped and its content stays as
// plain text.
std::string quorhtml_2_html(const std::string& text);

// Markup to plain GUI text: text runs unchanged, br and br/ as one LF, every
// other tag dropped.
std::wstring quorhtml_as_guitext(const std::wstring& text);

// A JavaScript string literal of the UTF-8 text, quoted with double quotes or
// apostrophes. Each UTF-16 unit from 0x20 to 0x7E is written as it is,
// except " & ' < > and backslash; every other unit (controls, DEL, each half
// of a surrogate pair, everything above 0x7F, and those six) is written as
// "\u" and four lowercase hex digits. Ill-formed UTF-8 bytes are dropped.
// When memory runs out, tolerant gives the literal of "?" instead; without
// tolerant the exception reaches the caller.
std::string js_string(const std::string& text, bool tolerant, bool double_quotes);
// The same literal appended to out. On failure out keeps its old bytes, then
// gets the "?" literal with tolerant.
void js_string_append(netbuf& out, const std::string& text, bool tolerant, bool double_quotes);

}  // namespace vexa

// The text with " & ' < > written as "&quot;", "&amp;", "&#39;", "&lt;" and
// "&gt;"; every other byte is copied.
std::string escape_html(const std::string& text);
// Appends the escaped text to out.
void escape_html(std::string& out, const std::string& text);

// Appends « name="value"» (a leading space), with the value escaped and the
// name written as it is.
void add_attribute_html(std::string& out, const std::string& name, const std::string& value);
