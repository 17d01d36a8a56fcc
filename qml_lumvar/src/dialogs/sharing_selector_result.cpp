#include "qml_lumvar/dialogs/sharing_selector_result.h"

#include "qml_lumvar/view/quor_quick_view_flags.h"

SharingSelectorToJS::~SharingSelectorToJS() {
  // The page dropped us: the selection goes too, and nobody hears of it.
  if (QDialog* selector = m_selector.data()) {
    m_selector.clear();
    disconnect(selector, nullptr, this, nullptr);
    selector->reject();
  }
}

void SharingSelectorToJS::setSelector(QDialog* selector, std::function<sharing_selection()> read) {
  m_selector = selector;
  m_read = std::move(read);
  connect(selector, &QDialog::finished, this, &SharingSelectorToJS::finished);
}

void SharingSelectorToJS::close() {
  if (m_selector) m_selector->reject();
}

void SharingSelectorToJS::finished(const int result) {
  QDialog* selector = m_selector.data();
  if (!selector) return;
  m_selector.clear();
  disconnect(selector, nullptr, this, nullptr);
  emit msgDone(resultMap(result, m_read()));
  disconnect(this, &SharingSelectorToJS::msgDone, nullptr, nullptr);
  if (lumvar_qml::view_flags::modal_queue.enabled()) emit startClose();
}

QVariantMap SharingSelectorToJS::resultMap(const int result, const sharing_selection& choice) {
  const bool accepted = result == QDialog::Accepted;
  QVariantMap map{{QStringLiteral("action"), accepted ? QStringLiteral("select") : QStringLiteral("cancel")}};
  if (!accepted) return map;
  if (choice.window != 0) {
    map.insert(QStringLiteral("select_window"), QString::number(choice.window));
  } else if (choice.monitor != -1) {
    map.insert(QStringLiteral("select_monitor"), QString::number(choice.monitor));
  } else if (choice.region.isValid()) {
    const QRect& r = choice.region;
    map.insert(QStringLiteral("select_region"),
               QStringLiteral("x=%1&y=%2&w=%3&h=%4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height()));
  }
  return map;
}
