#include "qml_lumvar/qml-module/quor_counter.h"

#include <map>
#include <mutex>
#include <string>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "qml_lumvar/qml-module/qml_module.h"

std::atomic<int32_t> lumvar_qml::state_counters::state_counter{0};

namespace {

// The use counts of every path named by an element of the process. Entries
// are never removed: a counter may still hold the address of its count.
struct count_table {
  std::recursive_mutex lock;
  std::map<std::string, std::atomic<int32_t>> counts;
};

count_table& table() {
  // Never destroyed: elements may outlive the statics at the process's end.
  static count_table* const shared = new count_table;
  return *shared;
}

}  // namespace

QuorCounter::QuorCounter(QObject* parent) : QObject(parent) { ++lumvar_qml::state_counters::state_counter; }

QuorCounter::~QuorCounter() {
  setPath(QString());
  m_counter.reset();
  --lumvar_qml::state_counters::state_counter;
}

void QuorCounter::classBegin() { table(); }

void QuorCounter::componentComplete() {
  m_completed = true;
  apply();
}

void QuorCounter::setPath(const QString& path) {
  m_path = path;
  if (m_completed) apply();
}

void QuorCounter::apply() {
  if (m_counter) m_counter->stop();
  m_counter.reset();
  const std::string path = qt_utils::toUtf8(m_path);
  if (path.empty()) return;
  std::atomic<int32_t>* shared;
  {
    count_table& counts = table();
    const std::lock_guard<std::recursive_mutex> hold(counts.lock);
    shared = &counts.counts.try_emplace(path, 0).first->second;
  }
  m_counter = std::make_unique<plugin::state_counter>(shared);
  try {
    m_counter->start(quor_lumvar::gui_state_node(""), path);
  } catch (const vexa::exception&) {
    // A path the tree cannot reach is the tree's matter; the element only
    // does not count there.
    m_counter.reset();
  }
}
