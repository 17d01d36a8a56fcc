#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/translation/tr_markup.h"

// The translated texts of the program with its language table and text
// substitutions. An engine is a plain value: it is filled once (from the
// translations package and the substitutions file) and only read after
// that, so its operations take no lock; whoever shares one between threads
// replaces it whole.

namespace vexa {

// The auxiliary record of the package; read and copied, never consulted.
struct tr_triple {
  std::string first;
  std::string second;
  std::string third;

  bool operator==(const tr_triple&) const = default;
};

// Language code -> property ("NAME", "NATIVE", "PRIORITY", "LAYOUT",
// "MATCH_MAC", "MATCH_MAC_AFTER") -> value.
using tr_languages = std::map<std::string, std::map<std::string, std::string>>;
// Output kind -> context -> cString -> language code -> text. The empty
// language code holds a text for every language.
using tr_translations =
    std::map<std::string, std::map<std::string, std::map<tr_cstring, std::map<std::string, std::string>>>>;

// Keys of the optional hint map of match_system; no matcher of this
// platform consults it.
enum class match_system_hint_t : int {};
using match_system_hints = std::map<match_system_hint_t, std::string>;

class tr_engine {
public:
  std::string name;
  tr_translations translations;
  std::map<std::string, tr_triple> triples;
  tr_languages languages;
  std::map<std::string, std::string> substitutions;

  // The text for a cString in an output kind, context and language, after
  // substitution. "htmlattr" falls back to "html", "txt" to "html" and
  // then "gui", each converted to the requested kind; other kinds have no
  // fallback. A missing language takes the entry for every language when
  // use_any_language is set. Throws vexa::exception::function("translate")
  // when nothing fits.
  std::string translate(const std::string& output, const std::string& context, const tr_cstring& cstring,
                        const std::string& language, bool use_any_language) const;
  // The same for a raw text as the code writes it: its prefix may set the
  // output kind and the context, else the given ones (null: none) hold.
  std::string translate_raw(const std::string& raw, const char* context, const char* output,
                            const std::string& language, bool use_any_language) const;

  // Every substitution in key order, each over the result of the ones
  // before.
  std::string substitute(std::string text) const;

  // The language of a code, else the first (in code order) whose English
  // and then whose native name is the name; languages.end() when none.
  tr_languages::const_iterator find_language_custom(const std::string& name) const;
  // Fills the given outputs for the language of a code or name: the English
  // name falls back to the code and the native name to the English one; a
  // priority that is missing or no number is 0, one out of range the limit.
  // False for an empty or unknown name.
  bool get_language(const std::string& name, std::string* code, std::string* english, std::string* native,
                    int32_t* priority, bool* rtl) const;
  static bool is_layout_rtl_iterator(tr_languages::const_iterator language);

  // Adds every language with a translated text, and "en".
  void get_languages(std::set<std::string>& codes) const;
  // Replaces names by the native names for a language chooser: highest
  // priority first, by English name within one priority, "-" once between
  // the names at or above the threshold and those below it. Codes without
  // a language entry are left out.
  void get_languages_nice(std::vector<std::string>& names, int32_t threshold) const;
};

// The language of the table that fits the user's system language: the
// first entry of LANGUAGE, else LC_ALL, LC_MESSAGES or LANG, the first that
// is set and not empty, without codeset and modifier and with "_" read as
// "-" ("C" and "POSIX" name no language). A MATCH_MAC pattern fits the
// identifier itself and identifiers that go on after it with "-". Codes are
// tried in fetch_sorted_languages order. Without a fit: "en" when
// use_default is set, else false and out untouched.
bool match_system(std::string& out, const tr_engine& engine, bool use_default, bool unused = false,
                  const match_system_hints* hints = nullptr);
bool match_system(std::string& out, const tr_languages& languages, bool use_default, bool unused,
                  const match_system_hints* hints);
// The system language identifier by the rule above; empty when none.
std::string system_language_identifier();

// All codes, each right after the one its key + "_AFTER" property names.
void fetch_sorted_languages(std::vector<std::string>& codes, const tr_languages& languages, const std::string& key);
// The non-empty patterns of a "|"-separated MATCH_MAC value.
void parse_language_match(std::vector<std::string>& patterns, const std::string& value);

}  // namespace vexa

// The translations package: the name, the translation table, the auxiliary
// table and the language table of an engine in the packet form. Fields are
// read from the end: the auxiliary table, the translation table, the name,
// then a nested packet with the language table and a nested packet that is
// read and dropped. pop throws vexa::exception ("error parsing packet" and
// its kin) on a damaged package, also one with bytes left over, and then
// leaves the engine as it was; on success it replaces those four fields
// and keeps the substitutions.
template <>
struct vexa_packet<vexa::tr_engine> {
  static void push(netbuf& buffer, const vexa::tr_engine& engine);
  static void pop(netbuf& buffer, vexa::tr_engine& engine);
};
