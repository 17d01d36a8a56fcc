// The loading pass of a session's plug-ins on the host of the main program:
// a signed package shipped beside the program is prepared, extracted and its
// bundle loaded once per process; a second session marks it loaded without
// loading it again; downloads go one at a time; a download that cannot
// start is retried on the test clock until the plug-in is invalid.
// Pool 2 runs on the test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_loading.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_program.h"
#include "common/session/session_executors.h"
#include "peer_link.h"
#include "plugin_packer.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/signing_key.h"
#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

using quor_lumvar::plugin_def;
using quor_lumvar::session_program_ifc_imp;
using definition_ref = session_program_ifc_imp::definition_ref;

// The initializer of a function-local static runs once per process, so every fixture can call this
// and only the first call fills the table and starts the host. The table is heap allocated and
// never deleted, so it also outlives static destruction at exit.
void start_host() {
  static const bool started = [] {
    static auto* const services = new vexa::init::api_table();  // handed to bundles for good
    vexa::init::fill_api(*services);
    quor_lumvar::plugin_def::startup(services, false);
    return true;
  }();
  (void)started;
}

// Gives each test fresh instance, resource and home folders and puts the plug-in pool on an
// executor the test drains itself. Background work therefore advances only when a test calls
// run_until or execute_tasks. The host is shared by all tests of the process, so a bundle loaded
// by one test is still loaded for the next.
class loading_test : public ::testing::Test {
protected:
  loading_test()
      : keys_(vexa_testing::shared_signing_key(0).blob(), vexa_testing::shared_signing_key(1).blob()),
        roots_(home_.file("user"), home_.file("machine")) {
    start_host();
    peer_link::start_session_layer();
    quor_lumvar::set_loc_instance(instance_.path());
    quor_lumvar::set_loc_plugins_resource(resource_.path());
    // The exchange hands back the executor it replaces, which is kept so the destructor can put it
    // back.
    previous_ = quor_lumvar::exchange_executor(quor_lumvar::POOL_PLUGINS, pool_.as_executor());
  }
  // The body runs before the members are destroyed, so the pool slot stops referring to pool_
  // while pool_ still exists, and the global locations are emptied before their folders go.
  ~loading_test() override {
    quor_lumvar::exchange_executor(quor_lumvar::POOL_PLUGINS, previous_);
    quor_lumvar::set_loc_instance("");
    quor_lumvar::set_loc_plugins_resource("");
  }

  // A program of a new session with the server's definitions.
  struct session_side {
    // The incremented count makes each session's name unique in the process: loading_1, loading_2
    // and so on. Each listed definition is copied into a plugin_def that both definitions and the
    // program refer to, so a test can ask for the status of entry i by the index it had in the
    // list. The list is declared complete only after the last one is added.
    explicit session_side(const std::vector<plugin_def::definition>& listed)
        : session(quor_lumvar::session::SESSION_DESK, "loading_" + std::to_string(++count)) {
      program = vexa_abi::refc_obj<session_program_ifc_imp>(
          new session_program_ifc_imp(session.session.get(), session.config->get("this"), false));
      for (const plugin_def::definition& def : listed) {
        definitions.emplace_back(new plugin_def(def));
        program->add_definition(definitions.back());
      }
      program->list_complete();
    }
    ~session_side() { program->clear(); }
    std::string value(const std::string& path) { return session.config->get(path); }

    static inline int count = 0;
    peer_link::test_session session;
    vexa_abi::refc_obj<session_program_ifc_imp> program;
    std::vector<definition_ref> definitions;
  };

  // Runs pool 2 until the plug-in's published status is status.
  bool run_until_status(session_side& side, const std::string& name, const std::string& status) {
    return pool_.run_until([&] { return side.value("plugins." + name + ".status") == status; });
  }

  // The package of sample_d as the program ships it.
  void ship_sample_d() {
    // Signed with shared key 0, the first of the two keys the fixture passes to keys_. The
    // package's file name writes the version with underscores, while the library inside keeps its
    // dots.
    const std::string package = quor_lumvar_testing::build_package(
        {{"name", "sample_d"}, {"version", "1.0.0"}, {"platform", "linux"}},
        {{"sample_d_1.0.0_linux.so", BUNDLE_SAMPLE_D}}, vexa_testing::shared_signing_key(0));
    vexa_testing::write_file(resource_.file("sample_d_1_0_0_linux.plugin"), package);
  }

  // Members are constructed in this order, and roots_ is built from paths inside home_, so home_
  // must stay declared above it.
  vexa_testing::temp_folder instance_;
  vexa_testing::temp_folder resource_;
  vexa_testing::temp_folder home_;
  quor_lumvar_testing::plugin_keys keys_;
  vexa_testing::config_roots roots_;
  vexa_testing::drained_executor pool_;
  vexa::executor previous_;
};

// Counts the lines that contain text at any position; a line holding it twice still counts once.
size_t count_ending(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

TEST_F(loading_test, a_shipped_package_is_extracted_and_loaded_once_and_a_second_session_only_marks_it) {
  ship_sample_d();
  const plugin_def::definition listed{
      {"name", "sample_d"}, {"version", "1.0.0"}, {"platform", "linux"}, {"auto_start", "true"}};
  vexa_testing::log_catcher log({"QUORI."});
  {
    // The block ends the first session before the second starts, so what the second finds already
    // loaded is held by the process and not by a living session.
    session_side first(std::vector<plugin_def::definition>{listed});
    quor_lumvar::loading::plugin_lib_load(*first.program.get());
    ASSERT_TRUE(run_until_status(first, "sample_d", "loaded")) << first.value("plugins.sample_d.error");
    EXPECT_EQ(first.program->status(first.definitions[0]), plugin_def::status_loaded);
  }
  {
    session_side second(std::vector<plugin_def::definition>{listed});
    quor_lumvar::loading::plugin_lib_load(*second.program.get());
    ASSERT_TRUE(run_until_status(second, "sample_d", "loaded"));
  }
  const std::vector<std::string> lines = log.snapshot();
  // Both sessions prepare the package, giving two lines, but only the first goes on to load the
  // library and call its entry, giving one line each.
  EXPECT_EQ(count_ending(lines, "prepared lib sample_d_1_0_0"), 2u);
  EXPECT_EQ(count_ending(lines, "trying to load sample_d(1.0.0)"), 1u);
  EXPECT_EQ(count_ending(lines, "calling init "), 1u);
}

TEST_F(loading_test, only_wanted_plugins_move_and_one_download_runs_at_a_time) {
  session_side side(std::vector<plugin_def::definition>{{{"name", "first"}, {"version", "1"}, {"auto_start", "true"}, {"download_ticket", "t1"},
                      {"size", "10"}},
                     {{"name", "second"}, {"version", "1"}, {"auto_start", "true"}, {"download_ticket", "t2"},
                      {"size", "10"}},
                     {{"name", "idle"}, {"version", "1"}}});
  // The session's downloader has no channel: the first start fails and the
  // first waits for its retry, which keeps the second waiting too.
  vexa_testing::manual_clock clock;
  quor_lumvar::loading::plugin_lib_load(*side.program.get());
  ASSERT_TRUE(pool_.run_until([&] { return side.program->status(side.definitions[0]) == plugin_def::status_downloading; }));
  // Gives the pool another pass after the first plug-in began downloading, so the second has had a
  // chance to move before its status is checked.
  pool_.forget_wakes();
  pool_.execute_tasks();
  EXPECT_EQ(side.program->status(side.definitions[1]), plugin_def::status_download_wanted);
  EXPECT_EQ(side.program->status(side.definitions[2]), plugin_def::status_listed) << "never wanted, never moved";
  EXPECT_EQ(side.value("plugins.idle.status"), "");
}

// The first failure logs one retry line before the clock moves. The four waits, 1000, 2000, 4000
// and 8000, each add one, which makes five lines, and then the plug-in turns invalid with an error
// that counts 5 failures.
TEST_F(loading_test, a_download_that_cannot_start_is_retried_doubling_until_the_plugin_is_invalid) {
  vexa_testing::manual_clock clock;
  const plugin_def::definition remote{
      {"name", "remote"}, {"version", "2"}, {"auto_start", "true"}, {"download_ticket", "t"}, {"size", "10"}};
  session_side side(std::vector<plugin_def::definition>{remote});
  vexa_testing::log_catcher log({"QUORI."});
  quor_lumvar::loading::plugin_lib_load(*side.program.get());
  const auto retries = [&] { return count_ending(log.snapshot(), "retrying2 remote_2"); };
  ASSERT_TRUE(pool_.run_until([&] { return retries() == 1; }));
  for (int64_t wait : {1000, 2000, 4000, 8000}) {
    SCOPED_TRACE(wait);
    const size_t before = retries();
    pool_.forget_wakes();
    // Stops one tick short of the wait, then takes the last tick: for 2000, nothing new may be
    // logged at 1999 and exactly one more line must follow at 2000.
    clock.advance(wait - 1);
    pool_.execute_tasks();
    EXPECT_EQ(retries(), before) << "not before its wait";
    clock.advance(1);
    ASSERT_TRUE(pool_.run_until([&] { return retries() == before + 1; }));
  }
  ASSERT_TRUE(run_until_status(side, "remote", "invalid"));
  EXPECT_EQ(side.program->status(side.definitions[0]), plugin_def::status_invalid);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text of the
  // last failure after it is left open.
  EXPECT_EQ(side.value("plugins.remote.error").rfind("download failed 5 times, last: ", 0), 0u)
      << side.value("plugins.remote.error");
}

}  // namespace
