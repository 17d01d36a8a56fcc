#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <functional>
#include <utility>

namespace qt_testing {

// Ends every case of a Qt test program with the Qt objects it made
// deleted, once its fixture has gone: what a case handed to deleteLater
// would otherwise go in the next case's event loop or, after the last case,
// never, and LeakSanitizer then reports what a view's QML engine holds.
class case_end_drain : public testing::EmptyTestEventListener {
public:
  // pending: true while objects the case left are still on their way to
  // deleteLater (a closed window waits a moment before it goes); the event
  // loop turns until it is false.
  explicit case_end_drain(std::function<bool()> pending = {}) : pending_(std::move(pending)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread()) return;
    if (pending_ && !QTest::qWaitFor([this] { return !pending_(); }, k_bound_ms))
      std::fprintf(stderr, "%s.%s left Qt objects that were not deleted within a minute\n", info.test_suite_name(),
                   info.name());
    // Deleting one object may hand the next to deleteLater (a watcher that
    // goes with its window), which the following round delivers. The
    // program's chains are a few deep; a round with nothing left costs
    // nothing.
    for (int round = 0; round < k_rounds; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

private:
  static constexpr int k_bound_ms = 60000;
  static constexpr int k_rounds = 16;
  const std::function<bool()> pending_;
};

// Adds the drain to the program's listeners; for a namespace-scope constant
// of a file that every test program of a module links.
inline bool add_case_end_drain(std::function<bool()> pending = {}) {
  testing::UnitTest::GetInstance()->listeners().Append(new case_end_drain(std::move(pending)));
  return true;
}

}  // namespace qt_testing
