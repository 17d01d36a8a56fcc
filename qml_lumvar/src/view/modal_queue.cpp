// The view's modal queue: one modal at a time in each window, in arrival
// order. Every step that follows another (the next check, "startedModal",
// closes and deletions) is queued on the event loop, so that the end of one
// modal, the start of the next and the page's handlers never run inside one
// another's call.

#include "qml_lumvar/view/modal_queue.h"

#include <QDialog>
#include <QMessageBox>
#include <QMetaMethod>
#include <QQuickItem>
#include <QScreen>
#include <QWindow>
#include <private/qquickitem_p.h>

#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace flags = lumvar_qml::view_flags;

namespace {

// Closes a modal dialog so that whoever waits for it hears its end. One
// that never came to be shown would only be hidden by close(), without a
// result, and the page that asked for it would wait for ever: it ends
// rejected instead, as a shown one that is closed does.
void end_dialog(QDialog* dialog) {
  if (dialog->isVisible())
    dialog->close();
  else
    dialog->reject();
}

// No dialog result takes this value: it asks the older queue for its next box.
constexpr int k_peek_request = -256;

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

void queue_call(QObject* target, const char* method) {
  QMetaObject::invokeMethod(target, method, Qt::QueuedConnection);
}

// Emits the modal's own "startedModal()" when it declares one, queued, so
// that the page hears of it once the modal is on screen.
void announce_started(QObject* modal) {
  const QMetaObject* meta = modal->metaObject();
  const int index = meta->indexOfMethod("startedModal()");
  if (index >= 0) meta->method(index).invoke(modal, Qt::QueuedConnection);
}

}  // namespace

void QuorQuickView::modalQueue(QObject* modal, const QString& tag) {
  if (!modal) return;
  if (auto* dialog = qobject_cast<QDialog*>(modal)) {
    const QPointer<QObject> held(modal);
    connect(dialog, &QDialog::finished, this, [this, held] { modalFinished(held.data()); });
  }
  m_modalQueue.append(QPointer<QObject>(modal));
  m_modalTags.set(modal, tag);
  queue_call(this, "modalCheck");
}

bool QuorQuickView::modalPending() const {
  if (flags::modal_queue.enabled()) return !m_modalQueue.isEmpty() || !m_currentModal.isNull();
  return !m_boxQueue.isEmpty() || !m_currentBox.isNull();
}

void QuorQuickView::modalCheck() {
  if (m_currentModal || m_modalQueue.isEmpty()) return;
  const QPointer<QObject> entry = m_modalQueue.takeFirst();
  QObject* modal = entry.data();
  if (!modal) {
    modalCheck();
    return;
  }
  if (qobject_cast<MyCloseModal*>(modal)) {
    modal->deleteLater();
    queue_call(this, "close");
    return;
  }
  if (auto* dialog = qobject_cast<QDialog*>(modal)) {
    showQueuedDialog(dialog);
  } else if (auto* window = qobject_cast<QWindow*>(modal)) {
    if (m_closeAtEnd) {
      window->close();
      window->deleteLater();
      modalCheck();
      return;
    }
    showQueuedWindow(window);
  } else {
    // Only the program queues modals, and only of the kinds above.
    view_log().log_fmt_s("modalCheck: invalid modal type %1%", modal->metaObject()->className());
    vexa::drop_dead();
  }
  m_currentModal = entry;
  // A modal that goes without reporting its end must not hold up the rest.
  connect(modal, &QObject::destroyed, this, [this] { queue_call(this, "modalCheck"); });
  announce_started(modal);
}

void QuorQuickView::tieToView(QDialog* dialog) {
  dialog->setWindowModality(Qt::WindowModal);
  // The dialog needs its native window before it can be tied to ours.
  dialog->winId();
  dialog->windowHandle()->setTransientParent(this);
}

void QuorQuickView::showQueuedDialog(QDialog* dialog) {
  if (isVisible()) {
    tieToView(dialog);
    const QVariant forced = dialog->property("forceAbsoluteRect");
    const bool is_rect = forced.userType() == QMetaType::QRect || forced.userType() == QMetaType::QRectF;
    if (flags::absolute_rect.enabled() && is_rect) {
      dialog->setGeometry(forced.toRect());
    } else {
      const QRect view = geometry();
      const QSize hint = dialog->minimumSizeHint();
      dialog->move(view.left() + (view.width() - hint.width()) / 2, view.top() + (view.height() - hint.height()) / 2);
    }
  }
  dialog->show();
}

void QuorQuickView::showQueuedWindow(QWindow* window) {
  if (flags::connect_lambda.enabled()) {
    startWatching(window);
  } else {
    connect(window, &QWindow::visibleChanged, this, [this, window](const bool visible) {
      if (visible) return;
      modalFinished(window);
      queue_call(window, "close");
      queue_call(window, "deleteLater");
    });
  }
  if (isVisible()) {
    window->setTransientParent(this);
    window->setModality(Qt::WindowModal);
  }
  window->show();
  if (window->metaObject()->indexOfSlot("putInFront_()") >= 0) queue_call(window, "putInFront_");
}

// The watcher of a modal page window: the context of the window's
// visibility connection, holding both ends weakly, so that neither the
// window nor the view outliving the other reaches a deleted object.
void QuorQuickView::startWatching(QWindow* window) {
  auto* watcher = new QObject;
  const QPointer<QuorQuickView> view(this);
  const QPointer<QWindow> watched(window);
  if (flags::modal_position.enabled()) placeOnScreen(window);
  connect(window, &QWindow::visibleChanged, watcher, [view, watched, window, watcher](const bool visible) {
    if (visible) return;
    if (view) view->modalFinished(window);
    if (watched) {
      queue_call(watched, "close");
      queue_call(watched, "deleteLater");
    }
    watcher->deleteLater();
  });
  // A window deleted while shown ends its watcher too.
  connect(window, &QObject::destroyed, watcher, &QObject::deleteLater);
}

void QuorQuickView::placeOnScreen(QWindow* window) {
  static const vexa::errlog log("modalCheck");
  QScreen* screen = window->screen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QRect frame = window->frameGeometry();
  if (available.contains(frame)) return;
  log.log("modal not fully visible, centering");
  QRect centred(QPoint(available.left() + (available.width() - frame.width()) / 2,
                       available.top() + (available.height() - frame.height()) / 2),
                frame.size());
  if (available.contains(centred)) {
    window->setPosition(centred.topLeft());
    return;
  }
  log.log("possible bug: modal cannot be centered");
  window->setPosition(available.topLeft() + QPoint(20, 40));
}

void QuorQuickView::modalFinished(QObject* o) {
  m_modalTags.remove(o);
  if (!m_currentModal || m_currentModal.data() != o) return;
  m_currentModal.clear();
  if (!m_modalQueue.isEmpty()) queue_call(this, "modalCheck");
}

void QuorQuickView::keepTabFocusInside(QObject* item) {
  if (auto* quick = qobject_cast<QQuickItem*>(item)) QQuickItemPrivate::get(quick)->isTabFence = true;
}

void QuorQuickView::closeAtEnd() {
  m_closeAtEnd = true;
  if (flags::modal_queue.enabled())
    modalQueue(new MyCloseModal(this), QString());
  else
    deprecated_queueMessageBox(nullptr);
}

void QuorQuickView::closeAllDialogs(const QString& tag) {
  if (!flags::modal_queue.enabled()) {
    deprecated_closeAllDialogs(tag);
    return;
  }
  QList<QPointer<QObject>> collected;
  if (tag.isEmpty()) {
    collected.swap(m_modalQueue);
    if (m_currentModal || !flags::update_modals.enabled()) collected.append(m_currentModal);
  } else {
    for (auto queued = m_modalQueue.begin(); queued != m_modalQueue.end();) {
      if (*queued && m_modalTags.tag(*queued) == tag) {
        collected.append(*queued);
        queued = m_modalQueue.erase(queued);
      } else {
        ++queued;
      }
    }
    if (m_currentModal && m_modalTags.tag(m_currentModal) == tag) collected.append(m_currentModal);
  }
  for (const QPointer<QObject>& modal : collected) m_modalTags.remove(modal);
  for (const QPointer<QObject>& held : collected) {
    QObject* modal = held.data();
    if (!modal) continue;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      end_dialog(dialog);
    } else if (auto* window = qobject_cast<QWindow*>(modal)) {
      window->close();
    } else if (!flags::update_modals.enabled()) {
      // The older rule knows no other kind: leaving it alone keeps the
      // window as it was.
      continue;
    } else if (qobject_cast<MyCloseModal*>(modal)) {
      queue_call(this, "close");
      modal->deleteLater();
    } else {
      view_log().log("possible bug: invalid modal type");
    }
  }
}

void QuorQuickView::deprecated_queueMessageBox(QMessageBox* box, const QString& tag) {
  m_boxQueue.append(queued_box{box, box == nullptr});
  m_boxTags.set(box, tag);
  QMetaObject::invokeMethod(this, "deprecated_peekMessageBox", Qt::QueuedConnection, Q_ARG(int, k_peek_request));
}

void QuorQuickView::deprecated_peekMessageBox(const int msg_box_return_value) {
  if (msg_box_return_value != k_peek_request) {
    // The current box's result: its turn is over.
    if (m_currentBox) {
      disconnect(m_currentBox, &QDialog::finished, this, &QuorQuickView::deprecated_peekMessageBox);
      m_boxTags.remove(m_currentBox);
    }
    m_currentBox.clear();
    QMetaObject::invokeMethod(this, "deprecated_peekMessageBox", Qt::QueuedConnection, Q_ARG(int, k_peek_request));
    return;
  }
  if (m_boxQueue.isEmpty() || m_currentBox) return;
  const queued_box entry = m_boxQueue.takeFirst();
  if (entry.close_marker) {
    queue_call(this, "close");
    return;
  }
  if (!entry.box) {
    deprecated_peekMessageBox(k_peek_request);
    return;
  }
  m_currentBox = entry.box;
  connect(entry.box, &QDialog::finished, this, &QuorQuickView::deprecated_peekMessageBox);
  // A box that goes without a result must not hold up the rest.
  connect(entry.box, &QObject::destroyed, this, [this] {
    QMetaObject::invokeMethod(this, "deprecated_peekMessageBox", Qt::QueuedConnection, Q_ARG(int, k_peek_request));
  });
  entry.box->show();
}

void QuorQuickView::deprecated_closeAllDialogs(const QString& tag) {
  std::vector<QMessageBox*> taken;
  if (tag.isEmpty()) {
    for (const queued_box& entry : m_boxQueue)
      if (entry.box) taken.push_back(entry.box);
    m_boxQueue.clear();
    if (m_currentBox) taken.push_back(m_currentBox);
    m_currentBox.clear();
  } else {
    taken = m_boxTags.tagged(tag);
    // A box closed before its turn must not show when its turn comes.
    m_boxQueue.erase(std::remove_if(m_boxQueue.begin(), m_boxQueue.end(),
                                    [&taken](const queued_box& entry) {
                                      return std::find(taken.begin(), taken.end(), entry.box.data()) != taken.end();
                                    }),
                     m_boxQueue.end());
  }
  std::vector<QPointer<QMessageBox>> held(taken.begin(), taken.end());
  for (QMessageBox* box : taken) m_boxTags.remove(box);
  for (const QPointer<QMessageBox>& box : held)
    if (box) end_dialog(box);
}
