#include "update/crash/error_report_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/compact_file.h"
#include "base/core/exception.h"
#include "testing/support.h"

namespace {

using vexa_testing::temp_folder;

TEST(error_report_pack, MinimizeKeepsWhatCameAfterTheLastUpload) {
  const std::string long_text(10000, 'a');
  struct Case {
    const char* name;
    std::string summary;
    size_t limit;
    bool result;
    std::string expected;
  };
  const Case cases[] = {
      {"the last record after the upload, the ones before it counted", "agent:1\nx\nupload:T\nagent:2\ny\nagent:3\nz\n",
       0, true, "agent:3\nz\nskipped:1\n"},
      {"a text that ends with the upload line holds nothing new", "agent:1\nx\nupload:T\n", 0, false,
       "agent:1\nx\nupload:T\n"},
      {"without an upload line the last record is kept", "agent:1\nx\nagent:2\ny\n", 0, true,
       "agent:2\ny\nskipped:1\n"},
      {"a single record from the start stays whole", "agent:1\nx\n", 0, true, "agent:1\nx\n"},
      {"what follows an upload line without a record", "agent:1\nupload:T\r\nnote\r", 0, true, "note\r"},
      {"carriage returns end lines too", "agent:1\rupload:T\ragent:2\r\ny", 0, true, "agent:2\r\ny"},
      {"a text beginning like a record only inside a line is not one", "x agent:1\nupload:T\ny", 0, true, "y"},
      {"a long text is clipped around its middle", long_text, 6144, true,
       std::string(3072, 'a') + "\nclipped:3856\n" + std::string(3072, 'a')},
      {"a limit of 1 clips nothing", long_text, 1, true, long_text},
      {"a text of the limit's length stays", std::string(6144, 'b'), 6144, true, std::string(6144, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string summary = c.summary;
    EXPECT_EQ(vexa::error_reporting_minimize(summary, c.limit), c.result);
    EXPECT_EQ(summary, c.expected);
  }
}

TEST(error_report_pack, CompactFileIsReadByGzip) {
  temp_folder folder;
  const std::vector<std::string> paths = {folder.file("a.crash"), folder.file("empty.minicrash"),
                                          folder.file("b.minicrash"), folder.file("c.minicrash")};
  vexa_testing::write_file(paths[0], std::string("\0\1full", 6));
  vexa_testing::write_file(paths[1], "");
  vexa_testing::write_file(paths[2], "agent:b\n");
  vexa_testing::write_file(paths[3], "agent:c\n");
  const vexa::compact_report report = vexa::compact_error_files(paths);
  EXPECT_EQ(report.summary_source, paths[2]);
  uint64_t raw = 0;
  for (const std::string& path : paths) raw += 8 + path.size() + vexa_testing::read_file(path).size();
  EXPECT_EQ(report.raw_size, raw);

  vexa_testing::write_file(folder.file("report.gzt"), report.data);
  EXPECT_EQ(update_testing::compact_file_records(folder.file("report.gzt")),
            (std::vector<std::string>{paths[0] + " 6 000166756c6c", paths[1] + " 0 ", paths[2] + " 8 6167656e743a620a",
                                      paths[3] + " 8 6167656e743a630a"}));
  EXPECT_THROW(vexa::compact_error_files({folder.file("missing.dmp")}), vexa::exception);
}

TEST(error_report_pack, GzipTextUnpacks) {
  temp_folder folder;
  vexa_testing::write_file(folder.file("s.gz"), vexa::gzip_text("agent:x\nline\n"));
  EXPECT_EQ(vexa_testing::python_lines("import gzip, sys\nprint(repr(gzip.open(sys.stdin.readline().strip()).read()))\n",
                                       {folder.file("s.gz")}),
            (std::vector<std::string>{"b'agent:x\\nline\\n'"}));
}

}  // namespace
