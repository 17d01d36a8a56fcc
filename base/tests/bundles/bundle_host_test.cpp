/*
 * Loads plug-in bundles into this process and starts them with a host's function table, to check
 * that a bundle runs its own copy of the library yet uses the host's log, random numbers and
 * scheduler. Results come back as the entry's return code and as lines in one trace file, which is
 * flushed before it is read. A library copy starts once, so tests that need an unstarted one load
 * a renamed copy of the file through fresh_bundle.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/files/fs.h"
#include "base/host/api_table.h"
#include "base/log/errlog.h"
#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"

namespace {

using entry_fn = int (*)(const vexa::init::api_table*);
using vexa::init::api_table;

// The bundles stay loaded until the process ends, as a host keeps them.
entry_fn load_entry(const std::string& path) {
  // RTLD_NOW resolves the functions at load time, so one that cannot be found fails here and not
  // in the middle of a test.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  if (!handle) return nullptr;
  // A lookup through the handle starts at that bundle, so two bundles that export the same name
  // give two entries.
  return reinterpret_cast<entry_fn>(dlsym(handle, "load_plugin_v4"));
}

// Only the version number is lowered; the function fields stay as fill_api set them. A bundle must
// therefore go by the version.
api_table host_table(int32_t version) {
  api_table t;
  vexa::init::fill_api(t);
  t.version = version;
  return t;
}

void nothing(void*) {}

// Takes an id from the host's scheduler without running anything: the task is due in 3600000 ms,
// one hour, and is cancelled at once. Two such ids show how many others were given out between
// them.
int64_t host_task_id() {
  int64_t id = 0;
  vexa::schedule_task(&id, vexa::relative_time() + 3600000, vexa::stt_absolute, false,
                      vexa::runnable{&nothing, &nothing, nullptr});
  vexa::cancel_task(id);
  return id;
}

// One trace file for the whole program: the log writer keeps its path.
class BundleHost : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id keeps runs at the same time out of each other's files.
    folder_ = new std::string(testing::TempDir() + "bundle_host_" + std::to_string(getpid()));
    std::filesystem::create_directories(*folder_);
    vexa::errlog::set_log_file(*folder_ + "/trace.tmp");
  }

  // The bundle copies come to tens of megabytes a run; mapped copies stay
  // usable once their files are gone.
  static void TearDownTestSuite() {
    vexa::errlog::wait_for_flush();
    std::error_code ignored;
    std::filesystem::remove_all(*folder_, ignored);
  }

  static std::string trace() {
    vexa::errlog::wait_for_flush();
    std::ifstream in(*folder_ + "/trace.tmp");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits, with a generous bound, for a line that a task on the host's
  // scheduler writes.
  static std::string trace_with(const std::string& text) {
    // Nothing signals this semaphore, so a wait on it is a pause of 50 ms. 600 rounds give a bound
    // of about 30 seconds.
    vexa::semaphore never(1, 0);
    for (int i = 0; i < 600; ++i) {
      const std::string t = trace();
      if (t.find(text) != std::string::npos) return t;
      never.wait_ms(50);
    }
    // The trace is returned even without the text, so that the caller's check fails and can print
    // it.
    return trace();
  }

  // A fresh copy of a bundle under its own name loads as a bundle of its
  // own, with a library copy that has not been started.
  static entry_fn fresh_bundle(const std::string& name) {
    const std::string path = *folder_ + "/" + name + ".so";
    std::filesystem::copy_file(TEST_BUNDLE_A, path, std::filesystem::copy_options::overwrite_existing);
    return load_entry(path);
  }

  static std::string* folder_;
};
std::string* BundleHost::folder_ = nullptr;

TEST_F(BundleHost, TwoBundlesUseTheHostsServicesWithTheirOwnCopies) {
  const api_table table = host_table(23);
  // The seed is set twice: the first run records seven numbers, the second lets the bundles draw
  // the same ones from the start. Two bundles take three each, which leaves expected[6] for the
  // host.
  vexa::init_rand(1234);
  std::vector<uint32_t> expected;
  for (int i = 0; i < 7; ++i) expected.push_back(vexa::rand());
  vexa::init_rand(1234);

  // The other tests start copies or only ask these two files for their path, so both are still
  // unstarted here in whatever order the tests run.
  entry_fn a = load_entry(TEST_BUNDLE_A);
  entry_fn b = load_entry(TEST_BUNDLE_B);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b) << "each bundle has its own entry";
  // If this id is 10, bundle_a's task gets 11, bundle_b's 12 and the next host id is 13.
  const int64_t before = host_task_id();
  EXPECT_EQ(a(&table), 0);
  EXPECT_EQ(b(&table), 0) << "a second bundle starts its own copy of the library";
  const int64_t after = host_task_id();
  EXPECT_EQ(a(&table), 2) << "a copy starts once";
  EXPECT_EQ(vexa::rand(), expected[6]) << "the bundles drew six numbers from the host's generator";

  const std::string t = trace_with("bundle_b task ran");
  for (const char* line : {"bundle_a loaded 23 copy loads 1", "bundle_b loaded 23 copy loads 1",
                           "bundle_a pool bound", "bundle_b pool bound", "bundle_a task ran", "bundle_b task ran"}) {
    EXPECT_NE(t.find(line), std::string::npos) << "missing: " << line << "\n" << t;
  }
  // bundle_a was started first, so numbers 0 to 2 are in its lines and 3 to 5 in those of
  // bundle_b.
  for (int i = 0; i < 6; ++i) {
    const std::string line = std::string(i < 3 ? "bundle_a" : "bundle_b") + " rand " + std::to_string(expected[i]);
    EXPECT_NE(t.find(line), std::string::npos) << "missing: " << line << "\n" << t;
  }
  // The bundles' tasks took ids from the host's scheduler between two of
  // the host's own.
  EXPECT_EQ(after, before + 3);
  EXPECT_NE(t.find("bundle_a task id " + std::to_string(before + 1)), std::string::npos) << t;
  EXPECT_NE(t.find("bundle_b task id " + std::to_string(before + 2)), std::string::npos) << t;
}

TEST_F(BundleHost, OldTablesBindWhatTheyCarry) {
  struct Case {
    int32_t version;
    const char* name;
    std::string pool_line;
  };
  // The copies still log as bundle_a, since that name was compiled in; only the file name differs.
  // Version 16 does not carry the scheduler pool, so its line ends with the exception's text.
  const Case cases[] = {
      {16, "bundle_v16", std::string("bundle_a pool missing: ") + vexa::exception::function("scheduler_pool").what()},
      {22, "bundle_v22", "bundle_a pool bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api_table table = host_table(c.version);
    entry_fn entry = fresh_bundle(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(&table), 0);
    const std::string loaded = "bundle_a loaded " + std::to_string(c.version) + " copy loads 1";
    // The pool line is logged before the entry returns, so waiting for the loaded line is enough
    // for both.
    const std::string t = trace_with(loaded);
    EXPECT_NE(t.find(loaded), std::string::npos) << t;
    EXPECT_NE(t.find(c.pool_line), std::string::npos) << t;
  }
}

TEST_F(BundleHost, TablesOlderThanSixteenAreRefused) {
  const int32_t versions[] = {15, 0, -1};
  for (int32_t version : versions) {
    SCOPED_TRACE("version " + std::to_string(version));
    const api_table old_table = host_table(version);
    // Adding 1 gives the names 16, 1 and 0 and keeps a minus sign out of the file name.
    entry_fn entry = fresh_bundle("bundle_refused_" + std::to_string(version + 1));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(&old_table), 1);
    const api_table table = host_table(23);
    // A good table no longer helps: the refused attempt has used up this copy, so the answer is 2
    // and not 0.
    EXPECT_EQ(entry(&table), 2) << "the copy stays started after a refused table";
  }
  EXPECT_EQ(trace().find("loaded 15"), std::string::npos);
}

TEST_F(BundleHost, EachModuleNamesItsOwnFile) {
  using path_fn = const char* (*)();
  const std::string copy = *folder_ + "/bundle_named.so";
  std::filesystem::copy_file(TEST_BUNDLE_A, copy, std::filesystem::copy_options::overwrite_existing);
  for (const std::string& bundle : {std::string(TEST_BUNDLE_A), std::string(TEST_BUNDLE_B), copy}) {
    SCOPED_TRACE(bundle);
    void* handle = dlopen(bundle.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto path = reinterpret_cast<path_fn>(dlsym(handle, "bundle_dll_path"));
    ASSERT_NE(path, nullptr);
    // The loaded bundle is asked without being started, so this works for a file that another test
    // has started as well as for a new copy.
    EXPECT_EQ(path(), std::filesystem::canonical(bundle).string());
  }
  EXPECT_EQ(vexa::get_this_dll_path(), vexa::get_exe_path()) << "the program's copy names the program";
}

// Its address is all that matters: it differs from SIG_DFL and SIG_IGN, so a replaced handler
// would show.
void host_child_handler(int) {}

// A bundle leaves the process's signal dispositions as its host set them.
TEST_F(BundleHost, BundleKeepsTheHostsSignalDispositions) {
  struct sigaction host_pipe {}, host_child {}, saved_pipe {}, saved_child {};
  host_pipe.sa_handler = SIG_DFL;
  host_child.sa_handler = &host_child_handler;
  ASSERT_EQ(sigaction(SIGPIPE, &host_pipe, &saved_pipe), 0);
  ASSERT_EQ(sigaction(SIGCHLD, &host_child, &saved_child), 0);

  const api_table table = host_table(23);
  entry_fn entry = fresh_bundle("bundle_signals");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(&table), 0);

  struct sigaction pipe_now {}, child_now {};
  // One call restores the saved disposition and hands back the one in force until now, which is
  // the value to check.
  sigaction(SIGPIPE, &saved_pipe, &pipe_now);
  sigaction(SIGCHLD, &saved_child, &child_now);
  EXPECT_EQ(pipe_now.sa_handler, SIG_DFL);
  EXPECT_EQ(child_now.sa_handler, &host_child_handler);
}

}  // namespace
