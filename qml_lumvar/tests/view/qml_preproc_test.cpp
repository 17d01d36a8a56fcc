#include "qml_lumvar/view/qml_preproc.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/exception.h"
#include "flags/item.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

// Flags that only these tests switch.
#define ON_FLAG "2026-12-28 QL-3601 preproc test flag that is on"
#define OFF_FLAG "2026-12-28 QL-3602 preproc test flag that is off"
const flag::item g_on_flag(ON_FLAG, false);
const flag::item g_off_flag(OFF_FLAG, false);
const flag::item g_oracle_flags[] = {
    {"2026-12-28 QL-3610 preproc oracle flag 0", false},
    {"2026-12-28 QL-3611 preproc oracle flag 1", false},
    {"2026-12-28 QL-3612 preproc oracle flag 2", false},
    {"2026-12-28 QL-3613 preproc oracle flag 3", false},
};

// Writes what the tokenizer delivers as "T<newlines>:<text>", "B<newlines>:
// <body>" and "E". Throws the text "boom" for a body that starts with
// "boom", "bad text" for a text that ends in "!", a number for the body
// "number" and the system's exception for "vexa".
class recorder : public lumvar_qml::go_callback {
public:
  void on_block(uint32_t newlines, const char* data, size_t length) override {
    const std::string body(data, length);
    if (body.starts_with("boom")) throw "boom";
    if (body == "number") throw 7;
    if (body == "vexa") throw vexa::exception("from the receiver");
    calls.push_back("B" + std::to_string(newlines) + ":" + body);
  }
  void on_text(uint32_t newlines, const char* data, size_t length) override {
    if (std::string_view(data, length).ends_with('!')) throw "bad text";
    calls.push_back("T" + std::to_string(newlines) + ":" + std::string(data, length));
  }
  void on_end() override { calls.push_back("E"); }

  std::vector<std::string> calls;
};

TEST(preproc_tokenizer, splits_text_runs_and_directive_bodies) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"empty input", "", {"E"}},
      {"text only", "a\nb\n", {"T2:a\nb\n", "E"}},
      {"one directive", "x[#if a#]y", {"T0:x", "B0:if a", "T0:y", "E"}},
      {"directive first and last", "[#a#][#b#]", {"B0:a", "B0:b", "E"}},
      {"empty body", "[##]", {"B0:", "E"}},
      {"two [ open nothing", "a[[#b#]c", {"T0:a[[#b#]c", "E"}},
      {"three [ open at the third", "a[[[#b#]c", {"T0:a[[", "B0:b", "T0:c", "E"}},
      {"a # inside the body", "[#a#b#]", {"B0:a#b", "E"}},
      {"## before ] keeps one #", "[#a##]", {"B0:a#", "E"}},
      {"] alone stays in the body", "[#]x#]", {"B0:]x", "E"}},
      {"#] outside a directive is text", "a#]b", {"T0:a#]b", "E"}},
      {"newlines counted per piece", "a\n[#b\nc\n#]\nd", {"T1:a\n", "B2:b\nc\n", "T1:\nd", "E"}},
      {"trailing [ is text", "ab[", {"T0:ab[", "E"}},
      {"unclosed directive goes out without [#", "ab[#cd\n", {"T0:ab", "T1:cd\n", "E"}},
      {"unclosed after a #", "[#cd#", {"T0:cd#", "E"}},
      {"bare [# at the end", "ab[#", {"T0:ab", "E"}},
      {"bodies are not trimmed", "[# end #]", {"B0: end ", "E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder r;
    lumvar_qml::go_parse(vexa::string_ref(c.text), r);
    EXPECT_EQ(r.calls, c.calls);
  }
}

TEST(preproc_tokenizer, newline_counts_hold_for_pieces_of_any_length) {
  // Lengths around the sizes that the counting works in, and far past the
  // 255 rounds after which it sums its lanes.
  for (size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 16319u, 16320u, 16321u, 40000u}) {
    for (size_t every : {1u, 7u, 64u}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", a newline every " + std::to_string(every));
      std::string text(length, 'x');
      size_t newlines = 0;
      for (size_t i = every - 1; i < length; i += every, ++newlines) text[i] = '\n';
      const std::string body = text.substr(0, length / 2);
      const std::string input = "[#" + body + "#]" + text;
      recorder r;
      lumvar_qml::go_parse(vexa::string_ref(input), r);
      ASSERT_EQ(r.calls.size(), 3u);
      const auto count_of = [](const std::string& call) { return call.substr(1, call.find(':') - 1); };
      EXPECT_EQ(count_of(r.calls[0]), std::to_string(std::count(body.begin(), body.end(), '\n')));
      EXPECT_EQ(count_of(r.calls[1]), std::to_string(newlines));
    }
  }
}

TEST(preproc_tokenizer, receiver_failures_carry_line_column_and_block_start) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[#boom#]", "boom at: 1(7) block start: 1"},
      {"ab\ncd[#boom#]", "boom at: 2(10) block start: 2"},
      {"a\n[#boom\n\n#]", "boom at: 4(2) block start: 2"},
      {"xy![#z#]", "bad text at: 1(4) block start: 1"},
      {"a[#b#]\nc!", "bad text at: 2(3) block start: 1"},
      {"[#a#]\nxy[#number#]", "error parsing at: 2(12) block start: 2"},
      {"[#vexa#]", "from the receiver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    recorder r;
    try {
      lumvar_qml::go_parse(vexa::string_ref(c.text), r);
      ADD_FAILURE() << "no failure";
    } catch (const vexa::exception& e) {
      EXPECT_EQ(e.description(), c.message);
    }
  }
}

// The file preprocessor over page bytes, with its log line.
class preproc_file : public testing::Test {
protected:
  // The bytes the file at path keeps, and the log line it wrote.
  std::string run(const std::string& input, std::string& line, const char* path = "/opt/q/qml/Page.qml") {
    vexa_testing::log_catcher log({"preproc: "});
    QByteArray bytes(input.data(), static_cast<int>(input.size()));
    qquick_preproc_file_impl(QString::fromUtf8(path), bytes);
    line = log.snapshot().empty() ? "" : log.snapshot().front();
    EXPECT_LE(log.snapshot().size(), 1u);
    return bytes.toStdString();
  }

  vexa_testing::flag_switch on_{ON_FLAG, true};
  vexa_testing::flag_switch off_{OFF_FLAG, false};
};

const std::string if_on = "[#if .Flag \"" ON_FLAG "\"#]";
const std::string if_off = "[#if .Flag \"" OFF_FLAG "\"#]";
const std::string elif_on = "[#else if .Flag \"" ON_FLAG "\"#]";
const std::string elif_off = "[#else if .Flag \"" OFF_FLAG "\"#]";
// A condition that fails once evaluated.
const std::string elif_broken = "[#else if .flag \"x\"#]";

std::string error_line(const std::string& description, const char* path = "/opt/q/qml/Page.qml") {
  return std::string("preproc: error in: ") + path + " description: " + description;
}

TEST_F(preproc_file, selects_branches_by_flag_and_keeps_line_numbers) {
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"no directives", "Item {\n  x: 1\n}\n", "Item {\n  x: 1\n}\n"},
      {"flag off gives else", if_off + "A[#else#]B[#end#]", "B"},
      {"flag on gives if", if_on + "A[#else#]B[#end#]", "A"},
      {"false branch keeps its lines", "1\n" + if_off + "\na\nb\n[#end#]\n5\n", "1\n\n\n\n\n5\n"},
      {"directive spanning lines leaves its newlines", "[#if .QtVersion \">=5.0\n\"#]x[#end#]", "\nx"},
      {"first true branch only", if_off + "a" + elif_on + "b" + elif_on + "c[#else#]d[#end#]", "b"},
      {"later conditions not evaluated", if_on + "a" + elif_broken + "b[#else#]c[#end#]", "a"},
      {"else when nothing was true", if_off + "a" + elif_off + "b[#else#]c[#end#]", "c"},
      {"nested if under a false branch is not examined",
       if_off + "a[#if .nonsense#]b[#else#]c[#end#]d[#else#]e[#end#]", "e"},
      {"nested true if under a true branch", if_on + "a" + if_on + "b[#else#]c[#end#]d[#end#]", "abd"},
      {"nested else of a false parent stays blank", if_off + if_off + "a[#else#]b[#end#][#end#]", ""},
      {"' end' dropped in a false branch", if_off + "a[# end #]b[#end#]c", "c"},
      {"unclosed directive after a condition is text", if_on + "a[#end#]b[#tail\n", "abtail\n"},
      {"unclosed directive alone keeps the file", "abc[#def", "abc[#def"},
      {"flag text with blanks and quotes is one text", "[#if .Flag \"a \"b\" c\"#]x[#else#]y[#end#]", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    const std::string output = run(c.input, line);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(line, "");
  }
}

TEST_F(preproc_file, only_page_files_under_a_qml_folder_are_processed) {
  struct Case {
    const char* path;
    bool processed;
  };
  const Case cases[] = {
      {"/opt/q/qml/Page.qml", true},
      {"/opt/q/qml/lib/tools.js", true},
      {"/opt/q/qml/Page.QML", false},
      {"/opt/q/qml/tools.JS", false},
      {"/opt/q/qml/Page.qml.bak", false},
      {"/opt/q/qml/qmldir", false},
      {"/opt/q/qml_lib/Page.qml", false},
      {"/home/u/qml_runtime/dlg.qml", false},
      {"/opt/q/QML/Page.qml", false},
      {"/opt/qml/q/qml_lib/Page.qml", true},
      {"qml/Page.qml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string line;
    const std::string input = if_on + "A[#else#]B[#end#]";
    EXPECT_EQ(run(input, line, c.path), c.processed ? "A" : input);
    EXPECT_EQ(line, "");
  }
}

TEST_F(preproc_file, malformed_files_keep_their_bytes_and_log_one_line) {
  struct Case {
    std::string input;
    std::string description;
  };
  // Positions: the "]" that closes the failing directive, or the end of the
  // text; columns count from the last newline (from the start on line 1).
  const Case cases[] = {
      {if_on + "a[#else#]b[#else#]c[#end#]", "unexpected else at: 1(" + std::to_string(if_on.size() + 17) +
                                                 ") block start: 1"},
      {if_on + "a[#else#]b" + elif_on + "c[#end#]",
       "unexpected else if at: 1(" + std::to_string(if_on.size() + 10 + elif_on.size() - 1) + ") block start: 1"},
      {"x\n[#end#]", "unexpected end at: 2(7) block start: 2"},
      {"[#else#]", "unexpected else at: 1(7) block start: 1"},
      {"[#else if .Flag \"x\"#]", "unexpected else if at: 1(20) block start: 1"},
      {if_on + "\na\n", "if not closed at: 3(1) block start: 1"},
      {if_on + "a[# end #]b[#end#]", "unexpected command at: 1(" + std::to_string(if_on.size() + 9) +
                                         ") block start: 1"},
      {"[#include x#]", "unexpected command at: 1(12) block start: 1"},
      {"[#if  .Flag \"x\"#]a[#end#]", "invalid if command at: 1(16) block start: 1"},
      {"[#if .flag \"x\"#]a[#end#]", "unexpected if command at: 1(15) block start: 1"},
      {"[#if .Flag#]a[#end#]", "invalid if command at: 1(11) block start: 1"},
      {"[#if .Flag \"#]a[#end#]", "invalid if command at: 1(13) block start: 1"},
      {"[#if#]a[#end#]", "invalid if command at: 1(5) block start: 1"},
      {"\n\n  [#if .QtVersion \"5.15\"#]a[#end#]", "unexpected QtCheck at: 3(26) block start: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string line;
    EXPECT_EQ(run(c.input, line), c.input);
    EXPECT_EQ(line, error_line(c.description));
  }
}

TEST_F(preproc_file, qt_version_tests_compare_with_the_build_version) {
  const int major = QT_VERSION_MAJOR;
  const int minor = QT_VERSION_MINOR;
  const int patch = QT_VERSION_PATCH;
  // The spill rows below are worked out for the Qt the program is built
  // with.
  ASSERT_EQ(std::to_string(major) + "." + std::to_string(minor), "5.15");
  auto v = [](int a, int b) { return std::to_string(a) + "." + std::to_string(b); };
  const std::string built = v(major, minor) + "." + std::to_string(patch);
  struct Case {
    std::string argument;
    std::string result;  // "A" true, "B" false, else the failure
  };
  const Case cases[] = {
      {"==" + built, "A"},
      {">=" + v(major, minor), "A"},
      {"<=" + built, "A"},
      {">" + built, "B"},
      {"<" + v(major, minor), "B"},
      {"<" + v(major, minor) + "." + std::to_string(patch + 1), "A"},
      {">" + v(major, minor - 1) + ".99", "A"},
      {"==" + v(major, minor), patch == 0 ? "A" : "B"},
      {">=" + v(major, minor) + "." + std::to_string(patch) + "junk", "A"},
      {"< 6. 0", "A"},
      {"<6", "unexpected QtCheck"},
      {v(major, minor), "unexpected QtCheck"},
      {"!=" + built, "unexpected QtCheck"},
      {"=" + built, "unexpected QtCheck op"},
      {"5", "unexpected QtCheck version"},
      {"", "unexpected QtCheck version"},
      {">=x.1", "unexpected QtCheck"},
      // Parts are packed as major << 16 | minor << 8 | patch, ORed, so a
      // part above 255 spills into the next: with 5.15.x, 5.14.(256 + x)
      // is this version, while 5.15.300 only sets bits 5.15 has already
      // (5.15.44 under it).
      {"==" + v(major, minor - 1) + "." + std::to_string(patch + 256), "A"},
      {"<=" + v(major, minor - 1) + "." + std::to_string(patch + 256), "A"},
      {"<" + v(major, minor - 1) + "." + std::to_string(patch + 256), "B"},
      {"<" + v(major, minor) + ".300", patch < 44 ? "A" : "B"},
      {"==" + v(major, minor) + ".300", patch == 44 ? "A" : "B"},
      {">" + v(major, minor) + ".99999999999999999999", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::string input = "[#if .QtVersion \"" + c.argument + "\"#]A[#else#]B[#end#]";
    std::string line;
    const std::string output = run(input, line);
    if (c.result == "A" || c.result == "B") {
      EXPECT_EQ(output, c.result);
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(output, input);
      EXPECT_EQ(line, error_line(c.result + " at: 1(" + std::to_string(input.size() - 18) + ") block start: 1"));
    }
  }
}

// Generated nested programs in both notations: ours for the preprocessor,
// the C preprocessor's for unifdef, which resolves them with every flag
// given. With -b both blank what they leave out line by line.
class program_writer {
public:
  explicit program_writer(unsigned seed) : random_(seed) {}

  void write(int depth) {
    const int items = pick(1, 4);
    for (int i = 0; i < items; ++i) {
      if (depth < 3 && pick(0, 2) == 0) {
        write_if(depth);
      } else {
        const std::string text = "text " + std::to_string(++counter_);
        line(text, text);
      }
    }
  }

  std::string ours;
  std::string theirs;

private:
  void write_if(int depth) {
    condition("[#if", "#if");
    write(depth + 1);
    for (int n = pick(0, 2); n > 0; --n) {
      condition("[#else if", "#elif");
      write(depth + 1);
    }
    if (pick(0, 1) == 1) {
      line("[#else#]", "#else");
      write(depth + 1);
    }
    line("[#end#]", "#endif");
  }

  // A test of a flag picked at random.
  void condition(const std::string& a, const std::string& b) {
    const int flag = pick(0, 3);
    line(a + " .Flag \"" + g_oracle_flags[flag].description() + "\"#]", b + " F" + std::to_string(flag));
  }
  void line(const std::string& a, const std::string& b) {
    ours += a + "\n";
    theirs += b + "\n";
  }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::mt19937 random_;
  int counter_ = 0;
};

TEST(preproc_oracle, generated_programs_match_unifdef_line_for_line) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    program_writer program(seed);
    program.write(0);
    std::vector<std::unique_ptr<vexa_testing::flag_switch>> switches;
    std::string defines;
    for (unsigned f = 0; f < 4; ++f) {
      const bool on = ((seed >> f) & 1) != 0;
      switches.push_back(std::make_unique<vexa_testing::flag_switch>(g_oracle_flags[f].description(), on));
      defines += " -DF" + std::to_string(f) + (on ? "=1" : "=0");
    }
    // unifdef exits 1 when it changed its input, 2 on trouble.
    const std::string expected =
        vexa_testing::run_tool("{ unifdef -b" + defines + "; test $? -le 1; }", program.theirs);
    QByteArray bytes = QByteArray::fromStdString(program.ours);
    qquick_preproc_file_impl(QStringLiteral("/opt/q/qml/Generated.qml"), bytes);
    EXPECT_EQ(bytes.toStdString(), expected) << program.ours;
  }
}

}  // namespace
