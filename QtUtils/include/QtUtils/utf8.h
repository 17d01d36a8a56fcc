#pragma once

#include <QString>
#include <string>

// Text crosses between Qt and the runtime as UTF-8 bytes.
namespace qt_utils {

std::string toUtf8(const QString& text);
QString fromUtf8(const std::string& text);

}  // namespace qt_utils
