/*
 * Looks up translated texts and describes the languages they exist in. A lookup walks nested maps
 * from output kind through context and source string to language, and may fall back to a related
 * output kind whose text is then converted. The second half picks a language for the system
 * locale: languages are put in order by their "after" links, and the first one with a fitting
 * pattern wins.
 */
#include "base/translation/tr_engine.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/text/text.h"

namespace vexa {

namespace {

enum class conversion {
  none,
  html_to_attr,
  html_to_txt,
  gui_to_txt,
};

struct attempt {
  const char* output;
  conversion convert;
};

const std::string* find_text(const tr_translations& translations, const std::string& output,
                             const std::string& context, const tr_cstring& cstring, const std::string& language,
                             bool use_any_language) {
  const auto kind = translations.find(output);
  if (kind == translations.end()) return nullptr;
  const auto in_context = kind->second.find(context);
  if (in_context == kind->second.end()) return nullptr;
  const auto texts = in_context->second.find(cstring);
  if (texts == in_context->second.end()) return nullptr;
  auto text = texts->second.find(language);
  // The entry under the empty language code serves as the text for any language, and is used only
  // when the wanted language has none.
  if (text == texts->second.end() && use_any_language) text = texts->second.find(std::string());
  return text == texts->second.end() ? nullptr : &text->second;
}

// A failed conversion keeps the stored text.
std::string converted(const std::string& text, conversion convert) {
  std::string out = text;
  switch (convert) {
    case conversion::none:
      break;
    case conversion::html_to_attr:
      translation_output_html2attr(out, text, 0);
      break;
    case conversion::html_to_txt:
      translation_output_html2txt(out, text, 0);
      break;
    case conversion::gui_to_txt:
      translation_output_gui2txt(out, text);
      break;
  }
  return out;
}

std::string property(const tr_languages::const_iterator language, const char* key) {
  const auto at = language->second.find(key);
  return at == language->second.end() ? std::string() : at->second;
}

constexpr int k_chain_depth = 1000;

// Builds the sort key of a language: the codes it must follow, outermost first, then its own. If
// "b" comes after "a", its chain is {"a", "b"}, which sorts behind {"a"} and ahead of {"c"}. A
// code that is not in the map still ends up in the chain, so its followers sort as if it were
// there.
std::vector<std::string> matching_chain(const tr_languages& languages, const std::string& code,
                                        const std::string& after_key, int depth) {
  std::vector<std::string> chain;
  const auto language = languages.find(code);
  // The depth limit ends the recursion when languages name each other in a circle.
  if (language != languages.end() && depth < k_chain_depth) {
    const auto after = language->second.find(after_key);
    if (after != language->second.end() && !after->second.empty()) {
      chain = matching_chain(languages, after->second, after_key, depth + 1);
    }
  }
  chain.push_back(code);
  return chain;
}

// A pattern fits the whole identifier or a leading part that ends at a hyphen: "pt" fits "pt" and
// "pt-BR", but not "ptx".
bool pattern_fits(const std::string& identifier, const std::string& pattern) {
  if (identifier == pattern) return true;
  return identifier.size() > pattern.size() && starts_with(identifier, pattern) && identifier[pattern.size()] == '-';
}

}  // namespace

std::string tr_engine::translate(const std::string& output, const std::string& context, const tr_cstring& cstring,
                                 const std::string& language, bool use_any_language) const {
  // Tried from first to last, so a text stored for the wanted kind beats one that has to be
  // converted from another kind.
  static const attempt attr_chain[] = {{"htmlattr", conversion::html_to_attr}, {"html", conversion::html_to_attr}};
  static const attempt txt_chain[] = {
      {"txt", conversion::none}, {"html", conversion::html_to_txt}, {"gui", conversion::gui_to_txt}};
  std::vector<attempt> attempts;
  if (output == "htmlattr") attempts.assign(std::begin(attr_chain), std::end(attr_chain));
  else if (output == "txt") attempts.assign(std::begin(txt_chain), std::end(txt_chain));
  else attempts.push_back({output.c_str(), conversion::none});
  for (const attempt& a : attempts) {
    if (const std::string* text = find_text(translations, a.output, context, cstring, language, use_any_language)) {
      // Substitutions come after the conversion, so what they insert is not parsed as markup or
      // escaped.
      return substitute(converted(*text, a.convert));
    }
  }
  throw exception::function("translate");
}

std::string tr_engine::translate_raw(const std::string& raw, const char* context, const char* output,
                                     const std::string& language, bool use_any_language) const {
  tr_cstring cstring;
  cstring_flags flags;
  extract_cstring_from_raw(raw, cstring, flags, context, nullptr, output);
  // The output kind and context come from the flags, where a prefix in the raw string takes
  // precedence over the arguments.
  return translate(cstring_output(flags), cstring_context(flags), cstring, language, use_any_language);
}

std::string tr_engine::substitute(std::string text) const {
  for (const auto& [from, to] : substitutions) replace_all(text, from, to);
  return text;
}

tr_languages::const_iterator tr_engine::find_language_custom(const std::string& name) const {
  const auto by_code = languages.find(name);
  if (by_code != languages.end()) return by_code;
  // All languages are searched by NAME before any is searched by NATIVE, so an English name wins
  // over an equal native name of another language.
  for (const char* key : {"NAME", "NATIVE"}) {
    for (auto at = languages.begin(); at != languages.end(); ++at) {
      if (property(at, key) == name) return at;
    }
  }
  return languages.end();
}

bool tr_engine::get_language(const std::string& name, std::string* code, std::string* english, std::string* native,
                             int32_t* priority, bool* rtl) const {
  // property() gives an empty string for a missing key, so an empty name would match a language
  // that has no NAME.
  if (name.empty()) return false;
  const auto language = find_language_custom(name);
  if (language == languages.end()) return false;
  std::string english_name = property(language, "NAME");
  // Missing names fall back in steps: the English name to the code, then the native name to the
  // English one. The order matters, as the second step uses the result of the first.
  if (english_name.empty()) english_name = language->first;
  std::string native_name = property(language, "NATIVE");
  if (native_name.empty()) native_name = english_name;
  if (code) *code = language->first;
  if (english) *english = english_name;
  if (native) *native = native_name;
  if (priority) *priority = atoi(property(language, "PRIORITY"));
  if (rtl) *rtl = is_layout_rtl_iterator(language);
  return true;
}

bool tr_engine::is_layout_rtl_iterator(tr_languages::const_iterator language) {
  return property(language, "LAYOUT") == "RTL";
}

void tr_engine::get_languages(std::set<std::string>& codes) const {
  for (const auto& kind : translations) {
    for (const auto& context : kind.second) {
      for (const auto& texts : context.second) {
        for (const auto& text : texts.second) codes.insert(text.first);
      }
    }
  }
  // The empty code marks texts for any language and is no language itself. English is listed even
  // when no translation is stored for it.
  codes.erase(std::string());
  codes.insert("en");
}

void tr_engine::get_languages_nice(std::vector<std::string>& names, int32_t threshold) const {
  std::set<std::string> codes;
  get_languages(codes);
  // Priority (highest first) -> English name -> native name.
  std::map<int32_t, std::map<std::string, std::string>, std::greater<>> groups;
  for (const std::string& code : codes) {
    std::string english, native;
    int32_t priority = 0;
    // A code without an entry in languages is left out. Two languages with the same priority and
    // English name share one slot, and the later code replaces the earlier.
    if (get_language(code, nullptr, &english, &native, &priority, nullptr)) groups[priority][english] = native;
  }
  names.clear();
  bool above = false;
  for (const auto& [priority, group] : groups) {
    // Puts one separator between the groups at or above the threshold and those below. With a
    // threshold of 5 and priorities 10, 5 and 1, it lands before the group of 1; if all groups lie
    // on one side, there is none.
    if (above && priority < threshold) names.push_back("-");
    above = priority >= threshold;
    for (const auto& entry : group) names.push_back(entry.second);
  }
}

std::string system_language_identifier() {
  std::string value;
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* set = std::getenv(variable);
    if (!set || !*set) continue;
    value = set;
    // LANGUAGE may hold a list such as "de:en", of which the first entry counts. If that entry is
    // empty, the next variable is tried.
    if (std::string(variable) == "LANGUAGE") value = value.substr(0, value.find(':'));
    if (!value.empty()) break;
  }
  // Encoding and modifier are cut before the comparison, so "C.UTF-8" counts as "C" and yields no
  // language. "pt_BR.UTF-8" becomes "pt_BR" here and "pt-BR" below.
  value = value.substr(0, value.find_first_of(".@"));
  if (value == "C" || value == "POSIX") return {};
  std::replace(value.begin(), value.end(), '_', '-');
  return value;
}

bool match_system(std::string& out, const tr_engine& engine, bool use_default, bool,
                  const match_system_hints* hints) {
  return match_system(out, engine.languages, use_default, false, hints);
}

bool match_system(std::string& out, const tr_languages& languages, bool use_default, bool,
                  const match_system_hints*) {
  static const errlog log("system locale (linux)");
  const std::string identifier = system_language_identifier();
  if (identifier.empty()) {
    log.log_fmt("failed to get locale info from system");
  } else {
    log.log_fmt_s("using first non-empty: '%1%'", identifier);
    std::vector<std::string> codes;
    // The order decides between languages that both fit. For "pt-BR", a language with the pattern
    // "pt" fits as well, and a MATCH_MAC_AFTER link can place it behind the more specific one.
    fetch_sorted_languages(codes, languages, "MATCH_MAC");
    log.log_fmt_s("matching language from list: [%1%]", join_tokens(", ", codes));
    for (const std::string& code : codes) {
      const auto language = languages.find(code);
      if (language == languages.end()) continue;
      const auto match = language->second.find("MATCH_MAC");
      if (match == language->second.end()) continue;
      std::vector<std::string> patterns;
      parse_language_match(patterns, match->second);
      for (const std::string& pattern : patterns) {
        if (!pattern_fits(identifier, pattern)) continue;
        out = code;
        log.log_fmt_s("... ok, match found: %1%", code);
        return true;
      }
    }
  }
  // Without the default, out keeps its former value.
  if (!use_default) return false;
  out = "en";
  log.log_fmt_s("... no match, using default: %1%", out);
  return true;
}

void fetch_sorted_languages(std::vector<std::string>& codes, const tr_languages& languages, const std::string& key) {
  std::vector<std::pair<std::vector<std::string>, std::string>> chained;
  for (const auto& language : languages) {
    chained.emplace_back(matching_chain(languages, language.first, key + "_AFTER", 0), language.first);
  }
  // Chains compare code by code, and a chain that is the beginning of another sorts first, which
  // puts each language behind the one it follows.
  std::stable_sort(chained.begin(), chained.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  codes.clear();
  for (auto& entry : chained) codes.push_back(std::move(entry.second));
}

void parse_language_match(std::vector<std::string>& patterns, const std::string& value) {
  get_tokens(&patterns, value, '|');
}

}  // namespace vexa
