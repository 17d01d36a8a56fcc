#include "platform_testing/recording_stub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

using platform_testing::recording_stub;
using platform_testing::stub_answer;
using strings = std::vector<std::string>;

// A started command, its standard output on a pipe.
struct started {
  pid_t pid = -1;
  int out = -1;
};

started start(strings command, const std::function<void()>& in_child = {}) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_ends[1], 1);
    if (in_child) in_child();
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  return {pid, pipe_ends[0]};
}

std::string read_until(int fd, size_t length) {
  std::string text;
  char buffer[256];
  for (ssize_t n; text.size() < length && (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Exit code, or 1000 + the signal that ended it.
int finish(started run) {
  int status = 0;
  ::waitpid(run.pid, &status, 0);
  ::close(run.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

struct outcome {
  int status;
  std::string output;
  bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const outcome& o) { return out << o.status << " \"" << o.output << "\""; }

outcome run(strings command) {
  started run = start(std::move(command));
  std::string output = read_until(run.out, std::string::npos);
  return {finish(run), output};
}

strings with(strings command, const strings& args) {
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

class RecordingStub : public testing::Test {
protected:
  vexa_testing::temp_folder folder_;
  recording_stub stub_{folder_.path()};
};

TEST_F(RecordingStub, AnswersInOrderTheLastOneRepeatingAndRecordsEachCall) {
  stub_.script({stub_answer::exit(0, "501\n"), stub_answer::exit(3, " two\tparts \\ end"),
                stub_answer::exit(70)});
  struct row {
    strings args;
    outcome expected;
  };
  const row rows[] = {
      {{"-u", "anna"}, {0, "501\n"}},
      {{}, {3, " two\tparts \\ end"}},
      {{"say \"hi\"", "back\\slash", "line\nend\x01"}, {70, ""}},
      {{"again"}, {70, ""}},
  };
  for (const auto& r : rows) EXPECT_EQ(run(with(stub_.command(), r.args)), r.expected);

  auto calls = stub_.calls();
  ASSERT_EQ(calls.size(), std::size(rows));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].args(), rows[i].args);
    EXPECT_EQ(calls[i].argv.at(0), recording_stub::program());
    EXPECT_EQ(calls[i].uid, ::getuid());
  }
}

TEST_F(RecordingStub, ClearedCallsStartTheAnswersAgainAndTwoStubsKeepApart) {
  recording_stub other(folder_.path(), "other");
  stub_.script({stub_answer::exit(1), stub_answer::exit(2)});
  other.script({stub_answer::exit(9)});
  EXPECT_EQ(run(stub_.command()).status, 1);
  EXPECT_EQ(run(other.command()).status, 9);
  EXPECT_EQ(run(stub_.command()).status, 2);
  EXPECT_EQ(stub_.calls().size(), 2u);
  EXPECT_EQ(other.calls().size(), 1u);
  stub_.clear_calls();
  EXPECT_TRUE(stub_.calls().empty());
  EXPECT_EQ(run(stub_.command()).status, 1);
}

TEST_F(RecordingStub, ScriptInTheEnvironmentServesTheBareProgram) {
  stub_.script({stub_answer::exit(4, "from env")});
  std::string setting = stub_.script_path();
  started run = start({recording_stub::program(), "x"}, [&] { ::setenv("QUOR_STUB_SCRIPT", setting.c_str(), 1); });
  EXPECT_EQ(read_until(run.out, std::string::npos), "from env");
  EXPECT_EQ(finish(run), 4);
  ASSERT_EQ(stub_.calls().size(), 1u);
  EXPECT_EQ(stub_.calls()[0].args(), strings{"x"});
}

TEST_F(RecordingStub, WithoutAScriptItSaysSoAndFails) {
  started run = start({recording_stub::program()}, [] { ::unsetenv("QUOR_STUB_SCRIPT"); });
  EXPECT_EQ(finish(run), 125);
  EXPECT_TRUE(stub_.calls().empty());
}

// A staying answer prints, then runs until killed, also when its caller
// ignores the signal.
TEST_F(RecordingStub, StayingAnswerRunsUntilASignalEndsIt) {
  stub_.script({stub_answer::stay_running("up\n")});
  for (bool ignoring : {false, true}) {
    SCOPED_TRACE(ignoring);
    stub_.clear_calls();
    started run = start(stub_.command(), [&] {
      if (ignoring) ::signal(SIGTERM, SIG_IGN);
    });
    EXPECT_EQ(read_until(run.out, 3), "up\n");
    ASSERT_TRUE(stub_.wait_for_calls(1));
    EXPECT_EQ(stub_.calls()[0].pid, run.pid);
    int status = 0;
    EXPECT_EQ(::waitpid(run.pid, &status, WNOHANG), 0);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(finish(run), 1000 + SIGTERM);
  }
}

// Calls running side by side each take an answer of their own.
TEST_F(RecordingStub, CallsSideBySideTakeDistinctAnswers) {
  std::vector<stub_answer> answers;
  std::set<int> expected;
  for (int code = 1; code <= 12; ++code) {
    answers.push_back(stub_answer::exit(code));
    expected.insert(code);
  }
  stub_.script(answers);
  std::vector<started> runs;
  for (size_t i = 0; i < answers.size(); ++i) runs.push_back(start(stub_.command()));
  std::set<int> seen;
  for (auto& r : runs) seen.insert(finish(r));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(stub_.calls().size(), answers.size());
}

TEST_F(RecordingStub, RecordsTheUidItRunsUnder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the stub as another user";
  // Let the other user through to the script and the log.
  ::chmod(folder_.path().c_str(), 0711);
  const uid_t nobody = 65534;
  stub_.script({stub_answer::exit(0, "ok")});
  started run = start(stub_.command(), [&] {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
  });
  EXPECT_EQ(read_until(run.out, std::string::npos), "ok");
  EXPECT_EQ(finish(run), 0);
  ASSERT_EQ(stub_.calls().size(), 1u);
  EXPECT_EQ(stub_.calls()[0].uid, nobody);
}

}  // namespace
