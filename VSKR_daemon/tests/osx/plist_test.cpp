#include "daemon/plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support.h"

namespace {

namespace plist = vexa::plist;

const char* const k_header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";

TEST(Plist, EntriesHaveTheirExactLines) {
  const char* const none[] = {nullptr, "after the end"};
  const char* const two[] = {"--service-agent", "a&b", nullptr};
  struct row {
    const char* what;
    std::string entry;
    std::string expected;
  };
  const row rows[] = {
      {"string", plist::key_string("Label", "com.vskr_daemon.helper_agent"),
       "<key>Label</key>\n<string>com.vskr_daemon.helper_agent</string>"},
      {"escaped key and value", plist::key_string("a&b<c>", "x & y < z > w"),
       "<key>a&amp;b&lt;c&gt;</key>\n<string>x &amp; y &lt; z &gt; w</string>"},
      {"characters XML does not allow", plist::key_string("k\x01", "bell\x07 tab\t"),
       "<key>k</key>\n<string>bell tab\t</string>"},
      {"empty string", plist::key_string("", ""), "<key></key>\n<string></string>"},
      {"true", plist::key_bool("KeepAlive", true), "<key>KeepAlive</key>\n<true/>"},
      {"false", plist::key_bool("RunAtLoad", false), "<key>RunAtLoad</key>\n<false/>"},
      {"array", plist::key_array("ProgramArguments", {"/opt/vskr_daemon", "--service"}),
       "<key>ProgramArguments</key>\n<array>\n\t<string>/opt/vskr_daemon</string>\n\t<string>--service</string>\n</array>"},
      {"empty array", plist::key_array("WatchPaths", {}), "<key>WatchPaths</key>\n<array>\n</array>"},
      {"C strings", plist::key_array_cstr("A", two),
       "<key>A</key>\n<array>\n\t<string>--service-agent</string>\n\t<string>a&amp;b</string>\n</array>"},
      {"C strings, null first", plist::key_array_cstr("A", none), "<key>A</key>\n<array>\n</array>"},
      {"no C string list", plist::key_array_cstr("A", nullptr), "<key>A</key>\n<array>\n</array>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.entry, r.expected);
  }
}

TEST(Plist, ElementAppendsAndWritesItsNameUnchanged) {
  std::string out = "before ";
  plist::element(out, "integer", "1<2");
  EXPECT_EQ(out, "before <integer>1&lt;2</integer>");
}

TEST(Plist, DocumentWrapsEntriesAndEndsWithoutALineEnd) {
  EXPECT_EQ(plist::document({}), std::string(k_header) + "</dict>\n</plist>");
  EXPECT_EQ(plist::document({plist::key_bool("A", true), plist::key_string("B", "b")}),
            std::string(k_header) + "<key>A</key>\n<true/>\n<key>B</key>\n<string>b</string>\n</dict>\n</plist>");
}

// The documents are what the system's own readers take: an XML parser and
// a property-list reader, which gives back every key in order with its value.
TEST(Plist, DocumentsReadBackWithTheSystemsPropertyListReader) {
  const char* const arguments[] = {nullptr};
  struct row {
    const char* what;
    std::string document;
    const char* read_back;  // the reader's value as JSON, keys in document order
  };
  const row rows[] = {
      {"empty", plist::document({}), "{}"},
      {"job file",
       plist::document({plist::key_string("Label", "com.vskr_daemon.helper_agent"),
                        plist::key_array("ProgramArguments",
                                         {"/opt/quoronline/VSKR Daemon/vskr_daemon", "--service-agent"}),
                        plist::key_array("LimitLoadToSessionType", {"Aqua", "LoginWindow"}),
                        plist::key_bool("RunAtLoad", false), plist::key_bool("KeepAlive", true),
                        plist::key_array("WatchPaths", {"/var/lib/quoronline/VSKRRuntime/agentstart"}),
                        plist::key_string("StandardErrorPath", "/dev/null")}),
       R"({"Label": "com.vskr_daemon.helper_agent", )"
       R"("ProgramArguments": ["/opt/quoronline/VSKR Daemon/vskr_daemon", "--service-agent"], )"
       R"("LimitLoadToSessionType": ["Aqua", "LoginWindow"], "RunAtLoad": false, "KeepAlive": true, )"
       R"("WatchPaths": ["/var/lib/quoronline/VSKRRuntime/agentstart"], "StandardErrorPath": "/dev/null"})"},
      {"empty arrays and escapes",
       plist::document({plist::key_array("Empty", {}), plist::key_array_cstr("None", arguments),
                        plist::key_string("a&b<c", "x & y < z"), plist::key_array("L", {"1 < 2 & 3"})}),
       R"({"Empty": [], "None": [], "a&b<c": "x & y < z", "L": ["1 < 2 & 3"]})"},
  };
  vexa_testing::temp_folder folder;
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(rows); ++i) {
    files.push_back(folder.file("document" + std::to_string(i) + ".plist"));
    vexa_testing::write_file(files.back(), rows[i].document);
    EXPECT_EQ(rows[i].document.substr(rows[i].document.size() - 8), "</plist>") << rows[i].what;
  }
  // xmllint fails the run (and run_tool the test) on any document that is
  // not well-formed.
  std::string lint = "xmllint --noout";
  for (const auto& file : files) lint += " '" + file + "'";
  vexa_testing::run_tool(lint, "");

  const auto read_back = vexa_testing::python_lines(
      "import json, plistlib, sys\n"
      "for path in sys.stdin.read().split('\\n')[:-1]:\n"
      "    with open(path, 'rb') as f:\n"
      "        print(json.dumps(plistlib.load(f, fmt=plistlib.FMT_XML)))\n",
      files);
  ASSERT_EQ(read_back.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(read_back[i], rows[i].read_back);
  }
}

}  // namespace
