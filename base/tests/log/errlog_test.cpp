/*
 * Exercises the process-wide log from the text given to a channel down to the bytes in the file.
 * Logging puts a line in a queue, and one writer thread stamps, escapes, folds and writes the
 * queued lines in batches. Tests therefore flush before they read the file or change something the
 * writer reads. The fixture gives each test its own folder and restores clock, hooks, filter and
 * size limit afterwards. The tests at the end run in child processes, because the start of the
 * writer can only be seen before a process has logged anything.
 */
#include "base/log/errlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "testing/support.h"

namespace {

using vexa::errlog;
using vexa_testing::read_file;
using vexa_testing::temp_folder;
using vexa_testing::write_file;

const std::regex stamp_pattern("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
// Matches what follows the stamp in a counter record: " - ", a number padded with spaces to ten
// places, and " - ", together 16 bytes. With a 20-byte stamp and the line end, a counter record
// has 37 bytes.
const std::regex counter_tail_pattern(" - [ 0-9]{10} - ");

// 1700000000 seconds after 1970, and the next two seconds.
constexpr int64_t t0 = 1700000000;
const std::string s0 = "2023-11-14T22:13:20Z";
const std::string s1 = "2023-11-14T22:13:21Z";
const std::string s2 = "2023-11-14T22:13:22Z";

// Line ends are removed and empty lines are kept. A last line without a line end counts as well,
// so the number of lines alone does not show whether the file ends properly.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Atomic because the clock function can run on the writer thread while a test sets the time.
std::atomic<int64_t> g_clock_ms{0};
int64_t manual_clock() { return g_clock_ms.load(); }
int64_t failing_clock() { throw vexa::exception::function("clock_realtime"); }

// Buffers handed back by the writer, in the order it released them.
class released_buffers {
public:
  // Runs on the writer thread while take() runs on the test's thread, hence the lock. The pointers
  // are only recorded, not freed, as the buffers belong to the tests.
  static void release(char* buffer) {
    std::lock_guard<std::mutex> lock(mutex());
    list().push_back(buffer);
  }
  static std::vector<char*> take() {
    std::lock_guard<std::mutex> lock(mutex());
    // Leaves an empty list behind, so the next call reports just the buffers released since this
    // one.
    return std::exchange(list(), {});
  }

private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<char*>& list() {
    static std::vector<char*> l;
    return l;
  }
};

// Each test writes into a log file of its own folder, with the stderr copy
// off. The writer is one per process and outlives every test, so tests
// change what it reads (clock, hooks) only while it is idle.
class errlog_test : public testing::Test {
protected:
  void SetUp() override {
    // Whatever an earlier test left in the queue still goes to the earlier path. Its buffers are
    // released before take() below clears the list, so they cannot appear in this test's results.
    errlog::wait_for_flush();
    errlog::enable_errlog_stderr(false);
    released_buffers::take();
    log_file_ = folder_.file("trace.log");
    errlog::set_log_file(log_file_);
    ASSERT_EQ(errlog::get_log_file(), log_file_);
  }

  void TearDown() override {
    // Comes first, while this test's clock and file are still set. The folder is a member and is
    // destroyed after TearDown, so the last batch still finds it.
    errlog::wait_for_flush();
    errlog::set_log_filter(nullptr);
    vexa::x_absolute_time = nullptr;
    vexa::x_errlog_log_line_direct = nullptr;
    vexa::x_errlog_wait_for_flush = nullptr;
    *vexa::x_record_file_access = nullptr;
    errlog::set_log_size_limit(0);
  }

  // Lines logged before the call keep the previous time.
  static void set_clock_seconds(int64_t seconds) {
    // Waiting lines have not been stamped yet and would otherwise receive the new time.
    errlog::wait_for_flush();
    g_clock_ms = seconds * 1000;
    vexa::x_absolute_time = &manual_clock;
  }

  // Does not flush by itself. Lines still queued go to the new file, so a caller who wants them in
  // the old one has to flush first.
  void use_log_file(const std::string& name) {
    log_file_ = folder_.file(name);
    errlog::set_log_file(log_file_);
  }

  std::string flushed_log() const {
    errlog::wait_for_flush();
    return read_file(log_file_);
  }

  // The log holds one line per case, in order: lead, then the case's
  // expected text.
  template <class Case, size_t N>
  void expect_a_line_per_case(const Case (&cases)[N], const std::string& lead) const {
    const std::vector<std::string> lines = lines_of(flushed_log());
    // Stops here on a wrong count, since the loop would index past the end. Neighbouring cases
    // need different texts: two equal lines of sufficient length would fold and change the count.
    ASSERT_EQ(lines.size(), N);
    for (size_t i = 0; i < N; ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(lines[i], lead + cases[i].expected);
    }
  }

  temp_folder folder_;
  std::string log_file_;
};

TEST_F(errlog_test, channel_puts_prefix_and_category_before_the_text) {
  const std::string prefix = "[plug] ";
  struct Case {
    const char* name;
    const char* category;
    bool enabled;
    const std::string* prefix;
    std::string text;
    std::string expected;
  };
  // The prefix appears only together with a category; with an empty category, even a given prefix
  // is left out. The enabled flag does not hold back a line passed to log().
  const Case cases[] = {
      {"null category", nullptr, true, nullptr, "bare text one", "bare text one"},
      {"empty category", "", true, nullptr, "bare text two", "bare text two"},
      {"category", "net", true, nullptr, "connected", "net: connected"},
      {"prefix and category", "net", true, &prefix, "closed", "[plug] net: closed"},
      {"prefix without category", "", true, &prefix, "alone", "alone"},
      {"empty text", "cat", true, nullptr, "", "cat: "},
      {"disabled channel still writes", "off", false, nullptr, "written anyway", "off: written anyway"},
  };
  set_clock_seconds(t0);
  for (const Case& c : cases) errlog(c.category, c.enabled, c.prefix).log(c.text);
  expect_a_line_per_case(cases, s0 + " ");
}

TEST_F(errlog_test, control_bytes_and_backquotes_are_escaped_and_high_bytes_kept) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Bytes below 0x20 and the backquote become a backquote and two lowercase hex digits; everything
  // from 0x7F up stays as it is. Because the backquote itself is escaped, the input "`09" becomes
  // "`6009" and cannot be mistaken for a tab. The NUL case passes its length of 8, as the literal
  // would otherwise end at the NUL.
  const Case cases[] = {
      {"tab, backquote and 0xC3", "a\tb`c\xC3\xA9", "a`09b`60c\xC3\xA9"},
      {"line end inside the line", "one\r\ntwo", "one`0d`0atwo"},
      {"NUL byte", std::string("nul\0byte", 8), "nul`00byte"},
      {"0x1F and 0x7F", "\x1f|\x7f", "`1f|\x7f"},
      {"0x80 and 0xFF", "\x80\xff", "\x80\xff"},
      {"escape-looking text", "`09", "`6009"},
      {"plain text", "plain text", "plain text"},
  };
  set_clock_seconds(t0);
  const errlog bare("");
  for (const Case& c : cases) bare.log(c.text);
  expect_a_line_per_case(cases, s0 + " ");
}

TEST_F(errlog_test, levels_above_zero_are_dropped) {
  struct Case {
    int level;
    const char* text;
    bool written;
  };
  // Level 0 is the highest that is written, and negative levels pass as well.
  const Case cases[] = {{0, "level zero", true}, {1, "level one", false}, {7, "level seven", false},
                        {-1, "level minus one", true}};
  const errlog channel("lvl");
  for (const Case& c : cases) channel.log(c.level, c.text, std::strlen(c.text));
  const std::string content = flushed_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Searches for the text with its channel name and line end, so that a part of another line
    // cannot count as a match.
    EXPECT_EQ(content.find(std::string(" lvl: ") + c.text + "\n") != std::string::npos, c.written);
  }
}

TEST_F(errlog_test, formatted_members_fill_the_template_in_order) {
  struct Case {
    const char* name;
    std::function<void(const errlog&)> write;
    std::string expected;
  };
  // Slots are filled by number, so "%2% of %1%" with 10 and 3 gives "3 of 10". A slot without an
  // argument becomes empty, which leaves the two spaces in "no args  here". Booleans print as 1 or
  // 0, and a null C string as "(null)".
  const Case cases[] = {
      {"template alone", [](const errlog& l) { l.log_fmt("no args %1% here"); }, "no args  here"},
      {"int", [](const errlog& l) { l.log_fmt_i("count %1%", -42); }, "count -42"},
      {"string", [](const errlog& l) { l.log_fmt_s("name '%1%'", "quor"); }, "name 'quor'"},
      {"two ints in any slot order", [](const errlog& l) { l.log_fmt_ii("%2% of %1%", 10, 3); }, "3 of 10"},
      {"string and bool", [](const errlog& l) { l.log_fmt_sb("%1% is %2%", "flag", true); }, "flag is 1"},
      {"string and false", [](const errlog& l) { l.log_fmt_sb("%1% is %2%", "flag", false); }, "flag is 0"},
      {"C string and double", [](const errlog& l) { l.log_args("%1%=%2%", "ratio", 2.5); }, "ratio=2.5"},
      {"null C string", [](const errlog& l) { l.log_args("%1%/%2%", nullptr, std::string("x")); }, "(null)/x"},
  };
  set_clock_seconds(t0);
  const errlog channel("fmt");
  for (const Case& c : cases) c.write(channel);
  expect_a_line_per_case(cases, s0 + " fmt: ");
}

TEST_F(errlog_test, timestamp_is_utc_in_twenty_characters_or_n) {
  const std::string now = vexa::current_timestamp();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_TRUE(std::regex_match(now, stamp_pattern)) << now;

  struct Case {
    const char* name;
    int64_t ms;
    std::string expected;
  };
  // The stamp has exactly 20 characters or is the single letter N. Years with three or five digits
  // do not fit this width, and the two limits are tested on neighbouring seconds around year 9999
  // and just before year 1000. Milliseconds are cut and not rounded: 999 of them still give the
  // same second.
  const Case cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00Z"},
      {"milliseconds are cut", t0 * 1000 + 999, s0},
      {"before the epoch", -1000, "1969-12-31T23:59:59Z"},
      {"last second of year 9999", 253402300799000, "9999-12-31T23:59:59Z"},
      {"year 10000 is too long", 253402300800000, "N"},
      {"year 999 is too short", -30610224001000, "N"},
      {"beyond the calendar", INT64_MAX, "N"},
  };
  errlog::wait_for_flush();
  vexa::x_absolute_time = &manual_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_clock_ms = c.ms;
    EXPECT_EQ(vexa::current_timestamp(), c.expected);
  }
  // A clock that throws also leads to N; the exception must not reach the caller, which may be the
  // writer.
  vexa::x_absolute_time = &failing_clock;
  EXPECT_EQ(vexa::current_timestamp(), "N");
}

TEST_F(errlog_test, record_without_clock_is_stamped_n) {
  errlog::wait_for_flush();
  vexa::x_absolute_time = &failing_clock;
  errlog("clock").log("no time today");
  // The line is still written when no time is available, with N in the place of the 20-character
  // stamp.
  EXPECT_EQ(flushed_log(), "N clock: no time today\n");
}

TEST_F(errlog_test, identical_lines_fold_into_one_counter_record) {
  const std::string forty = "forty characters of a repeated log line.";
  ASSERT_EQ(forty.size(), 40u);
  const std::string fifteen = "fifteen chars..";
  const std::string fourteen = "fourteen chars";
  ASSERT_EQ(fifteen.size(), 15u);
  ASSERT_EQ(fourteen.size(), 14u);
  struct Line {
    int64_t second;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::string expected;
  };
  // The first line of a run is written in full, and all its repeats share one counter record with
  // the time of the latest one: three equal lines at t0, t0+1 and t0+2 leave a count of 2 stamped
  // s2. A line folds from 17 bytes after the stamp, which are the space, 15 characters and the
  // line end. A shorter line stays as it is, since the counter record would be longer than the
  // line it replaces.
  const Case cases[] = {
      {"three 40-character lines, then another",
       {{t0, forty}, {t0 + 1, forty}, {t0 + 2, forty}, {t0 + 2, "a different line"}},
       s0 + " " + forty + "\n" + s2 + " -          2 - \n" + s2 + " a different line\n"},
      {"two 10-character lines are too short to fold",
       {{t0, "ten chars!"}, {t0 + 1, "ten chars!"}},
       s0 + " ten chars!\n" + s1 + " ten chars!\n"},
      {"record of stamp + 17 bytes folds",
       {{t0, fifteen}, {t0 + 1, fifteen}},
       s0 + " " + fifteen + "\n" + s1 + " -          1 - \n"},
      {"one byte less does not fold",
       {{t0, fourteen}, {t0 + 1, fourteen}},
       s0 + " " + fourteen + "\n" + s1 + " " + fourteen + "\n"},
      {"five in one batch",
       {{t0, forty}, {t0, forty}, {t0, forty}, {t0, forty}, {t0, forty}},
       s0 + " " + forty + "\n" + s0 + " -          4 - \n"},
      {"a run broken by another line starts again",
       {{t0, forty}, {t0, forty}, {t0, "in between"}, {t0 + 1, forty}, {t0 + 2, forty}},
       s0 + " " + forty + "\n" + s0 + " -          1 - \n" + s0 + " in between\n" + s1 + " " + forty + "\n" + s2 +
           " -          1 - \n"},
  };
  const errlog bare("");
  int file_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case keeps the cases apart, as a change of file also ends a run of
    // repeats.
    use_log_file("fold" + std::to_string(++file_number) + ".log");
    int64_t clock = -1;
    for (const Line& line : c.lines) {
      // Setting the clock flushes the log, so it is done only when the second changes. Lines of
      // the same second can thus share a batch, while a new second forces a new one, and folding
      // has to give the same result both ways.
      if (line.second != clock) set_clock_seconds(clock = line.second);
      bare.log(line.text);
    }
    EXPECT_EQ(flushed_log(), c.expected);
  }
}

// Calls the folding step directly, without queue or file. It receives a record and its stamp
// length n, hands back the bytes to write, and returns how many bytes at the end of the file those
// must overwrite.
TEST_F(errlog_test, folding_step_keeps_the_last_record_and_counts_repeats) {
  const auto rec = [](const std::string& stamp, const std::string& text) { return stamp + " " + text + "\n"; };
  const std::string big(70000, 'x');
  struct Step {
    bool reset;
    std::string record;
    // The first n bytes are left out of the comparison, and they are copied to the front of a
    // counter record.
    int n;
    std::string out;
    // Zero after a full record, because the first counter record is appended behind it. From the
    // second repeat on it is the length of the counter record being replaced: 37 with a 20-byte
    // stamp, 17 without a stamp.
    int step_back;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Besides plain repeats, the cases cover what must not fold: a different stamp length with equal
  // bytes, a text that differs only after a NUL, which a C string comparison would miss, and a run
  // broken by another record. The 70000-byte record has to fold too, and small records must still
  // fold after it.
  const Case cases[] = {
      {"different records pass through",
       {{false, rec(s0, "first record text"), 20, rec(s0, "first record text"), 0},
        {false, rec(s0, "second record text"), 20, rec(s0, "second record text"), 0}}},
      {"repeats give one counter record that is rewritten",
       {{false, rec(s0, "repeated record"), 20, rec(s0, "repeated record"), 0},
        {false, rec(s1, "repeated record"), 20, s1 + " -          1 - \n", 0},
        {false, rec(s2, "repeated record"), 20, s2 + " -          2 - \n", 37},
        {false, rec(s2, "repeated record"), 20, s2 + " -          3 - \n", 37}}},
      {"stamp + 17 bytes is the shortest repeat",
       {{false, rec(s0, "fifteen chars.."), 20, rec(s0, "fifteen chars.."), 0},
        {false, rec(s1, "fifteen chars.."), 20, s1 + " -          1 - \n", 0}}},
      {"stamp + 16 bytes never folds",
       {{false, rec(s0, "fourteen chars"), 20, rec(s0, "fourteen chars"), 0},
        {false, rec(s1, "fourteen chars"), 20, rec(s1, "fourteen chars"), 0}}},
      {"same bytes with another stamp length",
       {{false, "AAAA the same tail bytes\n", 4, "AAAA the same tail bytes\n", 0},
        {false, "AAAA the same tail bytes\n", 5, "AAAA the same tail bytes\n", 0}}},
      {"same length, other text",
       {{false, rec(s0, "text number one"), 20, rec(s0, "text number one"), 0},
        {false, rec(s0, "text number two"), 20, rec(s0, "text number two"), 0}}},
      {"difference after a NUL byte",
       {{false, rec(s0, std::string("before\0after one", 16)), 20, rec(s0, std::string("before\0after one", 16)), 0},
        {false, rec(s0, std::string("before\0after two", 16)), 20, rec(s0, std::string("before\0after two", 16)), 0}}},
      {"a broken run counts from one again",
       {{false, rec(s0, "repeated record"), 20, rec(s0, "repeated record"), 0},
        {false, rec(s0, "repeated record"), 20, s0 + " -          1 - \n", 0},
        {false, rec(s0, "something else!"), 20, rec(s0, "something else!"), 0},
        {false, rec(s1, "repeated record"), 20, rec(s1, "repeated record"), 0},
        {false, rec(s2, "repeated record"), 20, s2 + " -          1 - \n", 0}}},
      {"reset forgets the last record",
       {{false, rec(s0, "repeated record"), 20, rec(s0, "repeated record"), 0},
        {true, "", 0, "", 0},
        {false, rec(s1, "repeated record"), 20, rec(s1, "repeated record"), 0}}},
      {"records without stamp",
       {{false, "seventeen bytes!\n", 0, "seventeen bytes!\n", 0},
        {false, "seventeen bytes!\n", 0, " -          1 - \n", 0},
        {false, "seventeen bytes!\n", 0, " -          2 - \n", 17}}},
      {"records beyond 64 KiB, then small ones",
       {{false, rec(s0, big), 20, rec(s0, big), 0},
        {false, rec(s1, big), 20, s1 + " -          1 - \n", 0},
        {false, rec(s1, "small repeated record"), 20, rec(s1, "small repeated record"), 0},
        {false, rec(s2, "small repeated record"), 20, s2 + " -          1 - \n", 0}}},
  };
  // The writer is idle after the fixture's flush and this test logs nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null record makes the step forget the last one. Without this, the first record of a case
    // could fold with the last record of the case before.
    errlog::update_last_string(nullptr, nullptr, nullptr, 0, 0);
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      // Both outputs start with values the step does not produce, which proves that it sets them
      // even on a reset.
      const char* out = "not set";
      int out_size = -1;
      const int step_back =
          errlog::update_last_string(&out, &out_size, step.reset ? nullptr : step.record.data(),
                                     static_cast<int>(step.record.size()), step.n);
      EXPECT_EQ(step_back, step.step_back);
      if (step.reset) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(out_size, 0);
      } else {
        ASSERT_NE(out, nullptr);
        ASSERT_GE(out_size, 0);
        EXPECT_EQ(std::string(out, static_cast<size_t>(out_size)), step.out);
      }
    }
  }
  // Leaves nothing behind that the writer could take for the previous line when the next test
  // logs.
  errlog::update_last_string(nullptr, nullptr, nullptr, 0, 0);
}

TEST_F(errlog_test, direct_records_are_written_as_given_and_released) {
  struct Case {
    const char* name;
    std::string buffer;
    int length;  // -2: the buffer's length
    int start;
    std::string expected;
  };
  // Direct records are neither stamped nor escaped, so the tab and the backquotes stay. A start
  // outside the record does no harm to the output, and a negative length writes nothing. -2 is
  // this table's own mark for the full length; the value tested as negative is -1.
  const Case cases[] = {
      {"a record with its stamp", s0 + " direct\ttext `as is`\n", -2, 20, s0 + " direct\ttext `as is`\n"},
      {"start beyond the end", "short\n", -2, 100, "short\n"},
      {"negative start", "negative start record\n", -2, -5, "negative start record\n"},
      {"negative length writes nothing", "never written\n", -1, 0, ""},
      {"length shorter than the buffer", "partly written\n", 6, 0, "partly"},
  };
  int file_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_log_file("direct" + std::to_string(++file_number) + ".log");
    std::string buffer = c.buffer;
    // The log does not copy the buffer, so it has to live until it is released. The flush in the
    // next check ensures that before the string goes out of scope.
    errlog::log_line_direct(buffer.data(), c.length == -2 ? static_cast<int>(buffer.size()) : c.length, c.start,
                            &released_buffers::release);
    EXPECT_EQ(flushed_log(), c.expected);
    EXPECT_EQ(released_buffers::take(), std::vector<char*>{buffer.data()});
  }

  use_log_file("direct_null.log");
  // A null buffer writes nothing in spite of its length of 10, yet the release function is still
  // called with that null.
  errlog::log_line_direct(nullptr, 10, 0, &released_buffers::release);
  EXPECT_EQ(flushed_log(), "");
  EXPECT_EQ(released_buffers::take(), std::vector<char*>{nullptr});
}

TEST_F(errlog_test, direct_records_fold_after_their_stamp) {
  std::string first = s0 + " direct repeated record\n";
  std::string second = s1 + " direct repeated record\n";
  std::string third = s2 + " direct repeated record\n";
  for (std::string* record : {&first, &second, &third}) {
    // The 20 is the start of the text after the stamp, so the three records count as equal
    // although their stamps differ. The counter record takes its time from the last record's own
    // stamp and not from the clock. All three buffers come back, including those whose text was
    // folded away.
    errlog::log_line_direct(record->data(), static_cast<int>(record->size()), 20, &released_buffers::release);
  }
  EXPECT_EQ(flushed_log(), first + s2 + " -          2 - \n");
  EXPECT_EQ(released_buffers::take(), (std::vector<char*>{first.data(), second.data(), third.data()}));
}

// Keeps the arguments of the last forwarded call. The hooks are plain function pointers without
// captures, so what they record has to be global.
struct forwarded_direct {
  char* buffer = nullptr;
  int length = 0;
  int start = 0;
  errlog::release_fn release = nullptr;
  int calls = 0;
};
forwarded_direct g_forwarded;
int g_forwarded_flushes = 0;

TEST_F(errlog_test, plug_in_hooks_take_direct_lines_and_flushes) {
  errlog::wait_for_flush();
  vexa::x_errlog_log_line_direct = [](char* buffer, int length, int start, errlog::release_fn release) {
    g_forwarded = {buffer, length, start, release, g_forwarded.calls + 1};
  };
  vexa::x_errlog_wait_for_flush = [] { ++g_forwarded_flushes; };
  g_forwarded = {};
  g_forwarded_flushes = 0;

  char record[] = "host gets this record\n";
  // With a hook in place the record does not reach the local queue, and its release becomes the
  // host's duty. That is why the released list must still be empty at the end.
  errlog::log_line_direct(record, 22, 3, &released_buffers::release);
  errlog::wait_for_flush();
  EXPECT_EQ(g_forwarded.calls, 1);
  EXPECT_EQ(g_forwarded.buffer, record);
  EXPECT_EQ(g_forwarded.length, 22);
  EXPECT_EQ(g_forwarded.start, 3);
  EXPECT_EQ(g_forwarded.release, &released_buffers::release);
  EXPECT_EQ(g_forwarded_flushes, 1);

  // Both hooks are removed before the file is read, as a flush would otherwise go to the counting
  // hook and not to the writer.
  vexa::x_errlog_log_line_direct = nullptr;
  vexa::x_errlog_wait_for_flush = nullptr;
  EXPECT_EQ(flushed_log(), "");
  EXPECT_TRUE(released_buffers::take().empty());
}

TEST_F(errlog_test, quiet_flush_writes_the_queue_and_swallows_a_failing_host_flush) {
  errlog("quiet").log("on disk before the quiet flush returns");
  errlog::flush_quietly();
  // Reads the file directly, because flushed_log() would flush once more and hide a quiet flush
  // that did not wait.
  EXPECT_NE(read_file(log_file_).find("quiet: on disk before the quiet flush returns\n"), std::string::npos);

  vexa::x_errlog_wait_for_flush = [] { throw vexa::exception::function("wait_for_flush"); };
  // The plain flush lets the host's exception through, and the quiet one swallows it. The contrast
  // shows that the hook really throws.
  EXPECT_THROW(errlog::wait_for_flush(), vexa::exception);
  EXPECT_NO_THROW(errlog::flush_quietly());
  vexa::x_errlog_wait_for_flush = nullptr;
}

std::vector<std::string> g_filtered;
int drop_lines_with_drop(const char* text, int length) {
  g_filtered.emplace_back(text, static_cast<size_t>(length));
  // Zero drops the line and any other answer keeps it.
  return g_filtered.back().find("drop") == std::string::npos ? 1 : 0;
}
int throwing_filter(const char*, int) { throw vexa::exception::function("filter"); }

TEST_F(errlog_test, filter_sees_whole_lines_and_drops_on_zero) {
  g_filtered.clear();
  const std::string prefix = "pre/";
  const errlog channel("flt", true, &prefix);
  // The filter runs inside log(), on the calling thread. This is why it can be changed here
  // without a flush and why g_filtered needs no lock.
  errlog::set_log_filter(&drop_lines_with_drop);
  channel.log("keep one");
  channel.log("drop this");
  channel.log(std::string("keep\0two", 8));
  errlog::set_log_filter(nullptr);
  channel.log("drop is fine without filter");

  // The filter receives prefix, category and text without a stamp and before escaping: the NUL
  // arrives as one raw byte, while the file shows it as `00. The length of 17 is made up of 9
  // bytes of lead and 8 of text.
  EXPECT_EQ(g_filtered,
            (std::vector<std::string>{"pre/flt: keep one", "pre/flt: drop this", std::string("pre/flt: keep\0two", 17)}));
  const std::string content = flushed_log();
  EXPECT_NE(content.find(" pre/flt: keep one\n"), std::string::npos);
  EXPECT_EQ(content.find("drop this"), std::string::npos);
  EXPECT_NE(content.find(" pre/flt: keep`00two\n"), std::string::npos);
  EXPECT_NE(content.find(" pre/flt: drop is fine without filter\n"), std::string::npos);

  errlog::set_log_filter(&throwing_filter);
  // An exception from the filter reaches the caller of log(), and the line is not queued.
  EXPECT_THROW(channel.log("thrown away"), vexa::exception);
  errlog::set_log_filter(nullptr);
  EXPECT_EQ(flushed_log().find("thrown away"), std::string::npos);
}

TEST_F(errlog_test, log_file_changes_between_batches) {
  const errlog channel("switch");
  const std::string first = log_file_;
  channel.log("into the first file");
  // Needed before the switch, since the path that counts is the one set when the batch is written,
  // not when the line is logged.
  errlog::wait_for_flush();
  use_log_file("second.log");
  channel.log("into the second file");
  const std::string second_content = flushed_log();

  const std::string first_content = read_file(first);
  EXPECT_NE(first_content.find("switch: into the first file\n"), std::string::npos);
  EXPECT_EQ(first_content.find("second"), std::string::npos);
  EXPECT_NE(second_content.find("switch: into the second file\n"), std::string::npos);
  EXPECT_EQ(second_content.find("first"), std::string::npos);
}

TEST_F(errlog_test, repeat_in_a_new_file_is_written_in_full) {
  set_clock_seconds(t0);
  const errlog channel("again");
  channel.log("the same line in two files");
  errlog::wait_for_flush();
  use_log_file("next.log");
  channel.log("the same line in two files");
  // The repeat must appear in full. A counter record at the start of the new file would refer to a
  // line that stands in the other one.
  EXPECT_EQ(flushed_log(), s0 + " again: the same line in two files\n");
}

TEST_F(errlog_test, set_log_file_expands_and_keeps_the_old_path_on_failure) {
  std::filesystem::create_directory(folder_.file("sub"));
  // The path is stored in its resolved form, so "sub/.." disappears from it.
  errlog::set_log_file(folder_.path() + "/sub/../expanded.log");
  EXPECT_EQ(errlog::get_log_file(), folder_.file("expanded.log"));

  // A relative path cannot be expanded once the working folder is gone.
  const int saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(saved_cwd, 0);
  const std::string gone = folder_.file("gone");
  std::filesystem::create_directory(gone);
  // The process stands inside the folder while it is removed, which Linux allows. After that, the
  // working folder has no path that a relative name could be joined to.
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  errlog::set_log_file("relative.log");
  // Goes back before anything else is checked, because later steps and tests need a working folder
  // that exists.
  EXPECT_EQ(::fchdir(saved_cwd), 0);
  ::close(saved_cwd);
  EXPECT_EQ(errlog::get_log_file(), folder_.file("expanded.log"));
}

TEST_F(errlog_test, unopenable_file_loses_the_batch_but_releases_it) {
  // The folder of this path does not exist, and the log does not create folders. The batch is
  // lost, but the direct buffer must still be released, or its owner would wait for it without
  // end.
  use_log_file("missing_folder/trace.log");
  char record[] = "direct record nowhere\n";
  errlog::log_line_direct(record, static_cast<int>(std::strlen(record)), 0, &released_buffers::release);
  errlog("nowhere").log("owned line nowhere");
  errlog::wait_for_flush();
  EXPECT_EQ(released_buffers::take(), std::vector<char*>{record});
  EXPECT_FALSE(std::filesystem::exists(folder_.file("missing_folder")));

  use_log_file("after.log");
  errlog("nowhere").log("the next batch has a file");
  // One failed open has no lasting effect: the next batch opens its own path and is written.
  EXPECT_NE(flushed_log().find("nowhere: the next batch has a file\n"), std::string::npos);
}

TEST_F(errlog_test, import_appends_the_whole_file_and_an_end_marker) {
  const std::string source = folder_.file("quor_tarvello.log");
  const std::string imported = "first imported line\nsecond `imported` line\tend";
  write_file(source, imported);
  set_clock_seconds(t0);
  const errlog channel("imp");
  channel.log("before the import");
  // Puts the first line on disk ahead of the imported text. It also creates the log file, without
  // which an import does nothing.
  errlog::wait_for_flush();
  errlog::import_log(source);
  channel.log("after the import");
  // The imported bytes are copied as they are, with neither stamps nor escapes. The end marker
  // brings its own leading line end, so it starts a new line even though the source ends in the
  // middle of one.
  EXPECT_EQ(flushed_log(), s0 + " imp: before the import\n" + imported + "\n--- log " + source + " ends ---\n" + s0 +
                               " imp: after the import\n");

  const std::string unchanged = flushed_log();
  // A source that cannot be found leaves the log unchanged, without even an end marker.
  errlog::import_log(folder_.file("no_such.log"));
  EXPECT_EQ(flushed_log(), unchanged);
}

TEST_F(errlog_test, import_into_a_missing_log_file_does_nothing) {
  const std::string source = folder_.file("source.log");
  write_file(source, "some content\n");
  errlog::import_log(source);
  EXPECT_FALSE(std::filesystem::exists(log_file_));
}

TEST_F(errlog_test, repeat_after_an_import_does_not_overwrite_it) {
  const std::string source = folder_.file("imported.log");
  write_file(source, "imported text\n");
  set_clock_seconds(t0);
  const errlog channel("");
  const std::string line = "a line that repeats around an import";
  channel.log(line);
  channel.log(line);
  errlog::wait_for_flush();
  errlog::import_log(source);
  channel.log(line);
  channel.log(line);
  // After an import the counter record is no longer the end of the file, so stepping back to
  // rewrite it would destroy imported text. The run therefore starts again with a full line and a
  // count of 1. The source ends with a line end here, which makes an empty line before the marker.
  EXPECT_EQ(flushed_log(), s0 + " " + line + "\n" + s0 + " -          1 - \n" + "imported text\n\n--- log " + source +
                               " ends ---\n" + s0 + " " + line + "\n" + s0 + " -          1 - \n");
}

// A resolver that hands out flags this test can switch.
class switchable_flag final : public flag::item_api {
public:
  explicit switchable_flag(bool value) : value_(value), default_(value) {}
  int version() const override { return 1; }
  bool enabled() const override { return value_.load(); }
  bool is_default() const override { return value_.load() == default_; }
  // A reset wins over the value, which is then ignored.
  void set(bool reset, bool value) override { value_ = reset ? default_ : value; }
  const char* tag() const override { return ""; }
  int32_t in_binary() const override { return 1; }
  bool in_script() const override { return false; }
  bool default_value() const override { return default_; }

private:
  std::atomic<bool> value_;
  bool default_;
};

class test_resolver final : public flag::init_item_api {
public:
  flag::item_api* find(const char*) override { return nullptr; }
  flag::item_api* declare(bool, const char*, const char* description, bool default_value) override {
    return declare_in_binary(description, default_value);
  }
  flag::item_api* declare_in_binary(const char* description, bool default_value) override {
    // One description is tied to the flag that the test switches. Other declarations get a flag of
    // their own with the default they ask for.
    if (std::string(description) == "2018-04-03 LIB-895 fix import tarvello log") return &tarvello_;
    return &others_.emplace_back(default_value);
  }
  flag::item_api* declare_in_script(bool, const char* description, bool default_value) override {
    return declare_in_binary(description, default_value);
  }
  void for_each_item(void*, flag::item_callback) override {}
  void store(const char*, flag::item_api*) override {}
  flag::item_api* declare_removed(const char*) override { return nullptr; }
  void for_each_removed(void*, flag::item_callback) override {}
  void for_each_problem(void*, flag::problem_callback) override {}

  switchable_flag& tarvello() { return tarvello_; }

private:
  switchable_flag tarvello_{true};
  // The deque leaves its elements in place when it grows at the end, so pointers handed out
  // earlier stay valid. A vector would have to move them, which their atomic member does not
  // allow.
  std::deque<switchable_flag> others_;
};

test_resolver& resolved_flags() {
  static test_resolver& resolver = *[] {
    // Deliberately never deleted: the flags it hands out may be read until the process ends. The
    // static reference around it makes sure that the resolver is installed once, at first use.
    auto* r = new test_resolver;
    flag::item::init_each_once(r);
    return r;
  }();
  return resolver;
}

TEST_F(errlog_test, tarvello_log_is_looked_for_in_the_given_or_executable_folder) {
  struct Case {
    const char* folder;
    std::string expected;
  };
  // A given folder is joined with a slash and nothing else, so an empty folder leads to the root.
  // The file does not have to exist for a path to be returned.
  const Case cases[] = {
      {"/opt/quor/bin", "/opt/quor/bin/quor_tarvello.log"},
      {"relative", "relative/quor_tarvello.log"},
      {"", "/quor_tarvello.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(errlog::guess_tarvello_log(c.folder), c.expected);
  }

  // With the flag on, the path names the parent of the executable's folder; with it off, it goes
  // there through "..". For an executable /a/bin/t these are /a/quor_tarvello.log and
  // /a/bin/../quor_tarvello.log.
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
  switchable_flag& fix = resolved_flags().tarvello();
  fix.set(false, true);
  EXPECT_EQ(errlog::guess_tarvello_log(nullptr), exe.parent_path().parent_path().string() + "/quor_tarvello.log");
  fix.set(false, false);
  EXPECT_EQ(errlog::guess_tarvello_log(nullptr), exe.parent_path().string() + "/../quor_tarvello.log");
  // Back to the default, as the resolver and its flags outlive this test.
  fix.set(true, false);
}

// Records of 40 bytes, stamped at t0, and a file's last bytes.
std::string cut_record(char which) { return s0 + " cut: line number " + which + "\n"; }
// n must not exceed the size of the text, or the subtraction wraps around and substr throws.
std::string tail(const std::string& text, size_t n) { return text.substr(text.size() - n); }

TEST_F(errlog_test, file_past_the_size_limit_keeps_its_newest_half) {
  const std::string a = cut_record('a'), b = cut_record('b'), c = cut_record('c'), d = cut_record('d'),
                    e = cut_record('e');
  ASSERT_EQ(a.size(), 40u);
  const std::string old_file(300, 'x');
  struct Case {
    const char* name;
    int64_t limit;
    std::string before;
    std::vector<std::string> batches;
    std::string expected;
  };
  // A file longer than the limit is cut to half the limit, not to half of its own size: 120 bytes
  // with a limit of 100 leave the last 50, even if that splits a line. In the case of three
  // batches, the 50 bytes grow to 90 with d, which is allowed, and to 130 with e, so the last 10
  // bytes of d and all of e remain. A repeat right after a cut is written in full.
  const Case cases[] = {
      {"past the limit the newest half stays, cut inside a line", 100, "", {"abc"}, tail(a + b + c, 50)},
      {"under the limit the file stays whole", 100, "", {"ab"}, a + b},
      {"exactly the limit is not past it", 80, "", {"ab"}, a + b},
      {"an old file past the limit is cut by the first batch", 100, old_file, {"a"}, tail(old_file + a, 50)},
      {"every batch measures the file again", 100, "", {"abc", "d", "e"}, d.substr(30) + e},
      {"a repeat after a cut is written whole", 100, "", {"abc", "c"}, tail(a + b + c, 50) + c},
      {"without a limit the file grows", 0, "", {"abc"}, a + b + c},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_clock_seconds(t0);
    use_log_file("limited" + std::to_string(n++) + ".log");
    // Written before the first line is logged, so the first batch finds a file that already has a
    // size.
    write_file(log_file_, k.before);
    errlog::set_log_size_limit(k.limit);
    for (const std::string& batch : k.batches) {
      // Each letter becomes one record of 40 bytes, and the flush afterwards closes the batch,
      // after which the size is measured.
      for (const char which : batch) errlog("cut").log(std::string("line number ") + which);
      errlog::wait_for_flush();
    }
    EXPECT_EQ(read_file(log_file_), k.expected);
  }
}

TEST_F(errlog_test, new_log_file_is_private_and_an_existing_one_is_kept) {
  // With an empty mask the mode given at creation arrives unchanged. Under a strict mask, a file
  // created with 0666 could pass this test as well.
  const mode_t old_mask = ::umask(0);
  errlog("perm").log("creates the file");
  errlog::wait_for_flush();
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(log_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string existing = folder_.file("existing.log");
  write_file(existing, "kept line\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  use_log_file("existing.log");
  set_clock_seconds(t0);
  errlog("perm").log("appended");
  // Opening an existing file neither empties it nor changes its mode, as the 0644 checked below
  // shows.
  EXPECT_EQ(flushed_log(), "kept line\n" + s0 + " perm: appended\n");
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The callback can run on the writer thread, so the list is locked there; the test itself reads
// and clears it while the writer is idle.
std::mutex g_access_mutex;
std::vector<std::pair<std::string, int>> g_accesses;
void record_access(const char* path, size_t length, int kind) {
  std::lock_guard<std::mutex> lock(g_access_mutex);
  g_accesses.emplace_back(std::string(path, length), kind);
}

TEST_F(errlog_test, opening_the_log_file_reports_the_log_kind) {
  errlog::wait_for_flush();
  g_accesses.clear();
  *vexa::x_record_file_access = &record_access;
  errlog("kind").log("reported as the log's own file");
  errlog::wait_for_flush();
  *vexa::x_record_file_access = nullptr;
  int reports = 0;
  for (const auto& [path, kind] : g_accesses) {
    // The hook reports files other than the log too, and those may have any kind.
    if (path != log_file_) continue;
    ++reports;
    EXPECT_EQ(kind, vexa::file_access_log);
  }
  // Without this, the test would pass if no open had been reported at all.
  EXPECT_GE(reports, 1);
}

// Points fd 2 at a file while the writer is idle.
class stderr_capture {
public:
  explicit stderr_capture(const std::string& path) : path_(path) {
    // Empties the queue and the stdio buffer before the switch, so that earlier output goes to the
    // real stderr and not into the capture.
    errlog::wait_for_flush();
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores the real stderr even if the test leaves early through a failed assertion.
  ~stderr_capture() { finish(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  std::string finish() {
    // saved_ doubles as the mark of an active capture. After the first call it is -1, so the
    // destructor does not restore and close the descriptor a second time.
    if (saved_ >= 0) {
      // Lines still queued belong to the capture and have to be written before descriptor 2
      // changes back.
      errlog::wait_for_flush();
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(path_);
  }

private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(errlog_test, stderr_copy_follows_the_switch) {
  set_clock_seconds(t0);
  std::string direct = "raw direct record\n";
  std::string captured;
  {
    stderr_capture capture(folder_.file("stderr.txt"));
    errlog::enable_errlog_stderr(true);
    errlog("err").log("to stderr\twith tab");
    errlog::log_line_direct(direct.data(), static_cast<int>(direct.size()), 0, &released_buffers::release);
    // The flush stands between the two switches, so that both lines are written while the copy is
    // still on.
    errlog::wait_for_flush();
    errlog::enable_errlog_stderr(false);
    errlog("err").log("not to stderr");
    captured = capture.finish();
  }
  // Stderr receives the same bytes as the file, with a stamp and escapes for the channel's line
  // and untouched for the direct record. The line logged after switching off goes to the file
  // alone.
  EXPECT_EQ(captured, s0 + " err: to stderr`09with tab\n" + direct);
  EXPECT_NE(flushed_log().find(" err: not to stderr\n"), std::string::npos);
}

TEST_F(errlog_test, eight_threads_log_at_once_and_flush_sees_every_line) {
  constexpr int thread_count = 8;
  constexpr int lines_per_thread = 120;
  const errlog demo("demo");
  const auto line_text = [](int t, int i) {
    return "t=" + std::to_string(t) + " i=" + std::to_string(i) + " tab\tand `tick` \xC3\xA4";
  };
  const auto escaped_text = [](int t, int i) {
    return "demo: t=" + std::to_string(t) + " i=" + std::to_string(i) + " tab`09and `60tick`60 \xC3\xA4";
  };
  const auto done_text = [](int t) { return "t=" + std::to_string(t) + " done"; };

  std::map<int, std::vector<std::string>> expected;
  for (int t = 0; t < thread_count; ++t) {
    for (int i = 0; i < lines_per_thread; ++i) {
      // Every tenth line is expected three times, so each thread should contribute 120 + 24 + 1 =
      // 145 entries, counting its closing line.
      for (int k = 0; k < (i % 10 == 0 ? 3 : 1); ++k) expected[t].push_back(escaped_text(t, i));
    }
    expected[t].push_back("demo: " + done_text(t));
  }

  std::atomic<int> ready{0};
  // The elements are ints because each thread writes its own one without a lock. In a vector of
  // bool, neighbouring elements share a byte, and such writes would be a data race.
  std::vector<int> saw_own_last_line(thread_count, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      // The threads wait for each other here, so that they all start logging together and compete
      // for the queue.
      ++ready;
      while (ready.load() < thread_count) std::this_thread::yield();
      for (int i = 0; i < lines_per_thread; ++i) {
        // Every tenth line comes three times in a row.
        for (int k = 0; k < (i % 10 == 0 ? 3 : 1); ++k) demo.log(line_text(t, i));
      }
      demo.log(done_text(t));
      errlog::wait_for_flush();
      // Reads the file while other threads may still be logging. Whatever they do, a thread's own
      // lines must be on disk when its flush returns.
      saw_own_last_line[t] = read_file(log_file_).find(" demo: " + done_text(t) + "\n") != std::string::npos;
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string content = flushed_log();

  for (int t = 0; t < thread_count; ++t) EXPECT_TRUE(saw_own_last_line[t]) << "thread " << t;

  // Counter records stand for repeats of the record before them.
  std::map<int, std::vector<std::string>> seen;
  const std::regex thread_of(R"(demo: t=(\d+) .*)");
  int previous_thread = -1;
  std::string previous_text;
  for (const std::string& line : lines_of(content)) {
    ASSERT_GT(line.size(), 21u) << line;
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp_pattern)) << line;
    const std::string rest = line.substr(20);
    if (std::regex_match(rest, counter_tail_pattern)) {
      ASSERT_GE(previous_thread, 0) << "counter record without a record before it";
      // The number starts after " - " and is ten characters wide; stoi skips the spaces in front
      // of it. The repeats it stands for are put back one by one, so that folded and unfolded runs
      // compare equal.
      const int count = std::stoi(rest.substr(3, 10));
      for (int k = 0; k < count; ++k) seen[previous_thread].push_back(previous_text);
      // A run has one counter record that is rewritten, so a second one directly after it would be
      // an error. The -1 makes the check above catch it.
      previous_thread = -1;
      continue;
    }
    ASSERT_EQ(rest[0], ' ') << line;
    previous_text = rest.substr(1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(previous_text, match, thread_of)) << line;
    previous_thread = std::stoi(match[1]);
    seen[previous_thread].push_back(previous_text);
  }
  for (int t = 0; t < thread_count; ++t) {
    SCOPED_TRACE(t);
    // Compares per thread, because the interleaving between threads is free while the order within
    // one thread has to be kept. The triple lines may or may not have folded, depending on what
    // other threads logged in between.
    EXPECT_EQ(seen[t], expected[t]);
  }

  // Once the threads are done, a run of three folds for certain.
  set_clock_seconds(t0);
  for (int k = 0; k < 3; ++k) demo.log("the demo ends with a run of three");
  // The first line is written in full and the other two give a count of 2.
  const std::string tail = s0 + " demo: the demo ends with a run of three\n" + s0 + " -          2 - \n";
  const std::string final_content = flushed_log();
  ASSERT_GE(final_content.size(), tail.size());
  EXPECT_EQ(final_content.substr(final_content.size() - tail.size()), tail);
}

TEST(errlog_crc, matches_the_standard_crc_32) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t crc;
  };
  std::string all_bytes;
  // Covers the NUL byte and the bytes above 0x7F, where a signed char used as an index would go
  // wrong.
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  const Case cases[] = {
      {"empty", "", 0},
      {"a", "a", 0xE8B7BE43},
      {"check string", "123456789", 0xCBF43926},
      {"sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339},
      {"every byte value", all_bytes, 0x29058C73},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t whole = 0;
    vexa::update_crc_32(&whole, c.data.data(), c.data.size());
    EXPECT_EQ(whole, c.crc);
    // Continued in two pieces it gives the same value.
    uint32_t pieces = 0;
    // Half of one byte is zero, so the case "a" also shows that an update without data leaves the
    // value as it is. For the nine digits the split is 4 and 5.
    const size_t half = c.data.size() / 2;
    vexa::update_crc_32(&pieces, c.data.data(), half);
    vexa::update_crc_32(&pieces, c.data.data() + half, c.data.size() - half);
    EXPECT_EQ(pieces, c.crc);
  }
}

// These run in a fresh child process, before its first line, so they see
// the state the process starts with. A hang ends the child by its alarm.

int child_flush_before_any_line() {
  ::alarm(60);
  // No line has been logged, so there is nothing to wait for, and the call has to return at once.
  errlog::wait_for_flush();
  return 0;
}

int child_line_without_path() {
  ::alarm(60);
  // The numbers returned by these functions become exit codes, so that a failing child tells which
  // check stopped it; zero means success.
  if (!errlog::get_log_file().empty()) return 2;
  errlog::enable_errlog_stderr(true);
  // Static, because the log works on this buffer itself until it is released.
  static char record[] = "direct record without a path\n";
  errlog("nopath").log("owned line`without a path");
  errlog::log_line_direct(record, static_cast<int>(std::strlen(record)), 0, &released_buffers::release);
  errlog::wait_for_flush();
  return released_buffers::take() == std::vector<char*>{record} ? 0 : 3;
}

// Linux lists each thread of the process as one entry in this folder, which makes a second writer
// visible.
size_t task_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

int child_first_lines_at_once() {
  ::alarm(60);
  errlog::enable_errlog_stderr(false);
  temp_folder folder;
  errlog::set_log_file(folder.file("trace.log"));
  // Counted before the first line is logged, when no writer exists yet. Once the eight threads are
  // gone, exactly one more thread must remain.
  const size_t before = task_count();
  constexpr int thread_count = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < thread_count) std::this_thread::yield();
      errlog("first").log("first line of thread " + std::to_string(t));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Joined threads may linger in the task list for a moment; writers never
  // end, so a second writer would keep the count above before + 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits because a joined thread can still be listed for a moment, but stops at the deadline, so
  // that a second writer ends in exit code 4 and not in a hang.
  while (task_count() > before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (task_count() != before + 1) return 4;
  errlog::wait_for_flush();
  const std::string content = read_file(folder.file("trace.log"));
  for (int t = 0; t < thread_count; ++t) {
    if (content.find(" first: first line of thread " + std::to_string(t) + "\n") == std::string::npos) return 5;
  }
  return 0;
}

// The failing start logs through the log it is starting.
int child_writer_that_cannot_start() {
  ::alarm(60);
  errlog::enable_errlog_stderr(false);
  temp_folder folder;
  errlog::set_log_file(folder.file("trace.log"));
  // Asks for a stack of 64 TiB for new threads, which cannot be provided, so creating the writer
  // fails.
  vexa::set_new_thread_stack_size(size_t{1} << 46);
  errlog("start").log("lost while no writer can start");
  static char record[] = "direct record while no writer can start\n";
  errlog::log_line_direct(record, static_cast<int>(std::strlen(record)), 0, &released_buffers::release);
  // Has to return although no writer exists that could empty the queue.
  errlog::wait_for_flush();
  // An ordinary stack size makes thread creation work again. The next line logged has to try the
  // start once more, so one failure does not silence the log for good.
  vexa::set_new_thread_stack_size(vexa::thread_stack_size_for(size_t{8} << 20));
  if (released_buffers::take() != std::vector<char*>{record}) return 6;
  errlog("start").log("written once a writer starts");
  errlog::wait_for_flush();
  const std::string content = read_file(folder.file("trace.log"));
  // Lines logged during the failure are dropped, not kept for later, while the direct buffer was
  // still released.
  if (content.find("lost while") != std::string::npos) return 7;
  if (content.find(" start: written once a writer starts\n") == std::string::npos) return 8;
  return 0;
}

TEST(errlog_fresh_process_DeathTest, wait_for_flush_before_any_line_returns_at_once) {
  // In this style the child runs the test program anew instead of continuing a copy of the running
  // one, so it starts without a writer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child without destroying static objects or running exit handlers, so the exit
  // code comes from the function alone.
  EXPECT_EXIT(std::_Exit(child_flush_before_any_line()), testing::ExitedWithCode(0), "");
}

TEST(errlog_fresh_process_DeathTest, line_without_path_reaches_stderr_and_is_released) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr. It also fixes the order: the channel's line
  // with stamp and escape comes first, followed by the direct record as given.
  EXPECT_EXIT(std::_Exit(child_line_without_path()), testing::ExitedWithCode(0),
              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z nopath: owned line`60without a path\n"
              "direct record without a path\n");
}

TEST(errlog_fresh_process_DeathTest, first_lines_of_many_threads_start_one_writer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(child_first_lines_at_once()), testing::ExitedWithCode(0), "");
}

TEST(errlog_fresh_process_DeathTest, writer_that_cannot_start_drops_lines_and_retries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(child_writer_that_cannot_start()), testing::ExitedWithCode(0), "");
}

}  // namespace
