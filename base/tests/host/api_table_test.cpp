#include "base/host/api_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/random.h"
#include "base/crash/crash.h"
#include "base/host/init.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"
#include "testing/support.h"

namespace {

using vexa::init::api_table;

// What the hand-made host's services saw.
struct host_record {
  std::vector<std::string> lines;
  std::vector<std::string> events;
  int32_t counter = 0;
  vexa::crash_function crash_slot = nullptr;
  vexa::file_access_fn file_slot = nullptr;
};
host_record* g_host = nullptr;

void host_log_line2(const char* text, int length) { g_host->lines.emplace_back(text, size_t(length)); }
int64_t host_relative_time() { return 777; }
uint32_t host_rand() { return 4242; }
int64_t host_schedule_task(int64_t when, int kind, int on_pool, vexa::init::run_fn, vexa::init::run_fn, void* arg) {
  g_host->events.push_back("schedule " + std::to_string(when) + " " + std::to_string(kind) + " " +
                           std::to_string(on_pool) + " " + static_cast<const char*>(arg));
  return 91;
}
void host_scheduler_pool(vexa::executor::function_type* out_function, void** out_context) {
  *out_function = nullptr;
  *out_context = &g_host->counter;
  g_host->events.push_back("pool");
}
void host_wait_for_flush() { g_host->events.push_back("flush"); }
void host_line_direct(char*, int, int, vexa::errlog::release_fn) { g_host->events.push_back("direct"); }

// A host's table as a program of the given version would hand it over.
api_table hand_made(int32_t version) {
  api_table t;
  std::memset(&t, 0, sizeof t);
  t.version = version;
  t.lock = vexa::vexa_lock;
  t.unlock = vexa::vexa_unlock;
  t.netbuf_table = netbuf_imp::own_table();
  t.relative_time = &host_relative_time;
  t.rand = &host_rand;
  t.schedule_task = &host_schedule_task;
  t.thread_startup_error = &g_host->counter;
  t.final_crash_function = &g_host->crash_slot;
  t.log_line2 = &host_log_line2;
  t.scheduler_pool = &host_scheduler_pool;
  t.errlog_wait_for_flush = &host_wait_for_flush;
  t.errlog_log_line_direct = &host_line_direct;
  t.record_file_access = &g_host->file_slot;
  return t;
}

// Binding redirects this process's own services, so every hook is put back
// after each case.
class BoundTable : public testing::Test {
protected:
  void SetUp() override { g_host = &host; }
  void TearDown() override {
    vexa::errlog::set_log_filter(nullptr);
    vexa::vexa_lock = saved_lock;
    vexa::vexa_unlock = saved_unlock;
    vexa::x_relative_time = nullptr;
    vexa::x_absolute_time = nullptr;
    vexa::x_schedule_task = nullptr;
    vexa::x_cancel_task = nullptr;
    vexa::x_make_socket = nullptr;
    vexa::x_make_forbidden_socket = nullptr;
    vexa::x_remove_forbidden_socket = nullptr;
    vexa::x_drop_dead = nullptr;
    vexa::x_rand = nullptr;
    vexa::thread_startup_error = saved_counter;
    vexa::x_enable_debug_dump = nullptr;
    vexa::x_make_socket2 = nullptr;
    vexa::x_make_forbidden_socket2 = nullptr;
    vexa::x_make_socket3 = nullptr;
    vexa::x_final_crash_function = nullptr;
    vexa::x_schedule_task_executor = nullptr;
    vexa::x_schedule_task2 = nullptr;
    vexa::x_schedule_task_executor2 = nullptr;
    vexa::x_tztime_2_time_t = nullptr;
    vexa::x_time_t_2_tztime = nullptr;
    vexa::x_vexa_lock_forbidden = nullptr;
    vexa::x_absolute_system_time = nullptr;
    vexa::x_scheduler_pool = nullptr;
    vexa::x_errlog_wait_for_flush = nullptr;
    vexa::x_errlog_log_line_direct = nullptr;
    vexa::x_record_file_access = saved_file_access;
    vexa::init::log_filter_ = nullptr;
    vexa::init::compat_errlog_log_line_direct_ = nullptr;
    g_host = nullptr;
  }

  host_record host;
  void (*saved_lock)() = vexa::vexa_lock;
  void (*saved_unlock)() = vexa::vexa_unlock;
  int32_t* saved_counter = vexa::thread_startup_error;
  vexa::file_access_fn* saved_file_access = vexa::x_record_file_access;
};

TEST_F(BoundTable, VersionDecidesWhichLateEntriesBind) {
  struct Case {
    int32_t version;
    bool pool, flush, direct, file_access;
  };
  const Case cases[] = {
      {16, false, false, false, false}, {19, false, false, false, false}, {20, true, false, false, false},
      {21, true, true, false, false},   {22, true, true, true, false},    {23, true, true, true, true},
      {24, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    TearDown();
    SetUp();
    const api_table t = hand_made(c.version);
    vexa::init::bind_api(t);

    EXPECT_EQ(vexa::x_rand, &host_rand);
    EXPECT_EQ(vexa::x_relative_time, &host_relative_time);
    EXPECT_EQ(vexa::x_schedule_task, &host_schedule_task);
    EXPECT_EQ(vexa::thread_startup_error, &host.counter);
    EXPECT_EQ(vexa::x_final_crash_function, &host.crash_slot);
    EXPECT_EQ(vexa::init::log_filter_, &host_log_line2);
    EXPECT_EQ(vexa::x_scheduler_pool != nullptr, c.pool);
    EXPECT_EQ(vexa::x_errlog_wait_for_flush != nullptr, c.flush);
    if (c.direct) {
      EXPECT_EQ(vexa::x_errlog_log_line_direct, &host_line_direct);
    } else {
      EXPECT_EQ(vexa::x_errlog_log_line_direct, &vexa::init::compat_errlog_log_line_direct);
      EXPECT_EQ(vexa::init::compat_errlog_log_line_direct_, &host_log_line2);
    }
    EXPECT_EQ(vexa::x_record_file_access, c.file_access ? &host.file_slot : saved_file_access);
  }
}

TEST_F(BoundTable, BoundServicesReachTheHost) {
  const api_table t = hand_made(23);
  vexa::init::bind_api(t);

  EXPECT_EQ(vexa::rand(), 4242u);
  EXPECT_EQ(vexa::relative_time(), 777);
  char tag[] = "tag";
  int64_t id = 0;
  vexa::schedule_task(&id, 5, vexa::stt_every, true, vexa::runnable{nullptr, nullptr, tag});
  EXPECT_EQ(id, 91);
  (void)vexa::scheduler_pool();
  EXPECT_EQ(host.events, (std::vector<std::string>{"schedule 5 1 1 tag", "pool"}));

  static const vexa::errlog channel("bundle");
  channel.log("from the copy");
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_NE(host.lines[0].find("from the copy"), std::string::npos) << host.lines[0];
}

int capture_line(const char* text, int length) {
  if (g_host) g_host->lines.emplace_back(text, size_t(length));
  return 1;
}

TEST_F(BoundTable, OldTablesAreRefused) {
  const int32_t versions[] = {15, 0, -1, INT_MIN};
  for (int32_t version : versions) {
    SCOPED_TRACE("version " + std::to_string(version));
    host.lines.clear();
    vexa::errlog::set_log_filter(&capture_line);
    const api_table t = hand_made(version);
    EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::init::bind_api(t); }), "vexa-rpt api missing");
    vexa::errlog::set_log_filter(nullptr);

    const std::string expected = "invalid api provided (want=16, got=" + std::to_string(version) + ")";
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_NE(host.lines[0].find(expected), std::string::npos) << host.lines[0];
    EXPECT_NE(host.lines[0].find("vexa::init"), std::string::npos) << host.lines[0];
    EXPECT_EQ(vexa::x_rand, nullptr) << "nothing is bound from a refused table";
    EXPECT_EQ(vexa::init::log_filter_, nullptr);
  }
}

// The release function must run after the host has taken the text.
std::vector<std::string>* g_direct_events = nullptr;
void record_direct_line(const char* text, int length) {
  g_direct_events->push_back("line[" + std::string(text, size_t(length)) + "]");
}
void record_release(char*) { g_direct_events->push_back("release"); }

TEST(CompatDirectLine, PassesTheTextWithoutStampOrLineEnd) {
  struct Case {
    const char* name;
    std::string buffer;
    int length;  // -2: the buffer's own length
    int start;
    const char* expected;
  };
  const Case cases[] = {
      {"stamp, separator, text, CR LF", std::string("S|hello\r\n"), -2, 1, "line[hello]"},
      {"longer stamp", std::string("2020-01-01 text\n"), -2, 10, "line[text]"},
      {"start at the last byte takes the whole buffer", std::string("abc\n"), -2, 3, "line[abc]"},
      {"start past the end takes the whole buffer", std::string("abc"), -2, 50, "line[abc]"},
      {"start 0 skips one byte", std::string("xabc"), -2, 0, "line[abc]"},
      {"every trailing CR and LF goes", std::string("S|a\r\n\n\r\r"), -2, 1, "line[a]"},
      {"an all-CR/LF text becomes empty", std::string("S|\r\n\r\n"), -2, 1, "line[]"},
      {"a CR inside the text stays", std::string("S|a\rb\n"), -2, 1, "line[a\rb]"},
      {"a negative start stays inside the buffer", std::string("abc\n"), -2, -3, "line[abc]"},
      {"a negative length is empty", std::string("abc"), -5, 1, "line[]"},
      {"empty buffer", std::string(), -2, 0, "line[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    g_direct_events = &events;
    vexa::init::compat_errlog_log_line_direct_ = &record_direct_line;
    std::vector<char> buffer(c.buffer.begin(), c.buffer.end());
    buffer.push_back('\0');
    const int length = c.length == -2 ? int(c.buffer.size()) : c.length;
    vexa::init::compat_errlog_log_line_direct(buffer.data(), length, c.start, &record_release);
    EXPECT_EQ(events, (std::vector<std::string>{c.expected, "release"}));
  }
  vexa::init::compat_errlog_log_line_direct_ = nullptr;
  g_direct_events = nullptr;
}

TEST(LogFilterAdapter, HandsTheLineToTheHostAndDropsItHere) {
  host_record record;
  g_host = &record;
  vexa::init::log_filter_ = &host_log_line2;
  EXPECT_EQ(vexa::init::log_filter("line", 4), 0);
  vexa::init::log_filter_ = nullptr;
  g_host = nullptr;
  EXPECT_EQ(record.lines, std::vector<std::string>{"line"});
}

TEST(FilledTable, CarriesThisProgramsServices) {
  api_table t;
  std::memset(&t, 0xab, sizeof t);
  vexa::init::fill_api(t);

  EXPECT_EQ(t.version, 23);
  EXPECT_EQ(t.lock, vexa::vexa_lock);
  EXPECT_EQ(t.unlock, vexa::vexa_unlock);
  EXPECT_EQ(t.netbuf_table, netbuf_imp::own_table());
  EXPECT_EQ(t.relative_time, &vexa::relative_time);
  EXPECT_EQ(t.rand, &vexa::rand);
  EXPECT_EQ(t.thread_startup_error, vexa::thread_startup_error);
  EXPECT_EQ(t.final_crash_function, &vexa::x_final_crash_function_call);
  EXPECT_EQ(t.record_file_access, vexa::x_record_file_access);
  EXPECT_EQ(t.log_line2, &vexa::init::log_line2_);
  EXPECT_EQ(t.deprecated_find_iso639(), 0);

  // Every entry lies at 4 + 8k in the machine's byte order.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&t);
  int32_t version = 0;
  std::memcpy(&version, bytes, 4);
  EXPECT_EQ(version, 23);
  void* entry28 = &t;
  std::memcpy(&entry28, bytes + 4 + 8 * 28, 8);
  EXPECT_EQ(entry28, nullptr);
  void* entry12 = nullptr;
  std::memcpy(&entry12, bytes + 4 + 8 * 12, 8);
  EXPECT_EQ(entry12, reinterpret_cast<void*>(&vexa::rand));
  void* entry32 = nullptr;
  std::memcpy(&entry32, bytes + 4 + 8 * 32, 8);
  EXPECT_EQ(entry32, static_cast<void*>(vexa::x_record_file_access));
}

struct run_count {
  vexa::semaphore ran{100, 0};
};
void post_ran(void* arg) { static_cast<run_count*>(arg)->ran.post(); }
void no_release(void*) {}

TEST(HostForwarders, ScheduleOnThisProgramsScheduler) {
  run_count count;
  const int64_t first = vexa::init::schedule_task_(vexa::relative_time(), vexa::stt_absolute, 0, &post_ran,
                                                   &no_release, &count);
  EXPECT_GT(first, 0);
  int64_t second = 0;
  vexa::init::schedule_task2_(&second, vexa::relative_time(), vexa::stt_absolute, 1, &post_ran, &no_release, &count);
  EXPECT_GT(second, first);
  const vexa::executor pool = vexa::scheduler_pool();
  int64_t third = 0;
  vexa::init::schedule_task_executor2_(&third, vexa::relative_time(), vexa::stt_absolute, pool.function,
                                       pool.context, &post_ran, &no_release, &count);
  EXPECT_GT(third, second);
  EXPECT_TRUE(count.ran.wait(30));
  EXPECT_TRUE(count.ran.wait(30));
  EXPECT_TRUE(count.ran.wait(30));

  vexa::executor::function_type function = nullptr;
  void* context = nullptr;
  vexa::init::scheduler_pool_(&function, &context);
  EXPECT_EQ(function, pool.function);
  EXPECT_EQ(context, pool.context);
}

TEST(HostForwarders, LogLinesOnABareChannel) {
  host_record record;
  g_host = &record;
  vexa::errlog::set_log_filter(&capture_line);
  vexa::init::log_line2_("from a bundle", 13);
  vexa::init::log_line2_("cut here", 3);
  vexa::init::log_line2_("negative", -4);
  vexa::init::deprecated_log_line_("old form");
  vexa::errlog::set_log_filter(nullptr);
  g_host = nullptr;
  ASSERT_EQ(record.lines.size(), 4u);
  EXPECT_NE(record.lines[0].find("from a bundle"), std::string::npos) << record.lines[0];
  EXPECT_NE(record.lines[1].find("cut"), std::string::npos);
  EXPECT_EQ(record.lines[1].find("cut here"), std::string::npos) << record.lines[1];
  EXPECT_EQ(record.lines[2].find("negative"), std::string::npos) << record.lines[2];
  EXPECT_NE(record.lines[3].find("old form"), std::string::npos) << record.lines[3];
}

TEST(HostForwarders, MakeSocketsThroughTheRegistry) {
  const int32_t fd = vexa::init::make_socket_(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  const int32_t reserved = vexa::init::make_forbidden_socket_(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(reserved, 0);
  close(reserved);
  const int32_t other = vexa::init::make_socket3_(AF_UNIX, SOCK_STREAM, 0, nullptr, nullptr);
  ASSERT_GE(other, 0);
  EXPECT_NE(other, reserved) << "a reserved number is not handed out again";
  vexa::init::remove_forbidden_socket_(reserved);
  close(other);
}

}  // namespace
