#pragma once

#include <QString>
#include <string>

// Text crosses between Qt and the runtime as UTF-8 bytes.
namespace qt_utils {

std::string toUtf8(const QString& text);
QString fromUtf8(const std::string& text);

// The same pair under the names the runtime's own string code uses.
inline std::string to_string(const QString& text) { return toUtf8(text); }
inline QString from_string(const std::string& text) { return fromUtf8(text); }

}  // namespace qt_utils
