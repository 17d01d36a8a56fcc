#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QVariant>

#include <cstdint>
#include <functional>

// What the user chose in the screen-area selector.
struct sharing_selection {
  // The chosen window's number, 0 for none.
  int64_t window = 0;
  // The chosen monitor's index, -1 when a region was chosen instead.
  int monitor = -1;
  QRect region;
};

// The page's side of the screen-area selector: "startedModal" once the
// selector is on screen, then once "msgDone" with the choice ("action"
// "select" or "cancel", and "select_window", "select_monitor" or
// "select_region") and "startClose". Dropping the object cancels a selector
// still open.
class SharingSelectorToJS : public QObject {
  Q_OBJECT
public:
  SharingSelectorToJS() = default;
  ~SharingSelectorToJS() override;
  SharingSelectorToJS(const SharingSelectorToJS&) = delete;
  SharingSelectorToJS& operator=(const SharingSelectorToJS&) = delete;

  // Follows selector, whose window_number(), screen_index() and selection()
  // give the choice once it is accepted; its finished(int) reaches
  // "finished".
  template <class Selector>
  void follow(Selector* selector) {
    setSelector(selector, [selector] {
      return sharing_selection{selector->window_number(), selector->screen_index(), selector->selection()};
    });
  }

signals:
  void msgDone(QVariant result);
  void startedModal();
  void startClose();

public slots:
  // Cancels the selector while it is open.
  void close();
  void finished(int result);

private:
  // The map "msgDone" delivers for a selector that ended with result.
  static QVariantMap resultMap(int result, const sharing_selection& choice);
  void setSelector(QDialog* selector, std::function<sharing_selection()> read);

  QPointer<QDialog> m_selector;
  std::function<sharing_selection()> m_read;
};
