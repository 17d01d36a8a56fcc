#include <gtest/gtest.h>

#include <string>

#include "install_tree.h"

namespace {

// The library's start is once per process, so every case starts a child.
TEST(VexaQmlStartup, StartsTheLibraryOnceWithTheTableAndTheFlagSystem) {
  struct Case {
    const char* name;
    int metric_flag;  // -1: not stored
    const char* metric;
  };
  const Case cases[] = {
      {"metric flag at its default", -1, "metric null\n"},
      {"metric flag on", 1, "metric registry\n"},
      {"metric flag off", 0, "metric null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qml_lumvar_testing::install_tree tree;
    if (c.metric_flag >= 0) tree.set_flag("2022-08-02 QUORLUMVAR-6067 report metric to server", c.metric_flag == 1);
    const qml_lumvar_testing::run_result r = tree.run_other(VEXA_QML_STARTUP_CHILD_PATH, {});
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("log startup: initializing flags\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("table 23\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.metric), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("second start: vexa-rpt already initialized\n"), std::string::npos) << r.out;
  }
}

}  // namespace
