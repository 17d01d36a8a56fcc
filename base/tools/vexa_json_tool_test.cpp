// The vexa-json tool against two independent json implementations, jq and
// Python's json module: they must accept its compact output and read it as
// the same value, and the tool must read their output back to the same value
// wherever the dialect allows (integers, null, and strings without quotes,
// backslashes or control characters, whose escapes it does not decode).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/text/encoding.h"

namespace {

using quorjson::element;

const std::string k_tool = VEXA_JSON_TOOL;

struct run_result {
  int status;
  std::string out;
};

// Runs a shell command and collects its standard output.
run_result run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A json value, as a comparison form that all three sides can compute: a
// string becomes "s" and its code points joined by ".", a number "i" and its
// digits, null "n", an object the sorted list of [key, value] pairs.
const char k_jq_canonical[] =
    "def c: if type == \"string\" then \"s\" + (explode | map(tostring) | join(\".\"))"
    " elif type == \"number\" then \"i\" + tostring elif type == \"null\" then \"n\""
    " elif type == \"array\" then map(c)"
    " else to_entries | map([(.key | c), (.value | c)]) | sort end; c";

const char k_python_canonical[] =
    "import json, sys\n"
    "def c(v):\n"
    "    if v is None: return 'n'\n"
    "    if isinstance(v, bool): return 'bool'\n"
    "    if isinstance(v, int): return 'i' + str(v)\n"
    "    if isinstance(v, str): return 's' + '.'.join(str(ord(ch)) for ch in v)\n"
    "    if isinstance(v, list): return [c(x) for x in v]\n"
    "    return sorted([c(k), c(x)] for k, x in v.items())\n"
    "with open(sys.argv[1], encoding='utf-8') as f:\n"
    "    print(json.dumps(c(json.load(f)), separators=(',', ':')))\n";

std::string canonical_text(const std::string& text) {
  std::wstring points;
  xstd::llvm_convert_utf8_to_w(text, points);
  std::string out = "s";
  for (size_t i = 0; i < points.size(); ++i) out += (i ? "." : "") + std::to_string(static_cast<uint32_t>(points[i]));
  return out;
}

element canonical(const element& e) {
  element out;
  if (const std::string* text = e.c_string()) {
    out.make_string() = canonical_text(*text);
  } else if (const long long* number = e.c_number()) {
    out.make_string() = "i" + std::to_string(*number);
  } else if (const element::array_type* items = e.c_array()) {
    for (const element& item : *items) out.make_array().push_back(canonical(item));
    out.make_array();
  } else if (const element::object_type* members = e.c_object()) {
    std::vector<std::pair<std::string, element>> pairs;
    for (const auto& [key, value] : *members) pairs.emplace_back(canonical_text(key), canonical(value));
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    element::array_type& list = out.make_array();
    for (auto& [key, value] : pairs) {
      element pair;
      pair.make_array().emplace_back().make_string() = key;
      pair.make_array().push_back(std::move(value));
      list.push_back(std::move(pair));
    }
  } else {
    out.make_string() = "n";
  }
  return out;
}

// Generated documents of objects, arrays, strings, integers and null.
class document_source {
public:
  document_source(uint32_t seed, bool plain_strings, long long number_limit)
      : random_(seed), plain_strings_(plain_strings), number_limit_(number_limit) {}

  element document() {
    element e = value(0);
    if (random_() % 2) {
      element list;
      list.make_array().push_back(std::move(e));
      return list;
    }
    element object;
    object.make_object()[text()] = std::move(e);
    return object;
  }

private:
  element value(int depth) {
    element e;
    switch (random_() % (depth > 4 ? 3 : 5)) {
      case 0:
        break;
      case 1:
        e.make_number() = number();
        break;
      case 2:
        e.make_string() = text();
        break;
      case 3:
        e.make_array();
        for (int i = static_cast<int>(random_() % 6); i > 0; --i) e.make_array().push_back(value(depth + 1));
        break;
      default:
        e.make_object();
        for (int i = static_cast<int>(random_() % 6); i > 0; --i) e.make_object()[text()] = value(depth + 1);
        break;
    }
    return e;
  }

  long long number() {
    const long long edges[] = {0, 1, -1, number_limit_, -number_limit_, number_limit_ - 1, -number_limit_ + 1};
    if (random_() % 4 == 0) return edges[random_() % std::size(edges)];
    const uint64_t wide = uint64_t{random_()} << 32 | random_();
    const long long magnitude = static_cast<long long>(wide % static_cast<uint64_t>(number_limit_));
    return random_() % 2 ? magnitude : -magnitude;
  }

  std::string text() {
    static const char* const plain[] = {"a", "Z", "0", " ", "<", ">", "&", "'", "/", "~", "\x7f",
                                        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "key"};
    static const char* const any[] = {"\"", "\\", "\n", "\x01", "\x1f", "\\u0041", "\\\""};
    std::string out;
    for (int i = static_cast<int>(random_() % 7); i > 0; --i) {
      if (!plain_strings_ && random_() % 3 == 0) {
        out += any[random_() % std::size(any)];
      } else {
        out += plain[random_() % std::size(plain)];
      }
    }
    return out;
  }

  std::mt19937 random_;
  bool plain_strings_;
  long long number_limit_;
};

constexpr long long k_jq_limit = 9007199254740992;  // 2^53: jq keeps integers below it exact
constexpr long long k_int64_limit = 9223372036854775807;

class VexaJsonTool : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = vexa::get_temp_path() + "/vexa-json-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The tool's output for a file, without its final newline.
  run_result tool(const std::string& arguments) {
    run_result r = run(quoted(k_tool) + " " + arguments);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
  }

  std::string folder_;
};

TEST_F(VexaJsonTool, JqAndPythonReadItsOutputAsTheSameValue) {
  struct Case {
    const char* reader;
    long long limit;
  };
  for (const Case& c : {Case{"jq", k_jq_limit}, Case{"python", k_int64_limit}}) {
    document_source source(c.limit == k_jq_limit ? 1 : 2, false, c.limit);
    for (int round = 0; round < 25; ++round) {
      const element document = source.document();
      const std::string input = write("in.json", document.to_javascript());
      const run_result compact = tool(quoted(input));
      ASSERT_EQ(compact.status, 0);
      SCOPED_TRACE(std::string(c.reader) + ": " + compact.out);
      const std::string ours = write("ours.json", compact.out);
      const run_result theirs = c.limit == k_jq_limit
                                    ? run("jq -c " + quoted(k_jq_canonical) + " " + quoted(ours))
                                    : run("python3 -c " + quoted(k_python_canonical) + " " + quoted(ours));
      ASSERT_EQ(theirs.status, 0);
      EXPECT_EQ(theirs.out, canonical(document).to_javascript() + "\n");
    }
  }
}

TEST_F(VexaJsonTool, ReadsTheirOutputBackToTheSameValue) {
  struct Case {
    const char* name;
    std::string command;  // with FILE for the input
    long long limit;
  };
  const Case cases[] = {
      {"jq compact", "jq -c . FILE", k_jq_limit},
      {"jq pretty", "jq . FILE", k_jq_limit},
      {"python", "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))' FILE", k_int64_limit},
      {"python indented",
       "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), indent=2))' FILE", k_int64_limit},
      {"python utf-8",
       "python3 -c 'import json,sys; sys.stdout.reconfigure(encoding=\"utf-8\"); "
       "print(json.dumps(json.load(open(sys.argv[1])), ensure_ascii=False))' FILE",
       k_int64_limit},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    document_source source(seed++, true, c.limit);
    for (int round = 0; round < 15; ++round) {
      const element document = source.document();
      const std::string expected = document.to_javascript();
      SCOPED_TRACE(std::string(c.name) + ": " + expected);
      const std::string input = write("in.json", expected);
      std::string command = c.command;
      command.replace(command.find("FILE"), 4, quoted(input));
      const run_result theirs = run(command);
      ASSERT_EQ(theirs.status, 0);
      const std::string their_file = write("theirs.json", theirs.out);
      const run_result back = tool(quoted(their_file));
      ASSERT_EQ(back.status, 0);
      EXPECT_EQ(back.out, expected);
    }
  }
}

TEST_F(VexaJsonTool, ScalarDocumentsTravelBothWays) {
  for (const char* text : {"null", "-9007199254740991", "0", "\"\"", "\"caf\\u00e9 <&>\""}) {
    SCOPED_TRACE(text);
    const std::string input = write("in.json", text);
    const run_result ours = tool(quoted(input));
    ASSERT_EQ(ours.status, 0);
    const run_result jq = run("jq -c . " + quoted(write("ours.json", ours.out)));
    ASSERT_EQ(jq.status, 0);
    const run_result back = tool(quoted(write("theirs.json", jq.out)));
    EXPECT_EQ(back.out, ours.out);
  }
}

TEST_F(VexaJsonTool, WritesEachForm) {
  const std::string input = write("in.json", "{'k':5,'l':['<']}");
  struct Case {
    const char* option;
    const char* output;
  };
  const Case cases[] = {
      {"", "{\"k\":5,\"l\":[\"\\u003c\"]}"},
      {"--compact", "{\"k\":5,\"l\":[\"\\u003c\"]}"},
      {"--dump", "{\n    \"k\" : 5,\n    \"l\" : [\n        \"\\u003c\"\n    ]\n}"},
      {"--html", "<ul><li>k : 5</li><li>l : <ul><li>\"\\u003c\"</li></ul></li></ul>"},
      {"--binary", "050104016b0101" "3c01010101010102016c0101" "02010301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const run_result r = tool(std::string(c.option) + " " + quoted(input));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.output);
  }
  const run_result from_stdin = run("printf '[1, 2]' | " + quoted(k_tool) + " -");
  EXPECT_EQ(from_stdin.status, 0);
  EXPECT_EQ(from_stdin.out, "[1,2]\n");
}

TEST_F(VexaJsonTool, ReportsBadInputAndBadUsage) {
  struct Case {
    std::string arguments;
    int status;
    std::string error;
  };
  const std::string broken = write("broken.json", "[1,");
  const std::string missing = folder_ + "/missing.json";
  const Case cases[] = {
      {quoted(broken), 1, "vexa-json: :Error in 'parse_json_': unexpected end of text at offset 3\n"},
      {"--bogus", 2, "usage: vexa-json [--compact | --dump | --html | --binary] [FILE | -]\n"},
      {quoted(broken) + " " + quoted(broken), 2,
       "usage: vexa-json [--compact | --dump | --html | --binary] [FILE | -]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const run_result r = run(quoted(k_tool) + " " + c.arguments + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.error);
  }
  const run_result r = run(quoted(k_tool) + " " + quoted(missing) + " 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("vexa-json: ", 0), 0u);
  EXPECT_NE(r.out.find("missing.json"), std::string::npos) << r.out;
}

}  // namespace
