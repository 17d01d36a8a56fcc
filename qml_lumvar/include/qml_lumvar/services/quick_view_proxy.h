#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QWindow;
class QuorQuickView;

// The handle a page holds for another page window. It refers to the window
// weakly: once the window is gone every call does nothing and answers
// false, 0 or an invalid value, without a log line. It repeats the window's
// page and dialog signals while the window lives. It has no parent: the page
// engine it is handed to owns it. Counted in "qml_view_proxy_count". GUI
// thread only.
class QuorQuickViewProxy : public QObject {
  Q_OBJECT
public:
  // view may be null, or an object other than a main view: the proxy is
  // then gone from the start.
  explicit QuorQuickViewProxy(QObject* view);
  ~QuorQuickViewProxy() override;
  QuorQuickViewProxy(const QuorQuickViewProxy&) = delete;
  QuorQuickViewProxy& operator=(const QuorQuickViewProxy&) = delete;

  // Shows a window that a modal window blocks, else raises it.
  Q_INVOKABLE bool raise();
  // Asks for the focus unless a modal window blocks the window.
  Q_INVOKABLE bool requestActivate();
  Q_INVOKABLE bool show();
  // A window never shown yet closes from the event loop.
  Q_INVOKABLE bool close();
  Q_INVOKABLE bool closePage(bool closeItsDialogs = false);
  Q_INVOKABLE bool closePageWindows(QJSValue cb = QJSValue());
  Q_INVOKABLE bool closeAtEnd();
  Q_INVOKABLE bool hide();
  // Sets the value in the window's settings at the default origin.
  Q_INVOKABLE void settingsSet(QString k, QVariant v);
  Q_INVOKABLE Qt::WindowState windowState();
  // k is relative to the window's state root.
  Q_INVOKABLE void stateDel(QString k);
  Q_INVOKABLE void callJSFunction(QString meth, QVariant data = QVariant());
  Q_INVOKABLE QVariant showMessageBox(QVariant options, QVariant parentWnd = QVariant());
  // Opens a page in a new window, with no initial properties.
  Q_INVOKABLE QVariant pageWindowOpen(QString pagePath, QString statePath, bool modal = false, bool queued = false);
  Q_INVOKABLE bool pageOpen(QString pagePath, QString statePath = QString(), bool queued = false);
  Q_INVOKABLE bool toggleFullScreenMode();
  Q_INVOKABLE bool forceHostFocus();
  // The window, null once it is gone.
  QuorQuickView* view() const { return m_view; }

signals:
  void msgDone(QVariant);
  void pageComplete();
  void pageError();
  void startedModal();
  void startClose();

private:
  // The window for the show/hide family: gone, or closed while the program
  // drops GUI work that reaches closed windows, gives null.
  QuorQuickView* shown_window() const;
  // Calls a page method of the window that not every build of the view
  // offers yet, by its signature; false when the window is gone or lacks it.
  bool invoke(const char* signature, QGenericReturnArgument result, QGenericArgument a = {}, QGenericArgument b = {},
              QGenericArgument c = {}, QGenericArgument d = {}, QGenericArgument e = {});

  QPointer<QuorQuickView> m_view;
};

namespace lumvar_qml {
// True when a modal window of the application keeps input from window, by
// Qt's rule: an application-modal window blocks every window but itself and
// its own transient children, a window-modal one the windows it is transient
// for.
bool blocked_by_modal(const QWindow* window);
}  // namespace lumvar_qml
