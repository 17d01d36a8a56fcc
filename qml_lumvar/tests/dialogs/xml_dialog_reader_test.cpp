/*
 * Tests the reader that turns a dialog's XML text into a JSON tree. The helper read renders the
 * tree as compact JSON, or gives the exception's text, so that each expectation is one string. The
 * reader has a strict and a legacy mode chosen by a flag, and each test runs its inputs in both. A
 * table fixes single inputs and error positions, a Python script supplies trees to compare with,
 * and random edits look for inputs that end in something other than a tree or the expected
 * exception.
 */
#include "qml_lumvar/dialogs/xml_dialog_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "testing/flag_switch.h"

namespace {

// The reader looks its mode up under this name, so the text has to match exactly; otherwise both
// rounds would run in the same mode.
constexpr const char* k_strict = "2022-01-11 QUORLUMVAR-5936 fix quor lumvar dialogs parser";
// Unlike the strict messages, this text gives neither a position nor a cause.
constexpr const char* k_legacy_error = ":Error in 'throw_syntax_error'";

// Compact JSON with keys in order and only quotes, backslashes and control
// bytes escaped, as Python's json module writes it.
void render_string(const std::string& text, std::string& out) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      // Bytes from 0x80 up arrive here as well, because the test above compares them as unsigned;
      // where char is signed they would be negative and get escaped. UTF-8 text thus passes
      // unchanged.
      out += c;
    }
  }
  out += '"';
}

// Walks the tree depth first and appends to out. Each accessor is used as a type test: it gives a
// pointer when the element has that type and null otherwise.
void render(const quorjson::element& e, std::string& out) {
  if (const std::string* text = e.c_string()) {
    render_string(*text, out);
  } else if (const auto* items = e.c_array()) {
    out += '[';
    for (size_t i = 0; i < items->size(); ++i) {
      if (i) out += ',';
      render((*items)[i], out);
    }
    out += ']';
  } else if (const auto* members = e.c_object()) {
    out += '{';
    bool first = true;
    // Members print in the object's own order. The expected texts rely on that order being
    // attributes, children, name, value.
    for (const auto& [key, value] : *members) {
      if (!first) out += ',';
      first = false;
      render_string(key, out);
      out += ':';
      render(value, out);
    }
    out += '}';
  } else {
    // Reached for whatever is no string, array or object; an element without attributes prints its
    // "attributes" member this way.
    out += "null";
  }
}

// The tree as JSON text, or "error: " and the exception's text.
std::string read(const std::string& text) {
  // Reader and rendering share one try block, so a failure in either becomes text. Exceptions of
  // other types pass through and fail the test.
  try {
    std::string out;
    render(quor_lumvar::xml_dialog_read(text), out);
    return out;
  } catch (const vexa::exception& e) {
    return "error: " + e.description();
  }
}

std::string err(const std::string& text) { return "error: " + text; }

// For two levels this gives "<e><e></e></e>".
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  for (int i = 0; i < levels; ++i) text += "</e>";
  return text;
}

std::string nested_tree(int levels) {
  // The innermost element has no children member, so it can't come from the loop below and is the
  // start of the tree.
  std::string tree = R"({"attributes":null,"name":"e","value":""})";
  // Starts at 1 because the innermost element already counts as a level. Each round wraps the tree
  // so far as the only child of a new element.
  for (int i = 1; i < levels; ++i)
    tree = R"({"attributes":null,"children":[)" + tree + R"(],"name":"e","value":""})";
  return tree;
}

TEST(XmlDialogReader, InputsInBothModes) {
  struct Case {
    const char* name;
    std::string input;
    std::string strict;
    std::string legacy;  // empty: as strict
  };
  // Most inputs that fail in strict mode give this one text in legacy mode. Rows with another
  // legacy text show where the modes differ, such as a missing end tag at the end, which legacy
  // mode accepts.
  const std::string L = err(k_legacy_error);
  // An empty-element tag leaves out the value member, whereas a start and an end tag give it as an
  // empty string.
  const std::string a_empty = R"({"attributes":null,"name":"a"})";
  // Positions are line:column, with lines from 1 and columns from 0, so the 65th "<e>" is reported
  // at 1:192 after 64 tags of three characters. Inputs with a NUL give their length, since a plain
  // literal would stop there. "&amp;lt;" turns into "&lt;" and then "<", while "&amp;amp;" stops
  // at "&amp;". In "<a v=1/>t</a>" strict mode ends the value before "/>", but legacy mode takes
  // "1/" and leaves the tag open.
  const Case cases[] = {
      {"an empty text", "", err("Syntax error at 1:0, incomplete xml"), L},
      {"white space only", " \t\r\n  ", err("Syntax error at 2:2, incomplete xml"), L},
      {"an empty-element tag has no value", "<a/>", a_empty, ""},
      {"a start and an end tag give an empty value", "<a></a>", R"({"attributes":null,"name":"a","value":""})", ""},
      {"quoted and unquoted attribute values", R"(<d x='1' y="2 3" z=4></d>)",
       R"({"attributes":{"x":"1","y":"2 3","z":"4"},"name":"d","value":""})", ""},
      {"a word without '=' is dropped", R"(<a b c="1"/>)", R"({"attributes":{"c":"1"},"name":"a"})", ""},
      {"a repeated attribute overwrites", R"(<a x="1" x="2"/>)", R"({"attributes":{"x":"2"},"name":"a"})", ""},
      {"attribute names keep their case", R"(<A Id="1"/>)", R"({"attributes":{"Id":"1"},"name":"A"})", ""},
      {"text before the first child", "<a> t <b/></a>",
       R"({"attributes":null,"children":[{"attributes":null,"name":"b"}],"name":"a","value":"t"})", ""},
      {"text after the last child", "<a><b/> t </a>",
       R"({"attributes":null,"children":[{"attributes":null,"name":"b"}],"name":"a","value":"t"})", ""},
      {"text before and after a child", "<a>s<b/>t</a>", err("Syntax error on token 't', at 1:8, '<' expected"), L},
      {"white space between children", "<a> <b/>\n<c></c> </a>",
       R"({"attributes":null,"children":[{"attributes":null,"name":"b"},{"attributes":null,"name":"c","value":""}],)"
       R"("name":"a","value":""})",
       ""},
      {"an escaped ampersand before an entity name decodes twice", "<a>&amp;lt;&amp;amp;</a>",
       R"({"attributes":null,"name":"a","value":"<&amp;"})", ""},
      {"every known entity, unknown ones kept", R"(<a v="&quot;&#39;&apos;&lt;&gt;&amp;&nbsp;&#65;"/>)",
       R"({"attributes":{"v":"\"''<>&&nbsp;&#65;"},"name":"a"})", ""},
      {"a backslash keeps '<' in the text", R"(<a>x\<y</a>)", R"({"attributes":null,"name":"a","value":"x<y"})", ""},
      {"a backslash keeps a quote in a quoted value", R"(<a v="x\"y"/>)", R"({"attributes":{"v":"x\"y"},"name":"a"})",
       ""},
      {"an end tag of another name", "<a></b>", err("Syntax error at 1:7, tag 'a' not closed"), L},
      {"the not-closed error points past the end tag name's delimiter", "<a></b >x",
       err("Syntax error on token '>', at 1:7, tag 'a' not closed"), L},
      {"a missing end tag at the end", "<a>text", err("Syntax error at 1:7, tag 'a' not closed"),
       R"({"attributes":null,"name":"a","value":"text"})"},
      {"a missing end tag after white space", "<a><b/>\n ", err("Syntax error at 2:1, tag 'a' not closed"),
       R"({"attributes":null,"children":[{"attributes":null,"name":"b"}],"name":"a","value":""})"},
      {"two roots", "<a/><b/>", err("Syntax error on token '<', at 1:4, only one root expected"), L},
      {"an end tag as root", "</a>", err("Syntax error on token '<', at 1:0, only one root expected"), L},
      {"an error on the third line", "<a>\n</a>\n     x", err("Syntax error on token 'x', at 3:5, only one root expected"),
       L},
      {"not an element", "x", err("Syntax error on token 'x', at 1:0, '<' expected"), L},
      {"a tag name reaching the end", "<abc", err("Syntax error at 1:4, '/> expected'"), err("error")},
      {"'/' not followed by '>'", "<a/x", err("Syntax error on token 'x', at 1:3, '>' expected"), L},
      {"'/' at the end", "<a/", err("Syntax error at 1:3, '>' expected"), L},
      {"an end-tag name reaching the end", "<a></a", err("Syntax error at 1:6, '>' expected"), L},
      {"an end tag cut after '</'", "<a></ ", err("Syntax error at 1:6, tag 'a' not closed"),
       R"({"attributes":null,"name":"a","value":""})"},
      {"an attribute name reaching the end", "<a b", err("Syntax error at 1:4, '=' expected after attribute name"), L},
      {"the text ending after a word without '='", "<a b ",
       err("Syntax error at 1:5, '=' expected after attribute name"), L},
      {"the text ending after '='", "<a b=", err("Syntax error at 1:5, attribute value expected"), L},
      {"an unclosed single-quoted value", "<a b='x", err("Syntax error at 1:7, ''' expected"), L},
      {"an unclosed double-quoted value ending in a backslash", "<a b=\"x\\", err("Syntax error at 1:8, '\"' expected"),
       L},
      {"an unquoted value reaching the end", "<a b=x", err("Syntax error at 1:6, incomplete xml"), L},
      {"the text ending inside a start tag", R"(<a b="1")", err("Syntax error at 1:8, incomplete xml"), L},
      {"an unquoted value before '/>'", "<a v=1/>t</a>", err("Syntax error on token 't', at 1:8, only one root expected"),
       R"({"attributes":{"v":"1/"},"name":"a","value":"t"})"},
      {"a tab ends a tag name only in strict mode", "<a\tb='1'/>", R"({"attributes":{"b":"1"},"name":"a"})",
       R"({"attributes":null,"name":"a\tb='1'"})"},
      {"a line feed ends an attribute name only in strict mode", "<a b\n='1'/>",
       R"({"attributes":{"b":"1"},"name":"a"})", R"({"attributes":{"b\n":"1"},"name":"a"})"},
      {"a NUL ends the text", std::string("<a/>\0<b/>", 9), a_empty, ""},
      {"a NUL inside a tag", std::string("<a\0/>", 5), err("Syntax error at 1:2, '/> expected'"), err("error")},
      {"a text ending in a backslash", "<a>x\\", err("Syntax error at 1:5, tag 'a' not closed"),
       R"({"attributes":null,"name":"a","value":"x"})"},
      {"64 levels", nested(64), nested_tree(64), ""},
      {"65 levels", nested(65), err("Syntax error on token '<', at 1:192, nesting too deep"), L},
  };
  for (const bool strict : {false, true}) {
    vexa_testing::flag_switch mode(k_strict, strict);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : " (legacy)"));
      // The condition reads as (strict or no legacy text): an empty legacy member falls back to
      // the strict text in both modes.
      const std::string& expected = strict || c.legacy.empty() ? c.strict : c.legacy;
      EXPECT_EQ(read(c.input), expected);
    }
  }
}

// Python's reader on the inputs that both readers must read alike: the
// script prints each generated document and its tree in this reader's form.
TEST(XmlDialogReader, AgreesWithPythonOnTheCommonSubset) {
  // Asks the script for 400 documents. Its error output is merged into the pipe, so that a Python
  // failure shows in the message of the line count check below.
  const std::string command =
      std::string("python3 ") + QUOR_SOURCE_DIR + "/qml_lumvar/tests/support/xml_dialog_etree.py 400 2>&1";
  // The pipe closes with pclose on every way out, including a failed ASSERT.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  std::vector<std::string> lines;
  // A line feed at the very end adds no empty line, because start then equals the size and the
  // loop stops.
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find('\n', start);
    // Without a further line feed, end is npos and the length becomes huge; substr cuts it at the
    // end of the text.
    lines.push_back(output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Two lines for each of the 400 documents. The test has to stop here if the count is off, since
  // the pairs below would no longer match.
  ASSERT_EQ(lines.size(), 800u) << output.substr(0, 2000);
  for (const bool strict : {false, true}) {
    vexa_testing::flag_switch mode(k_strict, strict);
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
      // The script writes line feeds inside documents as "\n" escapes.
      std::string document;
      for (size_t k = 0; k < lines[i].size(); ++k) {
        // Only a backslash followed by n is decoded; other backslashes stay as they are. A
        // document therefore can't hold these two characters as plain text.
        if (lines[i][k] == '\\' && k + 1 < lines[i].size() && lines[i][k + 1] == 'n') {
          document += '\n';
          ++k;
        } else {
          document += lines[i][k];
        }
      }
      SCOPED_TRACE(document);
      // The tree line is compared undecoded, because render writes line feeds as the same "\n"
      // escape.
      EXPECT_EQ(read(document), lines[i + 1]);
    }
  }
}

// Mutated descriptions give a tree or the system's exception, nothing else
// (the sanitizers watch every step).
TEST(XmlDialogReader, MutatedInputsGiveATreeOrAnError) {
  // Between them the seeds hold both kinds of quotes, an unquoted value, an escaped quote, nested
  // entities and 70 levels, which is above the limit of 64 and fails until edits shorten it.
  const std::vector<std::string> seeds = {
      R"(<dialog title="T" width=200><static id=IDOK title='a\'b'/><edit>x &amp;lt; y</edit></dialog>)",
      "<a><b><c v=\"1\">t</c></b>\n<d/></a>", nested(70)};
  const std::string bytes = "<>/='\"\\ \t\n&;ax\0";
  // A fixed seed gives the same inputs on every run, so a failure can be repeated. Both modes draw
  // from one generator, so the second mode gets other edits than the first.
  std::mt19937 random(5936);
  for (const bool strict : {false, true}) {
    vexa_testing::flag_switch mode(k_strict, strict);
    int trees = 0, errors = 0;
    for (int round = 0; round < 3000; ++round) {
      // The rounds take the seeds in turn, which gives each of the three 1000 of the 3000 rounds.
      std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
      const int edits = 1 + static_cast<int>(random() % 4);
      // An erase can empty the text, and then the loop has to stop: the remainder by a size of
      // zero below is undefined.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        const char c = bytes[random() % bytes.size()];
        switch (random() % 3) {
          case 0: text[at] = c; break;
          case 1: text.insert(at, 1, c); break;
          // Erases one to eight characters; near the end, erase takes just what is left.
          default: text.erase(at, 1 + random() % 8); break;
        }
      }
      try {
        const quorjson::element tree = quor_lumvar::xml_dialog_read(text);
        // Whatever the edits did, a tree that comes back has a name at its root.
        EXPECT_TRUE(tree.c_get("name") != nullptr) << text;
        ++trees;
      } catch (const vexa::exception&) {
        ++errors;
      }
    }
    // Both outcomes have to occur in each mode, or a reader that refused or accepted everything
    // would pass.
    EXPECT_GT(trees, 0);
    EXPECT_GT(errors, 0);
  }
}

}  // namespace
