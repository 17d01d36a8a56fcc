#pragma once

#include <QString>
#include <QUrl>

namespace lumvar_qml {

// The text of the SVG twin of url when url's text ends in ".png" (in that
// case) and the twin is an existing local file; url's own text otherwise.
// A "quorqml:" URL, as a page resolves its own files, names its file as a
// "file:" URL does, and its twin keeps the scheme.
QString svg_twin_url(const QUrl& url);

}  // namespace lumvar_qml
