/*
 * Starts the host, runs the view class's start and reads the counters back from the log, so it is
 * the dumped text that is checked. The four counters must first stand at zero; one live view must
 * then raise the view counter to 1.
 */
#include "qml_lumvar/services/view_startup.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "base/log/errlog.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

TEST(view_startup, the_class_start_registers_the_modules_counters_with_the_host) {
  int argc = 1;
  char name[] = "view_startup_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  vexa_testing::temp_folder user_root;
  vexa_testing::temp_folder machine_root;
  vexa_testing::config_roots roots(user_root.path(), machine_root.path());
  static vexa::init::api_table services{};
  vexa::init::fill_api(services);
  plugin::program_startup(&services, false, {});

  QuorQuickView::init();
  vexa_testing::log_catcher log({"counters: "});
  plugin::dump_counters();
  // The dump arrives through the log, so the snapshot is taken only after the flush.
  vexa::errlog::wait_for_flush();
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  for (const char* counter :
       {"qml_webapi2_sink_count", "qml_webapi2_grids_count", "qml_view_count", "qml_view_proxy_count"}) {
    EXPECT_NE(lines[0].find(std::string("\"") + counter + "\" : 0"), std::string::npos) << counter << "\n" << lines[0];
  }
  // Only the name is checked here, because this counter's value is left open.
  EXPECT_NE(lines[0].find("\"webapi2_client\" : "), std::string::npos) << lines[0];

  // The view counter is the one the views change.
  {
    QuorQuickView view(nullptr, true);
    // Drops the first dump's line; otherwise the size check below would count two.
    log.lines.clear();
    plugin::dump_counters();
    vexa::errlog::wait_for_flush();
    const std::vector<std::string> with_view = log.snapshot();
    ASSERT_EQ(with_view.size(), 1u);
    EXPECT_NE(with_view[0].find("\"qml_view_count\" : 1"), std::string::npos) << with_view[0];
  }
}

}  // namespace
