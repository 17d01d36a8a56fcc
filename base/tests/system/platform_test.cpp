#include "base/system/platform.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using vexa_testing::flag_switch;

const char* const k_symlink_path_flag = "2022-12-02 QUORLUMVAR-6182 read os info from dotfile symlink path";

TEST(AutoLib, LoadsASystemLibraryAndFindsASymbol) {
  for (bool change_dir : {false, true}) {
    SCOPED_TRACE(change_dir);
    const std::string before = vexa::get_current_dir();
    xstd::auto_lib lib("libm.so.6", change_dir);
    ASSERT_NE(lib.handle(), nullptr);
    auto* cosine = reinterpret_cast<double (*)(double)>(::dlsym(lib.handle(), "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_DOUBLE_EQ(cosine(M_PI), -1.0);
    EXPECT_EQ(vexa::get_current_dir(), before);
  }
}

// A tiny library that notes the current folder while it is being loaded.
class AutoLibFolder : public testing::Test {
protected:
  void SetUp() override {
    const std::string source = libs_.file("probe.c");
    vexa_testing::write_file(source,
                             "#include <string.h>\n#include <unistd.h>\n"
                             "static char folder[4096];\n"
                             "__attribute__((constructor)) static void note(void) {\n"
                             "  if (!getcwd(folder, sizeof folder)) strcpy(folder, \"?\");\n}\n"
                             "const char* probe_loaded_in(void) { return folder; }\n");
    library_ = libs_.file("libprobe.so");
    vexa_testing::run_tool("cc -shared -fPIC -o '" + library_ + "' '" + source + "'", "");
    ASSERT_TRUE(std::filesystem::exists(library_));
    before_ = vexa::get_current_dir();
    vexa::change_current_dir(elsewhere_.path());
  }
  void TearDown() override { vexa::change_current_dir(before_); }

  static std::string loaded_in(const xstd::auto_lib& lib) {
    auto* probe = reinterpret_cast<const char* (*)()>(::dlsym(lib.handle(), "probe_loaded_in"));
    return probe ? probe() : "(no symbol)";
  }

  vexa_testing::temp_folder libs_;
  vexa_testing::temp_folder elsewhere_;
  std::string library_;
  std::string before_;
};

TEST_F(AutoLibFolder, ChangeDirMakesTheLibrarysFolderCurrentWhileLoading) {
  xstd::auto_lib lib(library_.c_str(), true);
  EXPECT_EQ(loaded_in(lib), libs_.path());
  EXPECT_EQ(vexa::get_current_dir(), elsewhere_.path());
}

TEST_F(AutoLibFolder, WithoutChangeDirTheFolderStays) {
  xstd::auto_lib lib(library_.c_str(), false);
  EXPECT_EQ(loaded_in(lib), elsewhere_.path());
  EXPECT_EQ(vexa::get_current_dir(), elsewhere_.path());
}

TEST_F(AutoLibFolder, RelativePathIsFoundFromTheCurrentFolder) {
  vexa::change_current_dir(libs_.path());
  xstd::auto_lib lib("./libprobe.so", true);
  EXPECT_EQ(loaded_in(lib), libs_.path());
  EXPECT_EQ(vexa::get_current_dir(), libs_.path());
}

TEST_F(AutoLibFolder, FailedLoadRestoresTheFolderLogsAndThrows) {
  vexa_testing::temp_folder logs;
  const std::string log_file = logs.file("trace.log");
  vexa::errlog::wait_for_flush();
  vexa::errlog::set_log_file(log_file);

  const std::string not_a_library = libs_.file("libbroken.so");
  vexa_testing::write_file(not_a_library, "not an ELF file");
  struct Case {
    const char* name;
    std::string path;
    bool change_dir;
  };
  const Case cases[] = {
      {"not a library, folder changed", not_a_library, true},
      {"not a library", not_a_library, false},
      {"missing folder", "/nonexistent-folder/libnothing.so", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text([&] { xstd::auto_lib lib(c.path.c_str(), c.change_dir); }),
              ":Error in 'auto_lib'");
    EXPECT_EQ(vexa::get_current_dir(), elsewhere_.path());
  }
  vexa::errlog::wait_for_flush();
  const std::string log = vexa_testing::read_file(log_file);
  EXPECT_NE(log.find("dlopen: error loading " + not_a_library + ": " + not_a_library), std::string::npos) << log;
  EXPECT_NE(log.find("dlopen: error loading /nonexistent-folder/libnothing.so: /nonexistent-folder/libnothing.so: "
                     "cannot open shared object file"),
            std::string::npos)
      << log;
}

TEST(Hostname, SplitsAtTheFirstDot) {
  struct Case {
    std::string name, host, domain;
  };
  const Case cases[] = {
      {"pc.example.lan", "pc", "example.lan"},
      {"pc", "pc", ""},
      {"pc.", "pc", ""},
      {".lan", "", "lan"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = "old", domain = "old";
    xstd::split_hostname(c.name, host, domain);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(domain, c.domain);
  }
}

TEST(Hostname, IsTheSystemsName) {
  std::string system_name = vexa_testing::run_tool("uname -n", "");
  while (!system_name.empty() && system_name.back() == '\n') system_name.pop_back();
  ASSERT_FALSE(system_name.empty());
  EXPECT_EQ(xstd::get_hostname(), system_name);

  std::string host, domain;
  xstd::get_hostname(host, domain);
  EXPECT_EQ(domain.empty() ? host : host + "." + domain, system_name);
}

TEST(Platform, IsLinux) { EXPECT_EQ(vexa::platform(), "linux"); }

// Writes a file at a path below root, making the folders on the way.
void write_below(const vexa_testing::temp_folder& root, const std::string& relative, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(root.file(relative)).parent_path());
  vexa_testing::write_file(root.file(relative), content);
}

// An os-release file under a root folder of the test's own.
class OsVersion : public testing::Test {
protected:
  void write(const std::string& relative, const std::string& content) { write_below(root_, relative, content); }
  vexa_testing::temp_folder root_;
};

TEST_F(OsVersion, FromVersionId) {
  struct Case {
    const char* name;
    std::string content;
    int major, minor, patch;
    const char* text;
  };
  const Case cases[] = {
      {"major only", "VERSION_ID=14\n", 14, 0, 0, "0xe0000"},
      {"three parts", "VERSION_ID=\"13.4.1\"\n", 13, 4, 1, "0xd0401"},
      {"minor above 9", "VERSION_ID='10.16'\n", 10, 16, 0, "0xa1000"},
      {"10.15.7", "VERSION_ID=10.15.7", 10, 15, 7, "0xa0f07"},
      {"leading zero", "VERSION_ID=\"22.04\"\n", 22, 4, 0, "0x160400"},
      {"a fourth part is ignored", "VERSION_ID=3.19.1.5\n", 3, 19, 1, "0x31301"},
      {"among other keys",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n",
       12, 0, 0, "0xc0000"},
      {"CR LF lines", "ID=x\r\nVERSION_ID=\"8.6\"\r\n", 8, 6, 0, "0x80600"},
      {"only the low byte of each part in the text form", "VERSION_ID=300.1.2\n", 300, 1, 2, "0x2c0102"},
      {"empty value", "VERSION_ID=\n", 0, 0, 0, "0x0"},
      {"no VERSION_ID", "NAME=rolling\nVERSION_ID_LIKE=4\nMY_VERSION_ID=5\n# VERSION_ID=6\n", 0, 0, 0, "0x0"},
      {"empty file", "", 0, 0, 0, "0x0"},
      {"not a number", "VERSION_ID=sid\n", 0, 0, 0, "0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("etc/os-release", c.content);
    int major = -1, minor = -1;
    EXPECT_EQ(vexa::os_version_osx(major, minor, root_.path()), c.patch);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(vexa::os_version_osx(root_.path()), c.text);
  }
}

TEST_F(OsVersion, WhichFileIsRead) {
  struct Case {
    const char* name;
    bool etc, usr_lib, flag;
    int major;
  };
  const Case cases[] = {
      {"no file", false, false, false, 0},
      {"no file, flag on", false, false, true, 0},
      {"etc only", true, false, false, 7},
      {"etc wins, flag on", true, true, true, 7},
      {"usr/lib alone is not read without the flag", false, true, false, 0},
      {"usr/lib is the fallback with the flag", false, true, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder root;
    if (c.etc) write_below(root, "etc/os-release", "VERSION_ID=7.1\n");
    if (c.usr_lib) write_below(root, "usr/lib/os-release", "VERSION_ID=9.2\n");
    flag_switch symlink_path(k_symlink_path_flag, c.flag);
    int major = -1, minor = -1;
    vexa::os_version_osx(major, minor, root.path());
    EXPECT_EQ(major, c.major);
  }
}

TEST(OsVersionOfThisMachine, MatchesOsRelease) {
  std::string id = vexa_testing::run_tool(". /etc/os-release && printf '%s' \"$VERSION_ID\"", "");
  int major = -1, minor = -1;
  vexa::os_version_osx(major, minor);
  if (id.empty()) {
    EXPECT_EQ(major, 0);
  } else {
    EXPECT_EQ(major, std::stoi(id));
    const size_t dot = id.find('.');
    EXPECT_EQ(minor, dot == std::string::npos ? 0 : std::stoi(id.substr(dot + 1)));
  }
}

}  // namespace
