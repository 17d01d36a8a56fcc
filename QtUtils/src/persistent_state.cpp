/*
 * Remembers dialog and main window geometry, main window layout, tree column widths and splitter
 * positions in QSettings. persistentState() picks a helper object by the widget's type; the helper
 * restores the stored state in its constructor and saves again when the widget changes, mostly
 * through throttle_. The settings keys start with the widget's object name, so the name must be
 * set before the call, and widgets of the same kind that share a name share their state. Each
 * helper is a child of its widget and is deleted with it.
 */
#include "QtUtils/persistent_state.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDialog>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMainWindow>
#include <QSettings>
#include <QSplitter>
#include <QTreeView>
#include <QVariantList>

#include <sys/stat.h>

#include "QtUtils/qt_functions.h"

namespace qt_utils {

// The application's settings, whose folder is made for the user alone
// when it is missing (QSettings itself would make it readable by all).
class persistent_settings : public QSettings {
public:
  persistent_settings() : QSettings(QCoreApplication::organizationName(), qt_utils::applicationName()) {
    QStringList missing;
    // Climbs from the settings file's folder to the first one that exists; prepending puts the
    // outermost first, as mkdir() makes one level at a time. For a/b/c where only a exists,
    // missing holds a/b, then a/b/c.
    for (QFileInfo folder(QFileInfo(fileName()).absolutePath()); !folder.exists() && !folder.isRoot();
         folder = QFileInfo(folder.absolutePath()))
      missing.prepend(folder.absoluteFilePath());
    for (const QString& level : missing) ::mkdir(QFile::encodeName(level).constData(), 0700);
  }
};

namespace {

// Formats the state as a line of C++ source that restores it when pasted into a program.
QString restore_line(const char* call, const QByteArray& bytes) {
  return QString("%1(QByteArray::fromBase64(\"%2\"));").arg(call, QString::fromLatin1(bytes.toBase64()));
}

bool is_copy_key(const QEvent& event) {
  if (event.type() != QEvent::KeyRelease) return false;
  const auto& key = static_cast<const QKeyEvent&>(event);
  // The comparison is exact: a further modifier such as Shift keeps it from matching.
  return key.key() == Qt::Key_R && key.modifiers() == (Qt::ControlModifier | Qt::AltModifier);
}

}  // namespace

void persistentState(QWidget* widget) {
  const char* type = widget->metaObject()->className();
  if (widget->objectName().isEmpty()) {
    qDebug() << "Cannot save state for unnamed widget of type" << type;
    return;
  }
  if (auto* window = qobject_cast<QMainWindow*>(widget))
    new PersistentStateQMainWindow(window);
  else if (auto* view = qobject_cast<QTreeView*>(widget))
    new PersistentStateQTreeView(view);
  else if (auto* splitter = qobject_cast<QSplitter*>(widget))
    new PersistentStateQSplitter(splitter);
  else if (qobject_cast<QDialog*>(widget))
    new PersistentStateQWidget(widget);
  else
    qDebug() << "Persistent state not yet supported for class" << type;
}

PersistentStateQWidget::PersistentStateQWidget(QWidget* widget) : QObject(widget), widget_(widget) {
  widget->installEventFilter(this);
  throttle_.connectOutput(this, SLOT(save()));
  persistent_settings settings;
  // Without a stored value the byte array is empty, and restoreGeometry() leaves the widget as it
  // is.
  widget->restoreGeometry(settings.value(key("#geometry")).toByteArray());
}

QString PersistentStateQWidget::key(const char* suffix) const { return widget_->objectName() + suffix; }

void PersistentStateQWidget::writeState(QSettings& settings) {
  settings.setValue(key("#geometry"), widget_->saveGeometry());
}

void PersistentStateQWidget::restoreCode(QStringList& lines) {
  lines.append(restore_line("restoreGeometry", widget_->saveGeometry()));
}

bool PersistentStateQWidget::eventFilter(QObject* watched, QEvent* event) {
  if (is_copy_key(*event)) {
    if (widget_) {
      QStringList lines;
      restoreCode(lines);
      QGuiApplication::clipboard()->setText(join(lines, " "));
    }
    // Returning true keeps the key release from reaching the widget.
    return true;
  }
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ApplicationLayoutDirectionChange:
      throttle_.emitSignal();
      break;
    case QEvent::Close:
      // Saved at once, not through throttle_: a widget that is deleted on close would take this
      // helper along before a delayed save.
      save();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void PersistentStateQWidget::save() {
  if (!widget_) return;
  persistent_settings settings;
  writeState(settings);
  emit saved();
}

PersistentStateQMainWindow::PersistentStateQMainWindow(QMainWindow* window) : PersistentStateQWidget(window) {
  persistent_settings settings;
  // The base constructor has already restored the geometry. The 0 is the state version and must
  // equal the one given to saveState(), or restoreState() rejects the bytes.
  window->restoreState(settings.value(key("#state")).toByteArray(), 0);
}

void PersistentStateQMainWindow::writeState(QSettings& settings) {
  settings.setValue(key("#state"), static_cast<QMainWindow*>(widget_.data())->saveState(0));
  PersistentStateQWidget::writeState(settings);
}

void PersistentStateQMainWindow::restoreCode(QStringList& lines) {
  lines.append(restore_line("restoreState", static_cast<QMainWindow*>(widget_.data())->saveState(0)));
  PersistentStateQWidget::restoreCode(lines);
}

bool PersistentStateQMainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Moving a dock or tool bar can change the layout without the window itself moving or resizing,
  // which is what the base class watches.
  if (event->type() == QEvent::LayoutRequest) throttle_.emitSignal();
  return PersistentStateQWidget::eventFilter(watched, event);
}

PersistentStateQTreeView::PersistentStateQTreeView(QTreeView* view) : QObject(view), view_(view) {
  throttle_.connectInput(view->header(), SIGNAL(sectionResized(int, int, int)));
  throttle_.connectOutput(this, SLOT(save()));
  persistent_settings settings;
  QVariantList widths;
  QDataStream in(settings.value(view->objectName() + "#columns").toByteArray());
  in >> widths;
  QHeaderView* header = view->header();
  // The view needs its columns before this point: the loop covers sections that exist and have a
  // stored width. With three columns and two stored widths, the third keeps its size.
  for (int section = 0; section < header->count() && section < widths.size(); ++section) {
    bool is_int = false;
    const int width = widths[section].toInt(&is_int);
    if (is_int) header->resizeSection(section, width);
  }
}

void PersistentStateQTreeView::save() {
  if (!view_) return;
  const QHeaderView* header = view_->header();
  QVariantList widths;
  // A hidden section reports size 0, which would come back as a column without width, so the
  // default size is stored in its place.
  for (int section = 0; section < header->count(); ++section)
    widths.append(header->isSectionHidden(section) ? header->defaultSectionSize() : header->sectionSize(section));
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << widths;
  persistent_settings settings;
  settings.setValue(view_->objectName() + "#columns", bytes);
  emit saved();
}

PersistentStateQSplitter::PersistentStateQSplitter(QSplitter* splitter) : QObject(splitter), splitter_(splitter) {
  throttle_.connectInput(splitter, SIGNAL(splitterMoved(int, int)));
  throttle_.connectOutput(this, SLOT(save()));
  persistent_settings settings;
  splitter->restoreState(settings.value(splitter->objectName() + "#state").toByteArray());
}

void PersistentStateQSplitter::save() {
  if (!splitter_) return;
  persistent_settings settings;
  settings.setValue(splitter_->objectName() + "#state", splitter_->saveState());
  emit saved();
}

}  // namespace qt_utils
