#include "update/crash/error_report_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/net-buffers/packet.h"
#include "testing/support.h"

namespace {

using vexa_testing::temp_folder;

std::map<std::string, std::string> read_state(const std::string& path) {
  std::string bytes = vexa_testing::read_file(path);
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(bytes, count);
  std::map<std::string, std::string> entries;
  for (unsigned int i = 0; i < count; ++i) {
    std::string key, value;
    vexa_packet<std::string>::pop(bytes, value);
    vexa_packet<std::string>::pop(bytes, key);
    entries[key] = value;
  }
  EXPECT_TRUE(bytes.empty());
  return entries;
}

class error_report_watch : public ::testing::Test {
protected:
  void TearDown() override { vexa::error_reporting_clean(); }
  temp_folder folder;
};

TEST_F(error_report_watch, StateFileKeys) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string options, reproduce, info, kinds;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"only the keys always written",
       "",
       "",
       "4.4.1",
       "",
       {{"connect", "grid:7615"}, {"folder", folder.path()}, {"info", "4_4_1"}, {"pid", pid}}},
      {"every key",
       "a=1&b=2",
       "force=direct",
       "Quor_Lumvar_4.4/x\\y",
       "dmp#crash",
       {{"connect", "grid:7615"},
        {"connect_options", "a=1&b=2"},
        {"reproduce", "force=direct"},
        {"end", "dmp#crash"},
        {"folder", folder.path()},
        {"info", "Quor_Lumvar_4_4_x_y"},
        {"pid", pid}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vexa::error_reporting_watch("/bin/true", "", "grid:7615", test.options, test.reproduce, test.info, folder.path(),
                                test.kinds);
    EXPECT_TRUE(vexa::error_reporting_armed());
    EXPECT_EQ(read_state(folder.file("error_rpt.dat")), test.expected);
    struct stat info {};
    ASSERT_EQ(::stat(folder.file("error_rpt.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(error_report_watch, WordsOfTheExtraArguments) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"a 'b c' '' d", {"a", "b c", "", "d"}},
      {"  x\t\ty  ", {"x", "y"}},
      {"\"say 'hi'\" un\"quoted", {"say hi", "unquoted"}},
      {"'open to the end", {"open to the end"}},
      {"", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(vexa::split_error_report_words(test.text), test.words);
  }
}

TEST_F(error_report_watch, RefusalsLeaveItUnarmed) {
  const std::string state = folder.file("error_rpt.dat");
  // The table of five pointers, the executable, the upload mode and the
  // state file's path: a word of this length fills 8,192 bytes exactly.
  const std::string exe = "/bin/true";
  const size_t fixed = 5 * sizeof(char*) + exe.size() + 1 + 22 + state.size() + 1;
  const std::string fits(8192 - fixed - 1, 'w');
  struct Case {
    const char* name;
    std::string exe;
    std::string second;
    bool armed;
    bool state_written;
  };
  const Case cases[] = {
      {"8,192 bytes", exe, fits, true, true},
      {"8,193 bytes", exe, fits + "w", false, true},
      {"no executable", "", "", false, false},
      {"an executable path of 1,024 bytes", "/" + std::string(1023, 'e'), "", false, false},
      {"1,024 arguments", exe, [] {
         std::string many;
         for (int i = 0; i < 1021; ++i) many += "a ";
         return many;
       }(), false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (vexa::file_exists(state)) vexa::delete_file(state);
    vexa::error_reporting_watch("/bin/true", "", "", "", "", "v", folder.path(), "");
    ASSERT_TRUE(vexa::error_reporting_armed());
    vexa::delete_file(state);
    vexa::error_reporting_watch(test.exe, test.second, "", "", "", "v", folder.path(), "");
    EXPECT_EQ(vexa::error_reporting_armed(), test.armed);
    EXPECT_EQ(vexa::file_exists(state), test.state_written);
  }
}

TEST_F(error_report_watch, ACrashStartsTheUploadModeUntilCleaned) {
  const std::string script = folder.file("upload.sh");
  const std::string out = folder.file("arguments");
  vexa_testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + out + ".part'\nmv '" +
                                       out + ".part' '" + out + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  vexa::error_reporting_watch(script, "-v 'two words'", "grid", "", "", "v", folder.path(), "");
  ASSERT_TRUE(vexa::error_reporting_armed());
  vexa::error_reporting_start();
  ASSERT_TRUE(vexa_testing::eventually([&] { return vexa::file_exists(out); }));
  EXPECT_EQ(vexa_testing::read_file(out),
            "[-v]\n[two words]\n[--upload-error-report]\n[" + folder.file("error_rpt.dat") + "]\n");

  vexa::error_reporting_clean();
  EXPECT_FALSE(vexa::error_reporting_armed());
}

}  // namespace
