#pragma once

#include <QFont>
#include <QJSValue>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/webapi/webapi2.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/services/flag_settings.h"
#include "qml_lumvar/view/modal_queue.h"
#include "qml_lumvar/view/url_interceptor.h"
#include "qml_lumvar/view/window_geometry.h"

// Live main views, and the successful texture-size checks of their render
// hook; changed atomically from any thread.
extern std::atomic<int32_t> g_qml_view_count;
extern std::atomic<int32_t> g_qml_view_gl_checks;

namespace lumvar_qml {
// Set by the first view of the process when "config.qml.debug" has
// "allow_refresh" equal to "true": F5 then reloads a view's page.
bool allow_refresh();
}  // namespace lumvar_qml

class QDialog;
class QMessageBox;

// The program's top-level window: one QML page at a time, bound to a node
// of the state tree, with the view itself published as "Quor" and the
// application as "QuorApp". A page opens queued: pageOpen only checks and
// records it, the load runs from the event loop and ends in pageComplete or
// pageError. GUI thread only, except the render hook.
class QuorQuickView : public QQuickView, public PageWindowInfo {
  Q_OBJECT
public:
  // A background view hosts a hidden page (the root page, a grid's or a
  // session's) instead of a window for the user.
  QuorQuickView(QWindow* parent, bool background);
  ~QuorQuickView() override;
  QuorQuickView(const QuorQuickView&) = delete;
  QuorQuickView& operator=(const QuorQuickView&) = delete;

  // The class's process-wide start, once before the first view.
  static void init();
  static void update_webapi_lng(const std::string& language);

  // True when the page file exists and its load was queued; the view keeps
  // its old page otherwise. queued has no effect on the view.
  Q_INVOKABLE bool pageOpen(const QString& pagePath, const QString& statePath = QString(), bool queued = false);
  // Opens in a background view, which may be hidden without closing.
  bool pageHelper(const QString& pagePath, const QString& statePath);
  // Queues a reload of the current page.
  Q_INVOKABLE void reload(bool queued = true);
  bool isClosed() const { return m_closed; }
  // Properties set on the next page's root object before its creation
  // completes: a json object, or null for none.
  void setInitialProperties(const quorjson::element& properties) { m_initialProperties = properties; }
  const plugin_abi::state_ref& pageState() const { return m_pageState; }

  Q_INVOKABLE QString thisPagePath() const { return m_pagePath; }
  // The QML text of an XML dialog description (what the converter gives),
  // empty for a malformed one.
  Q_INVOKABLE QString xmlDialog2Qml(QString xml);

  // Links, help topics, e-mail, local files, new instances, sessions,
  // timers, notifications and script calls (view_links.cpp, view_sessions.cpp).
  // None of them throws into a page: failures are logged.
  // Starts the program again, detached, to join a session with the
  // configuration's connect options.
  Q_INVOKABLE void runClientInstance();
  // Kills the process at once, without any clean-up.
  Q_INVOKABLE void exitProgram();
  // Runs the program's own "self://" action, or hands a web or mail link to
  // the system opener; false for an unknown action or any other link.
  Q_INVOKABLE bool performURLAction(const QString& url);
  // Calls cb, before returning, with the text of the file at path below the
  // program's folder; empty for a missing file or a path with a ".." piece.
  Q_INVOKABLE void getFileContents(const QString& path, const QJSValue& cb);
  Q_INVOKABLE void sendEmail(const QString& subject, const QString& body, const QString& recipient);
  Q_INVOKABLE void sendLog(const QString& subject, const QString& body);
  Q_INVOKABLE QString getTopicLink(const QString& topic);
  // Opens the topic's help link from the scheduler pool.
  Q_INVOKABLE void showTopic(const QString& topic);
  // Hands object, with "origin" and "timestamp" filled when missing, to the
  // root handler page; dropped when that page is not open.
  Q_INVOKABLE void postNotification(const QVariant& object);
  Q_INVOKABLE void markSessionsDirty();
  // Synchronises the session list of the view's grid (first the session
  // dbid, when given) through the grid's "Quor Lumvar" web API connection.
  Q_INVOKABLE void stateSyncQuorLumvarSessions(const QString& dbid = QString());
  Q_INVOKABLE void sessionShutdownProcedure();
  Q_INVOKABLE QVariant activeSessionsCount();
  // The port-forward plug-in's rules; empty on a failure or after 10 s
  // without an answer. Blocks the GUI thread while it waits.
  Q_INVOKABLE QVariant portForwardList(const QString& co_id = QString(), const QString& plat = QString());
  Q_INVOKABLE QUrl fromLocalFile(const QString& fn);
  // "" for a URL that is not a local file.
  Q_INVOKABLE QString toLocalFile(const QUrl& fn);
  // The local paths of the local-file URLs, in list order.
  Q_INVOKABLE QStringList toLocalFiles(const QList<QUrl>& fns);
  Q_INVOKABLE QVariant sharingSelector();
  // Queues a call of the root item's function name with data (script values
  // as plain data) as its one argument; a missing function is logged.
  Q_INVOKABLE void callJSFunction(const QString& name, const QVariant& data = QVariant());
  // "" when the download link carries no session code.
  Q_INVOKABLE QString getJoinPageURL(const QString& download_link, const QString& host);
  // Calls callback, which takes no parameters, once timeout milliseconds
  // from now, unless context's page has gone by then; a bad argument is
  // logged and nothing is scheduled.
  Q_INVOKABLE void setTimeout(QQuickItem* context, const QJSValue& callback, int timeout);

  std::string pageRootPath() const override;
  int64_t activatedAt() const override { return m_activatedAt; }
  void setActivatedAt(int64_t time) override { m_activatedAt = time; }

  // The views registered under a page key ("page path#root path").
  static std::vector<QuorQuickView*> pageWindows(const QString& key);

  // Grid selection, per-grid page storage and unattended access (grid_storage.cpp).
  Q_INVOKABLE QString getFullUser();
  Q_INVOKABLE bool hasQuorEvrionAccess(const QString& co_id = QString(), bool reload = true);
  Q_INVOKABLE QStringList getQuorEvrionAccess();
  Q_INVOKABLE void storageSetSecure(const QString& key, const QString& value);
  Q_INVOKABLE QVariant storageGetSecure(const QString& key);
  Q_INVOKABLE void storageSet(const QString& key, const QString& value);
  Q_INVOKABLE QVariant storageGet(const QString& key);
  Q_INVOKABLE bool gridSelect(const QString& gri);
  Q_INVOKABLE QString gridGet(bool type_urlenc = false);
  Q_INVOKABLE QString getKwelConnectAuthResponse(const QString& auth, const QString& pwd, bool pwd_md5 = false);
  // The grids' web API for the page elements (web_api_clients.cpp): the
  // client of the grid for the product that the method's prefix names
  // ("quorevrion/", "quorlumvar/", else the current service), and the check
  // of a web session id at a grid whose connections exist. Both throw
  // vexa::exception where the client cannot be had or the check not made.
  static vexa::refc_obj<vexa::webapi2::i_client> getClient(const std::string& grid, const std::string& method);
  static vexa::fut<quorjson::element> trySession(const std::string& grid, const std::string& websid);

  // Settings and product flags for pages (view_settings.cpp).
  enum SettingsOrigin : int {
    DefaultValue = SettingsOriginObj::DefaultValue,
    Binary = SettingsOriginObj::Binary,
    ConfigurationIni = SettingsOriginObj::ConfigurationIni,
    GridUser = SettingsOriginObj::GridUser,
    GridSession = SettingsOriginObj::GridSession,
    RegistryLocalMachine = SettingsOriginObj::RegistryLocalMachine,
    RegistryCurrentUser = SettingsOriginObj::RegistryCurrentUser,
    CommandLine = SettingsOriginObj::CommandLine,
    RunningSession = SettingsOriginObj::RunningSession,
    FeaturesSession = SettingsOriginObj::FeaturesSession,
  };
  Q_ENUM(SettingsOrigin)
  Q_INVOKABLE bool flag(QString key);
  Q_INVOKABLE QVariant flagsGet(QString key, SettingsOrigin org = DefaultValue, bool ret_loc = false);
  Q_INVOKABLE void flagsSet(QString key, QVariant var, SettingsOrigin org = DefaultValue);
  Q_INVOKABLE QVariant flagsSchema();
  Q_INVOKABLE void flagsOpen();
  Q_INVOKABLE bool settingsGetBool(QString key);
  Q_INVOKABLE qint64 settingsGetNumber(QString key);
  Q_INVOKABLE QVariant settingsGet(QString key, SettingsOrigin org = DefaultValue, bool ret_loc = false);
  Q_INVOKABLE void settingsSet(QString key, QVariant var, SettingsOrigin org = DefaultValue);
  Q_INVOKABLE void settingsErase(QString key, SettingsOrigin org = DefaultValue);
  Q_INVOKABLE QString settingsType(SettingsOrigin org = DefaultValue);
  // Asks the user to save the flags that this view's pages changed, when a
  // page took the flag schema here; never throws.
  void saveChangedFlags();

  // Modal queue (modal_queue.h, modal_queue.cpp): the view shows one modal
  // at a time, a widget dialog or a page window; the others wait in arrival
  // order. Queues a modal with its tag (may be empty); it shows from the
  // event loop, never inside the caller. Not for pages.
  void modalQueue(QObject* modal, const QString& tag);
  // The older queue, for message boxes only; null queues the view's close.
  void deprecated_queueMessageBox(QMessageBox* box, const QString& tag = QString());
  // Closes the modals tagged tag, or with an empty tag every modal of the view.
  Q_INVOKABLE void closeAllDialogs(const QString& tag = QString());
  void deprecated_closeAllDialogs(const QString& tag);
  // Stops every later page open and closes the window once every modal
  // queued so far is done.
  Q_INVOKABLE void closeAtEnd();
  // Keeps Tab and Backtab among the children of a page's modal panel.
  Q_INVOKABLE void keepTabFocusInside(QObject* item);

  // Message boxes and the program log viewer (message_boxes.cpp, log_viewer.cpp).
  // A box for the page's options (a map, or a script value holding one),
  // shown for the window parentWnd names (a page key or a view) when it is
  // visible, else for this one; answers the box's result object, or an
  // invalid value (and no box) for options that are not a map.
  Q_INVOKABLE QVariant showMessageBox(QVariant options, QVariant parentWnd = QVariant());
  // The view's own message box, queued like the pages' boxes. An empty
  // title is the product's name; with defaultButton NoButton the first
  // accepting button is the default.
  void raiseMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                       QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton);
  // Writes the counters and flags into the log, then opens the log file
  // with the desktop's opener; a missing file or opener gives a box.
  Q_INVOKABLE void onLog();
  // Opens the file or URL with the desktop's opener, from the scheduler
  // pool; nothing is reported back.
  Q_INVOKABLE void openFile(const QString& filePath);

  // Window geometry, full screen, cursor and clipboard (view_geometry.cpp):
  // every method acts on the view's own window, the screen it is on and the
  // application's cursor and clipboard. Refusals are logged and answer false.
  // The window's one state: 1 minimised, else 4 full screen, else 2
  // maximised, else 0.
  Q_INVOKABLE QVariant currentWindowState();
  Q_INVOKABLE void saveToClipboard(const QString& data);
  // A frame that cannot be copied gives an error box.
  Q_INVOKABLE void screenToClipboard(const QString& img);
  // The display that holds pt ((0, 0): the window's corner), else the
  // available area as availableScreenGeometry gives it.
  Q_INVOKABLE QVariant screenGeometryFromPoint_deprecated(const QPoint& pt);
  // "x", "y", "width", "height" of the screen's available area and
  // "desktopX", "desktopY", "desktopWidth", "desktopHeight" of the virtual
  // desktop's.
  Q_INVOKABLE QVariant availableScreenGeometry();
  // Grows (shrinks) the client area by a tenth; true when the window changed.
  Q_INVOKABLE bool adjustWindowSize(bool increase);
  // Makes the client area width x height; true when the window changed.
  Q_INVOKABLE bool fitWindowToRemoteDesktopSize(int width, int height);
  // The rectangle is the outer one, the current frame margins inside it.
  Q_INVOKABLE void setWindowGeometry(int x, int y, int width, int height);
  // Sizes the client area from the outer size, then moves the frame's corner.
  Q_INVOKABLE void setWindowGeometryIncludingFrame(int x, int y, int width, int height);
  // Enters full screen, keeping the state it leaves for the way back, or
  // goes back to it; a minimised window stays as it is. False for a closed
  // window while such calls are checked.
  Q_INVOKABLE bool toggleFullScreenMode();
  // Changes nothing; false for a closed window while such calls are checked.
  Q_INVOKABLE bool forceHostFocus();
  // A shape above 0 pushes an override cursor, else the last one goes.
  Q_INVOKABLE void updateCursor(Qt::CursorShape shape);
  // State access and small services for pages (view_state_access.h/.cpp).
  // Counts every call; a false val logs def as a failed assertion.
  Q_INVOKABLE void qml_assert(bool val = true, const QString& def = QString());
  // Emits msgDone with d, script values as plain data, on the first call
  // only; a later call is a failed assertion.
  Q_INVOKABLE void issueMsgDone(const QVariant& d);
  // Calls of qml_assert in the process, failed or not.
  static std::atomic<int> m_asserts;
  // Values below the page's state node (the root of the GUI state tree for
  // stateFromRoot); a missing or null value reads as an empty text. Errors
  // of a write or an erase are logged and leave the tree as it was.
  Q_INVOKABLE QVariant state(const QString& path) const;
  Q_INVOKABLE QVariant stateFromRoot(const QString& path) const;
  Q_INVOKABLE qint64 stateSize(const QString& path) const;
  Q_INVOKABLE void stateSet(const QString& path, const QVariant& str);
  Q_INVOKABLE void stateDel(const QString& path);
  // The URL of the SVG twin of a local ".png" file when that file exists,
  // else url's own text.
  Q_INVOKABLE QString getSvgUrl(const QUrl& url) const;
  // Whether v holds this view or a page's handle on it.
  Q_INVOKABLE bool isEqual(const QVariant& v) const;
  // Pages call it while they are debugged; it does nothing.
  Q_INVOKABLE void DebugSleep(int ms) const;

  // Text and value methods for pages (page_text.h/.cpp); none throws.
  Q_INVOKABLE QString quoteQuorCmdlineArg(const QString& input) const;
  Q_INVOKABLE QString parseSubstringText(const QString& original, const QString& beginStr, const QString& endStr) const;
  Q_INVOKABLE QString escapeHTML(const QString& input) const;
  // The text of markup, entities decoded: shown as plain text only. Input
  // the parser rejects comes back unchanged, with a log line.
  Q_INVOKABLE QString stripTags(const QString& input) const;
  Q_INVOKABLE QString urlencode(const QString& str) const;
  Q_INVOKABLE QString formatSessionTime(qint64 tim) const;
  Q_INVOKABLE QString convertBytesToString(qint64 bytes) const;
  // The width of str in font, in pixels.
  Q_INVOKABLE int getLengthOfString(const QFont& font, const QString& str) const;
  // The application translator's substitutions applied to in.
  Q_INVOKABLE QString qsSubstitute(const QString& in) const;
  Q_INVOKABLE QString fullToHalfWidth(const QString& in) const;
  Q_INVOKABLE QString baseFileName(const QString& fullPath) const;
  Q_INVOKABLE bool isValidFilename(const QString& filename) const;
  Q_INVOKABLE QString osPlatform() const;
  Q_INVOKABLE QString platform() const;
  Q_INVOKABLE bool runtimeCheckQtVersionIfGreaterOrEqual(int major, int minor, int patch) const;
  // The wall clock now, in milliseconds since 1970, minus diffTime.
  Q_INVOKABLE quint64 getSessionRelativeTime(quint64 diffTime) const;
  // Logs a non-empty str under "stack".
  Q_INVOKABLE void stack(const QString& str = QString()) const;
  Q_INVOKABLE void unittest_ignore_warning(const QString& msg) const;
  Q_INVOKABLE bool shouldReparent() const;
  Q_INVOKABLE void qml_SetQObjectParent(QObject* s, QObject* parent) const;
  // The state path the page was opened with, ending in "." when not empty.
  Q_INVOKABLE QString rootPathGet() const;
  // Page windows: registry, opening, closing and collection (page_windows.cpp).
  // The page key: "page path#root path".
  Q_INVOKABLE QString pageKey() const override;
  // A proxy for the most recently activated window of the page and root
  // path, joined as given (the root path ends in "."); null when none.
  Q_INVOKABLE QVariant getOpenPage(const QString& pagePath, const QString& statePath);
  // The windows registered under this view's key; 0 with one window a key.
  Q_INVOKABLE qint64 getOpenPageCount() const;
  int openPageCount() const { return static_cast<int>(getOpenPageCount()); }
  // Opens the page in a new window with data as its root's initial
  // properties; a modal one waits in this view's modal queue. A proxy for
  // the new window, or null when the page cannot open.
  Q_INVOKABLE QVariant pageWindowOpen(const QString& pagePath, const QString& statePath, bool modal = false,
                                      bool queued = false, const QVariant& data = QVariant());
  // Show, or show and raise, from the event loop a moment later; the
  // program's entry calls showWindow by name, queued.
  Q_INVOKABLE void showWindow();
  Q_INVOKABLE void putInFront();
  // Asks the window to close, once; a closed window does nothing.
  Q_INVOKABLE void closePage(bool closeItsDialogs = false);
  // Closes every other window of this page, then calls cb (no parameters)
  // once all of them accepted their close; never once this page went.
  Q_INVOKABLE void closePageWindows(const QJSValue& cb = QJSValue());
  Q_INVOKABLE bool wasClosePageTriggered() const { return m_closePageTriggered; }
  // Makes this window the main page of its root for the application.
  Q_INVOKABLE void setThisIsMainWindow();
  Q_PROPERTY(int openPageCount READ openPageCount NOTIFY openPageCountChanged)

signals:
  void pageComplete();
  void pageError();
  void screenGeometryChanged();
  // Modal queue (modal_queue.cpp): emitted, queued, once the view is shown
  // as a modal page window of another view.
  void startedModal();
  // State access and small services for pages (view_state_access.h/.cpp).
  // A page's one result, from issueMsgDone.
  void msgDone(const QVariant& d);
  // Page windows (page_windows.cpp).
  // The window accepted its close event.
  void startClose();
  void openPageCountChanged();

protected slots:
  // Reached only by name, queued, and by the program's own timers and
  // signals: pages do not call them.
  void reload_(bool clear_cache = false);
  void callDestruct();
  void onBeforeRendering();
  void deprecated_onBeforeRendering();
  // Page windows (page_windows.cpp).
  void showWindow_();
  void putInFront_();
  // A page window that turns invisible closes; a helper page is cut off
  // from this watch, as it may hide without closing.
  void visiblityChanged(bool visible);
  // A closed window goes, now or once no other window shows its root.
  void doDeleteLater();
  // Modal queue (modal_queue.cpp).
  void modalCheck();
  void modalFinished(QObject* o);
  void deprecated_peekMessageBox(int msg_box_return_value);

protected:
  // Window geometry (view_geometry.cpp): Alt+Shift+F toggles full screen
  // on a window with the full-screen button; F5 reloads the page, cache
  // cleared, where page refresh is allowed.
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

private:
  // Connected by member, so that pages never see them.
  void requestReload();
  void continue_reload_(QQmlComponent::Status status);
  void handleStatusChanged(QQuickView::Status status);
  bool pageOpen_intern(const QString& pagePath, const QString& statePath);
  bool is_component_error();
  void log_error(const QQmlError& error) const;
  bool dropped_when_closed(const char* slot) const;
  // Takes the old page out of the view and destroys it at once.
  void clear_content();
  void publish_objects();
  // A page names its window through its "title".
  void take_title(const QObject* page);
  void set_context_variables();
  static void checkOpenGLMax_dep();

  QString m_pagePath;
  QUrl m_source;
  QString m_rootPath;
  plugin_abi::state_ref m_pageState;
  int m_openDepth = 0;
  std::string m_grid;
  const bool m_background;
  int64_t m_activatedAt = 0;
  QQmlComponent* m_component = nullptr;
  bool m_firstOpen = true;
  bool m_closeAtEnd = false;
  bool m_closed = false;
  quorjson::element m_initialProperties;
  QuorQuickViewInterceptor m_interceptor;
  ConnectionList m_connections;

  // Grid storage: the page value key of key, or empty (logged) without a grid.
  std::string storageKey(const char* method, const QString& key) const;
  // The Evrion computers this computer grants access, as last reloaded.
  std::set<std::string> m_evrionAccess;
  // Settings and product flags for pages (view_settings.cpp).
  // Loads the page node's settings once after each page open.
  void settingsInit();
  // Switches the translator and the web API to the effective language.
  void follow_language();
  bool m_settingsPending = true;
  vexa::refc_obj<lumvar::save_flags> m_saveFlags;

  // Modal queue (modal_queue.h, modal_queue.cpp).
  // True while a modal waits or is shown: the window then refuses to close.
  bool modalPending() const;
  // Makes a widget dialog modal to this window, above it.
  void tieToView(QDialog* dialog);
  void showQueuedDialog(QDialog* dialog);
  void showQueuedWindow(QWindow* window);
  void startWatching(QWindow* window);
  void placeOnScreen(QWindow* window);
  QList<QPointer<QObject>> m_modalQueue;
  QPointer<QObject> m_currentModal;
  modal_tags<QObject> m_modalTags;
  QList<queued_box> m_boxQueue;
  QPointer<QMessageBox> m_currentBox;
  modal_tags<QMessageBox> m_boxTags;

  // Window geometry (view_geometry.cpp).
  // What a resize reads of the window and its screen.
  lumvar_qml::window_facts geometry_facts() const;
  bool apply_resize(const lumvar_qml::resize_plan& plan);
  // State access and small services for pages (view_state_access.h/.cpp).
  bool m_msgDoneIssued = false;
protected:
  // Page windows (page_windows.cpp).
  // A close is refused while a modal is pending, forced during shutdown;
  // once accepted the window unregisters, tears its page down and goes.
  bool event(QEvent* event) override;

private:
  // Page windows (page_windows.cpp).
  // Adds the view to, or removes it from, the page registries under its key.
  void updatePages(bool add);
  bool m_closePageTriggered = false;
  bool m_gcScheduled = false;
};
