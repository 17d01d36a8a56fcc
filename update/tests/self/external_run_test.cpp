#include "update/self/external_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "common/config/configuration.h"
#include "self_world.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using self_testing::world;

vexa::refc_obj<quor_lumvar::configuration_i> node() { return quor_lumvar::configuration_simple("program"); }

// The run's answer, waited for with a generous bound.
bool answer(const vexa::fut<bool>& result) {
  EXPECT_TRUE(result.wait(90000, false)) << "the run did not end";
  return result.status() == vexa::fut_set && result.get();
}

class external_run : public ::testing::Test {
protected:
  external_run() {
    ::mkdir(w.instance().c_str(), 0700);
    node()->erase_value("");
  }
  world w;
  const std::string args = w.file("args");
};

TEST_F(external_run, FetchedProgramStartsWithItsArguments) {
  const net_test::grid_process grid(
      self_testing::update_scenario(w.program_service(self_testing::argument_recorder(args))));
  struct Case {
    const char* name;
    bool through_link;
    bool detached;
    std::string grid;  // empty: the stored default
  };
  const Case cases[] = {
      {"a link's command line, detached", true, true, "office"},
      {"waited for, on the stored default grid", false, false, ""},
  };
  w.store_grid("office", grid);
  xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "office", xstd::storage_file);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vexa_testing::run_tool("rm -f " + vexa::quote_cmdline_unix(args), "");
    const vexa::fut<bool> result =
        test.through_link
            ? lumvar::run_external(w.instance(), test.grid, "quorevrion://x?cmdline=%22two%20words%22%20second")
            : lumvar::run_external(w.instance(), test.grid, "Quor Evrion", {"two words", "second"}, test.detached);
    EXPECT_TRUE(answer(result));
    if (test.detached) {
      EXPECT_TRUE(vexa_testing::eventually([&] { return vexa::file_exists(args); }));
    }
    EXPECT_EQ(vexa_testing::read_file(args), "two words\nsecond\n");
    const std::string program = lumvar::external_program_file(w.instance());
    EXPECT_EQ(node()->get("full"), program);
    EXPECT_EQ(self_testing::mode_of(program), 0700u);
  }
}

TEST_F(external_run, RunsWithoutAStartedProgramAnswerFalse) {
  const net_test::grid_process none(self_testing::update_scenario(""));
  const net_test::grid_process other_key(
      self_testing::update_scenario(w.program_service(self_testing::argument_recorder(args), false)));
  const net_test::grid_process signed_grid(
      self_testing::update_scenario(w.program_service(self_testing::argument_recorder(args))));
  struct Case {
    const char* name;
    const net_test::grid_process* grid;
    bool client_folder_blocked;
  };
  const Case cases[] = {
      {"nothing on offer", &none, false},
      {"signed with another key", &other_key, false},
      {"the program cannot be stored", &signed_grid, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vexa_testing::run_tool("rm -rf " + vexa::quote_cmdline_unix(w.instance() + "/client"), "");
    if (test.client_folder_blocked) vexa_testing::write_file(w.instance() + "/client", "a file");
    w.store_grid(test.name, *test.grid);
    node()->erase_value("");
    EXPECT_FALSE(answer(lumvar::run_external(w.instance(), test.name, "Quor Evrion", {"x"}, true)));
    EXPECT_EQ(node()->get("status"), "[output=html]Finished");
    EXPECT_EQ(node()->get("finished"), "finished");
    EXPECT_FALSE(vexa::file_exists(args));
  }
}

TEST_F(external_run, RunsThatCannotBePreparedAnswerFalseAtOnce) {
  vexa_testing::log_catcher log({"external: "});
  const vexa::fut<bool> no_cmdline = lumvar::run_external(w.instance(), "office", "quorevrion://x?other=1");
  ASSERT_EQ(no_cmdline.status(), vexa::fut_set);
  EXPECT_FALSE(no_cmdline.get());
  EXPECT_TRUE(self_testing::logged(log.snapshot(), "cmdline unknown"));
  const vexa::fut<bool> no_grid = lumvar::run_external(w.instance(), "never-stored", "Quor Evrion", {}, true);
  ASSERT_EQ(no_grid.status(), vexa::fut_set);
  EXPECT_FALSE(no_grid.get());
}

}  // namespace
