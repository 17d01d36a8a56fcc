#include "qml_lumvar/dialogs/xml_dialog_qml.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/text/markup.h"
#include "base/text/text.h"
#include "flags/item.h"
#include "qml_lumvar/dialogs/xml_dialog_reader.h"

namespace {

const flag::item g_qqc2("2021-10-16 QUORLUMVAR-5882 update quorbutton to qqc2", false);

const vexa::errlog& xml2qml_log() {
  static const vexa::errlog channel("xml2qml");
  return channel;
}

std::string js(const std::string& text) { return vexa::js_string(text, true, false); }

std::string attribute(const quorjson::element& element, const char* name) {
  const quorjson::element* value = element.c_get("attributes");
  const quorjson::element::object_type* members = value ? value->c_object() : nullptr;
  if (!members) return {};
  const auto it = members->find(name);
  if (it == members->end() || !it->second.c_string()) return {};
  return *it->second.c_string();
}

bool has_attribute(const quorjson::element& element, const char* name) {
  const quorjson::element* value = element.c_get("attributes");
  const quorjson::element::object_type* members = value ? value->c_object() : nullptr;
  return members && members->count(name) != 0;
}

std::string member_text(const quorjson::element& element, const char* member) {
  const quorjson::element* value = element.c_get(member);
  return value && value->c_string() ? *value->c_string() : std::string();
}

// The unsigned number at the start (white space skipped, digits wrapping
// at 32 bits) with the bits of every known style or id name in the text.
uint32_t style_number(const std::string& text) {
  static const std::pair<const char*, uint32_t> symbols[] = {
      {"IDOK", 1},
      {"IDCANCEL", 2},
      {"WS_BORDER", 0x800000},
      {"WS_CAPTION", 0xC00000},
      {"WS_POPUP", 0x80000000},
      {"BS_AUTORADIOBUTTON", 9},
      {"BS_AUTOCHECKBOX", 3},
      {"BS_CENTER", 0x300},
      {"WS_GROUP", 0x20000},
      {"ES_WANTRETURN", 0x1000},
      {"CBS_DROPDOWN", 2},
      {"CBS_DROPDOWNLIST", 3},
      {"SS_BITMAP", 0xE},
      {"SS_ICON", 3},
      {"SS_CENTER", 1},
      {"SS_RIGHT", 2},
      {"ES_AUTOVSCROLL", 0x40},
      {"ES_AUTOHSCROLL", 0x80},
      {"ES_MULTILINE", 4},
      {"ES_PASSWORD", 0x20},
  };
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  uint32_t number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) number = number * 10 + (text[at] - '0');
  for (const auto& [symbol, value] : symbols)
    if (text.find(symbol) != std::string::npos) number |= value;
  return number;
}

// A geometry value as a whole decimal int32; anything else could carry
// script into the binding.
std::optional<int32_t> whole_int32(const std::string& text) {
  size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (at == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (text[0] == '-') value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

class converter {
public:
  explicit converter(const std::map<std::string, std::string>& substitutions) : substitutions_(substitutions) {}

  std::string document(const quorjson::element& root) {
    const std::string tag = xstd::lc(member_text(root, "name"));
    xml2qml_log().log_fmt_s("checking %1%", tag);
    if (tag != "dialog") {
      xml2qml_log().log_fmt_s("unknown tag: %1%", tag);
      throw vexa::exception::function("dialog");
    }
    std::string out = g_qqc2.enabled() ? "import QtQuick 2.1\nimport QtQuick.Controls 2.15\n"
                                       : "import QtQuick 2.1\nimport QtQuick.Controls 1.1\n";
    out += "import QuorLumvar 1.0\nimport XMLDLGdialogs 1.0\n\nXMLDLGdialog {\n";
    if (const std::string result = attribute(root, "result"); !result.empty()) out += "\tresults:" + js(result) + "\n";
    geometry(root, out);
    title(root, out);
    if (const quorjson::element* children = root.c_get("children"); children && children->c_array())
      for (const quorjson::element& child : *children->c_array()) control(child, out);
    out += "}";
    return out;
  }

  std::map<std::string, std::string>& results() { return results_; }

private:
  static void geometry(const quorjson::element& element, std::string& out) {
    static const std::pair<const char*, const char*> lines[] = {
        {"width", "width"}, {"height", "height"}, {"left", "x"}, {"top", "y"}};
    for (const auto& [name, property] : lines) {
      const std::string text = attribute(element, name);
      if (text.empty()) continue;
      const std::optional<int32_t> value = whole_int32(text);
      if (!value) {
        xml2qml_log().log_fmt_s("bad geometry: %1%", text);
        continue;
      }
      out += std::string("\t") + property + ": QuorApp.pps(" + std::to_string(*value) + "*xml2qmlFaktor)\n";
    }
  }

  static void title(const quorjson::element& element, std::string& out) {
    out += "\tproperty string srcTitle : qsTr(" + js("[output=html]" + vexa::quorhtml_2_html(attribute(element, "title"))) +
           ")\n\ttitle: srcTitle\n";
  }

  static void save_lines(std::string& buffer, const std::string& result, const char* value, const char* signal) {
    buffer += "\tfunction save() {storeData(" + js(result) + ", " + value + ");}\n\ton" + signal +
              "Changed: save()\n\tComponent.onCompleted: save()\n";
  }

  void control(const quorjson::element& element, std::string& out) {
    std::string kind = xstd::lc(member_text(element, "name"));
    const uint32_t style = style_number(attribute(element, "style"));
    uint32_t id = style_number(attribute(element, "id"));
    if (id == 0) id = static_cast<uint32_t>(next_id_++);
    const std::string result = attribute(element, "result");
    std::string buffer;
    if (kind == "static") {
      const char* align = (style & 2) ? "right" : (style & 1) ? "center" : "left";
      buffer += std::string("\talign:\"") + align + "\"\n";
      if (!result.empty()) results_[result] = attribute(element, "title");
    } else if (kind == "edit") {
      if (style & 4) kind = "textarea";
      if (!result.empty()) save_lines(buffer, result, "title", "Title");
    } else if (kind == "button") {
      button(element, style, id, result, kind, buffer, out);
    } else if (kind == "combobox") {
      combobox(element, result, buffer);
    } else if (kind == "data") {
      if (!substitutions_.empty() && !result.empty()) {
        std::string value = member_text(element, "value");
        for (const auto& [key, substitution] : substitutions_) vexa::replace_all(value, key, substitution);
        results_[result] = std::move(value);
      }
      return;
    } else {
      xml2qml_log().log_fmt_s("unknown tag: %1%", kind);
      return;
    }
    timer(attribute(element, "timer"), id, out);
    out += "XMLDLG" + kind + " {\n\t id:ctl_" + std::to_string(id) + "\n";
    geometry(element, out);
    if (kind != "combobox") title(element, out);
    out += buffer + "}\n";
  }

  void button(const quorjson::element& element, uint32_t style, uint32_t id, const std::string& result,
              std::string& kind, std::string& buffer, std::string& out) {
    if ((style & 3) == 3) kind = "check";
    if ((style & 9) == 9) {
      const bool qqc2 = g_qqc2.enabled();
      if (style & 0x20000) {
        ++groups_;
        out += std::string(qqc2 ? "ButtonGroup" : "ExclusiveGroup") + " { id: group_id_" + std::to_string(groups_) +
               "}\n";
      }
      kind = "radio";
      if (!qqc2)
        buffer += "\tgroup: group_id_" + std::to_string(groups_) + "\n";
      else if (groups_ > 0)
        buffer += "\tButtonGroup.group: group_id_" + std::to_string(groups_) + "\n";
    }
    if (kind == "button") {
      if (id == 1 || id == 2) buffer += std::string("\tonClicked: {\n") + (id == 1 ? "doneDialog(true);\n" : "") +
                                        "closeDialog();\n}\n";
      return;
    }
    buffer += std::string("\tchecked:") + (member_text(element, "value") == "true" ? "true" : "false") + "\n";
    if (!result.empty()) save_lines(buffer, result, "checked?'true':'false'", "Checked");
  }

  static void combobox(const quorjson::element& element, const std::string& result, std::string& buffer) {
    std::string delimiters = attribute(element, "delimiters");
    if (delimiters.empty()) delimiters = " ;";
    std::vector<std::string> pieces;
    vexa::tokenize(&pieces, member_text(element, "value"), delimiters);
    std::string values;
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      if (!values.empty()) values += ",";
      values += js(piece);
    }
    buffer += "\tvalues:[" + values + "]\n";
    if (!values.empty() && has_attribute(element, "selected"))
      buffer += "\tselected:" + std::to_string(vexa::atoi(attribute(element, "selected"))) + "\n";
    if (!result.empty()) save_lines(buffer, result, "''+selected", "Selected");
  }

  void timer(const std::string& text, uint32_t id, std::string& out) const {
    if (text.empty()) return;
    std::vector<std::string> pieces;
    vexa::get_tokens(&pieces, text, '#');
    if (pieces.size() != 2) return;
    const int64_t seconds = vexa::atoi(pieces[0]);
    const uint32_t action = style_number(pieces[1]);
    if (seconds == 0 || action == 0) return;
    out += "Timer{\n\tproperty int count : " + std::to_string(seconds + 1) +
           "\n\tinterval: 1000\n\trunning: true; repeat: true\n\tonTriggered : {\ncount--;\nif (count<0) {\n";
    if (action == 1 || action == 2)
      out += std::string(id == 1 ? "doneDialog(true);\n" : "") + "closeDialog();\n";
    else
      out += "ctl_" + std::to_string(action) + ".clicked();\n";
    const std::string control = "ctl_" + std::to_string(id);
    out += "}\nvar mytext = " + control + ".srcTitle;\n" + control +
           ".title = mytext.replace('%timer%', '' + count);\n}\n}\n";
  }

  const std::map<std::string, std::string>& substitutions_;
  std::map<std::string, std::string> results_;
  int32_t groups_ = 0;
  int64_t next_id_ = 4095;
};

}  // namespace

std::string lumvar::xml_dialog_2_qml(const std::string& description, std::map<std::string, std::string>& texts) {
  const quorjson::element root = quor_lumvar::xml_dialog_read(description);
  converter conversion(texts);
  std::string qml = conversion.document(root);
  texts = std::move(conversion.results());
  return qml;
}
