#include "QtUtils/exe_in_thread.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <stdexcept>

#include "support/qt_application.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

constexpr int k_bound_ms = 30000;

struct task_record {
  bool throw_in_run = false;
  std::atomic<QThread*> ran_in{nullptr};
  std::atomic<int> runs{0};
  std::atomic<int> deletes{0};
  std::atomic<bool> ran_before_delete{false};
  QSemaphore released;
};

void record_run(void* arg) {
  auto* r = static_cast<task_record*>(arg);
  r->ran_in = QThread::currentThread();
  ++r->runs;
  if (r->throw_in_run) throw std::runtime_error("task failed");
}

void record_delete(void* arg) {
  auto* r = static_cast<task_record*>(arg);
  r->ran_before_delete = r->runs.load() == 1;
  ++r->deletes;
  r->released.release();
}

TEST(ExeInThread, RunsTheTaskInTheThreadAndReleasesItOnce) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "run throws" : "run returns");
    QThread thread;
    thread.start();
    task_record record;
    record.throw_in_run = throws;
    qt_utils::exe_in_thread(&thread).execute({&record_run, &record_delete, &record});
    ASSERT_TRUE(record.released.tryAcquire(1, k_bound_ms));
    thread.quit();
    ASSERT_TRUE(thread.wait(k_bound_ms));
    EXPECT_EQ(record.ran_in.load(), &thread);
    EXPECT_EQ(record.runs.load(), 1);
    EXPECT_EQ(record.deletes.load(), 1);
    EXPECT_TRUE(record.ran_before_delete.load());
  }
}

// A thread that never turns an event loop: what is posted to it cannot run.
class loopless_thread : public QThread {
public:
  QSemaphore may_end;

protected:
  void run() override { may_end.acquire(); }
};

TEST(ExeInThread, ATaskWhoseThreadEndsFirstIsReleasedWithoutRunning) {
  loopless_thread thread;
  thread.start();
  task_record record;
  qt_utils::exe_in_thread(&thread).execute({&record_run, &record_delete, &record});
  thread.may_end.release();
  ASSERT_TRUE(thread.wait(k_bound_ms));
  EXPECT_EQ(record.runs.load(), 0);
  EXPECT_EQ(record.deletes.load(), 1);
}

TEST(ExeInThread, ATaskObjectReleasesItsTaskOnceWhetherItRanOrNot) {
  for (const bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "executed, then destroyed" : "destroyed unexecuted");
    task_record record;
    {
      qt_utils::ExecuteInThread task(&record_run, &record_delete, &record);
      if (runs) task.execute();
    }
    EXPECT_EQ(record.runs.load(), runs ? 1 : 0);
    EXPECT_EQ(record.deletes.load(), 1);
  }
}

}  // namespace
