/*
 * Checks which job files read_job_file accepts and how it classifies those it refuses. Each case
 * builds one file system object in a folder of its own and reads it by its absolute path. The
 * refusals fall into three kinds: untrusted for owner, mode or file type, missing for a path that
 * leads to nothing, and malformed for name, content or size.
 */
#include "launchd/job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support.h"

namespace {

using launchd::file_refusal;

// A minimal valid job. Its label matches the file name "com.example.job.plist", so in cases with
// that name only the property under test can cause a refusal.
const char k_job[] =
    "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.job</string>"
    "<key>ProgramArguments</key><array><string>/bin/true</string></array></dict></plist>";

// Needs root, since the accepted files must belong to root and one case gives its file away with
// chown.
TEST(JobFileTest, ReadsOnlyRootsOwnJobFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  // Without a refusal the file must be read and yield the label. make receives the full path and
  // creates whatever should stand there, or nothing.
  struct Case {
    const char* name;
    std::string file;  // under the folder
    void (*make)(const std::string& path);
    std::optional<file_refusal> refusal;
    const char* reason;
  };
  // Used where the file name alone decides. It captures nothing, which lets it convert to the
  // function pointer in Case.
  const auto write_job = [](const std::string& path) { vexa_testing::write_file(path, k_job); };
  const Case cases[] = {
      {"root's, 0644", "com.example.job.plist", [](const std::string& path) {
         vexa_testing::write_file(path, k_job);
         ::chmod(path.c_str(), 0644);
       }, std::nullopt, ""},
      {"read-only for all", "com.example.job.plist", [](const std::string& path) {
         vexa_testing::write_file(path, k_job);
         ::chmod(path.c_str(), 0444);
       }, std::nullopt, ""},
      {"another owner", "com.example.job.plist", [](const std::string& path) {
         vexa_testing::write_file(path, k_job);
         ASSERT_EQ(::chown(path.c_str(), 501, 0), 0);
       }, file_refusal::untrusted, "not owned by root"},
      {"group-writable", "com.example.job.plist", [](const std::string& path) {
         vexa_testing::write_file(path, k_job);
         ::chmod(path.c_str(), 0664);
       }, file_refusal::untrusted, "writable by group or others"},
      {"writable by others", "com.example.job.plist", [](const std::string& path) {
         vexa_testing::write_file(path, k_job);
         ::chmod(path.c_str(), 0646);
       }, file_refusal::untrusted, "writable by group or others"},
      {"a link to root's file", "com.example.job.plist", [](const std::string& path) {
         // The target is a file that would pass by itself, so it is the link that must be refused,
         // not what it leads to.
         vexa_testing::write_file(path + ".target", k_job);
         ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
       }, file_refusal::untrusted, "symbolic link"},
      {"a FIFO", "com.example.job.plist", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       file_refusal::untrusted, "no regular file"},
      {"a folder", "com.example.job.plist", [](const std::string& path) { ::mkdir(path.c_str(), 0755); },
       file_refusal::untrusted, "no regular file"},
      {"missing", "com.example.job.plist", [](const std::string&) {}, file_refusal::missing, "No such file"},
      {"named after another label", "com.example.other.plist", write_job, file_refusal::malformed,
       "not named after its label"},
      {"without the suffix", "com.example.job", write_job, file_refusal::malformed, "not named after its label"},
      {"only the suffix", ".plist", write_job, file_refusal::malformed, "not named after its label"},
      {"malformed", "com.example.job.plist", [](const std::string& path) { vexa_testing::write_file(path, "<plist>"); },
       file_refusal::malformed, "ends early"},
      {"too large", "com.example.job.plist", [](const std::string& path) {
         // Adds 2 << 20 = 2097152 blanks behind a valid job. White space there is harmless to the
         // parser, which leaves the size as the reason.
         vexa_testing::write_file(path, std::string(k_job) + std::string(2 << 20, ' '));
       }, file_refusal::malformed, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, as most of them use the same file name and would meet the
    // previous one's file.
    const vexa_testing::temp_folder folder;
    const std::string path = folder.file(c.file);
    c.make(path);
    if (!c.refusal) {
      EXPECT_EQ(launchd::read_job_file(path).label, "com.example.job");
      continue;
    }
    try {
      launchd::read_job_file(path);
      // Reached only when nothing was thrown. Without it, a file read by mistake would let the
      // case pass.
      ADD_FAILURE() << "read";
    } catch (const launchd::refused_file& refusal) {
      EXPECT_EQ(refusal.kind(), *c.refusal);
      EXPECT_NE(refusal.description().find(c.reason), std::string::npos) << refusal.description();
      // The message must name the path as well as the reason, so that a refusal can be traced to
      // its file.
      EXPECT_NE(refusal.description().find(path), std::string::npos) << refusal.description();
    }
  }
}

TEST(JobFileTest, RefusesARelativePath) {
  try {
    launchd::read_job_file("com.example.job.plist");
    ADD_FAILURE() << "read";
  } catch (const launchd::refused_file& refusal) {
    // The name itself fits the label, yet a relative path counts as missing rather than malformed.
    EXPECT_EQ(refusal.kind(), file_refusal::missing);
  }
}

}  // namespace
