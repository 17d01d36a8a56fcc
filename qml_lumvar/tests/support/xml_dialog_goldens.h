#pragma once

// The dialog descriptions of tests/xml_dialogs with the QML text the
// converter must write for each, under the flag of the newer controls on
// (the product's state) or off.

#include <map>
#include <string>
#include <vector>

namespace xml_dialog_goldens {

inline constexpr const char* k_qqc2 = "2021-10-16 QUORLUMVAR-5882 update quorbutton to qqc2";

struct golden {
  std::string description;  // file names in tests/xml_dialogs
  std::string qml;
  bool qqc2;
  std::map<std::string, std::string> substitutions;
  std::map<std::string, std::string> results;

  static std::string path(const std::string& name) {
    return std::string(QUOR_SOURCE_DIR) + "/qml_lumvar/tests/xml_dialogs/" + name;
  }
  std::string description_path() const { return path(description); }
  std::string qml_path() const { return path(qml); }
};

inline const std::vector<golden>& all() {
  static const std::vector<golden> goldens = {
      {"empty.xml", "empty.qml", true, {}, {}},
      {"controls.xml",
       "controls.qml",
       true,
       {{"@CHAT_TRANSCRIPT@", "<b>hi</b>"}},
       {{"shown_title", "Centred"}, {"transcript", "Chat: <b>hi</b>"}}},
      {"radios.xml", "radios.qml", true, {}, {}},
      {"radios.xml", "radios_controls1.qml", false, {}, {}},
      {"timers.xml", "timers.qml", true, {}, {}},
  };
  return goldens;
}

}  // namespace xml_dialog_goldens
