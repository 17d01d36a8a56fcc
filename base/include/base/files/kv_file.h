#pragma once

#include <map>
#include <string>

// Key-value files: text of «key=value» lines, in two forms.
//
// The flat form is one map, optionally followed by a binary payload after
// the first NUL byte; it is the form that can be signed (vexa::kv_verify,
// beside the RSA check of the host runtime). The sectioned form groups its
// lines under «[name]» headers and is never signed.
//
// Lines end at LF, CR or CR LF; key and value are trimmed of spaces, tabs,
// CRs and LFs; a later key replaces an earlier one. The functions keep no
// state, never log, and may run on any thread.

namespace vexa {

using kv_map = std::map<std::string, std::string>;
using kvs_map = std::map<std::string, kv_map>;

// Parses the lines of text up to its first NUL byte into map; entries of
// map stay unless a line replaces them. With content given, it receives
// every byte after the first NUL. Throws vexa::exception "parse_map_line"
// for a non-empty line without "=" (a line of blanks included) or with an
// empty key, the entries of earlier lines kept; and "kv_load_content" when
// content is asked for and text holds no NUL, the map then already filled.
void kv_load_content(const std::string& text, kv_map& map, std::string* content);

// kv_load_content over the whole file. A missing, unreadable or empty file
// throws "_mmap_open" and adds nothing.
void kv_load_file(const std::string& path, kv_map& map, std::string* content);

// The sectioned form of the whole file: a UTF-8 byte-order mark is skipped,
// lines before the first header belong to the empty name, lines without "="
// are ignored and a section without any key does not appear. Entries of
// sections stay unless a line replaces them. Throws "_mmap_open" as
// kv_load_file does, and "parse_map_line" for a key that trims to nothing.
void kvs_load_file(const std::string& path, kvs_map& sections);

// 1 when "signature_key" is exactly "development" (the caller then checks
// with the development key), else 0 (the release key).
int kv_verify_get_key(const kv_map& map);

}  // namespace vexa
