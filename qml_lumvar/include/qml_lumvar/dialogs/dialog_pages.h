#pragma once

#include <map>
#include <string>

// Writes the QML text of a generated dialog as the next numbered page file
// "qml_runtime/dlg<n>.qml" of the instance folder and returns that page
// name. The numbers count from 1 per process and are never reused, also
// when a write fails; a failure is logged and gives an empty name. Any
// thread; never throws.
std::string saveQMLDialogData(const std::string& qml);

namespace lumvar_qml {

// What the dialogs around a session call in parts that arrive later: the
// converter of an XML dialog description into QML text, which hands back
// the dialog's fields in texts (substitutions in, values out), and the
// writer of a dialog page file, which answers its path or empty. The
// defaults are the program's own, which log while they are not built.
// Tests replace them; set before sessions start or end.
struct dialog_page_calls {
  std::string (*convert)(const std::string& description, std::map<std::string, std::string>& texts);
  std::string (*save)(const std::string& qml);
};
dialog_page_calls& dialog_pages();

// The XML description of the customization's dialog in section ("sos_dialog",
// "eos_dialog") for the user's language: from "dialogs_client.ini" of the
// static configuration on the side that joins, else from "dialogs.ini".
// Empty when the file or its section is missing. Never throws.
std::string dialog_description(bool client, const std::string& section);

}  // namespace lumvar_qml
