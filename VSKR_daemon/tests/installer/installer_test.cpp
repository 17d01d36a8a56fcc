#include "daemon/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json_text.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "daemon/installation.h"
#include "daemon/service.h"
#include "daemon_testing/platform_root.h"
#include "plugin_packer.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/signing_key.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

std::string base64(const std::string& bytes) {
  return xstd::encode_base64(bytes.data(), bytes.size(), xstd::base64_encoding).to_string();
}

std::string sha512_base64(const std::string& content) {
  xstd::sha512 digest;
  digest.update(content.data(), content.size());
  return base64(digest.finish());
}

quorjson::element parsed(const std::string& text) {
  quorjson::element document;
  quorjson::parse(document, text);
  return document;
}

// Packages signed with a throw-away key, installed by a service of the
// test's own under a root of the test's own.
class Installer : public ::testing::Test {
public:
  // Writes the description (the given members, a "run" command and the
  // signature over its compact text) at path and returns path.
  std::string describe(const std::string& path, const std::string& members) const {
    quorjson::element document = parsed("{" + members + "}");
    if (!document.c_get("commands")) document.make_object()["commands"] = parsed(R"({"run":{"binary":"x"}})");
    document.make_object()["signature"].make_string() =
        base64(vexa_testing::shared_signing_key(0).sign(document.to_javascript()));
    fs::create_directories(fs::path(path).parent_path());
    vexa_testing::write_file(path, document.to_javascript());
    return path;
  }
  std::string source(const std::string& name, const std::string& content = "content") const {
    const std::string path = folder_.file("src/" + name);
    fs::create_directories(fs::path(path).parent_path());
    vexa_testing::write_file(path, content);
    return path;
  }
  std::string install(const std::string& description, bool& newly) {
    return service_.install(description, newly);
  }
  // The files under the package's folder, relative to it.
  static strings tree(const std::string& folder) {
    strings names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string packages() { return daemon_service::installation::get().packages_folder(""); }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path() + "/root", ::getuid()};
  quor_lumvar_testing::plugin_keys keys_{vexa_testing::shared_signing_key(0).blob(),
                                         vexa_testing::shared_signing_key(1).blob()};
  daemon_impl::service service_;
};

TEST_F(Installer, WhereFilesComeFromAndGo) {
  struct Case {
    const char* name;
    std::function<std::string(Installer&)> prepare;  // returns the description's members
    strings installed;                                // empty: the install fails
    std::string error;
  };
  const std::string big(daemon_impl::k_max_package_size / 2, 'b');
  const Case cases[] = {
      {"../../bin from a/b/c",
       [](Installer& t) {
         t.source("a/bin/x");
         return R"("files":["x"],"files_source_prepend":"../../bin")";
       },
       {"vskr_daemon.json", "x"}, ""},
      {".. alone",
       [](Installer& t) {
         t.source("a/b/y");
         return R"("files":["y"],"files_source_prepend":"..")";
       },
       {"vskr_daemon.json", "y"}, ""},
      {"lib/x.so without and with dst",
       [](Installer& t) {
         t.source("a/b/c/lib/x.so");
         return R"("files":["lib/x.so",{"src":"lib/x.so","dst":"bin"}])";
       },
       {"bin/x.so", "lib/x.so", "vskr_daemon.json"}, ""},
      {"plugins/* with a sub-folder",
       [](Installer& t) {
         t.source("a/b/c/plugins/one");
         t.source("a/b/c/plugins/sub/two");
         fs::create_symlink("/etc/hostname", t.folder_.file("src/a/b/c/plugins/link"));
         return R"("files":["plugins/*"])";
       },
       {"plugins/one", "plugins/sub/two", "vskr_daemon.json"}, ""},
      {"exactly the size limit",
       [big](Installer& t) {
         t.source("a/b/c/half1", big);
         t.source("a/b/c/half2", big);
         return R"("files":["half1","half2"])";
       },
       {"half1", "half2", "vskr_daemon.json"}, ""},
      {"one byte over",
       [big](Installer& t) {
         t.source("a/b/c/half1", big);
         t.source("a/b/c/half2", big + "!");
         return R"("files":["half1","half2"])";
       },
       {}, "package size is too big (line:125)"},
      {"a missing file",
       [](Installer&) { return R"("files":["nothing"])"; }, {}, "file does not exist (line:119)"},
      {"an item without src",
       [](Installer&) { return R"("files":[5])"; }, {}, "file is missing (line:230)"},
      {"a hash that does not fit",
       [](Installer& t) {
         t.source("a/b/c/h");
         return R"("files":[{"src":"h","hash":")" + sha512_base64("other") + "\"}]";
       },
       {}, "file signature is invalid (line:45)"},
      {"a group-writable unhashed file",
       [](Installer& t) {
         ::chmod(t.source("a/b/c/w").c_str(), 0664);
         return R"("files":["w"])";
       },
       {}, "file is not signed"},
      {"a group-writable hashed file",
       [](Installer& t) {
         ::chmod(t.source("a/b/c/w").c_str(), 0664);
         return R"("files":[{"src":"w","hash":")" + sha512_base64("content") + "\"}]";
       },
       {"vskr_daemon.json", "w"}, ""},
      {"a link named alone",
       [](Installer& t) {
         fs::create_directories(t.folder_.file("src/a/b/c"));
         fs::create_symlink("/etc/hostname", t.folder_.file("src/a/b/c/l"));
         return R"("files":["l"])";
       },
       {}, "file does not exist (line:119)"},
      {"dst with ..", [](Installer& t) { t.source("a/b/c/f"); return R"("files":[{"src":"f","dst":"../out"}])"; },
       {}, "invalid file destination"},
      {"dst from the root", [](Installer& t) { t.source("a/b/c/f"); return R"("files":[{"src":"f","dst":"/etc"}])"; },
       {}, "invalid file destination"},
      {"dst with a backslash",
       [](Installer& t) { t.source("a/b/c/f"); return R"("files":[{"src":"f","dst":"a\\b"}])"; }, {},
       "invalid file destination"},
      {"files_destination_prepend with ..",
       [](Installer& t) {
         t.source("a/b/c/f");
         return R"("files":["f"],"files_destination_prepend":"../x")";
       },
       {}, "invalid file destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.file("src"));
    fs::remove_all(packages());
    const std::string members = c.prepare(*this);
    const std::string description = describe(folder_.file("src/a/b/c/vskr_daemon.json"), members);
    bool newly = false;
    std::string id;
    const std::string thrown = vexa_testing::thrown_text_or_none([&] { id = install(description, newly); });
    EXPECT_EQ(thrown, c.error.empty() ? "no exception" : c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(newly);
      EXPECT_EQ(tree(packages() + "/" + id), c.installed);
    } else {
      EXPECT_EQ(tree(packages()), strings{});
    }
  }
}

TEST_F(Installer, FirstUnhashedWinsAndASecondInstallWritesNothing) {
  source("a/b/c/one/f", "first");
  source("a/b/c/two/f", "second");
  const std::string description = describe(folder_.file("src/a/b/c/vskr_daemon.json"),
                                           R"("files":[{"src":"one/f","dst":"d"},{"src":"two/f","dst":"d"}])");
  bool newly = false;
  std::string id;
  {
    const vexa_testing::log_catcher log({"installer: skip"});
    id = install(description, newly);
    EXPECT_EQ(log.snapshot(), strings{"installer: skip file " + folder_.file("src/a/b/c") + "/two/f"});
  }
  EXPECT_TRUE(newly);
  EXPECT_EQ(vexa_testing::read_file(packages() + "/" + id + "/d/f"), "first");
  // The stored description is the canonical text, and its commands read back.
  const std::string stored = vexa_testing::read_file(packages() + "/" + id + "/vskr_daemon.json");
  EXPECT_EQ(stored, parsed(vexa_testing::read_file(description)).to_javascript());
  EXPECT_EQ(daemon_impl::package_command(id, "run").to_javascript(), R"({"binary":"x"})");
  EXPECT_TRUE(daemon_impl::package_command(id, "walk").is_null());
  EXPECT_TRUE(daemon_impl::package_command(id, "r.n").is_null());
  EXPECT_TRUE(daemon_impl::package_command("../" + id, "run").is_null());

  fs::remove(packages() + "/" + id + "/d/f");
  const vexa_testing::log_catcher log({"installer: already"});
  EXPECT_EQ(install(description, newly), id);
  EXPECT_FALSE(newly);
  EXPECT_FALSE(fs::exists(packages() + "/" + id + "/d/f"));
}

TEST_F(Installer, BadPathsAndSetUpFailures) {
  const std::string script = "#!/bin/sh\nexit 3\n";
  source("a/b/c/fail.sh", script);
  ::chmod(folder_.file("src/a/b/c/fail.sh").c_str(), 0755);
  struct Case {
    const char* name;
    std::string members;
    std::string error;
  };
  const Case cases[] = {
      {"a prepare item without binary", R"("files":["fail.sh"],"prepare":[{"args":["x"]}])",
       "cannot setup package (line:325)"},
      {"a prepare program that is not executable", R"("files":["fail.sh"],"prepare":[{"binary":"nothing"}])",
       "cannot setup package (line:330)"},
      {"a prepare program that fails", R"("files":["fail.sh"],"prepare":[{"binary":"fail.sh"}])",
       ":Error in 'system'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string description = describe(folder_.file("src/a/b/c/vskr_daemon.json"), c.members);
    bool newly = false;
    EXPECT_EQ(vexa_testing::thrown_text([&] { install(description, newly); }), c.error);
    EXPECT_EQ(tree(packages()), strings{});
  }
  bool newly = false;
  for (const std::string& path : {std::string(), folder_.file("none.json"), folder_.file("src")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(vexa_testing::thrown_text([&] { install(path, newly); }), "package path is invalid (line:379)");
  }
}

// A set-up program still running when the clock passes 10 s is killed and
// the package folder removed.
TEST_F(Installer, SetUpPastItsTimeIsKilled) {
  vexa_testing::manual_clock clock;
  source("a/b/c/hang.sh", "#!/bin/sh\nexec sleep 600\n");
  ::chmod(folder_.file("src/a/b/c/hang.sh").c_str(), 0755);
  const std::string description =
      describe(folder_.file("src/a/b/c/vskr_daemon.json"), R"("files":["hang.sh"],"prepare":[{"binary":"hang.sh"}])");
  const vexa_testing::log_catcher log({"installer: preparing"});
  std::atomic<bool> done{false};
  std::string thrown;
  std::thread installing([&] {
    bool newly = false;
    thrown = vexa_testing::thrown_text([&] { install(description, newly); });
    done = true;
  });
  ASSERT_TRUE(vexa_testing::eventually([&] { return !log.snapshot().empty(); }));
  EXPECT_TRUE(vexa_testing::eventually([&] {
    clock.advance(11000);
    return done.load();
  }));
  installing.join();
  EXPECT_NE(thrown.find("system"), std::string::npos) << thrown;
  EXPECT_EQ(tree(packages()), strings{});
}

}  // namespace
