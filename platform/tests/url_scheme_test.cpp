#include "platform/url_scheme.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/support.h"

namespace {

// A user of the test's own: the desktop's data and configuration folders
// lie in a temporary home, so nothing of the real user's is touched.
class UrlScheme : public ::testing::Test {
protected:
  UrlScheme() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value != nullptr, value ? value : ""});
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", home_.file("system").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  ~UrlScheme() override {
    for (const saved& s : saved_) {
      if (s.set)
        ::setenv(s.name, s.value.c_str(), 1);
      else
        ::unsetenv(s.name);
    }
  }

  // desktop-file-validate's verdict on an entry with this Exec value.
  std::string validate(const std::string& exec) {
    const std::string path = home_.file("check.desktop");
    vexa_testing::write_file(path, "[Desktop Entry]\nType=Application\nName=Check\nExec=" + exec +
                                       "\nMimeType=x-scheme-handler/quorlumvar;\n");
    return vexa_testing::run_tool("desktop-file-validate '" + path + "' 2>&1; echo rc=$?", "");
  }

  struct saved {
    const char* name;
    bool set;
    std::string value;
  };
  std::vector<saved> saved_;
  vexa_testing::temp_folder home_;
};

TEST_F(UrlScheme, ExecLineQuotesThePathAsDesktopEntriesRequire) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/quor/quorlumvar", R"("/opt/quor/quorlumvar" %u)"},
      {"/opt/Quor Lumvar/quorlumvar", R"("/opt/Quor Lumvar/quorlumvar" %u)"},
      {"/opt/a\"b/q", R"("/opt/a\\"b/q" %u)"},
      {"/opt/$HOME/`x`/q", R"("/opt/\\$HOME/\\`x\\`/q" %u)"},
      {"/opt/back\\slash/q", R"("/opt/back\\\\slash/q" %u)"},
      {"/opt/100%/q", R"("/opt/100%%/q" %u)"},
      {"/opt/line\nbreak/q", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string exec = platform::desktop_exec_line(c.path);
    EXPECT_EQ(exec, c.exec);
    if (!exec.empty()) {
      EXPECT_EQ(validate(exec), "rc=0\n");
    }
  }
}

TEST_F(UrlScheme, RegisteredEntryIsTheDefaultHandlerAndValid) {
  const std::string exe = "/opt/Quor Lumvar/quorlumvar";
  ASSERT_EQ(platform::register_url_scheme(exe, "quorlumvar"), "");
  EXPECT_EQ(vexa_testing::run_tool("xdg-mime query default x-scheme-handler/quorlumvar", ""), "quorlumvar.desktop\n");
  const std::string entry = home_.file("data/applications/quorlumvar.desktop");
  EXPECT_EQ(vexa_testing::run_tool("desktop-file-validate '" + entry + "' 2>&1; echo rc=$?", ""), "rc=0\n");
  const std::string content = vexa_testing::read_file(entry);
  EXPECT_NE(content.find("\nExec=" + platform::desktop_exec_line(exe) + "\n"), std::string::npos);
  EXPECT_NE(content.find("\nMimeType=x-scheme-handler/quorlumvar;\n"), std::string::npos);
}

TEST_F(UrlScheme, UnwritableEntryIsReportedAndRefused) {
  // The data folder is a file, so no applications folder can be made in it.
  vexa_testing::write_file(home_.file("data"), "");
  EXPECT_EQ(platform::register_url_scheme("/opt/q", "quorlumvar"),
            "cannot write " + home_.file("data") + "/applications/quorlumvar.desktop");
  EXPECT_EQ(platform::register_url_scheme("/opt/line\nbreak", "quorlumvar"),
            "the program's path cannot stand in a desktop entry");
}

}  // namespace
