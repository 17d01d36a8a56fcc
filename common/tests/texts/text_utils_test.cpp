#include "common/texts/text_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text/encoding.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::cleanup_log_line;
using quor_lumvar::cleanup_log_lines;
using quor_lumvar::get_join_page_url;
using quor_lumvar::is_utf8_valid;
using vexa_testing::hex;
using vexa_testing::raw;

bool logged(const vexa_testing::log_catcher& log, const std::string& line) {
  return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// Python's strict UTF-8 decoder on each line of hex text ("-" when empty)
// and offset, from that offset:
// "ok", or the offset of the first bad byte, then the line with that byte
// replaced by "?" again and again until it decodes (the repair the log
// cleaner must give), in hex.
std::vector<std::string> python_verdicts(const std::vector<std::string>& hex_offset_lines) {
  static const char script[] = R"(
import sys
for line in sys.stdin:
    text_hex, offset = line.split()
    data = bytearray(bytes.fromhex("" if text_hex == "-" else text_hex))
    offset = int(offset)
    try:
        bytes(data[offset:]).decode("utf-8", "strict")
        verdict = "ok"
    except UnicodeDecodeError as e:
        verdict = str(offset + e.start)
    while True:
        try:
            bytes(data).decode("utf-8", "strict")
            break
        except UnicodeDecodeError as e:
            data[e.start] = ord("?")
    print(verdict, data.hex() or "-")
)";
  return vexa_testing::python_lines(script, hex_offset_lines);
}

std::string verdict_of(const std::string& text, int offset) {
  int bad = -1;
  return is_utf8_valid(text, offset, bad) ? "ok" : std::to_string(bad);
}

std::string hex_or_dash(const std::string& text) { return text.empty() ? "-" : xstd::hexcode(text); }

std::string cleaned_hex(std::string text) {
  cleanup_log_line(text);
  return hex_or_dash(text);
}

struct utf8_case {
  const char* name;
  std::string text;
  int offset;
  const char* verdict;  // "ok" or the first bad offset
};

const utf8_case utf8_cases[] = {
    {"empty", "", 0, "ok"},
    {"ascii with NUL", raw({0x41, 0x00, 0x7F}), 0, "ok"},
    {"two-byte lowest", raw({0xC2, 0x80}), 0, "ok"},
    {"overlong two-byte C0", raw({0x41, 0xC0, 0x80}), 0, "1"},
    {"overlong two-byte C1", raw({0xC1, 0xBF}), 0, "0"},
    {"three-byte lowest", raw({0xE0, 0xA0, 0x80}), 0, "ok"},
    {"overlong three-byte", raw({0xE0, 0x9F, 0xBF}), 0, "0"},
    {"last before surrogates", raw({0xED, 0x9F, 0xBF}), 0, "ok"},
    {"surrogate D800", raw({0x61, 0x62, 0xED, 0xA0, 0x80}), 0, "2"},
    {"surrogate DFFF", raw({0xED, 0xBF, 0xBF}), 0, "0"},
    {"U+FFFF", raw({0xEF, 0xBF, 0xBF}), 0, "ok"},
    {"four-byte lowest", raw({0xF0, 0x90, 0x80, 0x80}), 0, "ok"},
    {"overlong four-byte", raw({0xF0, 0x8F, 0xBF, 0xBF}), 0, "0"},
    {"U+10FFFF", raw({0xF4, 0x8F, 0xBF, 0xBF}), 0, "ok"},
    {"above U+10FFFF", raw({0xF4, 0x90, 0x80, 0x80}), 0, "0"},
    {"lead F5", raw({0xF5, 0x80, 0x80, 0x80}), 0, "0"},
    {"byte FF", raw({0x41, 0xFF}), 0, "1"},
    {"lone continuation", raw({0x61, 0x80, 0x62}), 0, "1"},
    {"cut three-byte at end", raw({0x61, 0xE2, 0x82}), 0, "1"},
    {"cut four-byte at end", raw({0xF0, 0x9F, 0x98}), 0, "0"},
    {"bad third byte", raw({0xE2, 0x82, 0x41}), 0, "0"},
    {"bad fourth byte", raw({0xF0, 0x9F, 0x98, 0xC3, 0xA9}), 0, "0"},
    {"offset skips a bad byte", raw({0x80, 0x61, 0xC3, 0xA9}), 1, "ok"},
    {"offset before a bad byte", raw({0x61, 0x61, 0x80}), 1, "2"},
    {"offset inside a sequence", raw({0xC3, 0xA9}), 1, "1"},
    {"offset at the end", raw({0x80, 0x80}), 2, "ok"},
};

TEST(Utf8Validity, TableAgreesWithPythonStrictDecoder) {
  std::vector<std::string> input;
  for (const utf8_case& c : utf8_cases) input.push_back(hex_or_dash(c.text) + " " + std::to_string(c.offset));
  const std::vector<std::string> python = python_verdicts(input);
  ASSERT_EQ(python.size(), std::size(utf8_cases));
  for (size_t i = 0; i < std::size(utf8_cases); ++i) {
    const utf8_case& c = utf8_cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict_of(c.text, c.offset), c.verdict);
    EXPECT_EQ(python[i].substr(0, python[i].find(' ')), c.verdict) << "the table itself disagrees with Python";
  }
}

// Random byte strings built from the bytes where the well-formed ranges
// begin and end, mixed with whole encoded characters, so that every border
// of the table is crossed many times.
std::vector<std::string> generated_corpus(size_t count) {
  static const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                        0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                        0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  static const char* whole[] = {"a",
                                "\x7F",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xED\x9F\xBF",
                                "\xEE\x80\x80",
                                "\xF0\x9F\x98\x80",
                                "\xF4\x8F\xBF\xBF",
                                "\xE0\xA0\x80",
                                "\xF0\x90\x80\x80"};
  std::mt19937 random(20261227);
  std::vector<std::string> corpus;
  for (size_t n = 0; n < count; ++n) {
    std::string text;
    const size_t pieces = random() % 10;
    for (size_t k = 0; k < pieces; ++k) {
      if (random() % 5 != 0) {
        text += whole[random() % std::size(whole)];
      } else {
        text += static_cast<char>(edges[random() % std::size(edges)]);
      }
    }
    corpus.push_back(text);
  }
  return corpus;
}

TEST(Utf8Validity, GeneratedCorpusAgreesWithPython) {
  const std::vector<std::string> corpus = generated_corpus(4000);
  std::mt19937 random(7);
  std::vector<int> offsets;
  std::vector<std::string> input;
  for (const std::string& text : corpus) {
    offsets.push_back(random() % 4 == 0 ? static_cast<int>(random() % (text.size() + 1)) : 0);
    input.push_back(hex_or_dash(text) + " " + std::to_string(offsets.back()));
  }
  const std::vector<std::string> python = python_verdicts(input);
  ASSERT_EQ(python.size(), corpus.size());
  size_t ill_formed = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(hex(corpus[i]) + " from " + std::to_string(offsets[i]));
    const std::string verdict = verdict_of(corpus[i], offsets[i]);
    if (verdict != "ok") ++ill_formed;
    EXPECT_EQ(verdict + " " + cleaned_hex(corpus[i]), python[i]);
  }
  // The corpus is only worth something when both outcomes are common.
  EXPECT_GT(ill_formed, corpus.size() / 4);
  EXPECT_LT(ill_formed, corpus.size() * 3 / 4);
}

TEST(Utf8Validity, OffsetOutsideTheTextIsLoggedAndLeavesTheOutValue) {
  for (const int offset : {-1, 4}) {
    vexa_testing::log_catcher log({"is_utf8_valid: "});
    int bad = 77;
    EXPECT_FALSE(is_utf8_valid("abc", offset, bad));
    EXPECT_EQ(bad, 77);
    EXPECT_TRUE(logged(log, "is_utf8_valid: error: invalid offset: " + std::to_string(offset)));
  }
}

TEST(LogCleanup, LineRepairs) {
  struct line_case {
    const char* name;
    std::string line;
    std::string cleaned;
  };
  const line_case cases[] = {
      {"valid line stays", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone continuation in the middle",
       "ab\x80"
       "cd",
       "ab?cd"},
      {"first two bytes of a three-byte sequence at the end", "ab\xE2\x82", "ab??"},
      {"bad byte before a good character", "\xFF\xC3\xA9", "?\xC3\xA9"},
      {"surrogate becomes three marks", "\xED\xA0\x80", "???"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line;
    EXPECT_EQ(cleanup_log_line(line), c.line == c.cleaned);
    EXPECT_EQ(hex(line), hex(c.cleaned));
  }
}

TEST(LogCleanup, ValidLogKeepsItsLineEnds) {
  vexa_testing::log_catcher log({"cleanup_log_lines: "});
  std::string text =
      "one\ntwo\r\nthr\xC3\xA9"
      "e\rfour\n";
  const std::string original = text;
  cleanup_log_lines(text);
  EXPECT_EQ(text, original);
  EXPECT_TRUE(log.lines.empty());
}

TEST(LogCleanup, CleanedLogIsJoinedWithCrLfAndEachRepairLogged) {
  vexa_testing::log_catcher log({"cleanup_log_lines: "});
  std::string text = "one\nt\x80wo\r\nthree\rf\xFFour\n";
  cleanup_log_lines(text);
  EXPECT_EQ(text, "one\r\nt?wo\r\nthree\r\nf?our");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"cleanup_log_lines: error: remote log line cleaned up: 't?wo'",
                                                 "cleanup_log_lines: error: remote log line cleaned up: 'f?our'"}));
}

TEST(JoinPage, AddressTable) {
  struct join_case {
    const char* name;
    const char* link;
    const char* host;
    const char* url;
    const char* log;  // the line logged, "" for none
  };
  const join_case cases[] = {
      {"https on its usual port", "https://get.example.net/dl?cmdline=--connect%20123456789", "www.example.net",
       "https://www.example.net/join/123456789", ""},
      {"https with port 443 given", "https://get.example.net:443/dl?cmdline=--connect+42", "web.example.net",
       "https://web.example.net/join/42", ""},
      {"http with port 8080", "http://get.example.net:8080/dl?cmdline=--connect%2042", "web.example.net",
       "http://web.example.net:8080/join/42", ""},
      {"http on its usual port", "http://get.example.net/dl?cmdline=--connect%2042", "web.example.net",
       "http://web.example.net/join/42", ""},
      {"https on another port", "https://get.example.net:8443/dl?cmdline=--connect%2042", "web.example.net",
       "https://web.example.net:8443/join/42", ""},
      {"regional web host", "https://get.example.net/dl?cmdline=--connect%2042", "www-eu1.example.net",
       "https://www.example.net/join/42", ""},
      {"code after other arguments and a second connect",
       "https://get.example.net/dl?lang=de&cmdline=--start%20%22a%20b%22%20--connect%207%20--connect%208",
       "www.example.net", "https://www.example.net/join/7", ""},
      {"connect without an argument", "https://get.example.net/dl?cmdline=--connect", "www.example.net", "",
       "failed to parse session code"},
      {"connect as the last argument", "https://get.example.net/dl?cmdline=--x%20--connect", "www.example.net", "",
       "failed to parse session code"},
      {"empty cmdline", "https://get.example.net/dl?cmdline=", "www.example.net", "", "failed to parse session code"},
      {"no cmdline", "https://get.example.net/dl?x=1", "www.example.net", "", "no cmdline in download link"},
      {"empty link", "", "www.example.net", "", "one or both parameters are empty"},
      {"empty host", "https://get.example.net/dl?cmdline=--connect%2042", "", "", "one or both parameters are empty"},
  };
  for (const join_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"get_join_page_url: "});
    EXPECT_EQ(get_join_page_url(c.link, c.host), c.url);
    if (*c.log) {
      EXPECT_TRUE(logged(log, std::string("get_join_page_url: ") + c.log));
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

}  // namespace
