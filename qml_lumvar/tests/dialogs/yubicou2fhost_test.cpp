/*
 * Tests the U2F authentication that starts an outside tool once for each registered key and turns
 * its answers into one result. A Python stub takes the tool's place in a temporary folder: it
 * follows a scenario file and writes down each start, so a test can check the result, the number
 * of starts and what the tool was given. The fixture writes stub and scenario, runs the request
 * and waits for its future. Process ids from the record show whether anything the tool started is
 * still alive, and the caught log lines show what was logged.
 */
#include "qml_lumvar/dialogs/yubicou2fhost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/text/text.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quorjson::element;

// An outer limit for a run's future. It should never be reached; it makes a stuck run fail instead
// of holding up the test program.
constexpr int64_t generous_ms = 60000;

// Stands in for the outside tool: each start takes the next row of
// scenario.json beside it (the last one again when they run out), records
// its arguments, input and process ids in calls.jsonl, and answers as the
// row says: output lines, an optional child that keeps the output open, a
// sleep and an exit status.
const char* const stub_body = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "scenario.json")) as f:
    rows = json.load(f)
calls_path = os.path.join(here, "calls.jsonl")
try:
    with open(calls_path) as f:
        done = sum(1 for _ in f)
except FileNotFoundError:
    done = 0
row = rows[min(done, len(rows) - 1)]
call = {"args": sys.argv[1:], "input": sys.stdin.read(), "pid": os.getpid()}
if row.get("child"):
    child = os.fork()
    if child == 0:
        time.sleep(3600)
        os._exit(0)
    call["child"] = child
# In the program's JSON dialect, whose strings know no escape but \u.
def text(value):
    if isinstance(value, str):
        return '"' + "".join(c if " " <= c < "\x7f" and c not in '"\\' else "\\u%04x" % ord(c) for c in value) + '"'
    if isinstance(value, list):
        return "[" + ",".join(text(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(text(k) + ":" + text(v) for k, v in value.items()) + "}"
    return json.dumps(value)
with open(calls_path, "a") as f:
    f.write(text(call) + "\n")
for line in row.get("output", []):
    print(line)
sys.stdout.flush()
time.sleep(row.get("sleep", 0))
sys.exit(row.get("status", 0))
)PY";

element json(const std::string& text) {
  element parsed;
  quorjson::parse(parsed, text);
  return parsed;
}

// One start of the stub.
element row(int status, const std::vector<std::string>& lines, int sleep = 0, bool child = false) {
  element r;
  r.get("status").make_number() = status;
  // Each get of "output[]" adds a new item to the array, so the lines keep their order.
  for (const std::string& line : lines) r.get("output[]").make_string() = line;
  // Matters when there are no lines: output is then an empty array and not missing. Items already
  // added stay.
  r.get("output").make_array();
  r.get("sleep").make_number() = sleep;
  // Written as a number; the stub only asks whether it is true, and 0 counts as false in Python.
  r.get("child").make_number() = child ? 1 : 0;
  return r;
}

// The stub answers its first start with the first row, its second with the second, and repeats the
// last row after that. One row is thus enough for a tool that fails the same way for every key.
std::string scenario(const std::vector<element>& rows) {
  element all;
  all.make_array() = rows;
  return all.to_javascript();
}

// Dots in the path build nested objects. Results are compared as whole texts, so learn_more has to
// exist although no text is assigned to it.
element error(const char* code, const std::string& description) {
  element result;
  result.get("result.code").make_string() = code;
  result.get("result.description").make_string() = description;
  result.get("result.learn_more").make_string();
  return result;
}
element internal(const std::string& description) { return error("INTERNAL_ERROR", description); }
element user(const std::string& description) { return error("USER_ERROR", description); }
// raw is the tool's own text, spacing included, and not a text written anew from the parsed
// answer.
element success(const std::string& raw) {
  element result;
  result.get("result.code").make_string() = "OK";
  result.get("raw").make_string() = raw;
  return result;
}

// A complete answer, with the three members the caller requires. The value sig-secret doubles as a
// marker that the first test looks for in the log.
const std::string answer = R"({"signatureData": "sig-secret", "clientData": "cd", "keyHandle": "kh"})";
const std::string key = R"({"keyHandle": "k1", "version": "U2F_V2"})";
const std::string timed_out = "YubiKey authentication attempt timed out. Please try again.";
const std::string no_match = "YubiKey does not match any registered devices. Please check the key and try again.";

// keys is pasted in as JSON text, so a case can also pass something that isn't an array, such as
// "{}".
std::string request_with(const std::string& keys) {
  return R"({"appId": "https://login.example", "challenge": "ch1", "registeredKeys": )" + keys + "}";
}
// For a count of 2 this gives an array with the same key twice; the cases only need the number of
// attempts.
std::string keys(int count) {
  std::vector<std::string> list(static_cast<size_t>(count), key);
  return "[" + vexa::join_tokens(", ", list) + "]";
}

std::vector<element> calls_in(const vexa_testing::temp_folder& folder) {
  std::vector<element> calls;
  // The stub creates this file at its first start, so a missing file means that the tool never
  // ran.
  if (::access(folder.file("calls.jsonl").c_str(), F_OK) != 0) return calls;
  std::vector<std::string> lines;
  vexa::tokenize(&lines, vexa_testing::read_file(folder.file("calls.jsonl")), "\n");
  // Each record ends in a line feed, so the piece after the last one is empty and has to be left
  // out.
  for (const std::string& line : lines)
    if (!line.empty()) calls.push_back(json(line));
  return calls;
}

// Gone, or a zombie nobody has reaped yet.
bool wait_ended(int pid) {
  // 2400 rounds of 25 ms make about 60 seconds.
  for (int i = 0; i < 2400; ++i) {
    // Signal 0 sends nothing and only asks whether the process can be signalled. A zombie still
    // answers, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = vexa_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line looks like "123 (python3) Z 1 ...". The name may itself hold spaces or brackets, so
    // the state letter is found from the last ") " and not by counting fields.
    const size_t name_end = stat.rfind(") ");
    if (name_end != std::string::npos && stat.compare(name_end + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A new object is made for each test, so every test starts with an empty folder and no caught
// lines.
class u2f_test : public ::testing::Test {
protected:
  // Writes the stub with mode into the folder, and its scenario.
  void install_stub(const std::string& rows, mode_t mode = 0755) {
    const std::string path = folder_.file("yubicou2fhost");
    // The interpreter line has to be the very first bytes of the file, or the system couldn't
    // start the stub as a program.
    vexa_testing::write_file(path, "#!" + vexa_testing::python_command() + "\n" + stub_body);
    // The mode is set explicitly, since that of a newly written file depends on the process's
    // umask. A failed ASSERT ends only this method; the calling test goes on.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // The stub looks for its scenario beside its own file, so both go into the same folder.
    vexa_testing::write_file(folder_.file("scenario.json"), rows);
  }

  element run(const std::string& request, int64_t wait_seconds = 30) {
    yubicou2fhost::u2f_options options;
    options.wait_seconds = wait_seconds;
    const vexa::fut<element> result = yubicou2fhost::run_external_u2f(json(request), folder_.path(), options);
    // The run goes on in the background, and its processes have to be finished before the caller
    // reads their records.
    EXPECT_TRUE(result.wait(generous_ms, false));
    // get is called only on a future that was set. In other cases the empty element differs from
    // every expected result, so the caller's comparison fails too.
    return result.status() == vexa::fut_set ? result.get() : element();
  }

  vexa_testing::temp_folder folder_;
  vexa_testing::log_catcher log_{{"u2f: "}};
};

TEST_F(u2f_test, every_request_and_answer_ends_in_one_result) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<element> rows;  // none: no tool in the folder
    element result;
    // How many times the tool has to start. Together with the result this shows which answers end
    // the run and which move on to the next key.
    size_t calls;
    // Limits the wait for the tool. The cases that hang set it to 1 so that they end quickly; the
    // others keep the larger limit for slow machines.
    int64_t wait_seconds = 30;
  };
  // The success text for these lines has one space in place of each line break.
  const std::vector<std::string> multiline_answer = {"{", R"("signatureData": "sig-secret",)",
                                                     R"("clientData": "cd",)", R"("keyHandle": "kh")", "}"};
  // 70 KiB of padding takes the answer above the limit. Its code -6 would send the run on to the
  // second key if the text were read whole, so one call and a parse error show that it wasn't.
  const std::string long_answer = R"({"code": -6, "pad": ")" + std::string(70 * 1024, 'a') + "\"}";
  // Codes -5 and -2 end the run at once, while -6, -7 and other codes such as -4 or 3 move on to
  // the next key. A time-out outlasts a later "no match": -7 and then -6 still reports the
  // time-out. An answer that doesn't parse or lacks a member ends the run after one call. An
  // attempt that hangs is cut off and counts as a failed key, so the next key can still succeed.
  const Case cases[] = {
      {"no challenge", R"({"appId": "a", "registeredKeys": [{}]})", {row(0, {answer})},
       internal("missing key: challenge"), 0},
      {"appId not a string", R"({"appId": 5, "challenge": "c", "registeredKeys": [{}]})", {row(0, {answer})},
       internal("invalid key: appId"), 0},
      {"empty appId", R"({"appId": "", "challenge": "c", "registeredKeys": [{}]})", {row(0, {answer})},
       internal("empty: appId"), 0},
      {"not an object", "[1]", {row(0, {answer})}, internal("missing key: appId"), 0},
      {"no keys member", R"({"appId": "a", "challenge": "c"})", {row(0, {answer})},
       internal("missing key: registeredKeys"), 0},
      {"keys not an array", request_with("{}"), {row(0, {answer})}, internal("invalid key: registeredKeys"), 0},
      {"empty key array", request_with("[]"), {row(0, {answer})},
       user("No YubiKeys are registered for authentication."), 0},
      {"keys that are no objects", request_with(R"([1, "k", [2]])"), {row(0, {answer})},
       user("No YubiKeys are registered for authentication."), 0},
      {"no tool", request_with(keys(1)), {}, internal("failed to locate u2f external process"), 0},
      {"first key", request_with(keys(1)), {row(0, {answer})}, success(answer), 1},
      {"second key after no match", request_with(keys(2)), {row(1, {R"({"code": -6})"}), row(0, {answer})},
       success(answer), 2},
      {"time-out then no match", request_with(keys(2)), {row(1, {R"({"code": -7})"}), row(1, {R"({"code": -6})"})},
       user(timed_out), 2},
      {"no match twice", request_with(keys(2)), {row(1, {R"({"code": -6})"})}, user(no_match), 2},
      {"time-out on the last key", request_with(keys(1)), {row(1, {R"({"code": -7})"})}, user(timed_out), 1},
      {"no key inserted ends at once", request_with(keys(3)), {row(1, {R"({"code": -5})"})},
       user("No YubiKey inserted. Please enter key and try again."), 1},
      {"communication failure", request_with(keys(2)), {row(1, {R"({"code": -2})"})},
       internal("failed to communicate with yubikey, possible duplicate process already running"), 1},
      {"another code on the last key", request_with(keys(2)), {row(1, {R"({"code": -4})"})},
       internal("failed to perform U2F authentication"), 2},
      {"another code, then success", request_with(keys(2)), {row(1, {R"({"code": 3})"}), row(0, {answer})},
       success(answer), 2},
      {"answer over several lines", request_with(keys(1)), {row(0, multiline_answer)},
       success("{ \"signatureData\": \"sig-secret\", \"clientData\": \"cd\", \"keyHandle\": \"kh\" }"), 1},
      {"empty keyHandle", request_with(keys(1)),
       {row(0, {R"({"signatureData": "s", "clientData": "cd", "keyHandle": ""})"})}, internal("empty: keyHandle"),
       1},
      {"signature not a string", request_with(keys(1)),
       {row(0, {R"({"signatureData": 5, "clientData": "cd", "keyHandle": "kh"})"})},
       internal("invalid key: signatureData"), 1},
      {"answer without clientData", request_with(keys(1)), {row(0, {R"({"signatureData": "s", "keyHandle": "k"})"})},
       internal("missing key: clientData"), 1},
      {"failure without code", request_with(keys(2)), {row(1, {R"({"error": -6})"})}, internal("missing key: code"),
       1},
      {"code not a number", request_with(keys(2)), {row(1, {R"({"code": "-6"})"})}, internal("invalid key: code"),
       1},
      {"not JSON", request_with(keys(2)), {row(0, {"signature: s"})}, internal("failed to parse json"), 1},
      {"no output", request_with(keys(2)), {row(1, {})}, internal("failed to parse json"), 1},
      {"more than 64 KiB", request_with(keys(2)), {row(1, {long_answer})}, internal("failed to parse json"), 1},
      {"hang", request_with(keys(1)), {row(0, {}, 3600)}, internal("failed to perform U2F authentication"), 1, 1},
      {"hang, then success", request_with(keys(2)), {row(0, {}, 3600), row(0, {answer})}, success(answer), 2, 1},
      {"grandchild keeps the output", request_with(keys(1)), {row(0, {answer}, 0, true)},
       internal("failed to perform U2F authentication"), 1, 1},
  };
  for (const Case& c : cases) {
    // The stub chooses its row by counting the lines of calls.jsonl, so a record left from the
    // case before would make it start at the wrong row. A stub left behind would answer in the
    // case that needs an empty folder.
    SCOPED_TRACE(c.name);
    ::unlink(folder_.file("calls.jsonl").c_str());
    ::unlink(folder_.file("yubicou2fhost").c_str());
    if (!c.rows.empty()) install_stub(scenario(c.rows));
    // Comparing the texts checks every member at once and prints both sides when they differ.
    EXPECT_EQ(run(c.request, c.wait_seconds).to_javascript(), c.result.to_javascript());
    const std::vector<element> calls = calls_in(folder_);
    EXPECT_EQ(calls.size(), c.calls);
    // Nothing the tool started outlives its attempt.
    for (const element& call : calls) {
      // Only the case with a child records a second process. That child sleeps for an hour with
      // the output held open, so it ends in time only if the run stops it as well.
      for (const char* started : {"pid", "child"}) {
        const element* pid = call.c_get(started);
        if (pid && pid->c_number()) {
          EXPECT_TRUE(wait_ended(static_cast<int>(*pid->c_number()))) << started;
        }
      }
    }
  }
  // Looks at the lines of all cases together, as the catcher lives as long as the test. A
  // signature must not reach the log, whether the attempt succeeded or failed.
  for (const std::string& line : log_.snapshot()) EXPECT_EQ(line.find("sig-secret"), std::string::npos) << line;
}

TEST_F(u2f_test, each_key_gets_the_arguments_and_its_own_input_in_name_order) {
  // The first answer is "no match", which makes the run go on to the second key so that both
  // inputs are recorded.
  install_stub(scenario({row(1, {R"({"code": -6})"}), row(0, {answer})}));
  // The list mixes two usable keys with the number 7, which gets no start of its own. The first
  // key has a challenge of its own and a numeric member.
  const std::string request = request_with(
      R"([{"version": "U2F_V2", "keyHandle": "k1", "challenge": "old", "n": 5}, 7, {"keyHandle": "k&2 \u0022q\u0022"}])");
  EXPECT_EQ(run(request).to_javascript(), success(answer).to_javascript());
  const std::vector<element> calls = calls_in(folder_);
  // Has to stop the test here, because the lines below index both calls.
  ASSERT_EQ(calls.size(), 2U);
  // The origin after -o is the request's appId, the same for each key.
  const std::string arguments = R"(["-aauthenticate","-o","https://login.example"])";
  EXPECT_EQ(calls[0].c_get("args")->to_javascript(), arguments);
  EXPECT_EQ(calls[1].c_get("args")->to_javascript(), arguments);
  // The request's challenge "ch1" replaces the key's "old", and the member n isn't passed on.
  EXPECT_EQ(calls[0].c_get("input")->to_stdstring(), R"({"challenge":"ch1","keyHandle":"k1","version":"U2F_V2"})");
  EXPECT_EQ(calls[1].c_get("input")->to_stdstring(), R"({"challenge":"ch1","keyHandle":"k\u00262 \u0022q\u0022"})");
}

TEST_F(u2f_test, a_tool_the_owner_may_not_execute_is_made_executable) {
  // 0644 lets nobody execute the file, so the tool can't start until its mode is changed.
  install_stub(scenario({row(0, {answer})}), 0644);
  EXPECT_EQ(run(request_with(keys(1))).to_javascript(), success(answer).to_javascript());
  struct stat info {};
  ASSERT_EQ(::stat(folder_.file("yubicou2fhost").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits, so the mode must be
  // exactly 0755 with nothing further set.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
}

// A program of that name on the PATH is never run.
TEST_F(u2f_test, the_tool_is_looked_for_beside_the_program_only) {
  // The stub is ready to run here and would answer with success, so the error expected below can
  // only mean that it wasn't found.
  install_stub(scenario({row(0, {answer})}));
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (folder_.path() + ":" + old_path).c_str(), 1);
  // Called without a folder, so the tool is looked for beside the running test program. The test
  // therefore needs that no file of this name lies there.
  const vexa::fut<element> result = yubicou2fhost::run_external_u2f(json(request_with(keys(1))));
  // PATH may only be put back once the run has ended; a search that came later would otherwise
  // miss the changed value.
  EXPECT_TRUE(result.wait(generous_ms, false));
  ::setenv("PATH", old_path.c_str(), 1);
  // Comes after PATH is restored, so that stopping here can't leave the changed value to later
  // tests.
  ASSERT_EQ(result.status(), vexa::fut_set);
  EXPECT_EQ(result.get().to_javascript(), internal("failed to locate u2f external process").to_javascript());
  EXPECT_TRUE(calls_in(folder_).empty());
  const std::vector<std::string> lines = log_.snapshot();
  // The log names the full path that was tried, which tells whoever reads it where the tool has to
  // be put.
  const std::string missing = "u2f: missing file: " + vexa::dirname(vexa::get_exe_path()) + "/yubicou2fhost";
  EXPECT_NE(std::find(lines.begin(), lines.end(), missing), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "u2f: error: [INTERNAL_ERROR] failed to locate u2f external process"),
            lines.end());
}

}  // namespace
