// The notification writer: the report lines, the slot's one status line and
// the options that make them.

#include "common/session/notification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::create_notification;
using quor_lumvar::notification_i;
using vexa_testing::read_file;

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  vexa::get_lines(read_file(path), lines);
  return lines;
}

// The slot file's one line as its parameters; fails the test unless the
// file holds exactly one line.
std::map<std::string, std::string> slot_line(const std::string& path) {
  const std::string text = read_file(path);
  EXPECT_FALSE(text.empty());
  if (text.empty()) return {};
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return vexa::cgi_parse_param(text.substr(0, text.size() - 1), '&', '=');
}

bool plausible_now(const std::string& seconds) {
  const long long value = std::atoll(seconds.c_str());
  const long long now = static_cast<long long>(std::time(nullptr));
  return std::to_string(value) == seconds && value > now - 3600 && value <= now + 1;
}

const std::string own_pid = std::to_string(::getpid());

class notification_files : public testing::Test {
protected:
  vexa_testing::temp_folder folder;
  const std::string slot = folder.file("s1");
  const std::string report = folder.file("report");
};

TEST_F(notification_files, slot_holds_its_parameters_pid_time_and_the_latest_status) {
  vexa::refc_obj<notification_i> writer = create_notification({"prog", "--notification-slot", "name=" + slot + "&id=7"});
  ASSERT_TRUE(writer->is_open());

  std::map<std::string, std::string> line = slot_line(slot);
  EXPECT_TRUE(plausible_now(line["time"])) << line["time"];
  line.erase("time");
  EXPECT_EQ(line, (std::map<std::string, std::string>{{"id", "7"}, {"pid", own_pid}, {"status", "start"}}));

  writer->write({{"status", "connected"}, {"streaming", "1 & 2"}});
  line = slot_line(slot);
  line.erase("time");
  EXPECT_EQ(line, (std::map<std::string, std::string>{
                      {"id", "7"}, {"pid", own_pid}, {"status", "connected"}, {"streaming", "1 & 2"}}));

  writer.reset();
  line = slot_line(slot);
  line.erase("time");
  EXPECT_EQ(line, (std::map<std::string, std::string>{{"id", "7"}, {"pid", own_pid}, {"status", "quit"}}));
}

TEST_F(notification_files, notified_values_never_override_the_slots_own_keys) {
  vexa::refc_obj<notification_i> writer = create_notification({"--notification-slot", "name=" + slot + "&id=7"});
  writer->write({{"pid", "1"}, {"time", "2"}, {"id", "3"}, {"name", "elsewhere"}, {"status", "x"}});
  std::map<std::string, std::string> line = slot_line(slot);
  EXPECT_EQ(line["pid"], own_pid);
  EXPECT_TRUE(plausible_now(line["time"])) << line["time"];
  EXPECT_EQ(line["id"], "7");
  EXPECT_EQ(line["status"], "x");
  // "name" is no slot key once the slot is open: a notified one is just a value.
  EXPECT_EQ(line["name"], "elsewhere");
}

TEST_F(notification_files, report_lines_end_with_zero_zero_and_a_second_file_replaces_the_first) {
  const std::string first = folder.file("first");
  vexa::refc_obj<notification_i> writer =
      create_notification({"--notification-file", first, "--notification-file", report});
  writer->progress(1, 123456);
  writer->progress(UINT64_MAX, 0);
  // Flushed after every line: readable while the writer lives.
  EXPECT_EQ(lines_of(report), (std::vector<std::string>{"1 123456", "18446744073709551615 0"}));
  EXPECT_FALSE(writer->is_open());
  writer.reset();
  EXPECT_EQ(lines_of(report), (std::vector<std::string>{"1 123456", "18446744073709551615 0", "0 0"}));
  EXPECT_EQ(read_file(first), "");
}

TEST_F(notification_files, options_that_cannot_be_used) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logged;    // a line the writer logs, or ""
    bool report_written;   // the report file named in args gets lines
  };
  const std::string missing_folder = folder.file("no/such/file");
  const Case cases[] = {
      {"option without a value", {"a", "--notification-file"}, "", false},
      {"value looked at as an option too", {"--notification-slot", "--notification-file", report}, "missing name",
       false},
      {"slot without a name ends the scan", {"--notification-slot", "id=7", "--notification-file", report},
       "missing name", false},
      {"slot with an empty name", {"--notification-slot", "name=&id=7"}, "missing name", false},
      {"slot file that cannot be created ends the scan",
       {"--notification-slot", "name=" + missing_folder, "--notification-file", report}, "failed to open file",
       false},
      {"report file that cannot be created", {"--notification-file", missing_folder}, "failed to open file", false},
      {"options before a failing slot stay", {"--notification-file", report, "--notification-slot", "id=7"},
       "missing name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(report.c_str());
    vexa_testing::log_catcher log({"notifications: "});
    vexa::refc_obj<notification_i> writer = create_notification(c.args);
    EXPECT_FALSE(writer->is_open());
    writer->progress(5, 6);
    writer->write({{"status", "connected"}});
    writer.reset();
    if (c.report_written) {
      EXPECT_EQ(lines_of(report), (std::vector<std::string>{"5 6", "0 0"}));
    } else {
      EXPECT_FALSE(vexa::file_exists(report));
    }
    if (*c.logged) {
      EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), std::string("notifications: ") + c.logged),
                log.lines.end());
    }
  }
}

TEST_F(notification_files, a_slot_that_cannot_be_rewritten_ends_the_slot_notifications) {
  const std::string inner = folder.file("inner");
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  const std::string path = inner + "/slot";
  vexa::refc_obj<notification_i> writer = create_notification({"--notification-slot", "name=" + path});
  ASSERT_TRUE(writer->is_open());
  // The handle opened at start stays open, but the name no longer resolves.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(inner.c_str()), 0);
  writer->write({{"status", "connected"}});
  EXPECT_TRUE(writer->is_open());

  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  writer->write({{"status", "viewing"}});
  writer.reset();
  EXPECT_FALSE(vexa::file_exists(path));
}

TEST_F(notification_files, a_second_slot_replaces_the_first) {
  const std::string second = folder.file("s2");
  vexa::refc_obj<notification_i> writer = create_notification(
      {"--notification-slot", "name=" + slot + "&id=1", "--notification-slot", "name=" + second + "&other=2"});
  writer.reset();
  EXPECT_EQ(read_file(slot), "");
  std::map<std::string, std::string> line = slot_line(second);
  EXPECT_EQ(line.count("id"), 0u);
  EXPECT_EQ(line["other"], "2");
  EXPECT_EQ(line["status"], "quit");
}

TEST_F(notification_files, writers_on_several_threads_keep_every_line_whole) {
  vexa::refc_obj<notification_i> writer =
      create_notification({"--notification-file", report, "--notification-slot", "name=" + slot});
  constexpr int k_threads = 4;
  constexpr int k_lines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < k_lines; ++i) {
        writer->progress(static_cast<uint64_t>(t), static_cast<uint64_t>(i));
        writer->write({{"status", std::to_string(t)}});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  writer.reset();

  const std::vector<std::string> lines = lines_of(report);
  ASSERT_EQ(lines.size(), static_cast<size_t>(k_threads * k_lines + 1));
  std::vector<int> next(k_threads, 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const size_t blank = lines[i].find(' ');
    ASSERT_NE(blank, std::string::npos) << lines[i];
    const int t = std::atoi(lines[i].substr(0, blank).c_str());
    ASSERT_TRUE(t >= 0 && t < k_threads) << lines[i];
    // Each thread's lines come in its own order.
    EXPECT_EQ(lines[i].substr(blank + 1), std::to_string(next[t]++));
  }
  EXPECT_EQ(lines.back(), "0 0");
  EXPECT_EQ(slot_line(slot)["status"], "quit");
}

}  // namespace

namespace {

TEST_F(notification_files, end_writes_the_last_lines_once_and_the_release_adds_nothing) {
  vexa::refc_obj<notification_i> writer =
      create_notification({"--notification-file", report, "--notification-slot", "name=" + slot + "&id=7"});
  writer->progress(3, 4);
  writer->end();
  EXPECT_EQ(slot_line(slot)["status"], "quit");
  const std::string slot_at_end = read_file(slot);
  EXPECT_FALSE(writer->is_open());
  writer->end();
  writer->progress(5, 6);
  writer->write({{"status", "late"}});
  writer.reset();
  EXPECT_EQ(lines_of(report), (std::vector<std::string>{"3 4", "0 0"}));
  EXPECT_EQ(read_file(slot), slot_at_end);
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// What a launcher written in Python reads from the slot line.
TEST_F(notification_files, the_slot_line_reads_back_through_pythons_query_parser) {
  const std::map<std::string, std::string> values = {
      {"status", "a&b=c"}, {"percent", "100% + 1"}, {"key with blanks", " x  y "},
      {"text", "gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83\nzwei"}, {"empty", ""}};
  vexa::refc_obj<notification_i> writer = create_notification({"--notification-slot", "name=" + slot + "&id=7"});
  writer->write(values);
  const std::string script =
      "import sys, urllib.parse\n"
      "for line in sys.stdin:\n"
      "    for k, v in urllib.parse.parse_qsl(line.rstrip('\\n'), keep_blank_values=True):\n"
      "        print(k.encode().hex() + ' ' + v.encode().hex())\n";
  const std::string line = read_file(slot);
  std::vector<std::string> expected;
  std::map<std::string, std::string> all = slot_line(slot);
  for (const auto& [key, value] : values) EXPECT_EQ(all[key], value) << key;
  for (const auto& [key, value] : all) expected.push_back(hex_of(key) + " " + hex_of(value));
  EXPECT_EQ(vexa_testing::python_lines(script, {line.substr(0, line.size() - 1)}), expected);
}

}  // namespace
