/*
 * Checks parse_job, which turns the text of a property list into a job_description or throws.
 * Accepted texts are compared with a complete description, so a key that wrongly leaves a trace
 * fails the case. Refused texts are matched against a fragment of the message. Most texts are put
 * together by plist() from k_label and k_program, and those that test the outer structure are
 * written out in full.
 */
#include "launchd/job.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

using launchd::job_description;
using launchd::parse_job;

// Wraps body in the declaration, document type and outer elements of a usual property list, so the
// parser has to get past these in most cases. Nothing follows the closing tag, which lets a case
// append text of its own.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>";
}

// The label and the program are kept apart so that a case can leave one out, repeat it or swap
// their order.
const std::string k_label = "<key>Label</key><string>com.example.job</string>\n";
const std::string k_program = "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                              "<string>exit 0</string></array>\n";

// The description of a job with nothing but label and program. It loads into "Aqua" sessions,
// which is what the parser must assume when LimitLoadToSessionType is absent.
job_description expected(void (*change)(job_description&) = nullptr) {
  job_description job;
  job.label = "com.example.job";
  job.program_arguments = {"/bin/sh", "-c", "exit 0"};
  job.session_types = {"Aqua"};
  if (change) change(job);
  return job;
}

TEST(JobTest, ReadsTheKeysOfAJob) {
  // job is the whole expected result, including the fields a case does not mention.
  struct Case {
    const char* name;
    std::string text;
    job_description job;
  };
  // KeepAlive and OnDemand set the same field with opposite sense: KeepAlive true and OnDemand
  // false both give keep_alive. A missing session type key gives {"Aqua"}, but an empty array
  // gives an empty list, so the two must not be treated alike. Keys the parser does not know are
  // skipped with their values, however nested.
  const Case cases[] = {
      {"the least a job has", plist(k_label + k_program), expected()},
      {"a per-session agent as the daemon writes it",
       plist("<key>Label</key>\n\t<string>com.example.job</string>\n"
             "\t<key>LimitLoadToSessionType</key>\n\t<array>\n\t\t<string>Aqua</string>\n\t\t<string>LoginWindow</string>\n\t</array>\n" +
             k_program +
             "\t<key>KeepAlive</key>\n\t<false/>\n\t<key>RunAtLoad</key>\n\t<false/>\n\t<key>Debug</key>\n\t<true/>\n"
             "\t<key>WatchPaths</key>\n\t<array>\n\t\t<string>/var/run/agentstart</string>\n\t</array>\n"),
       expected([](job_description& job) {
         // Only these two fields differ from the minimal job. The false values equal the defaults,
         // and Debug leaves no trace.
         job.session_types = {"Aqua", "LoginWindow"};
         job.watch_paths = {"/var/run/agentstart"};
       })},
      {"KeepAlive true keeps it alive", plist(k_label + k_program + "<key>KeepAlive</key><true/>"),
       expected([](job_description& job) { job.keep_alive = true; })},
      {"OnDemand false keeps it alive", plist(k_label + k_program + "<key>OnDemand</key><false/>"),
       expected([](job_description& job) { job.keep_alive = true; })},
      {"OnDemand true does not", plist(k_label + k_program + "<key>OnDemand</key><true/>"), expected()},
      {"RunAtLoad", plist(k_label + k_program + "<key>RunAtLoad</key><true/>"),
       expected([](job_description& job) { job.run_at_load = true; })},
      {"one session type as a string", plist(k_label + k_program + "<key>LimitLoadToSessionType</key><string>LoginWindow</string>"),
       expected([](job_description& job) { job.session_types = {"LoginWindow"}; })},
      {"an empty session type list loads nowhere", plist(k_label + k_program + "<key>LimitLoadToSessionType</key><array/>"),
       expected([](job_description& job) { job.session_types = {}; })},
      {"entities decoded, empty strings kept",
       plist("<key>Label</key><string>com.example.job</string><key>ProgramArguments</key><array>"
             "<string>/bin/echo</string><string>a &amp; b &lt;c&gt;</string><string></string><string/></array>"),
       expected([](job_description& job) { job.program_arguments = {"/bin/echo", "a & b <c>", "", ""}; })},
      {"unknown keys of every kind are skipped",
       plist(k_label + k_program +
             "<key>Nice</key><integer>5</integer><key>Ratio</key><real>0.5</real><key>When</key><date>2020-01-01T00:00:00Z</date>"
             "<key>Blob</key><data>AAEC</data><key>Sockets</key><dict><key>a</key><array><dict/></array></dict>"
             "<!-- a comment -->"),
       expected()},
      {"keys in any order, CR LF line ends", "<plist version=\"1.0\">\r\n<dict>\r\n" + k_program + k_label + "</dict>\r\n</plist>\r\n",
       expected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_job(c.text), c.job);
  }
}

// Covers both texts that are no proper property list and proper lists that describe no usable job.
// Each must throw with a message that contains the fragment.
TEST(JobTest, RefusesWhatIsNoUsableJob) {
  // Seventy arrays inside one another, all closed again, so the depth is the only thing wrong. The
  // test does not pin the exact limit, just that it lies below this depth.
  std::string deep = "<plist><dict>" + k_label + k_program + "<key>Deep</key>";
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  deep += "</dict></plist>";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The "cut off" text ends within the label: the lines before the body take 171 characters, the
  // key and the opening tag 24 more, so 200 leaves "com.e". An unknown element is refused although
  // unknown keys are skipped, and a repeated key is refused even with the same value. "&#0;"
  // decodes to a NUL, at which an argument passed to execve would end early. KeepAlive as a
  // dictionary is refused rather than read as true or false.
  const Case cases[] = {
      {"empty", "", "ends early"},
      {"no XML", "Label = x", "text outside a value"},
      {"cut off", plist(k_label + k_program).substr(0, 200), "ends early"},
      {"another top element", "<dict></dict>", "no property list"},
      {"two values", "<plist><dict/><dict/></plist>", "more than one value"},
      {"an empty property list", "<plist></plist>", "is empty"},
      {"a second property list", "<plist><dict>" + k_label + k_program + "</dict></plist><plist/>", "no property list"},
      {"text after it", plist(k_label + k_program) + "tail", "text outside a value"},
      {"an array at the top", "<plist><array/></plist>", "no dictionary"},
      {"a mismatched end tag", "<plist><dict><key>Label</key><string>x</key></dict></plist>", "closes nothing open"},
      {"an unknown element", plist(k_label + k_program + "<key>X</key><value/>"), "unknown element <value>"},
      {"a key without value", plist(k_label + k_program + "<key>Dangling</key>"), "has no value"},
      {"a value without key", plist(k_label + k_program + "<true/>"), "has no key"},
      {"a key given twice", plist(k_label + k_program + k_label), "given twice"},
      {"an element inside a string", plist("<key>Label</key><string>a<true/></string>" + k_program), "inside <string>"},
      {"text in a boolean", plist(k_label + k_program + "<key>RunAtLoad</key><true>yes</true>"), "holds text"},
      {"text beside values", plist(k_label + "stray" + k_program), "text outside a value"},
      {"a broken tag in strict reading", "<plist><dict><key a=\"<\">Label</key></dict></plist>", "not well-formed"},
      {"nested too deeply", deep, "nests too deeply"},
      {"no label", plist(k_program), "no \"Label\""},
      {"an empty label", plist("<key>Label</key><string></string>" + k_program), "is empty"},
      {"a label that is no string", plist("<key>Label</key><integer>3</integer>" + k_program), "is no string"},
      {"no program", plist(k_label), "no \"ProgramArguments\""},
      {"empty program arguments", plist(k_label + "<key>ProgramArguments</key><array/>"), "\"ProgramArguments\" is empty"},
      {"a relative program", plist(k_label + "<key>ProgramArguments</key><array><string>sh</string></array>"),
       "\"sh\" is no absolute path"},
      {"an empty program", plist(k_label + "<key>ProgramArguments</key><array><string/></array>"), "is no absolute path"},
      {"program arguments as a string", plist(k_label + "<key>ProgramArguments</key><string>/bin/sh</string>"), "is no array"},
      {"a number among the arguments",
       plist(k_label + "<key>ProgramArguments</key><array><string>/bin/sh</string><integer>1</integer></array>"), "is no string"},
      {"a NUL in an argument",
       plist(k_label + "<key>ProgramArguments</key><array><string>/bin/sh</string><string>a&#0;b</string></array>"), "NUL"},
      {"a separate program", plist(k_label + k_program + "<key>Program</key><string>/bin/sh</string>"), "\"Program\" is not supported"},
      {"KeepAlive conditions", plist(k_label + k_program + "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"),
       "conditions are not supported"},
      {"KeepAlive as text", plist(k_label + k_program + "<key>KeepAlive</key><string>yes</string>"), "neither true nor false"},
      {"a relative watched path", plist(k_label + k_program + "<key>WatchPaths</key><array><string>start</string></array>"),
       "\"start\" is no absolute path"},
      {"a session type that is no string",
       plist(k_label + k_program + "<key>LimitLoadToSessionType</key><true/>"), "is no array"},
  };
  // The loop goes on after a failed case, and the trace names the one that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = vexa_testing::thrown_text([&] { parse_job(c.text); });
    // The whole message is shown on failure, since a text may be refused for another reason than
    // the one the case is about.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

}  // namespace
