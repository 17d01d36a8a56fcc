// The plug-in variant of the library, started without a host's table: it
// serves itself with its own clock, scheduler and log writer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/host/init.h"
#include "base/log/errlog.h"
#include "base/tasks/fut.h"
#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"

namespace {

class stand_alone_start : public testing::Environment {
public:
  void SetUp() override { vexa::init::install_api(); }
};
testing::Environment* const g_start = testing::AddGlobalTestEnvironment(new stand_alone_start);

constexpr int64_t k_generous_ms = 30000;

// What a task saw when it ran: ran is posted once per run, ended when the
// scheduler lets the task go. A record outlives its task's end.
struct task_record {
  vexa::semaphore ran{1000, 0};
  vexa::semaphore ended{1, 0};
  std::atomic<int64_t> ran_at{-1};
  std::atomic<int> runs{0};
  std::thread::id thread;

  ~task_record() { EXPECT_TRUE(ended.wait_ms(k_generous_ms)) << "the task never ended"; }
};

vexa::runnable recording(task_record& record) {
  return vexa::runnable{[](void* arg) {
                          auto* r = static_cast<task_record*>(arg);
                          if (r->runs.fetch_add(1) == 0) {
                            r->thread = std::this_thread::get_id();
                            r->ran_at = vexa::relative_time();
                          }
                          r->ran.post();
                        },
                        [](void* arg) { static_cast<task_record*>(arg)->ended.post(); }, &record};
}

TEST(StandAlone, TimedTasksRunOnTheRuntimesOwnClockAndScheduler) {
  const int64_t start = vexa::relative_time();
  EXPECT_GE(start, 0);

  struct Case {
    const char* name;
    bool on_pool;
  };
  for (const Case c : {Case{"on the scheduler thread", false}, Case{"on the scheduler pool", true}}) {
    SCOPED_TRACE(c.name);
    task_record record;
    int64_t id = 0;
    const int64_t due = vexa::relative_time() + 20;
    vexa::schedule_task(&id, due, vexa::stt_absolute, c.on_pool, recording(record));
    EXPECT_GE(id, 1);
    ASSERT_TRUE(record.ran.wait_ms(k_generous_ms));
    EXPECT_GE(record.ran_at.load(), due) << "not before its time on the runtime's clock";
    EXPECT_NE(record.thread, std::this_thread::get_id());
  }

  task_record repeating;
  int64_t id = 0;
  vexa::schedule_task(&id, 5, vexa::stt_every_now, true, recording(repeating));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(repeating.ran.wait_ms(k_generous_ms));
  vexa::cancel_task(id);

  task_record never;
  vexa::schedule_task(&id, vexa::relative_time() + 3600000, vexa::stt_absolute, false, recording(never));
  vexa::cancel_task(id);
  EXPECT_TRUE(never.ended.wait_ms(0)) << "a waiting task is removed at once";
  never.ended.post();  // for the record's own check as it goes
  EXPECT_EQ(never.runs, 0);

  task_record pooled;
  vexa::scheduler_pool().execute(recording(pooled));
  EXPECT_TRUE(pooled.ran.wait_ms(k_generous_ms));

  const int64_t deadline = vexa::relative_time() + 20;
  vexa::fut<int> timer = vexa::ptimer(deadline);
  ASSERT_TRUE(timer.wait(k_generous_ms, false));
  EXPECT_EQ(timer.get(), 1);
  EXPECT_GE(vexa::relative_time(), deadline);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "line", the number in six digits and x up to 99 bytes.
std::string record_text(int n) {
  char number[32];
  std::snprintf(number, sizeof number, "line %06d ", n);
  return number + std::string(87, 'x');
}

TEST(StandAlone, LogFilePastItsLimitKeepsItsNewestHalf) {
  const std::string folder = testing::TempDir() + "standalone_log_" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  // Gone also when a check stops the test early.
  struct remove_folder {
    const std::string& path;
    ~remove_folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{folder};
  const std::string file = folder + "/vskr_stream.out";
  vexa::errlog::set_log_file(file);
  constexpr int64_t limit = 524288;
  vexa::errlog::set_log_size_limit(limit);

  // Records of 128 bytes: the 20-byte stamp, a blank, "limit: " and a text
  // of 99 bytes with the line feed; 4,608 of them, 589,824 bytes, pass the
  // limit. Where the writer's batches end is its own affair, so the file
  // holds at least the half that a cut keeps and at most the limit, and
  // every record of it is one of the newest, in order.
  const vexa::errlog log("limit");
  constexpr int count = 4608;
  for (int n = 0; n < count; ++n) log.log(record_text(n));
  vexa::errlog::wait_for_flush();

  const std::string content = read_whole(file);
  EXPECT_GE(static_cast<int64_t>(content.size()), limit / 2);
  EXPECT_LE(static_cast<int64_t>(content.size()), limit);
  ASSERT_EQ(content.size() % 128, 0u) << "whole records: the cut falls between two";
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), content.size() / 128);
  const int first = count - static_cast<int>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string expected = "limit: " + record_text(first + static_cast<int>(i));
    ASSERT_EQ(lines[i].substr(21), expected) << "record " << i;
  }
}

}  // namespace
