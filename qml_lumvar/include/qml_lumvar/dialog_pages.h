#pragma once

#include <string>

// Writes the QML text of a generated dialog as the next numbered page file
// "qml_runtime/dlg<n>.qml" of the instance folder and returns that page
// name. The numbers count from 1 per process and are never reused, also
// when a write fails; a failure is logged and gives an empty name. Any
// thread; never throws.
std::string saveQMLDialogData(const std::string& qml);
