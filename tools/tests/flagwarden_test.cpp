/*
 * Runs the flag store tool as a child process and compares its exit code and the values it leaves
 * in the machine store with what each command line should do. A helper object points the tool's
 * test build at folders of the test's own through two environment variables that child processes
 * inherit, so it has to exist before the tool starts. The store is filled before a run and read
 * back from its files afterwards, both in this process. The last two tests go through the elevated
 * storage object, which turns pending changes into the tool's argument and runs the tool itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "flags/elevated_storage.h"
#include "flags/storage.h"
#include "platform/elevated_run.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

// The store's key is the description in lower case with blanks and dashes turned into underscores.
// This flag is off by default and the next one on, which the probes below rely on.
const char* const k_off_flag = "2017-11-15 QUORLUMVAR-4798 create computer shortcut on desktop";
const char* const k_off_key = "2017_11_15_quorlumvar_4798_create_computer_shortcut_on_desktop";
const char* const k_on_flag = "2017-11-27 QUORLUMVAR-4837 remove cmd line command on headless";
const char* const k_on_key = "2017_11_27_quorlumvar_4837_remove_cmd_line_command_on_headless";

using files = std::map<std::string, std::string>;

// The user and machine roots of the store, in a folder of the test's own,
// handed to the tool's test build through its environment.
class redirected_store {
public:
  redirected_store() : user_(folder_.file("user")), machine_(folder_.file("machine")) {
    ::setenv("FLAGWARDEN_TEST_USER_ROOT", user_.c_str(), 1);
    ::setenv("FLAGWARDEN_TEST_MACHINE_ROOT", machine_.c_str(), 1);
  }
  // Later tests may need the variables gone: AFailingToolKeepsThePendingChanges counts on the tool
  // finding no roots at first.
  ~redirected_store() {
    ::unsetenv("FLAGWARDEN_TEST_USER_ROOT");
    ::unsetenv("FLAGWARDEN_TEST_MACHINE_ROOT");
  }
  // A copy's destructor would unset the variables while the first object still needs them.
  redirected_store(const redirected_store&) = delete;
  redirected_store& operator=(const redirected_store&) = delete;

  void put(const files& stored) {
    // Redirects the store for this process as long as the object lives, so the writes below land
    // in the test's folder.
    vexa_testing::config_roots roots(user_, machine_);
    for (const auto& [key, text] : stored)
      xstd::set_config_string_ex(xstd::storage_machine, std::string("Quor Lumvar\\flags/") + key, text,
                                 xstd::storage_file);
  }

  // What the machine store holds for the flag system, read from the files.
  files stored() const {
    // Reading needs the same redirection as writing, or the values would come from other roots
    // than the tool's.
    vexa_testing::config_roots roots(user_, machine_);
    files out;
    xstd::list_config_values_ex(xstd::storage_machine, "Quor Lumvar\\flags", out);
    return out;
  }

  bool machine_root_exists() const { return vexa::file_exists(machine_); }

private:
  // Must stay the first member: members are built in the order of their declaration, and the
  // constructor asks the folder for both paths.
  vexa_testing::temp_folder folder_;
  std::string user_;
  std::string machine_;
};

// A tool that cannot be started fails the test here, but the test goes on with whatever exit
// status the result holds.
int run(const char* tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> command{tool};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const platform::elevated_result result = platform::run_command(command);
  EXPECT_TRUE(result.started) << result.error;
  return result.exit_status;
}

// Each call starts a new process, so the answer comes from the stored files and not from state
// kept in this one. The description holds blanks and is quoted to arrive as one argument.
std::string probe(const char* description) {
  return vexa_testing::run_tool(vexa::quote_cmdline_unix(FLAGWARDEN_REDIRECTED_PATH) + " --probe " +
                                    vexa::quote_cmdline_unix(description),
                                "");
}

TEST(Flagwarden, WithoutArgumentFailsAndTouchesNothing) {
  redirected_store store;
  EXPECT_EQ(run(FLAGWARDEN_PATH, {}), 1);
  // With both roots set the test build gets past its own check, which would give 2, so this 1 is
  // the answer of flagwarden_main.
  EXPECT_EQ(run(FLAGWARDEN_REDIRECTED_PATH, {}), 1);
  EXPECT_FALSE(store.machine_root_exists());
}

TEST(Flagwarden, StoresTheTextOrNothing) {
  const std::string off = k_off_key;
  const std::string on = k_on_key;
  struct Case {
    const char* name;
    files before;
    std::vector<std::string> arguments;
    int exit_code;
    files after;
  };
  // In a value, C stores and D removes, while T or F is the state: CT writes "true", CF writes
  // "false", and DT and DF both drop the entry. The pairs of one argument stand or fall together:
  // with two good pairs before "Abc=CT" the exit code is 1 and the old value of the second key
  // remains.
  const Case cases[] = {
      {"empty text changes nothing", {{off, "true"}}, {""}, 0, {{off, "true"}}},
      {"CT stores on", {}, {off + "=CT"}, 0, {{off, "true"}}},
      {"CF stores off", {{off, "true"}}, {off + "=CF"}, 0, {{off, "false"}}},
      {"two pairs", {}, {off + "=CT&" + on + "=CF"}, 0, {{off, "true"}, {on, "false"}}},
      {"DT removes the stored value", {{off, "false"}, {on, "true"}}, {off + "=DT"}, 0, {{on, "true"}}},
      {"DF removes the stored value", {{off, "true"}}, {off + "=DF"}, 0, {}},
      {"further arguments are ignored", {}, {off + "=CT", "junk=XX"}, 0, {{off, "true"}}},
      {"upper-case key stores nothing", {{on, "true"}}, {off + "=CT&" + on + "=CF&Abc=CT"}, 1, {{on, "true"}}},
      {"key with a dash stores nothing", {}, {off + "=CT&a-b=CF"}, 1, {}},
      {"bad value stores nothing", {}, {off + "=CT&" + on + "=XX"}, 1, {}},
      {"three-letter value", {}, {off + "=CTT"}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no value of an earlier case is left.
    redirected_store store;
    store.put(c.before);
    EXPECT_EQ(run(FLAGWARDEN_REDIRECTED_PATH, c.arguments), c.exit_code);
    EXPECT_EQ(store.stored(), c.after);
  }
}

// The tool runs as root to write a few files, so it starts only what that
// takes: the network layer, whose event threads alone are two per
// processor, stays down, and no module of its start-up runs a thread.
TEST(Flagwarden, StoresOnTheMainThreadAlone) {
  redirected_store store;
  const std::string report =
      vexa_testing::run_tool(vexa::quote_cmdline_unix(FLAGWARDEN_REDIRECTED_PATH) + " --threads " +
                                 vexa::quote_cmdline_unix(std::string(k_off_key) + "=CT"),
                             "");
  int exit_code = -1;
  int threads = -1;
  // The report is the exit code and then the thread count, "0 1" when all is well. The count
  // includes the main thread and is -1 when the threads cannot be listed, so neither can pass for
  // the other.
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d", &exit_code, &threads), 2) << report;
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(threads, 1) << "threads of the tool once it has stored the flags";
  // Shows that the threads were counted after a run that really stored something.
  EXPECT_EQ(store.stored(), (files{{k_off_key, "true"}}));
}

// A pending value as the flag editor hands it to the storage.
using value = flag::text_form_value;

TEST(ElevatedSave, ANewProcessSeesTheSavedFlags) {
  redirected_store store;
  store.put({{k_on_key, "false"}});
  EXPECT_EQ(probe(k_off_flag), "off default");
  EXPECT_EQ(probe(k_on_flag), "off stored");

  const std::unique_ptr<flag::item_storage_ex_api> storage(
      flag::create_elevate(FLAGWARDEN_REDIRECTED_PATH, platform::elevated_run()));
  // The saved text below shows how the two arguments are written: (false, true) becomes CT and
  // (true, false) becomes DF.
  value on(false, true);
  value back_to_default(true, false);
  storage->set(k_off_flag, &on);
  storage->set(k_on_flag, &back_to_default);
  // The changes were set by description, yet the argument names them by key.
  EXPECT_EQ(storage->save(nullptr), std::string(k_off_key) + "=CT&" + k_on_key + "=DF");

  EXPECT_EQ(probe(k_off_flag), "on stored");
  EXPECT_EQ(probe(k_on_flag), "on default");
  // DF took out the "false" put there at the start, so only the other flag is left.
  EXPECT_EQ(store.stored(), (files{{k_off_key, "true"}}));
}

TEST(ElevatedSave, AFailingToolKeepsThePendingChanges) {
  // Without its roots the tool's test build exits with 2 and stores nothing.
  const std::unique_ptr<flag::item_storage_ex_api> storage(
      flag::create_elevate(FLAGWARDEN_REDIRECTED_PATH, platform::elevated_run()));
  value on(false, true);
  storage->set(k_off_key, &on);
  EXPECT_EQ(vexa_testing::thrown_text([&] { storage->save(nullptr); }), ":Error in 'save'");
  // The pending "on" is still there after the failed save, so the user's change is not lost.
  EXPECT_EQ(storage->get(k_off_key), 1);

  // Sets the roots only now; the same storage object then saves the kept change without another
  // set.
  redirected_store store;
  EXPECT_EQ(storage->save(nullptr), std::string(k_off_key) + "=CT");
  // A successful save clears the pending change, so this no longer gives 1.
  EXPECT_EQ(storage->get(k_off_key), 0);
  EXPECT_EQ(store.stored(), (files{{k_off_key, "true"}}));
}

}  // namespace
