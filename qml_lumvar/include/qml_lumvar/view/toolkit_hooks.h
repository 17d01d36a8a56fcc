#pragma once

#include <QString>

class QQuickItem;

namespace quor_lumvar {

// The program's QML files, relative to the QML folder; count is set to
// their number.
const char* const* quor_qml_files(int& count);

}  // namespace quor_lumvar

namespace lumvar_qml {

// True for a text input or text edit whose text the mouse selects: a
// scrollable area around it must leave the mouse to it.
bool flickable_child_mouse_hook(QQuickItem* child);

// Whether path names one of the program's QML files below the resource
// folder "qml", spelled exactly so; the disk is never asked. Any thread.
bool qml_import_exists(const QString& path);

// Where a toolkit would look for the import lookup. Our Qt has no such
// hook point, so nothing consults it.
extern bool (*qml_import_exists_hook)(const QString& path);

// From now on a press on such a text item keeps every scrollable area
// around it from taking the mouse until the release. GUI thread, after the
// application exists.
void install_flickable_hook();
// Sets qml_import_exists_hook.
void install_import_hook();

}  // namespace lumvar_qml
