/*
 * Keeps the properties that a derived type adds to QuorStateSettings in step with a persistent
 * state node. componentComplete() runs load(), which copies stored values into the properties, or
 * stores a property's current value where nothing is stored yet, and then listens to their notify
 * signals. A change lands in propertyChanged(), which collects values in m_changed and restarts a
 * timer; when it fires, flush() passes them to store(). The root path must be settled before the
 * first call of node(), because the node is looked up once and then kept.
 */
#include "qml_lumvar/qml-module/quor_state_settings.h"

#include <QMetaProperty>
#include <QQmlContext>
#include <QRect>
#include <QRectF>
#include <QTimer>
#include <QVariantMap>
#include <QtQml>

#include "QtUtils/json_convert.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/qml-module/qml_module.h"

namespace {

using qt_utils::fromUtf8;
using qt_utils::toUtf8;

const vexa::errlog& settings_log() {
  static const vexa::errlog channel("QuorStateSettings");
  return channel;
}

// QML declares its rect properties as QRectF; both are rectangles here.
bool is_rectangle(int type) { return type == QMetaType::QRect || type == QMetaType::QRectF; }

// A QRectF is rounded to whole numbers, so fractions of a position or size do not survive storing.
QRect rectangle(const QVariant& value) {
  return value.userType() == QMetaType::QRectF ? value.toRectF().toRect() : value.toRect();
}

// A stored object with all four members is a rectangle again.
QVariant from_stored(const quorjson::element& stored) {
  QVariant value = qt_utils::fromJsonElement(stored);
  if (value.userType() != QMetaType::QVariantMap) return value;
  const QVariantMap map = value.toMap();
  for (const char* member : {"x", "y", "width", "height"})
    if (!map.contains(QLatin1String(member))) return value;
  // A map lacking one of the four members stays a plain map, and extra members are dropped once it
  // becomes a rectangle.
  return QRect(map.value("x").toInt(), map.value("y").toInt(), map.value("width").toInt(),
               map.value("height").toInt());
}

}  // namespace

QuorStateSettings::QuorStateSettings(QObject* parent) : QObject(parent), m_timer(new QTimer(this)) {
  m_timer->setInterval(m_writeDelay);
  connect(m_timer, &QTimer::timeout, this, [this] {
    static const vexa::errlog timer_log("Timer event");
    timer_log.log("timer has been stopped");
    // The timer repeats by default, so stopping it here gives one flush per burst of changes.
    m_timer->stop();
    flush();
  });
}

QuorStateSettings::~QuorStateSettings() {
  // Changes still waiting for the timer would be lost with the object, so they are written now.
  if (m_initialized && !m_changed.isEmpty()) flush();
}

void QuorStateSettings::classBegin() {
  const QQmlContext* context = qmlContext(this);
  // This is just the starting value; setRootPath() can replace it until the node is acquired.
  m_rootPath = context ? context->contextProperty(QStringLiteral("rootPath")).toString() : QString();
}

void QuorStateSettings::componentComplete() {
  load();
  // Set after load(), which connects the notify signals only while this is false. Later loads
  // would otherwise connect them a second time.
  m_initialized = true;
}

void QuorStateSettings::setRootPath(const QString& path) {
  // Once the node is acquired, a new path could no longer affect where values go, so it is refused
  // and logged.
  if (m_nodeAcquired) {
    settings_log().log_fmt_s("unable to change root to: %1%", toUtf8(path));
    return;
  }
  settings_log().log_fmt_s("changed root: %1%", toUtf8(path));
  m_rootPath = path;
  emit rootChanged();
}

void QuorStateSettings::setCategory(const QString& category) {
  if (category == m_category) return;
  // Pending values belong to the old category and key() reads m_category, so they must be written
  // before it changes.
  if (m_initialized && !m_changed.isEmpty()) flush();
  m_category = category;
  if (m_initialized) load();
}

const plugin_abi::state_ref& QuorStateSettings::node() {
  if (!m_nodeAcquired) {
    m_nodeAcquired = true;
    m_node = quor_lumvar::gui_state_node(toUtf8(m_rootPath));
  }
  return m_node;
}

std::string QuorStateSettings::key(const QString& name) const {
  // With category "main" and name "width" the key is "main.width"; without a category it is just
  // "width".
  return toUtf8(m_category.isEmpty() ? name : m_category + QLatin1Char('.') + name);
}

void QuorStateSettings::load() {
  const QMetaObject* meta = metaObject();
  const QMetaMethod changed_slot = meta->method(meta->indexOfSlot("propertyChanged()"));
  // Starting at propertyOffset() leaves out the properties inherited from the base classes. The
  // try block sits inside the loop, so a vexa exception for one property does not keep the others
  // from loading.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    const QString name = QString::fromLatin1(property.name());
    try {
      const QVariant current = property.read(this);
      quorjson::element stored;
      if (node().try_get(key(name), stored) && !stored.is_null()) {
        QVariant value = from_stored(stored);
        QVariant converted = value;
        // A property with no value yet has no type to convert to and takes the stored value as it
        // is. Otherwise the value must convert to the property's type, or the current value stays;
        // an equal value is not written.
        if (!current.isValid()) {
          property.write(this, value);
        } else if (converted.convert(current.userType()) && converted != current) {
          property.write(this, converted);
        }
      } else {
        store(name, current);
      }
    } catch (const vexa::exception& e) {
      settings_log().log_fmt_s("load: %1%", e.description());
    }
    // Connecting after the write keeps the first load from being reported as a change.
    if (!m_initialized && property.hasNotifySignal()) connect(this, property.notifySignal(), this, changed_slot);
  }
}

void QuorStateSettings::propertyChanged() {
  static const vexa::errlog change_log("uirengiuer");
  const QMetaObject* meta = metaObject();
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    const QVariant value = property.read(this);
    // The slot is not told which property changed, so it takes a snapshot of them all. A later
    // value for the same name replaces the earlier one.
    m_changed.insert(QString::fromLatin1(property.name()), value);
    if (is_rectangle(property.userType())) {
      change_log.log(vexa::fmt("property changed: %1%, w %2% ")
                         .add(property.name())
                         .add(std::to_string(rectangle(value).width()))
                         .str());
    }
  }
  // Starting a running timer begins its wait again, so the write happens after m_writeDelay
  // without further changes.
  m_timer->start(m_writeDelay);
}

void QuorStateSettings::flush() {
  for (auto entry = m_changed.cbegin(); entry != m_changed.cend(); ++entry) store(entry.key(), entry.value());
  m_changed.clear();
}

void QuorStateSettings::store(const QString& name, const QVariant& value) {
  QVariant stored = value;
  if (is_rectangle(value.userType())) {
    const QRect r = rectangle(value);
    // QRect::right() is left + width - 1, hence the added 1: left 10 and width 100 give right 109,
    // and 109 - 10 + 1 is 100 again.
    stored = QVariantMap{{"x", r.left()}, {"y", r.top()}, {"width", r.right() - r.left() + 1},
                         {"height", r.bottom() - r.top() + 1}};
  }
  quorjson::element json;
  try {
    json = QMLApplication::toJsonElement(stored);
  } catch (const vexa::exception& e) {
    settings_log().log_fmt_s("error creating json elements: %1%", e.description());
    return;
  }
  try {
    plugin::state_set(node(), key(name), json);
  } catch (const vexa::exception& e) {
    settings_log().log_fmt_s("store: %1%", e.description());
  }
}
