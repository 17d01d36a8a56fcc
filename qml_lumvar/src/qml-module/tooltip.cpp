/*
 * Shows a text tooltip some time after the pointer enters an item, either as an item that covers
 * its parent or through an attached object that creates such an item and forwards its properties.
 * Hover entry starts a timer, the timer event shows the text through the toolkit's shared
 * QToolTip, and hover leave, or a press when the flag is on, cancels a waiting tip and hides a
 * visible one. The item copies size and visibility from the parent it tracks, so that hovering the
 * parent's area reaches it. Two atomic counters hold the number of living objects of each kind,
 * and registration hands their addresses to the host.
 */
#include "qml_lumvar/qml-module/tooltip.h"

#include <QCursor>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QTextDocument>
#include <QTimerEvent>
#include <QToolTip>

#include "base/log/dbg_id.h"
#include "common/plugin-host/plugin_abi.h"
#include "flags/item.h"

namespace {

const flag::item g_hide_on_press("2022-08-04 QUORLUMVAR-6052 do not show tooltip when menu is visible", false);
const flag::item g_wrap_plain("2022-08-22 QUORLUMVAR-6089 make computer row tooltip wrap long tag list", false);

// A plain text as rich text, so that the toolkit wraps its long lines.
QString shown_text(const QString& text) {
  if (!g_wrap_plain.enabled() || Qt::mightBeRichText(text)) return text;
  // Escaping comes before the newline replacement; the other way round the inserted break tags
  // would be escaped too and appear as text.
  return "<!DOCTYPE html>" + text.toHtmlEscaped().replace("\n", "<br/>");
}

}  // namespace

std::atomic<int32_t> lumvar_qml::counters::qml_tooltip{0};
std::atomic<int32_t> lumvar_qml::counters::qml_tooltip_attached{0};

QQuorToolTip::QQuorToolTip(QQuickItem* parent)
    : QQuickItem(parent), debug_id(vexa::fmt_dbg_id("", "QTOOLTIP", vexa::fmt_dbg_class_seq<QQuorToolTip>::g_id++)) {
  lumvar_qml::counters::qml_tooltip.fetch_add(1);
  setAcceptHoverEvents(true);
  // Needed for childMouseEventFilter to be called at all.
  setFiltersChildMouseEvents(true);
  // Qt delivers presses only for accepted buttons, so with the flag off mousePressEvent is not
  // reached.
  if (g_hide_on_press.enabled()) setAcceptedMouseButtons(Qt::AllButtons);
  // A parent given to the base constructor was set before this connection existed, so no signal
  // tells of it; the attached type calls parent_changed itself for that reason.
  own_connections_.add(connect(this, &QQuickItem::parentChanged, this, &QQuorToolTip::parent_changed));
}

QQuorToolTip::~QQuorToolTip() {
  clearConnections(this);
  lumvar_qml::counters::qml_tooltip.fetch_sub(1);
}

void QQuorToolTip::setDelay(int delay) {
  if (delay == delay_) return;
  delay_ = delay;
  emit delayChanged();
}

void QQuorToolTip::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
}

void QQuorToolTip::setTimeout(int timeout) {
  if (timeout == timeout_) return;
  timeout_ = timeout;
  emit timeoutChanged();
}

void QQuorToolTip::parent_changed(QQuickItem* item) {
  // A second report of the same parent keeps the existing connections instead of building them
  // again.
  if (item == tracked_parent_) return;
  // The old list goes first: its lambdas hold the former parent's raw pointer and would go on
  // copying that item's size. With a null parent the item keeps its last size, and show() does
  // nothing.
  parent_connections_.reset();
  tracked_parent_ = item;
  if (!item) return;
  setWidth(item->width());
  setHeight(item->height());
  setVisible(item->isVisible());
  parent_connections_ = std::make_unique<ConnectionList>(true);
  parent_connections_->add(connect(item, &QQuickItem::widthChanged, this, [this, item] { setWidth(item->width()); }));
  parent_connections_->add(
      connect(item, &QQuickItem::heightChanged, this, [this, item] { setHeight(item->height()); }));
  parent_connections_->add(
      connect(item, &QQuickItem::visibleChanged, this, [this, item] { setVisible(item->isVisible()); }));
}

void QQuorToolTip::clearConnections(QObject*) {
  parent_connections_.reset();
  tracked_parent_ = nullptr;
}

void QQuorToolTip::show() {
  // Checked when the delay has run out rather than at hover entry, because text, window and
  // visibility can change during the wait.
  if (!tracked_parent_ || !tracked_parent_->window() || text_.isEmpty() || !isVisible()) return;
  QToolTip::showText(QCursor::pos(), shown_text(text_), nullptr, QRect(), timeout_);
}

void QQuorToolTip::hide() {
  // A tip still waiting for its delay is cancelled here; the empty text below makes QToolTip take
  // down one already on screen.
  if (timer_id_ != 0) {
    killTimer(timer_id_);
    timer_id_ = 0;
  }
  QToolTip::showText(QPoint(), QString());
}

void QQuorToolTip::hoverEnterEvent(QHoverEvent* event) {
  QQuickItem::hoverEnterEvent(event);
  // The delay is read once per hover: a setDelay call during the wait counts from the next hover
  // on.
  timer_id_ = startTimer(delay_, Qt::CoarseTimer);
}

void QQuorToolTip::hoverLeaveEvent(QHoverEvent* event) {
  QQuickItem::hoverLeaveEvent(event);
  hide();
}

void QQuorToolTip::mousePressEvent(QMouseEvent* event) {
  // The base leaves the press unaccepted, so it reaches the items below.
  QQuickItem::mousePressEvent(event);
  if (g_hide_on_press.enabled()) hide();
}

// Sees presses meant for child items before they do. Returning false lets the press go on to the
// child, so hiding the tip never swallows a click.
bool QQuorToolTip::childMouseEventFilter(QQuickItem*, QEvent* event) {
  if (g_hide_on_press.enabled() && isEnabled() && isVisible() && event->type() == QEvent::MouseButtonPress) hide();
  return false;
}

void QQuorToolTip::timerEvent(QTimerEvent* event) {
  // Timers of the base class also arrive here and are passed on; an id of 0 means that no tip is
  // waiting.
  if (event->timerId() != timer_id_ || timer_id_ == 0) {
    QQuickItem::timerEvent(event);
    return;
  }
  show();
  // Qt timers repeat until killed, so without this the tip would reappear after every further
  // delay.
  killTimer(timer_id_);
  timer_id_ = 0;
}

// An object that is not an Item still gets an attached object, but one without a tooltip: its
// getters give 0, an empty text or false, and its setters do nothing.
QQuorToolTipAttachedType* QQuorToolTip::qmlAttachedProperties(QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) qWarning("QuorToolTip must be attached to an Item");
  return new QQuorToolTipAttachedType(object, item);
}

QQuorToolTipAttachedType::QQuorToolTipAttachedType(QObject* owner, QQuickItem* item)
    : QObject(owner),
      debug_id(vexa::fmt_dbg_id("", "QTOOLTIPATTACHED", vexa::fmt_dbg_class_seq<QQuorToolTipAttachedType>::g_id++)) {
  lumvar_qml::counters::qml_tooltip_attached.fetch_add(1);
  if (item) {
    tool_tip_ = new QQuorToolTip(item);
    tool_tip_->parent_changed(item);
    forward_connections_.add(
        connect(tool_tip_, &QQuorToolTip::delayChanged, this, &QQuorToolTipAttachedType::delayChanged));
    forward_connections_.add(
        connect(tool_tip_, &QQuorToolTip::textChanged, this, &QQuorToolTipAttachedType::textChanged));
    forward_connections_.add(
        connect(tool_tip_, &QQuorToolTip::timeoutChanged, this, &QQuorToolTipAttachedType::timeoutChanged));
    forward_connections_.add(
        connect(tool_tip_, &QQuickItem::visibleChanged, this, &QQuorToolTipAttachedType::visibleChanged));
  }
}

QQuorToolTipAttachedType::~QQuorToolTipAttachedType() {
  clearConnections(this);
  lumvar_qml::counters::qml_tooltip_attached.fetch_sub(1);
}

void QQuorToolTipAttachedType::clearConnections(QObject*) { tool_tip_ = nullptr; }

int QQuorToolTipAttachedType::getDelay() const { return tool_tip_ ? tool_tip_->delay() : 0; }
void QQuorToolTipAttachedType::setDelay(int delay) {
  if (tool_tip_) tool_tip_->setDelay(delay);
}
QString QQuorToolTipAttachedType::getText() const { return tool_tip_ ? tool_tip_->text() : QString(); }
void QQuorToolTipAttachedType::setText(const QString& text) {
  if (tool_tip_) tool_tip_->setText(text);
}
int QQuorToolTipAttachedType::getTimeout() const { return tool_tip_ ? tool_tip_->timeout() : 0; }
void QQuorToolTipAttachedType::setTimeout(int timeout) {
  if (tool_tip_) tool_tip_->setTimeout(timeout);
}
bool QQuorToolTipAttachedType::getVisible() const { return tool_tip_ && tool_tip_->isVisible(); }
void QQuorToolTipAttachedType::setVisible(bool visible) {
  if (tool_tip_) tool_tip_->setVisible(visible);
}

void register_qml_tooltip_type() {
  qmlRegisterType<QQuorToolTip>("QuorLumvar", 1, 0, "QuorToolTip");
  // Without a host the QML type is still registered, only the counters stay unreported. The host
  // receives pointers to globals, which last as long as the process.
  if (plugin_abi::init_ifc* host = plugin_abi::g_init_ifc) {
    host->register_counter("qml_tooltip_count", &lumvar_qml::counters::qml_tooltip);
    host->register_counter("qml_tooltip_count_attached", &lumvar_qml::counters::qml_tooltip_attached);
  }
}
