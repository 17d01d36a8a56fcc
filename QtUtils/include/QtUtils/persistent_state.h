#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "QtUtils/throttled_signal.h"

class QEvent;
class QMainWindow;
class QSettings;
class QSplitter;
class QTreeView;
class QWidget;

namespace qt_utils {

// Remembers a window's layout between runs in the application's settings
// (keys: the widget's object name + "#geometry", "#state" or "#columns"):
// attaches the fitting companion below, which restores the saved state at
// once and saves it again, at most every 100 ms, as the user changes it.
// Main windows, tree views, splitters and dialogs are handled; others, and
// widgets without an object name, get a debug message and no persistence.
// GUI thread.
void persistentState(QWidget* widget);

// The companion of a dialog: saves its geometry after moves and resizes
// and at close. Control+Alt+R puts the code restoring its layout on the
// clipboard, for writing a default layout into a program. A child of the
// widget.
class PersistentStateQWidget : public QObject {
  Q_OBJECT
public:
  explicit PersistentStateQWidget(QWidget* widget);
  PersistentStateQWidget(const PersistentStateQWidget&) = delete;
  PersistentStateQWidget& operator=(const PersistentStateQWidget&) = delete;

  // Stores the widget's values.
  virtual void writeState(QSettings& settings);
  // Appends the lines of code that restore the widget's layout.
  virtual void restoreCode(QStringList& lines);

signals:
  // After each save.
  void saved();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  QString key(const char* suffix) const;

  QPointer<QWidget> widget_;
  ThrottledSignal throttle_{100, true, false};

private slots:
  void save();
};

// The companion of a main window: its geometry and its tool bars' and dock
// widgets' state.
class PersistentStateQMainWindow : public PersistentStateQWidget {
  Q_OBJECT
public:
  explicit PersistentStateQMainWindow(QMainWindow* window);

  void writeState(QSettings& settings) override;
  void restoreCode(QStringList& lines) override;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The companion of a tree view: its column widths.
class PersistentStateQTreeView : public QObject {
  Q_OBJECT
public:
  explicit PersistentStateQTreeView(QTreeView* view);

signals:
  void saved();

private slots:
  void save();

private:
  QPointer<QTreeView> view_;
  ThrottledSignal throttle_{100, true, false};
};

// The companion of a splitter: its sizes.
class PersistentStateQSplitter : public QObject {
  Q_OBJECT
public:
  explicit PersistentStateQSplitter(QSplitter* splitter);

signals:
  void saved();

private slots:
  void save();

private:
  QPointer<QSplitter> splitter_;
  ThrottledSignal throttle_{100, true, false};
};

}  // namespace qt_utils
