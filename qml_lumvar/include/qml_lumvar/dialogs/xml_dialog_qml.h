#pragma once

#include <map>
#include <string>

namespace lumvar {

// The QML text of a dialog description: an "XMLDLGdialog" of the module
// "XMLDLGdialogs" 1.0 with one control per known child element. texts holds
// the substitutions for "data" elements on entry and exactly the collected
// results (result name to initial value) on return.
//
// Descriptions can come from a server, so only string literals and numbers
// of the converter's own making reach the text: every text goes through
// vexa::js_string, geometry is written only as a whole int32 (other lines
// are dropped and logged) and style and id numbers are unsigned.
//
// Throws the reader's vexa::exception for a malformed description and the
// function error of "dialog" for another root; texts is then unchanged.
std::string xml_dialog_2_qml(const std::string& description, std::map<std::string, std::string>& texts);

}  // namespace lumvar
