#include "qml_lumvar/app/gui_executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/manual_clock.h"

namespace {

// One application and one receiver per process, as in the program. The
// clock stands still, so the watchdog that init_executor starts never ends
// a check period and cannot stop the test program.
QCoreApplication& app() {
  static vexa_testing::manual_clock* clock = new vexa_testing::manual_clock;
  (void)clock;
  static int argc = 1;
  static char name[] = "gui_executor_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = [] {
    auto* a = new QCoreApplication(argc, argv);
    init_executor();
    return a;
  }();
  return *instance;
}

// Records what happened to one runnable.
struct probe {
  std::atomic<int> runs{0};
  std::atomic<int> dels{0};
  std::atomic<bool> ran_on_gui{false};
  std::vector<int>* order = nullptr;
  int id = 0;
  bool throw_in_run = false;
  bool throw_in_del = false;

  vexa::runnable runnable() {
    return vexa::runnable{[](void* arg) {
                            auto* p = static_cast<probe*>(arg);
                            ++p->runs;
                            p->ran_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
                            if (p->order) p->order->push_back(p->id);
                            if (p->throw_in_run) throw std::runtime_error("run");
                          },
                          [](void* arg) {
                            auto* p = static_cast<probe*>(arg);
                            ++p->dels;
                            if (p->throw_in_del) throw std::runtime_error("del");
                          },
                          this};
  }
};

// Processes events until done() holds, within a generous bound.
template <class F>
bool process_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

TEST(GuiExecutor, ImmediateFromTheGuiThreadHasFinishedOnReturn) {
  app();
  probe p;
  qt_gui_executor(true).execute(p.runnable());
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.dels, 1);
  EXPECT_TRUE(p.ran_on_gui);
}

TEST(GuiExecutor, FromAnotherThreadTheWorkWaitsForTheGuiThread) {
  app();
  for (const bool immediate : {true, false}) {
    SCOPED_TRACE(immediate);
    probe p;
    int runs_on_return = -1;
    // The GUI thread is in join(), so nothing can run the work before the
    // executor call returns unless the call runs it itself.
    std::thread other([&] {
      qt_gui_executor(immediate).execute(p.runnable());
      runs_on_return = p.runs;
    });
    other.join();
    EXPECT_EQ(runs_on_return, 0);
    ASSERT_TRUE(process_until([&] { return p.dels == 1; }));
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(p.ran_on_gui);
  }
}

TEST(GuiExecutor, PostedWorkRunsLaterInOrderAndImmediateWorkGoesFirst) {
  app();
  std::vector<int> order;
  probe a, b, now;
  a.order = b.order = now.order = &order;
  a.id = 1;
  b.id = 2;
  now.id = 3;
  qt_gui_executor(false).execute(a.runnable());
  qt_gui_executor(false).execute(b.runnable());
  EXPECT_EQ(a.runs, 0);
  qt_gui_executor(true).execute(now.runnable());
  ASSERT_TRUE(process_until([&] { return b.dels == 1; }));
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(a.dels, 1);
}

TEST(GuiExecutor, ThrowingWorkStillGetsItsCleanUpOnce) {
  app();
  struct Case {
    bool immediate;
    bool throw_in_run;
    bool throw_in_del;
  };
  const Case cases[] = {{true, true, false}, {false, true, false}, {true, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.immediate << c.throw_in_run << c.throw_in_del);
    probe p;
    p.throw_in_run = c.throw_in_run;
    p.throw_in_del = c.throw_in_del;
    EXPECT_NO_THROW(qt_gui_executor(c.immediate).execute(p.runnable()));
    ASSERT_TRUE(process_until([&] { return p.dels >= 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(p.dels, 1);
  }
}

TEST(GuiExecutor, EventsLeftWhenTheReceiverGoesAreCleanedUpOnceWithoutRunning) {
  app();
  probe p[3];
  auto* receiver = new QtGuiThreadExecutor;
  for (probe& one : p) {
    const vexa::runnable r = one.runnable();
    QCoreApplication::postEvent(receiver, new QtExec(r.run, r.del, r.arg));
  }
  delete receiver;
  QCoreApplication::processEvents();
  for (const probe& one : p) {
    EXPECT_EQ(one.runs, 0);
    EXPECT_EQ(one.dels, 1);
  }
}

TEST(GuiExecutor, OtherEventsAreNotTakenForWork) {
  app();
  QtGuiThreadExecutor receiver;
  QEvent other(QEvent::MouseButtonPress);  // one that QObject itself does not take
  EXPECT_FALSE(receiver.event(&other));
  probe p;
  const vexa::runnable r = p.runnable();
  QtExec work(r.run, r.del, r.arg);
  EXPECT_TRUE(receiver.event(&work));
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.dels, 1);
}

}  // namespace
