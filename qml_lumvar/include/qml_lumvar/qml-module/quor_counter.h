#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/plugin-host/plugin_state_counter.h"

namespace lumvar_qml::state_counters {
extern std::atomic<int32_t> state_counter;  // "qml_state_counter_count"
}

// The QML element "QuorStateCounter": marks the state path it names as in
// use. The value at a path reads true while any element of the process
// names it and false once the last one has let go, so pages of several
// windows agree on who is first and who is last. A path only counts from
// the element's completion on; an empty path counts nowhere. GUI thread.
class QuorCounter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString path READ path WRITE setPath)

public:
  explicit QuorCounter(QObject* parent = nullptr);
  ~QuorCounter() override;

  QString path() const { return m_path; }
  // Moves the element's use from the old path to the new one once the
  // element is complete; before, only stores it.
  void setPath(const QString& path);

  void classBegin() override;
  void componentComplete() override;

private:
  void apply();

  QString m_path;
  // Made anew for every path: a counter binds the path's shared count.
  std::unique_ptr<plugin::state_counter> m_counter;
  bool m_completed = false;
};
