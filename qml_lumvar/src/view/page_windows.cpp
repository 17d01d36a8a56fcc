/*
 * Opens, finds, counts and closes the windows that show pages, and decides when a closed one is
 * deleted. Views are registered under a key of page and root path, in one of two static registries
 * picked by the multi_window flag; updatePages maintains them and the lookups read them. Closing
 * runs through event(): an accepted close unregisters the view, emits startClose and, 100 ms
 * later, reaches doDeleteLater. There the window is either deleted or parked with others of its
 * root path. The registries and lists have no lock and belong to the GUI thread.
 */
#include "qml_lumvar/view/page_windows.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/services/quick_view_proxy.h"
#include "qml_lumvar/view/js_callback_proxy.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace {

namespace flags = lumvar_qml::view_flags;

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

// The registries of open pages by key: several windows per key when one
// session shows in several windows, else one.
std::map<QString, std::set<QuorQuickView*>>& page_windows() {
  static std::map<QString, std::set<QuorQuickView*>> registry;
  return registry;
}
std::map<QString, QuorQuickView*>& page_view() {
  static std::map<QString, QuorQuickView*> registry;
  return registry;
}

// Closed windows waiting for their deletion, by root path. Held weakly: a
// waiting window may still go another way (the application's end), and a
// plain pointer would then be deleted twice.
using waiting_list = std::vector<QPointer<QuorQuickView>>;
std::map<std::string, waiting_list>& collection_lists() {
  static std::map<std::string, waiting_list> lists;
  return lists;
}

// Runs while the application object is still whole, before its windows go.
void delete_waiting_windows() {
  std::map<std::string, waiting_list> lists;
  // Emptied first, so that anything a window's deletion looks up here finds no half-deleted list.
  lists.swap(collection_lists());
  for (auto& [root, views] : lists)
    for (const QPointer<QuorQuickView>& view : views) delete view.data();
}

// The list of root, without the windows that went meanwhile.
waiting_list& waiting_of(const std::string& root) {
  // Makes an empty list for a root not seen before. The reference stays valid until that root's
  // entry is erased.
  waiting_list& views = collection_lists()[root];
  views.erase(std::remove_if(views.begin(), views.end(), [](const QPointer<QuorQuickView>& v) { return v.isNull(); }),
              views.end());
  return views;
}

// The key a view registers under: "page path#root path".
QString page_key(const QString& page, const QString& root) { return page + QLatin1Char('#') + root; }

// Holds a null object pointer, so that a page can compare the answer with null.
QVariant no_window() { return QVariant::fromValue<QObject*>(nullptr); }

// Each call makes a new proxy, so two answers for the same window are different objects.
QVariant proxy_for(QuorQuickView* view) { return QVariant::fromValue<QObject*>(new QuorQuickViewProxy(view)); }

// A maximised window comes back maximised.
void show_in_its_state(QWindow* window) {
  if (window->windowStates() & Qt::WindowMaximized)
    window->showMaximized();
  else
    window->show();
}

void log_geometry(const QRect& frame) {
  vexa::fmt line("geometry x:%1% y:%2%");
  vexa::fmt_add_int(line, frame.x());
  vexa::fmt_add_int(line, frame.y());
  view_log().log(line.str());
}

}  // namespace

size_t lumvar_qml::closed_windows_waiting(const std::string& root) {
  // Uses find, since asking with [] would leave an empty entry behind. Windows already gone are
  // skipped but not removed.
  const auto found = collection_lists().find(root);
  if (found == collection_lists().end()) return 0;
  return static_cast<size_t>(std::count_if(found->second.begin(), found->second.end(),
                                           [](const QPointer<QuorQuickView>& v) { return !v.isNull(); }));
}

// Built afresh on each call: a view must leave the registry before either path changes, or its
// removal looks under the wrong key.
QString QuorQuickView::pageKey() const { return page_key(m_pagePath, m_rootPath); }

// Returns a copy, so callers can open or close windows while walking it. The order follows pointer
// values and means nothing.
std::vector<QuorQuickView*> QuorQuickView::pageWindows(const QString& key) {
  std::vector<QuorQuickView*> views;
  if (flags::multi_window.enabled()) {
    const auto found = page_windows().find(key);
    if (found != page_windows().end()) views.assign(found->second.begin(), found->second.end());
  } else if (const auto found = page_view().find(key); found != page_view().end()) {
    views.push_back(found->second);
  }
  return views;
}

// Adds or removes this view under its key. With multi_window, the key goes with its last view, and
// the views still registered are told that the count changed; the single registry tells nobody.
void QuorQuickView::updatePages(bool add) {
  const QString key = pageKey();
  if (flags::multi_window.enabled()) {
    auto& registry = page_windows();
    if (add) {
      registry[key].insert(this);
    } else if (const auto found = registry.find(key); found != registry.end()) {
      found->second.erase(this);
      if (found->second.empty()) registry.erase(found);
    }
    const auto found = registry.find(key);
    // The last view has just left, so there is nobody to tell.
    if (found == registry.end()) return;
    // A page that hears the change may open or close windows of the key.
    const std::set<QuorQuickView*> views = found->second;
    for (QuorQuickView* view : views) {
      // Looks the view up again before each emit, because a handler that ran earlier in this loop
      // may have closed it. The pointer is only compared until it proves to be registered.
      const auto now = registry.find(key);
      if (now != registry.end() && now->second.count(view) > 0) emit view->openPageCountChanged();
    }
    return;
  }
  auto& registry = page_view();
  if (add) {
    auto [stored, added] = registry.try_emplace(key, this);
    if (!added) {
      qWarning("openPage already registered: %d", m_openDepth);
      // The newer window takes the key over. The older one's close then leaves it alone, because
      // removal asks that the stored view be this one.
      stored->second = this;
    }
  } else if (const auto found = registry.find(key); found != registry.end() && found->second == this) {
    registry.erase(found);
  }
}

// Picks the window activated last: of times 10, 30 and 20, the one with 30. statePath stands where
// the root path stands in the key.
QVariant QuorQuickView::getOpenPage(const QString& pagePath, const QString& statePath) {
  QuorQuickView* latest = nullptr;
  for (QuorQuickView* view : pageWindows(page_key(pagePath, statePath)))
    if (!latest || view->m_activatedAt > latest->m_activatedAt) latest = view;
  return latest ? proxy_for(latest) : no_window();
}

// Counts this view too while it is registered. Without multi_window the answer is 0, even with
// pages open.
qint64 QuorQuickView::getOpenPageCount() const {
  if (!flags::multi_window.enabled()) return 0;
  const auto found = page_windows().find(pageKey());
  return found == page_windows().end() ? 0 : static_cast<qint64>(found->second.size());
}

QVariant QuorQuickView::pageWindowOpen(const QString& pagePath, const QString& statePath, bool modal, bool queued,
                                       const QVariant& data) {
  // Tested before the increment below, so the number logged leaves out the present call.
  if (m_openDepth > 1) view_log().log_fmt_i("pageOpen recursion: %1%", m_openDepth);
  quorjson::element properties;
  try {
    // Converted before a window is made, so that bad data leaves nothing to undo.
    properties = QMLApplication::toJsonElement(data);
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("pageWindowOpen: %1%", e.description());
    return no_window();
  }
  // Page code run by pageOpen may come back here. Each return from now on has to take the count
  // down again.
  ++m_openDepth;
  auto* window = new QuorQuickView(nullptr, false);
  window->setInitialProperties(properties);
  window->m_grid = m_grid;
  // The older queue holds message boxes only, so a modal window is tied to this one directly,
  // after the dialogs already here are closed. With the modal queue, showQueuedWindow does the
  // tying.
  if (!flags::modal_queue.enabled() && modal) {
    closeAllDialogs(QString());
    window->setTransientParent(this);
    window->setModality(Qt::WindowModal);
  }
  if (!window->pageOpen(pagePath, statePath, queued)) {
    window->deleteLater();
    --m_openDepth;
    return no_window();
  }
  // Sets the new window off from its opener: one at 100,50 of 800 by 600 gives 120,70 at the same
  // size. A frame without area is not copied.
  if (isVisible() && !queued) {
    const QRect frame = geometry();
    log_geometry(frame);
    if (frame.width() > 0 && frame.height() > 0)
      window->setGeometry(frame.x() + 20, frame.y() + 20, frame.width(), frame.height());
  }
  if (flags::modal_queue.enabled() && flags::dpi_scaling.enabled()) window->setScreen(screen());
  // A modal is shown by the queue when its turn comes; any other window comes up on a later turn
  // of the event loop, after the page has received its proxy.
  if (flags::modal_queue.enabled() && modal)
    modalQueue(window, QStringLiteral("session"));
  else
    QMetaObject::invokeMethod(window, "putInFront_", Qt::QueuedConnection);
  --m_openDepth;
  return proxy_for(window);
}

// The view is the timer's context, so the call lapses if the view is deleted within the 100 ms.
// One merely closed by then is caught by dropped_when_closed.
void QuorQuickView::showWindow() { QTimer::singleShot(100, this, &QuorQuickView::showWindow_); }

void QuorQuickView::putInFront() { QTimer::singleShot(100, this, &QuorQuickView::putInFront_); }

void QuorQuickView::showWindow_() {
  if (dropped_when_closed("showWindow_")) return;
  show_in_its_state(this);
}

void QuorQuickView::putInFront_() {
  if (dropped_when_closed("putInFront_")) return;
  if (flags::remember_size.enabled())
    show_in_its_state(this);
  else
    show();
  // A window blocked by a modal is shown but neither raised nor activated.
  if (lumvar_qml::blocked_by_modal(this)) return;
  raise();
  requestActivate();
}

void QuorQuickView::closePage(bool closeItsDialogs) {
  if (m_closed || m_closePageTriggered) return;
  // Set before the dialogs are closed, since their handlers may call closePage again.
  m_closePageTriggered = true;
  // Dialogs go first, because event() refuses a close while a modal is pending.
  if (closeItsDialogs && flags::session_dialogs.enabled()) closeAllDialogs(QString());
  close();
}

// Closes the other windows of this page and root, not this one, and has cb called once those
// counted have begun to close.
void QuorQuickView::closePageWindows(const QJSValue& cb) {
  // Null when the callback was refused: the windows close all the same.
  JSCallbackProxy* proxy = JSCallbackProxy::create(cb);
  const auto found = page_windows().find(pageKey());
  if (found != page_windows().end()) {
    if (proxy) {
      QQuickItem* page = rootObject();
      if (flags::context_destroyed.enabled()) {
        if (!proxy->ignoreWhenDestroyed(page)) {
          static const vexa::errlog proxy_log("JSCallbackProxy");
          proxy_log.log("missing attached properties");
        }
      } else if (QObject* attached =
                     (page && qmlContext(page)) ? qmlAttachedPropertiesObject<QQmlComponent>(page, true) : nullptr) {
        // Deleting the proxy also ends the startClose connections made below, whose context it is,
        // so the callback is not run after the page has gone.
        connect(attached, SIGNAL(destruction()), proxy, SLOT(deleteLater()));
      } else {
        // By name: the assertion belongs to the page services beside these.
        QMetaObject::invokeMethod(this, "qml_assert", Q_ARG(bool, false),
                                  Q_ARG(QString, QStringLiteral("missing attached properties")));
      }
    }
    const std::set<QuorQuickView*> views = found->second;
    for (QuorQuickView* view : views) {
      if (view == this) continue;
      view->m_closePageTriggered = true;
      // A closed window emits no further startClose; counting it would keep the callback waiting
      // for ever.
      if (view->m_closed) continue;
      if (proxy) {
        // Matched by one dec(), as startClose is emitted once, when the close is accepted. A
        // window whose page refuses holds the callback back.
        proxy->inc();
        connect(view, &QuorQuickView::startClose, proxy, [proxy] { proxy->dec(); });
      }
      QMetaObject::invokeMethod(view, "close", Qt::QueuedConnection);
    }
  }
  // The closes above are queued, so no startClose has arrived yet and the callback cannot run
  // before the loop has counted its windows.
  if (proxy) proxy->dec();
}

void QuorQuickView::setThisIsMainWindow() {
  if (auto* app = qobject_cast<QMLApplication*>(QCoreApplication::instance()))
    app->addToMainPages(qt_utils::toUtf8(m_rootPath), pageKey());
}

void QuorQuickView::visiblityChanged(bool visible) {
  if (visible) return;
  // Disconnected first, so that hiding leads to one close even if the visibility changes again on
  // the way.
  disconnect(this, &QWindow::visibleChanged, this, &QuorQuickView::visiblityChanged);
  QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
}

bool QuorQuickView::event(QEvent* event) {
  if (event->type() != QEvent::Close) return QQuickView::event(event);
  const bool shutdown = QMLApplication::contextVariables().value(QStringLiteral("shutdown")).toBool();
  vexa::fmt line("close event gui:%1%, root:%2% page:%3% shutdown:%4%");
  line.add(qt_utils::toUtf8(m_rootPath));
  line.add(qt_utils::toUtf8(m_source.toString()));
  line.add(qt_utils::toUtf8(m_pagePath));
  vexa::fmt_add_bool(line, shutdown);
  view_log().log(line.str());
  // A program that is ending closes its windows past any modal. A window already closed accepts
  // once more and stops here, so neither the page nor the steps below run twice.
  if (shutdown || m_closed) {
    closeAllDialogs(QString());
    event->accept();
    if (m_closed) return true;
  } else if (modalPending()) {
    event->ignore();
    return true;
  }
  // The base class passes the close to the page, which may refuse it by leaving the event not
  // accepted.
  const bool handled = QQuickView::event(event);
  if (shutdown && !event->isAccepted()) {
    // The page refused, but the program is ending: the window goes anyway.
    event->accept();
    destroy();
  }
  // m_closed is read again because the page's handler may have brought about another close inside
  // the call above.
  if (!event->isAccepted() || m_closed) return handled;
  // Marked closed and unregistered before startClose, so that its listeners no longer find this
  // window among the open ones.
  m_closed = true;
  updatePages(false);
  emit startClose();
  if (windowStates() & Qt::WindowFullScreen) setWindowStates(windowStates() & ~Qt::WindowFullScreen);
  // Queued without delay, so it comes ahead of doDeleteLater, which may clear the page's content.
  QMetaObject::invokeMethod(this, "callDestruct", Qt::QueuedConnection);
  QTimer::singleShot(100, this, &QuorQuickView::doDeleteLater);
  return handled;
}

void QuorQuickView::doDeleteLater() {
  if (flags::component_on_close.enabled()) {
    // Cut before the content is cleared, so that a late status change of the component cannot
    // start a reload in a closed window.
    if (m_component) disconnect(m_component, &QQmlComponent::statusChanged, this, &QuorQuickView::continue_reload_);
    clear_content();
  }
  if (!flags::gc_windows.enabled() || m_background) {
    deleteLater();
    return;
  }
  // others feeds only the logged total. same_root decides, and counts visible windows alone, so a
  // hidden one does not keep the closed ones waiting.
  int others = 0;
  int same_root = 0;
  for (const auto& [key, views] : page_windows()) {
    for (QuorQuickView* view : views) {
      if (view == this || view->m_background) continue;
      ++others;
      if (view->m_rootPath == m_rootPath && view->isVisible()) ++same_root;
    }
  }
  const std::string root = qt_utils::toUtf8(m_rootPath);
  waiting_list& waiting = waiting_of(root);
  const int total = others + static_cast<int>(waiting.size());
  // With five windows parked, the sixth to close has all six deleted. So does the last visible
  // window of a root, whatever the number. Windows with an empty root path go by the first rule
  // alone.
  if (waiting.size() > 4 || (same_root == 0 && !m_rootPath.isEmpty())) {
    m_gcScheduled = true;
    // Moved out before the entry is erased: waiting refers into that entry and must not be used
    // afterwards.
    const waiting_list taken = std::move(waiting);
    collection_lists().erase(root);
    view_log().log_fmt_i("schedule others delete: %1%", static_cast<int>(taken.size()));
    for (const QPointer<QuorQuickView>& view : taken)
      if (view) view->deleteLater();
    // Once this window is gone, the windows left draw again over the space
    // the closed ones held.
    connect(this, &QObject::destroyed, QCoreApplication::instance(), [] {
      // Reads the registry when it runs and captures nothing, so it meets only windows still
      // registered by then.
      for (const auto& [key, views] : page_windows())
        for (QuorQuickView* view : views)
          if (!view->m_background && view->isVisible()) QMetaObject::invokeMethod(view, "update", Qt::QueuedConnection);
    });
    // Posted after the parked windows' deletions, so they go first and the redraw starts once all
    // are gone.
    deleteLater();
    return;
  }
  vexa::fmt line("waiting on other windows to close. same roots \"%3%\": %1% total: %2%");
  vexa::fmt_add_int(line, same_root);
  vexa::fmt_add_int(line, total);
  line.add(root);
  view_log().log(line.str());
  // GUI thread only, so a plain static registers it once.
  static const bool registered = (qAddPostRoutine(delete_waiting_windows), true);
  (void)registered;
  // Parked closed but alive, until a later close of the same root or the application's end deletes
  // it.
  waiting.push_back(this);
  saveChangedFlags();
}
