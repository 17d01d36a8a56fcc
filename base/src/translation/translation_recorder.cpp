#include "base/translation/translation_recorder.h"

#include <set>
#include <utility>

#include "base/text/text.h"
#include "base/text/xml_sax.h"
#include "base/text/xml_writer.h"
#include "base/translation/tr_markup.h"

namespace vexa {

std::function<bool(const std::string& document)> translation_recorder::verify_xml;

namespace {

// Names of the elements written as empty-element tags that HTML5 does not
// read as closed.
class empty_elements_sax final : public xml_sax_events {
public:
  std::set<std::string> names;

  void xml_sax_element_begin(const std::string& name) override { open_.push_back(name); }
  void xml_sax_element_attribute(const std::string&, const std::string&) override {}
  void xml_sax_element_children() override {}
  void xml_sax_element_end(const std::string&) override {
    if (!open_.empty()) open_.pop_back();
  }
  void xml_sax_element_end_empty() override {
    if (open_.empty()) return;
    static const std::set<std::string> void_elements = {"area",  "base", "br",   "col",   "embed",
                                                        "hr",    "img",  "input", "link", "meta",
                                                        "param", "source", "track", "wbr"};
    if (!void_elements.count(open_.back())) names.insert(open_.back());
    open_.pop_back();
  }
  void xml_sax_text(const std::string&) override {}
  void xml_sax_comment(const std::string&) override {}

private:
  std::vector<std::string> open_;
};

void element(xml_write_string& writer, std::string& out, const char* name, const std::string& text) {
  writer.xml_sax_element_begin(name);
  writer.xml_sax_element_children();
  writer.xml_sax_text(text);
  writer.xml_sax_element_end(name);
  out += '\n';
}

std::string key_of(const std::string& output, const std::string& context, const std::string& text) {
  return output + " /// " + context + " /// " + text;
}

}  // namespace

void translation_recorder::record(const std::string& raw, const imagepos* image, const char* context,
                                  const char* comment, const char* output,
                                  const std::map<std::string, std::string>* translations) {
  tr_cstring cstring;
  cstring_flags flags;
  extract_cstring_from_raw(raw, cstring, flags, context, comment, output);
  if (verify_xml &&
      !verify_xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><verifyXml>" + cstring + "</verifyXml>")) {
    messages_.push_back("error: invalid XML [" + cstring + "]");
    return;
  }
  source s;
  s.cstring = cstring;
  s.alias = cstring_alias(flags);
  s.context = cstring_context(flags);
  s.output = cstring_output(flags);
  s.importance = cstring_importance(flags);
  s.comment = cstring_comment(flags);
  if (image) s.image = *image;
  if (cstring.empty()) {
    messages_.push_back("error: empty cString in context [" + s.context + "]");
    return;
  }
  if (!cstring_to_for_translator(s.for_translator, cstring) || !cstring_to_simplified(s.simplified, cstring)) {
    messages_.push_back("error: cannot convert [" + cstring + "] to translation source");
    return;
  }
  s.null_translation = raw;
  if (!null_translation(s.null_translation, output ? output : "", false)) {
    messages_.push_back("error: null translation failed [" + raw + "]");
    return;
  }
  if (s.output == "html") {
    empty_elements_sax check;
    const std::string& html = s.null_translation;
    if (!xml_sax_parser::parse_memory(check, html.data(), html.size(), translate_xml_sax_parser_mode())) {
      messages_.push_back("error: html null translation is not XML [" + html + "]");
    } else if (!check.names.empty()) {
      const std::vector<std::string> names(check.names.begin(), check.names.end());
      messages_.push_back("warning: empty elements are not supported in HTML5 [" + html + "]: [" +
                          join_tokens(", ", names) + "]");
    }
  }
  for (const char* marker : {"%1", "{{", "{!", "[[", "[#", "<%"}) {
    if (s.for_translator.find(marker) != std::string::npos) {
      messages_.push_back("warning: translator will see raw (unchecked) arguments [" + s.for_translator + "]");
      break;
    }
  }
  if (s.context.empty()) messages_.push_back("warning: empty context for [" + cstring + "]");
  if (translations) s.translations = *translations;
  const std::string key = key_of(s.output, s.context, cstring);
  add(key, std::move(s));
}

void translation_recorder::add(const std::string& key, source s) {
  const auto known = sources_.find(key);
  if (known == sources_.end()) {
    messages_.push_back("info: added translation source for [" + key_of(s.output, s.context, s.for_translator) +
                        "]");
    sources_[key].push_back(std::move(s));
    return;
  }
  std::string first, added;
  dump_record(first, known->second.front(), false, false);
  dump_record(added, s, false, false);
  if (first != added) {
    messages_.push_back("error: translation clash [" + first + "] != [" + added + "]");
    return;
  }
  std::string whole;
  dump_record(whole, s, true, true);
  for (const source& other : known->second) {
    std::string other_whole;
    dump_record(other_whole, other, true, true);
    if (other_whole == whole) return;
  }
  known->second.push_back(std::move(s));
}

void translation_recorder::cleanup() {
  for (auto& [key, list] : sources_) {
    std::vector<source> pictured;
    for (source& s : list) {
      if (!s.image.file.empty()) pictured.push_back(std::move(s));
    }
    if (!pictured.empty()) {
      list = std::move(pictured);
    } else if (warn_without_image_) {
      messages_.push_back("warning: no image for [" + key + "]");
    }
  }
}

void translation_recorder::dump_records(netbuf& out) const {
  std::string text;
  xml_write_string writer(&text);
  writer.xml_sax_element_begin("translationSources");
  const std::pair<const char*, const std::string*> attributes[] = {
      {"moduleName", &head.module_name},   {"programName", &head.program_name},
      {"pluginName", &head.plugin_name},   {"version", &head.version},
      {"platform", &head.platform},        {"translationVersion", &head.translation_version}};
  for (const auto& [name, value] : attributes) writer.xml_sax_element_attribute(name, *value);
  writer.xml_sax_element_attribute("temporary", head.temporary ? "1" : "");
  writer.xml_sax_element_children();
  writer.xml_sax_element_begin("contexts");
  writer.xml_sax_element_children();
  for (const auto& [name, data] : contexts) {
    writer.xml_sax_element_begin("context");
    writer.xml_sax_element_attribute("name", name);
    writer.xml_sax_element_children();
    writer.xml_sax_element_begin("importance");
    writer.xml_sax_element_children();
    writer.xml_sax_text(data.importance);
    writer.xml_sax_element_end("importance");
    writer.xml_sax_element_end("context");
    text += '\n';
  }
  writer.xml_sax_element_end("contexts");
  for (const auto& entry : sources_) {
    for (const source& s : entry.second) dump_record(text, s, true, true);
  }
  for (const auto& entry : resources) dump_record(text, entry.second);
  writer.xml_sax_element_end("translationSources");
  out.append(text.data(), static_cast<int>(text.size()));
}

void translation_recorder::dump_record(std::string& out, const source& s, bool with_image, bool with_translations) {
  xml_write_string writer(&out);
  out += '\n';
  writer.xml_sax_element_begin("translationSource");
  writer.xml_sax_element_children();
  const std::pair<const char*, const std::string*> children[] = {
      {"context", &s.context},       {"cString", &s.cstring},   {"alias", &s.alias},
      {"nullTranslation", &s.null_translation}, {"forTranslator", &s.for_translator},
      {"simplified", &s.simplified}, {"output", &s.output},     {"importance", &s.importance},
      {"comment", &s.comment}};
  for (const auto& [name, value] : children) element(writer, out, name, *value);
  if (with_image) {
    const bool placed = !s.image.file.empty();
    writer.xml_sax_element_begin("image");
    writer.xml_sax_element_attribute("file", s.image.file);
    const std::pair<const char*, int32_t> numbers[] = {
        {"x", s.image.x}, {"y", s.image.y}, {"w", s.image.w}, {"h", s.image.h}};
    for (const auto& [name, value] : numbers) {
      writer.xml_sax_element_attribute(name, placed ? std::to_string(value) : std::string());
    }
    writer.xml_sax_element_end_empty();
    out += '\n';
  }
  if (with_translations) {
    for (const auto& [code, text] : s.translations) {
      if (code == "en" || text == s.cstring) continue;
      writer.xml_sax_element_begin("fromTranslator");
      writer.xml_sax_element_attribute("languageCode", code);
      writer.xml_sax_element_children();
      writer.xml_sax_text(text);
      writer.xml_sax_element_end("fromTranslator");
      out += '\n';
    }
  }
  writer.xml_sax_element_end("translationSource");
  out += '\n';
}

void translation_recorder::dump_record(std::string& out, const resource& r) {
  xml_write_string writer(&out);
  writer.xml_sax_element_begin("translationResource");
  writer.xml_sax_element_children();
  element(writer, out, "context", r.context);
  element(writer, out, "name", r.name);
  element(writer, out, "fileName", r.file_name);
  writer.xml_sax_element_end("translationResource");
}

void translation_recorder::finish(netbuf& out, std::vector<std::string>* messages, std::vector<source>* sources) {
  cleanup();
  dump_records(out);
  if (messages) *messages = messages_;
  if (sources) {
    for (const auto& entry : sources_) sources->insert(sources->end(), entry.second.begin(), entry.second.end());
  }
}

}  // namespace vexa
