#pragma once

// Tests that need a network of their own (ports below 1024 on 127.0.0.1,
// routes, firewall rules) run in fresh namespaces: the test program runs
// itself again under unshare for the one test, and the copy inside does
// the work.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace net_test {

constexpr const char* k_netns_inner_marker = "QUOR_NETNS_INNER";

inline bool inside_namespaces() { return std::getenv(k_netns_inner_marker) != nullptr; }

struct namespace_run {
  bool available = false;
  int status = -1;
  std::string output;
};

// Runs the current test again in new namespaces (unshare_options, such as
// "--net --mount") and collects what it printed.
inline namespace_run run_current_test_inside(const std::string& unshare_options) {
  namespace_run run;
  if (std::system(("unshare " + unshare_options + " true >/dev/null 2>&1").c_str()) != 0) return run;
  run.available = true;
  char program[PATH_MAX] = {};
  if (readlink("/proc/self/exe", program, sizeof program - 1) <= 0) return run;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string(k_netns_inner_marker) + "=1 unshare " + unshare_options + " " + program +
                              " --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (const size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

}  // namespace net_test

// Runs the rest of the test body only in the copy inside the namespaces;
// outside it starts that copy and takes its verdict.
#define RUN_INSIDE_NAMESPACES(unshare_options)                                                        \
  if (!net_test::inside_namespaces()) {                                                              \
    const net_test::namespace_run run = net_test::run_current_test_inside(unshare_options);          \
    if (!run.available) GTEST_SKIP() << "unshare " << (unshare_options) << " is not possible here"; \
    EXPECT_EQ(run.status, 0) << run.output;                                                          \
    return;                                                                                          \
  }
