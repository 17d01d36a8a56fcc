#pragma once

#include <QString>
#include <QUrl>

class QQmlEngine;
class QuorQuickViewInterceptor;

// The bytes of page files reach a view's engine under the scheme "quorqml"
// (the view's interceptor renames the "file:" URLs of pages and scripts), so
// that the engine reads them through the network access that
// attach_page_preprocessor gives it, which answers with the file's bytes
// after the page preprocessor. A "quorqml:" URL is the file's URL with only
// the scheme changed. The engine keeps the "file:" URL as the page's own, so
// imports, qmldir files and images resolve as local files; only the loading
// becomes asynchronous.
namespace lumvar_qml {

inline constexpr char k_preproc_scheme[] = "quorqml";

// The local file that a "file:" or "quorqml:" URL names (what Qt.resolvedUrl
// gives a page is the latter); empty for every other URL. Never throws.
QString local_path_of(const QUrl& url);

// Switches the renaming on for the views of the process; the application
// object does so when it is made. Until then page files load as plain files.
void enable_page_preprocessor();
bool page_preprocessor_enabled();

// The URL the engine reads a file as, for the interceptor: a "file:" URL of
// a page or script (page_source) under the page folders (the resources' "qml"
// and "qml_lib", the instance folder's "qml_runtime") that the preprocessor
// would look at and that holds a "[#" becomes "quorqml:";
// a "quorqml:" URL used as a plain URL (an image source) goes back to
// "file:", since what reads it wants a local file. Other URLs, and all of
// them while the preprocessor is off, come back unchanged.
QUrl preproc_url_for(const QUrl& url, bool page_source);

// Makes engine answer "quorqml:" requests (every other request goes to Qt's
// own network access), and interceptor, engine's, rename page files for it.
// Call before the engine loads anything.
void attach_page_preprocessor(QQmlEngine& engine, QuorQuickViewInterceptor& interceptor);
// Whether engine still reads "quorqml:" URLs through the preprocessor: an
// engine given a network access of its own since (tests do) does not, and
// gets its page files as plain files. False for null.
bool reads_preprocessed(const QQmlEngine* engine);

}  // namespace lumvar_qml
