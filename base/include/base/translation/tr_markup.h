#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/text/xml_sax.h"

// The markup of user-visible texts that go through translation. A raw text
// is an optional control prefix "[key=value|...]" followed by a cString: an
// XML fragment of English text with a few markup elements (s for the
// shortcut letter, b, i, strong, em, br, font with color) and argument
// elements that carry _T (a value the program fills in, never translated)
// or _TC (content that is translated inside an element that stays, such as
// a link). _arg is the argument wrapper that never reaches the output.
//
// Translators work on the for-translator form, where value arguments are
// empty <value name=".."/> elements and content arguments <content
// name="..">...</content>. Every function here is stateless, runs on any
// thread and reports bad markup by its result (and, where a list is given,
// by message texts); none throws for bad input.

namespace vexa {

using tr_cstring = std::string;
using tr_for_translator = std::string;
using tr_simplified = std::string;
// The control fields of a raw text's prefix.
using cstring_flags = std::map<std::string, std::string>;

// The output kinds a cString renders to.
inline constexpr const char* g_tr_valid_outputs[] = {"gui", "html", "htmlattr", "txt"};

// Strict while the product flag for strict translation parsing is on,
// lenient otherwise.
xml_sax_parser::mode_t translate_xml_sax_parser_mode();

// Adds the prefix's pairs to flags (a key given twice with non-empty values
// gets "first :: second"; a key without "=" is dropped) and returns the
// prefix length with both brackets; 0 when the text has no prefix (it must
// start with "[" and hold a "]").
size_t parse_cstring_flags_from_raw(const std::string& raw, cstring_flags& flags);

// Splits a raw text into its cString and control fields. The defaults fill
// "ctx", "comment" and "output" where the prefix left them empty. A text
// without a prefix and the default output "gui", or one whose fields say
// output=gui and fix_gui_string, is read as a Qt text: "&" marks the
// shortcut, "&&" is a literal ampersand, "<" and ">" are literal (unless
// the text already holds <?xml, <p>, <b> or <i>).
void extract_cstring_from_raw(const std::string& raw, tr_cstring& cstring, cstring_flags& flags,
                              const char* default_context = nullptr, const char* default_comment = nullptr,
                              const char* default_output = nullptr);

// The field, or empty.
std::string cstring_context(const cstring_flags& flags);
std::string cstring_comment(const cstring_flags& flags);
std::string cstring_output(const cstring_flags& flags);
std::string cstring_alias(const cstring_flags& flags);
std::string cstring_importance(const cstring_flags& flags);

// The for-translator form (white space cleaned) and the simplified form
// used to compare texts (markup but value and content dropped, br as a
// space, "_s_ " in front when the text has a shortcut). False when the
// cString is not valid markup; out is then unchanged.
bool cstring_to_for_translator(tr_for_translator& out, const tr_cstring& cstring);
bool cstring_to_simplified(tr_simplified& out, const tr_cstring& cstring);
// The conversion behind both, in place; the text is unchanged on failure.
bool cstring_to_tsource_(std::string& text, bool strip, bool clean_ws);
// The simplification and the white-space cleaning alone, in place on a
// for-translator form; false and unchanged when it does not parse.
bool strip_tstring_(std::string& text);
bool clean_ws_tstring_(std::string& text);

// Checks a translation against its source (both in for-translator form):
// outer white space, allowed elements and attributes, shortcut placement
// and the same value and content names. Appends a text per fault to errors
// when given.
bool verify_tdestination(const tr_for_translator& source, const tr_for_translator& translation,
                         std::vector<std::string>* errors = nullptr);

// Replaces cstring by the translation with the source's arguments put back.
// False (with texts in errors when given) when the cString is not valid
// markup or the translation does not fit it; cstring is then unchanged.
bool translate_cstring(tr_cstring& cstring, const tr_for_translator& translation,
                       std::vector<std::string>* errors = nullptr);

// The cString applied to itself and rendered for output; out is unchanged
// when any step fails. An output kind not among g_tr_valid_outputs renders
// nothing.
bool null_translation(std::string& out, const tr_cstring& cstring, const std::string& output,
                      bool strip_shortcuts);
// The same for a raw text, replaced by its rendering; the kind is the
// text's "output" field, else the given one.
bool null_translation(std::string& raw, const std::string& output, bool strip_shortcuts);

// Renders a cString: "gui" (Qt text with "&" shortcuts), "html" (markup
// without shortcut markers), "htmlattr" (plain text escaped for an HTML
// attribute), "txt" (plain text). out is replaced only when the cString
// parses and the kind is known.
void emit_translation_output(std::string& out, const tr_cstring& cstring, const std::string& output);

// Removes the s elements; false and unchanged when it does not parse.
bool strip_shortcuts(tr_cstring& cstring);

// Rich text to attribute text / plain text; out is replaced on success.
bool translation_output_html2attr(std::string& out, const std::string& text, xml_sax_parser::mode_t mode);
bool translation_output_html2txt(std::string& out, const std::string& text, xml_sax_parser::mode_t mode);
// Qt text to plain text without parsing: each "&" goes and the byte after
// it stays ("&&" gives "&"). Always true.
bool translation_output_gui2txt(std::string& out, const std::string& text);

// The markup rules: the elements a translator may use, the one attribute
// (color on font), and the elements that may not have content (s, br).
bool valid_translate_tag(const std::string& name);
bool valid_translate_attr(const std::string& tag, const std::string& attribute);
bool valid_translate_children(const std::string& tag);
// What an element leaves in plain text: " " for br, nothing for others.
std::string strip_to_text(const std::string& name);

}  // namespace vexa
