#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <string>

namespace lumvar_qml {

// The text of the SVG twin of url when url's text ends in ".png" (in that
// case) and local_path names an existing file for the twin's URL; url's own
// text otherwise. local_path answers "" for a URL that is no local file.
QString svg_twin_url(const QUrl& url, const std::function<std::string(const QUrl&)>& local_path);

}  // namespace lumvar_qml
