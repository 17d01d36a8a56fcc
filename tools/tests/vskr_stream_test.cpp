#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/system/process.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

const char* const k_launcher = "vskr_stream.app/Contents/MacOS/vskr_stream";
const char* const k_marker = "entry called\n";

struct outcome {
  int64_t status = -1;
  std::string out;
};

// Runs program with the entry's result in the environment, and returns its
// exit status and all it wrote to its standard output.
outcome run(const std::string& program, const std::string& result, const std::vector<std::string>& arguments = {},
            const std::set<int>* keep_fds = nullptr) {
  std::vector<std::string> command{"VSKR_STREAM_TEST_RESULT=" + result, program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  vexa::process::options options;
  options.keep_fds = keep_fds;
  vexa::process child("env", command, options);
  child.close_write();
  outcome done;
  while (child.read(&vexa::process::string_reader, &done.out, 60)) {
  }
  EXPECT_TRUE(child.wait(60, &done.status)) << program << " did not end";
  return done;
}

std::string real(const std::string& path) { return fs::canonical(path).string(); }

// A folder as a package's extraction lays it out: the desktop bundle as
// "vskr_desktop.so", the launcher in its application folder beside it.
class layout {
public:
  layout() { fs::create_directories(fs::path(launcher()).parent_path()); }

  std::string file(const std::string& name) const { return folder_.file(name); }
  std::string launcher() const { return file(k_launcher); }

  void copy_launcher() const { fs::copy_file(VSKR_STREAM_PATH, launcher()); }
  void link_launcher(const std::string& target) const { fs::create_symlink(target, launcher()); }
  void link_bundle(const std::string& target, const std::string& name = "vskr_desktop.so") const {
    fs::create_symlink(target, file(name));
  }

private:
  vexa_testing::temp_folder folder_;
};

enum class bundle {
  entry,         // the entry, returning the test's number
  lazy,          // the entry, and an import that nothing defines
  no_entry,      // a bundle without the entry
  null_entry,    // the entry at the address 0
  not_loadable,  // a file that is no shared object
  missing,       // nothing in the bundle's place
  dangling,      // a link to nothing in the bundle's place
};

// Puts the bundle in place as a link and returns the real path that the
// loader is handed (empty when there is none).
std::string place(const layout& where, bundle kind) {
  std::string target;
  switch (kind) {
    case bundle::entry: target = STREAM_BUNDLE_ENTRY; break;
    case bundle::lazy: target = STREAM_BUNDLE_LAZY; break;
    case bundle::no_entry: target = STREAM_BUNDLE_NO_ENTRY; break;
    case bundle::null_entry: target = STREAM_BUNDLE_NULL_ENTRY; break;
    case bundle::not_loadable:
      target = where.file("not_a_bundle.so");
      vexa_testing::write_file(target, std::string(100, '#') + "\n");
      break;
    case bundle::missing: return "";
    case bundle::dangling: where.link_bundle(where.file("gone.so")); return "";
  }
  where.link_bundle(target);
  return real(target);
}

TEST(VskrStream, PassesTheEntrysResultOrStopsAtTheFailingStep) {
  struct Case {
    const char* name;
    bundle kind;
    const char* result;
    std::vector<std::string> arguments;
    int64_t status;
    // "{bundle}" stands for the real path of the bundle.
    std::string out;
  };
  const Case cases[] = {
      {"entry returns 0", bundle::entry, "0", {}, 0, k_marker},
      {"entry's result", bundle::entry, "42", {}, 42, k_marker},
      {"entry's highest status", bundle::entry, "255", {}, 255, k_marker},
      {"entry's result equal to a launcher's code", bundle::entry, "6", {}, 6, k_marker},
      {"arguments are the entry's", bundle::entry, "42", {"-ipc", "vskr_proxy_1_1", "--help"}, 42, k_marker},
      {"imports bound when called", bundle::lazy, "7", {}, 7, k_marker},
      {"no bundle", bundle::missing, "0", {}, 4, ""},
      {"no bundle, arguments", bundle::missing, "0", {"-ipc", "x"}, 4, ""},
      {"bundle link to nothing", bundle::dangling, "0", {}, 4, ""},
      {"bundle not loadable", bundle::not_loadable, "0", {}, 5,
       "cannot open library error {bundle}: invalid ELF header\n"},
      {"no entry", bundle::no_entry, "0", {}, 6, "cannot load symbol VSKRStream, error {bundle}: undefined symbol: VSKRStream\n"},
      {"entry at the address 0", bundle::null_entry, "0", {}, 6,
       "cannot load symbol VSKRStream, error the symbol's address is 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const layout folder;
    folder.copy_launcher();
    const std::string bundle_path = place(folder, c.kind);
    std::string expected = c.out;
    if (const size_t at = expected.find("{bundle}"); at != std::string::npos) expected.replace(at, 8, bundle_path);
    const outcome done = run(folder.launcher(), c.result, c.arguments);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.out, expected);
  }
}

// The bundle is looked for three folders above the launcher's own, and only
// there: bundles without the entry at the levels in between are never taken.
TEST(VskrStream, TakesTheBundleThreeFoldersUp) {
  struct Case {
    const char* name;
    bool bundle_in_place;
    int64_t status;
    std::string out;
  };
  const Case cases[] = {
      {"bundle in place", true, 42, k_marker},
      {"bundles only at the wrong levels", false, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const layout folder;
    folder.copy_launcher();
    for (const char* wrong : {"vskr_stream.app", "vskr_stream.app/Contents", "vskr_stream.app/Contents/MacOS"})
      folder.link_bundle(STREAM_BUNDLE_NO_ENTRY, std::string(wrong) + "/vskr_desktop.so");
    if (c.bundle_in_place) place(folder, bundle::entry);
    const outcome done = run(folder.launcher(), "42");
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.out, c.out);
  }
}

// A symbolic link to the launcher takes the bundle beside the file it points
// to, not beside the link: the launcher goes by its real path. So a layout
// must hold a copy of the launcher (or a hard link), never a symbolic link.
TEST(VskrStream, LinkedLauncherTakesTheBundleBesideItsTarget) {
  const layout built;
  built.copy_launcher();
  place(built, bundle::entry);
  const layout linked;
  linked.link_launcher(built.launcher());
  place(linked, bundle::no_entry);

  const outcome done = run(linked.launcher(), "42");
  EXPECT_EQ(done.status, 42);
  EXPECT_EQ(done.out, k_marker);
}

// The launcher's own path: the kernel cannot name an executable whose path
// is longer than its page-sized buffer (1), and an executable run from
// memory has a name that is no path (2). That real path holds no "/" (3)
// cannot happen on Linux: realpath only makes absolute paths.
TEST(VskrStream, OwnPathThatCannotBeReadOrResolved) {
  const layout folder;
  {
    SCOPED_TRACE("path longer than the kernel names");
    // Each path the test names stays below PATH_MAX; the link between the
    // two halves makes the real one longer.
    std::string names;
    for (int level = 0; level < 15; ++level) names += (level ? "/" : "") + std::string(250, 'a' + level);
    fs::create_directories(folder.file(names));
    fs::create_symlink(folder.file(names), folder.file("deeper"));
    const std::string deep = folder.file("deeper/" + names);
    // The folder's own removal cannot reach below the longest path it names.
    struct lower_half {
      std::string top;
      ~lower_half() { fs::remove_all(top); }
    } const remove{folder.file("deeper/") + std::string(250, 'a')};
    fs::create_directories(deep);
    ASSERT_GT(real(folder.file(names)).size() + 1 + names.size(), 4096u);
    fs::copy_file(VSKR_STREAM_PATH, deep + "/vskr_stream");
    const outcome done = run(deep + "/vskr_stream", "42");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
  }
  {
    SCOPED_TRACE("executable in memory");
    const int memory = ::memfd_create("vskr_stream", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    const std::string image = vexa_testing::read_file(VSKR_STREAM_PATH);
    ASSERT_EQ(::write(memory, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    const std::set<int> keep{memory};
    const outcome done = run("/proc/self/fd/" + std::to_string(memory), "42", {}, &keep);
    ::close(memory);
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.out, "");
  }
}

}  // namespace
