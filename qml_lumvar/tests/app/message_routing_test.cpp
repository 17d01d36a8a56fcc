/*
 * Feeds messages straight into the Qt message handler and checks what comes out: the line in the
 * log and the counts in the metrics. For the counting tests, counted_metrics points the
 * process-wide metric manager at the registry and reads the counts back by metric name. In
 * QT.msgOut a reference error counts as value 1 and a critical message as value 2, and a reference
 * error also counts in a metric named after its text. A fatal message ends its process, so that
 * case runs a helper program and examines its exit status, stderr, log and crash files.
 */
#include "qml_lumvar/app/message_routing.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <QMessageLogContext>
#include <csignal>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/metric.h"
#include "base/system/process.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa::metric::stats_ifc;

void route(QtMsgType type, const std::string& text) {
  // The context's file, line, function and category are fixed, and none of them appears in the
  // lines the tests expect.
  lumvar_qml::qt_message_handler(type, QMessageLogContext("page.qml", 3, "f", "cat"), QString::fromStdString(text));
}

// The counted metrics go to the registry while a test runs.
class counted_metrics {
public:
  // The initialiser saves the old manager before the body overwrites it. The object must live for
  // as long as messages are routed, since its destructor puts the old manager back.
  counted_metrics() : previous_(vexa::metric::get_manager) {
    vexa::metric::get_manager = &vexa::metric::get_manager_impl;
  }
  ~counted_metrics() { vexa::metric::get_manager = previous_; }

  // How often value was counted in the metric of that name; -1 when the
  // metric does not exist.
  static int count(const std::string& name, int value) {
    // This asks the registry directly and not through the switched pointer. The null second
    // argument gives it nothing to create a metric with, so looking up a name does not bring it
    // into being.
    stats_ifc* metric = vexa::metric::get_manager_impl()->find_or_create(name.c_str(), nullptr);
    if (metric == nullptr) return -1;
    int low = 0, high = 0, n = 0;
    // The ranges are half open: a range from 1 to 2 holds the value 1 but not 2. A value outside
    // every range has a count of 0, which differs from the -1 of a metric that does not exist.
    for (size_t i = 0; metric->range(i, low, high, n); ++i)
      if (low <= value && value < high) return n;
    return 0;
  }

private:
  vexa::metric::stats_ifc_manager* (*previous_)();
};

TEST(QtMessageHandler, EachTypeHasItsChannel) {
  struct Case {
    QtMsgType type;
    const char* line;
  };
  const Case cases[] = {
      {QtDebugMsg, "Qt::Debug: a debug text"},
      {QtWarningMsg, "Qt::Warning: a warning text"},
      {QtCriticalMsg, "Qt::Critical: a critical text"},
      {QtInfoMsg, "Qt::NA: an info text"},
  };
  vexa_testing::log_catcher log({"Qt::"});
  for (const Case& c : cases) {
    // The text is cut from the expected line. In "Qt::Debug: a debug text" the first colon
    // followed by a blank is at 9, so the text starts at 11; the double colon does not match.
    const std::string text = std::string(c.line).substr(std::string(c.line).find(": ") + 2);
    route(c.type, text);
  }
  ASSERT_EQ(log.lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(log.lines[i], cases[i].line);
}

TEST(QtMessageHandler, ReferenceErrorsCountByTheirPlaceInThePages) {
  counted_metrics metrics;
  struct Case {
    const char* name;
    QtMsgType type;
    std::string text;
    bool counted;
    std::string event;  // the event metric it counts, when counted
  };
  // The event name starts after the last slash before the error, here at "Start.qml:12". A slash
  // after the error must not cut the text, or "a: ReferenceError: b/c" would count as "QT.ref_c".
  const std::string in_page = "file:///opt/q/qml/common/Start.qml:12: ReferenceError: code is not defined";
  const std::string no_folder = "Start.qml:3: ReferenceError: x is not defined";
  const Case cases[] = {
      {"a page's error names its file", QtWarningMsg, in_page, true,
       "QT.ref_Start.qml:12: ReferenceError: code is not defined"},
      {"no folder: the whole text", QtWarningMsg, no_folder, true, "QT.ref_" + no_folder},
      {"a slash after the error does not count", QtWarningMsg, "a: ReferenceError: b/c", true,
       "QT.ref_a: ReferenceError: b/c"},
      {"shorter than the marker", QtWarningMsg, "x: ReferenceError", false, ""},
      {"no colon after the name", QtWarningMsg, "qml/a.qml: ReferenceError x", false, ""},
      {"another error", QtWarningMsg, "qml/a.qml:1: TypeError: null", false, ""},
      {"only warnings count", QtDebugMsg, "qml/b.qml:1: ReferenceError: y is not defined", false, ""},
  };
  // This is a running total, so a row that must not count is checked too: it has to leave the
  // total as it was. The exact numbers need a registry without earlier counts of these metrics.
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route(c.type, c.text);
    if (c.counted) {
      ++expected;
      EXPECT_EQ(counted_metrics::count(c.event, 1), 1);
    }
    EXPECT_EQ(counted_metrics::count("QT.msgOut", 1), expected);
  }
  // The result is -1 and not 0: the debug message must not even create the metric.
  EXPECT_EQ(counted_metrics::count("QT.ref_b.qml:1: ReferenceError: y is not defined", 1), -1);
  EXPECT_EQ(counted_metrics::count("QT.msgOut", 2), 0);
}

// What the critical count was when its line reached the log.
int g_count_at_critical_line = -1;

int note_count_at_critical(const char* text, int length) {
  // The string is built from the pointer and the length, so no terminating zero is needed.
  if (std::string(text, static_cast<size_t>(length)).find("Qt::Critical: ") != std::string::npos)
    g_count_at_critical_line = counted_metrics::count("QT.msgOut", 2);
  return 0;
}

TEST(QtMessageHandler, ACriticalIsCountedBeforeItsLineIsWritten) {
  counted_metrics metrics;
  vexa::errlog::set_log_filter(&note_count_at_critical);
  route(QtCriticalMsg, "first");
  EXPECT_EQ(g_count_at_critical_line, 1);
  route(QtCriticalMsg, "second");
  // If the line were written before the count, this second reading would still be 1.
  EXPECT_EQ(g_count_at_critical_line, 2);
  vexa::errlog::set_log_filter(nullptr);
  EXPECT_EQ(counted_metrics::count("QT.msgOut", 1), 0);
}

// Qt routes messages from whatever thread writes them; the threads here
// start together so that they meet on the metric's first use.
TEST(QtMessageHandler, MessagesFromSeveralThreadsAreAllCounted) {
  counted_metrics metrics;
  constexpr int k_threads = 4;
  constexpr int k_messages = 50;
  const std::string reference_error = "qml/c.qml:7: ReferenceError: z is not defined";
  vexa_testing::log_catcher log({"Qt::"});
  std::latch start(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < k_messages; ++i) {
        route(QtCriticalMsg, "from a thread");
        route(QtWarningMsg, reference_error);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with 50 rounds give 200 of each kind, and 400 log lines together. A lost update
  // or a metric created twice on first use would leave a count short.
  EXPECT_EQ(counted_metrics::count("QT.msgOut", 2), k_threads * k_messages);
  EXPECT_EQ(counted_metrics::count("QT.msgOut", 1), k_threads * k_messages);
  EXPECT_EQ(counted_metrics::count("QT.ref_c.qml:7: ReferenceError: z is not defined", 1), k_threads * k_messages);
  EXPECT_EQ(log.lines.size(), std::size_t{2 * k_threads * k_messages});
}

// A folder that cannot be opened gives an empty list. Names that start with a dot are skipped,
// which covers "." and "..".
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

TEST(QtMessageHandler, AFatalMessageEndsTheProcessThroughTheCrashPath) {
  vexa_testing::temp_folder runtime;
  vexa_testing::temp_folder work;
  const std::string log = work.file("trace.out");
  const std::string err = work.file("stderr.txt");
  // After -c and the script, the next argument becomes $0, so the helper is $0, the runtime folder
  // $1, the log $2 and the stderr file $3. The paths travel as arguments and need no quoting of
  // their own. exec replaces the shell, so the status is the helper's.
  const int status = vexa::process::system(
      "/bin/sh", {"-c", "XDG_RUNTIME_DIR=\"$1\" exec \"$0\" \"$2\" 2>\"$3\"", MESSAGE_ROUTING_HELPER, runtime.path(), log, err},
      60);
  // Death by a signal is given as the negative signal number, which the helper's own return codes
  // 2 and 3 cannot be mistaken for.
  EXPECT_EQ(status, -SIGKILL);
  // The helper switches the log's stderr output off, yet the fatal line must still be there.
  EXPECT_NE(vexa_testing::read_file(err).find("Qt::Fatal: fatal from the helper: 42\n"), std::string::npos)
      << vexa_testing::read_file(err);
  const std::string trace = vexa_testing::read_file(log);
  EXPECT_NE(trace.find("Qt::Warning: before the end"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Qt::Fatal: fatal from the helper: 42"), std::string::npos) << trace;
  bool crash_files = false;
  for (const std::string& name : names_in(runtime.file("quoronline")))
    crash_files = crash_files || name.rfind("message_routing_helper.", 0) == 0;
  EXPECT_TRUE(crash_files) << "no crash files in " << runtime.file("quoronline");
}

}  // namespace
