#include "base/system/os_version_list.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_tree.h"
#include "testing/support.h"

namespace {

TEST(OsVersionList, ReadsNameVersionAndBuild) {
  struct Case {
    const char* name;
    const char* os_release;  // null: no file
    vexa::os_version_list expected;
  };
  const Case cases[] = {
      {"with a build", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nBUILD_ID=rolling\n",
       {true, "Debian GNU/Linux", "12", "rolling"}},
      {"the kernel stands in for the build", "NAME=Arch\nVERSION_ID='10.15.7'\n",
       {true, "Arch", "10.15.7", "6.1.0-test"}},
      {"no version", "NAME=Nix\n", {true, "Nix", "", "6.1.0-test"}},
      {"no list", nullptr, {false, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder root;
    vexa_testing::write_tree_file(root.path(), "proc/sys/kernel/osrelease", "6.1.0-test\n");
    if (c.os_release) vexa_testing::write_tree_file(root.path(), "etc/os-release", c.os_release);
    const vexa::os_version_list list = vexa::read_os_version_list(root.path());
    EXPECT_EQ(list.found, c.expected.found);
    EXPECT_EQ(list.name, c.expected.name);
    EXPECT_EQ(list.version, c.expected.version);
    EXPECT_EQ(list.build, c.expected.build);
  }
}

}  // namespace
