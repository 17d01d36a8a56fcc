#pragma once

#include <string>

namespace lumvar_qml {

// The program's translations: with the user's stored setting "translate"
// equal to "true", the translation recorder; otherwise the translations
// package "translations/translations" and the substitutions of
// "conf_static/substitutes.txt" in an engine that the Qt translator takes.
// Right-to-left layout is allowed in either case. Never throws: a file that
// is missing or damaged leaves its part of the engine empty.
void translation_setup();
// The same over the two files given.
void translation_setup(const std::string& translations_file, const std::string& substitutes_file);
// Hands the user's setting "main.language" to the program's Qt translator
// and answers it (empty: the system's language). After the settings store
// has started.
std::string apply_language_setting();

}  // namespace lumvar_qml
