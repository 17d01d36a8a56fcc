// The program's German package against the texts the program shows: every
// text our pages give qsTr or qsTranslate, and the texts of the plug-ins'
// requests and of the program's own code that pages show, has a German
// entry under the context the program looks it up by; and the package
// holds nothing that nothing shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/text/encoding.h"
#include "base/translation/tr_engine.h"
#include "base/translation/tr_markup.h"
#include "testing/support.h"
#include "tr_pack.h"

namespace {

namespace fs = std::filesystem;

const std::string k_source_dir = QUOR_SOURCE_DIR;
const std::string k_pages = "qml_lumvar/pages";
const std::string k_description = "tools/tr_pack/translations.json";
// The kind the program's Qt translator asks for; a text's own prefix may
// name another.
const char* const k_output = "gui";

// What the scans need of a source: names, string literals with their text
// decoded, and single punctuation characters.
struct token {
  enum kind_t { name, text, mark } kind;
  std::string value;
  int line;
  // A template literal's text holds substitutions: it is no fixed text.
  bool fixed = true;
};

enum class language { script, cpp };

void append_utf8(std::string& out, uint32_t c) {
  std::string encoded;
  xstd::llvm_convert_w_to_utf8(std::wstring(1, static_cast<wchar_t>(c)), encoded);
  out += encoded;
}

// Up to digits hexadecimal digits from s[i]; i ends after them.
uint32_t hex_value(const std::string& s, size_t& i, size_t digits) {
  uint32_t value = 0;
  for (size_t n = 0; n < digits && i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++n, ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// The escape whose backslash stands before s[i]; i ends after it.
void decode_escape(const std::string& s, size_t& i, std::string& out, int& line) {
  static const std::map<char, char> simple = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'},
                                              {'f', '\f'}, {'v', '\v'}, {'0', '\0'}};
  const char c = s[i++];
  if (const auto known = simple.find(c); known != simple.end()) {
    out += known->second;
  } else if (c == 'x') {
    append_utf8(out, hex_value(s, i, 2));
  } else if (c == 'u' && i < s.size() && s[i] == '{') {
    ++i;
    append_utf8(out, hex_value(s, i, 8));
    if (i < s.size() && s[i] == '}') ++i;
  } else if (c == 'u') {
    append_utf8(out, hex_value(s, i, 4));
  } else if (c == '\n') {
    ++line;  // a line continued
  } else {
    out += c;
  }
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Script keywords after which a slash opens a regular expression, as after
// an operator; after any other name it divides.
bool expression_keyword(const std::string& name) {
  static const std::set<std::string> keywords = {"return", "typeof", "case",  "in",   "of", "new",
                                                 "delete", "void",   "throw", "else", "do", "instanceof"};
  return keywords.count(name) != 0;
}

std::vector<token> tokens_of(const std::string& s, language lang) {
  std::vector<token> out;
  int line = 1;
  size_t i = 0;
  const auto regex_may_start = [&] {
    if (out.empty()) return true;
    const token& last = out.back();
    if (last.kind == token::text) return false;
    if (last.kind == token::name) return expression_keyword(last.value);
    return last.value != ")" && last.value != "]" && last.value != "}";
  };
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && next == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && next == '*') {
      const size_t end = s.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? s.size() : end + 2;
      line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                          s.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      i = stop;
    } else if (lang == language::cpp && c == 'R' && next == '"') {
      const size_t open = s.find('(', i + 2);
      const std::string close = ")" + s.substr(i + 2, open - (i + 2)) + "\"";
      const size_t end = s.find(close, open);
      token t{token::text, s.substr(open + 1, end - open - 1), line};
      line += static_cast<int>(std::count(t.value.begin(), t.value.end(), '\n'));
      out.push_back(std::move(t));
      i = end + close.size();
    } else if (c == '"' || c == '\'' || (lang == language::script && c == '`')) {
      // A C++ character literal is read the same way and is no text.
      token t{lang == language::cpp && c == '\'' ? token::mark : token::text, "", line, c != '`'};
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\') {
          ++i;
          decode_escape(s, i, t.value, line);
        } else {
          if (s[i] == '\n') ++line;
          t.value += s[i++];
        }
      }
      ++i;
      out.push_back(std::move(t));
    } else if (lang == language::script && c == '/' && regex_may_start()) {
      // A regular expression: its quotes and slashes open nothing.
      bool in_class = false;
      for (++i; i < s.size() && s[i] != '\n'; ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '[') in_class = true;
        else if (s[i] == ']') in_class = false;
        else if (s[i] == '/' && !in_class) break;
      }
      if (i < s.size() && s[i] == '/') ++i;
      while (i < s.size() && name_char(s[i])) ++i;
      out.push_back({token::mark, "/regex/", line});
    } else if (name_char(c)) {
      // C++ numbers may group their digits with quotes.
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      const size_t start = i;
      while (i < s.size() && (name_char(s[i]) || (number && lang == language::cpp && s[i] == '\''))) ++i;
      out.push_back({token::name, s.substr(start, i - start), line});
    } else {
      out.push_back({token::mark, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

bool is_mark(const std::vector<token>& tokens, size_t i, const char* mark) {
  return i < tokens.size() && tokens[i].kind == token::mark && tokens[i].value == mark;
}

// A call argument made only of fixed literals joined by "+", ending the
// argument; i ends after it. False for any other argument.
bool literal_argument(const std::vector<token>& tokens, size_t& i, std::string& text) {
  if (i >= tokens.size() || tokens[i].kind != token::text || !tokens[i].fixed) return false;
  text = tokens[i++].value;
  while (is_mark(tokens, i, "+") && i + 1 < tokens.size() && tokens[i + 1].kind == token::text &&
         tokens[i + 1].fixed) {
    text += tokens[i + 1].value;
    i += 2;
  }
  return is_mark(tokens, i, ",") || is_mark(tokens, i, ")");
}

// A text as the program asks for it.
struct shown_text {
  std::string context;
  std::string source;
  std::string where;  // file:line, or the code that makes the text
};

struct page_scan {
  std::vector<shown_text> translated;
  // Literals that a text property takes as they stand, untranslated.
  std::vector<shown_text> bare;
};

bool holds_letter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// Qt names the context of a qsTr by the file that holds it: its name up to
// the first dot.
std::string context_of(const std::string& file) {
  const std::string name = fs::path(file).filename().string();
  return name.substr(0, name.find('.'));
}

// The texts of a page or script that reach Qt's translator, and the
// literals that reach the screen without it.
page_scan scan_page(const std::string& code, const std::string& file) {
  static const std::set<std::string> text_properties = {"text", "title", "placeholderText", "checkboxText", "label"};
  // What assistive tools read out of an item besides its text.
  static const std::set<std::string> spoken_properties = {"Accessible.name", "Accessible.description"};
  const std::vector<token> tokens = tokens_of(code, language::script);
  page_scan scan;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const token& t = tokens[i];
    if (t.kind != token::name) continue;
    const std::string where = file + ":" + std::to_string(t.line);
    const bool own_context = t.value == "qsTr" || t.value == "QT_TR_NOOP";
    const bool named_context = t.value == "qsTranslate" || t.value == "QT_TRANSLATE_NOOP";
    if ((own_context || named_context) && is_mark(tokens, i + 1, "(")) {
      size_t at = i + 2;
      std::string context = context_of(file);
      std::string source;
      // A text that is no literal comes from elsewhere; the list of
      // program texts below names those that pages show.
      if (named_context && !(literal_argument(tokens, at, context) && is_mark(tokens, at++, ","))) continue;
      if (literal_argument(tokens, at, source)) scan.translated.push_back({context, source, where});
      continue;
    }
    const bool qualified = i >= 2 && is_mark(tokens, i - 1, ".") && tokens[i - 2].kind == token::name;
    const bool text_property =
        text_properties.count(t.value) || (qualified && spoken_properties.count(tokens[i - 2].value + "." + t.value));
    if (text_property && (is_mark(tokens, i + 1, ":") || is_mark(tokens, i + 1, "=")) &&
        i + 2 < tokens.size() && tokens[i + 2].kind == token::text && holds_letter(tokens[i + 2].value)) {
      const size_t after = i + 3;
      const bool whole_value = after >= tokens.size() || tokens[after].line > tokens[i + 2].line ||
                               is_mark(tokens, after, ";") || is_mark(tokens, after, "}") ||
                               is_mark(tokens, after, ",") || is_mark(tokens, after, ")");
      if (whole_value) scan.bare.push_back({"", tokens[i + 2].value, where});
    }
  }
  return scan;
}

// The string literals of C++ code, adjacent ones joined as the compiler
// joins them.
std::set<std::string> cpp_literals(const std::string& code) {
  std::set<std::string> literals;
  const std::vector<token> tokens = tokens_of(code, language::cpp);
  for (size_t i = 0; i < tokens.size();) {
    if (tokens[i].kind != token::text) {
      ++i;
      continue;
    }
    std::string joined;
    while (i < tokens.size() && tokens[i].kind == token::text) joined += tokens[i++].value;
    literals.insert(joined);
  }
  return literals;
}

std::string read_source(const std::string& relative) { return vexa_testing::read_file(k_source_dir + "/" + relative); }

// Every .qml and .js file of our pages, by its path under the pages.
std::map<std::string, std::string> page_files() {
  std::map<std::string, std::string> files;
  const fs::path root = k_source_dir + "/" + k_pages;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".qml" && extension != ".js")) continue;
    files[fs::relative(entry.path(), root).string()] = vexa_testing::read_file(entry.path().string());
  }
  return files;
}

// The texts of the program's own code that pages show. Each text is the
// concatenation of its parts, and every part is a literal of the file, so
// that a text changed there fails here instead of losing its entry.
struct program_text {
  const char* context;
  const char* file;
  std::vector<std::string> parts;
};

std::vector<program_text> program_texts() {
  const char* const desktop_request = "plugins/desktop/src/request_commands.cpp";
  const char* const desktop_control = "plugins/desktop/src/stream_runner_commands.cpp";
  const char* const desktop_consent = "plugins/desktop/src/daemon_consent.cpp";
  const std::string install_reason =
      "Operator would like to install the desktop service with administrator rights on this computer, for ";
  const char* const filexfer_consent = "plugins/filexfer/src/consent.cpp";
  const char* const crash_dialog = "update/qt/src/error_report_dialog.cpp";
  const char* const video_formats = "plugins/talk/src/video/video_codec_table.cpp";
  const std::string audit_notice =
      " would like to manage your files. All File Manager actions and file transfer related metadata will be "
      "logged. <a _TC=\"link1\" href=\"";
  return {
      // The peer asks to see this desktop (session.qml's consent window).
      {"desktop", desktop_request, {"[]Operator would like to view your desktop."}},
      {"desktop", desktop_request, {"[]Operator would like to view and control your desktop."}},
      {"desktop", desktop_request, {"[]Allow remote control"}},
      // The viewing peer asks for control of the running stream.
      {"desktop", desktop_control, {"Request for control"}},
      {"desktop", desktop_control, {"Operator would like to remotely control your keyboard and mouse."}},
      {"desktop",
       desktop_control,
       {"Operator would like to remotely control your keyboard and mouse. Compatibility keys (F12) will be enabled "
        "to grant/revoke control."}},
      // The peer's request needs the desktop service (session.qml's consent
      // window).
      {"desktop", desktop_consent, {"Install the desktop service"}},
      {"desktop", desktop_consent, {install_reason, "restart and resume", "."}},
      {"desktop", desktop_consent, {install_reason, "administrator mode", "."}},
      // The peer asks to manage this side's files, in the message box.
      {"filexfer", filexfer_consent, {"[]Permissions"}},
      {"filexfer", filexfer_consent, {"Allow"}},
      {"filexfer", filexfer_consent, {"Deny"}},
      {"filexfer", filexfer_consent, {"[output=html]The operator would like to manage your files."}},
      {"filexfer", filexfer_consent, {"[output=html]The client would like to manage your files."}},
      {"filexfer", filexfer_consent, {"[output=html]The ", "operator", audit_notice, "%1%", "\">Learn more</a>"}},
      {"filexfer", filexfer_consent, {"[output=html]The ", "client", audit_notice, "%1%", "\">Learn more</a>"}},
      // The refused transfer, in the same box.
      {"filexfer",
       "plugins/filexfer/src/fm_commands.cpp",
       {"[]You do not have permission to transfer files in this direction."}},
      {"filexfer", "plugins/filexfer/src/fm_commands.cpp", {"[]Permissions"}},
      // The plug-ins' notices in the chat, after their side's name.
      {"chat", "plugins/desktop/src/options_state_callback.cpp", {"has requested desktop viewing."}},
      {"chat", "plugins/desktop/src/stream_runner.cpp", {"started desktop showing."}},
      {"chat", "plugins/desktop/src/stream_runner.cpp", {"stopped desktop showing."}},
      {"chat", "plugins/desktop/src/stream_open_commands.cpp", {"started desktop viewing."}},
      {"chat", "plugins/desktop/src/stream_runner.cpp", {"desktop streaming switched to administrative mode."}},
      {"chat", "plugins/desktop/src/streaming_request.cpp", {"request for desktop sharing has been denied"}},
      {"chat", "plugins/filexfer/src/run_finish.cpp", {"has cancelled File Transfer."}},
      {"chat", "plugins/filexfer/src/run_finish.cpp", {"has received file(s)."}},
      {"chat",
       "plugins/filexfer/src/run_finish.cpp",
       {"[output=html]has stopped File Transfer:<_arg _T=\"reason\">%1</_arg>"}},
      {"chat",
       "plugins/filexfer/src/run_finish.cpp",
       {"[output=html]has skipped a file that could not be read:<_arg _T=\"file_name\">%1</_arg>"}},
      {"chat",
       "plugins/filexfer/src/run_finish.cpp",
       {"[output=html]has skipped a link, which is not followed:<_arg _T=\"file_name\">%1</_arg>"}},
      {"chat", "plugins/recording/src/recording_session.cpp", {"started recording."}},
      {"chat", "plugins/recording/src/recording_session.cpp", {"stopped recording."}},
      {"chat",
       "plugins/recording/src/recording_session.cpp",
       {"[output=html] recording to file: <_arg _T=\"file_name\">%1</_arg>."}},
      {"chat", "plugins/recording/src/recording_socket.cpp", {"[output=html]Session recording has been disabled."}},
      // The product flag editor, a dialog of its own the main page opens.
      {"Flags", "QtUtils/src/flag_editor/flag_editor.cpp", {"search flags"}},
      {"Flags", "QtUtils/src/flag_editor/flag_editor.cpp", {"Save"}},
      {"Flags", "QtUtils/src/flag_editor/flag_editor.cpp", {"Save and Quit"}},
      {"Flags", "QtUtils/src/flag_editor/flag_editor.cpp", {"Failed to save product flags."}},
      // The crash report dialog of the upload mode, a window of its own.
      {"ErrorReportDialog", crash_dialog, {"Quor Lumvar Crash Reporter"}},
      {"ErrorReportDialog", crash_dialog, {"Quor Lumvar quit unexpectedly"}},
      {"ErrorReportDialog",
       crash_dialog,
       {"In order to help improve Quor Lumvar, please consider sending a crash report to the developers. The crash "
        "report consists of application log and minidump files."}},
      {"ErrorReportDialog", crash_dialog, {"Would you like to send the crash report?"}},
      {"ErrorReportDialog", crash_dialog, {"Send Report"}},
      {"ErrorReportDialog", crash_dialog, {"Don't Send"}},
      {"ErrorReportDialog", crash_dialog, {"Never send crash reports"}},
      {"ErrorReportDialog", crash_dialog, {"Will automatically cancel in 10s"}},
      {"ErrorReportDialog", crash_dialog, {"[]Cancel in <_arg _T=\"seconds\">%1</_arg>s"}},
      {"ErrorReportDialog", crash_dialog, {"Uploading crash report"}},
      {"ErrorReportDialog", crash_dialog, {"Cancel"}},
      // The talk plug-in's video question (session.qml's consent window)
      // and its notices (the video controls' line).
      {"talk",
       "plugins/talk/src/video/video_actions.cpp",
       {"Remote side has requested your video stream. Do you want to start video streaming?"}},
      {"talk", "plugins/talk/src/video/video_devices.cpp", {"[]Camera device is not present"}},
      {"talk",
       "plugins/talk/src/video/video_encoder.cpp",
       {"[]Unable to start camera. Please check if camera is being used by another program."}},
      // The video formats' words, in the quality choice.
      {"talk", video_formats, {"Default Video Quality (160 kBps)"}},
      {"talk", video_formats, {"Snapshot High Quality (4 KB / sec)"}},
      {"talk", video_formats, {"Snapshot Medium Quality (2 KB / sec)"}},
      {"talk", video_formats, {"Snapshot Low Quality (2 KB / 5 sec)"}},
      // A new session refused at the limit: the main page shows the fault.
      {"main", "qml_lumvar/src/startup/session_limit.cpp", {"[]Maximum number of active sessions reached."}},
  };
}

// The context aliases of the pages' configuration ("[contexts]", one
// "context=alias" a line): the translator looks a text up by the alias.
std::map<std::string, std::string> context_aliases() {
  std::map<std::string, std::string> aliases;
  const std::string ini = read_source(k_pages + "/qml/config.ini");
  bool in_contexts = false;
  size_t start = 0;
  while (start < ini.size()) {
    size_t end = ini.find('\n', start);
    if (end == std::string::npos) end = ini.size();
    std::string line = ini.substr(start, end - start);
    start = end + 1;
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      in_contexts = line == "[contexts]";
    } else if (const size_t equals = line.find('='); in_contexts && equals != std::string::npos && equals > 0) {
      aliases[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return aliases;
}

// Every text the program shows through its pages, with the context it is
// looked up by.
std::vector<shown_text> shown_texts() {
  const std::map<std::string, std::string> aliases = context_aliases();
  std::vector<shown_text> texts;
  for (const auto& [file, code] : page_files()) {
    for (shown_text& text : scan_page(code, file).translated) texts.push_back(std::move(text));
  }
  for (const program_text& text : program_texts()) {
    std::string source;
    for (const std::string& part : text.parts) source += part;
    texts.push_back({text.context, source, text.file});
  }
  // One text for each context and source, named by every place that shows it.
  std::vector<shown_text> merged;
  std::map<std::pair<std::string, std::string>, size_t> seen;
  for (shown_text& text : texts) {
    if (const auto alias = aliases.find(text.context); alias != aliases.end()) text.context = alias->second;
    const auto [at, added] = seen.emplace(std::make_pair(text.context, text.source), merged.size());
    if (added) merged.push_back(std::move(text));
    else merged[at->second].where += ", " + text.where;
  }
  return merged;
}

vexa::tr_engine german_package() { return tr_pack::engine_from_json(read_source(k_description)); }

// The Qt (%1) and formatter (%1%) placeholders of a text.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> found;
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at + 1) continue;
    if (end < text.size() && text[end] == '%') ++end;
    found.insert(text.substr(at, end - at));
  }
  return found;
}

std::string quoted(const shown_text& text) { return text.where + ": [" + text.context + "] \"" + text.source + "\""; }

TEST(GermanPackage, PageScanFindsTheTextsQtLooksUp) {
  struct Case {
    const char* name;
    const char* file;
    const char* code;
    std::vector<std::pair<std::string, std::string>> translated;  // context, source
    std::vector<std::string> bare;
  };
  const Case cases[] = {
      {"a property's text", "qml/first.qml", "Text { text: qsTr(\"Plain\") }", {{"first", "Plain"}}, {}},
      {"escaped quotes and .arg", "Page.qml", R"(t = qsTr("Say \"hi\" to %1").arg(name))",
       {{"Page", "Say \"hi\" to %1"}}, {}},
      {"single quotes", "Page.qml", R"(qsTr('It\'s "here"'))", {{"Page", "It's \"here\""}}, {}},
      {"escapes of characters", "Page.qml", R"(qsTr("Gr\u00fc\u00dfe\x21"))", {{"Page", "Grüße!"}}, {}},
      {"literals joined", "Page.qml", "qsTr(\"Two \" +\n    \"parts\")", {{"Page", "Two parts"}}, {}},
      {"the disambiguation plays no part", "Page.qml", R"(qsTr("Open", "verb"))", {{"Page", "Open"}}, {}},
      {"a context of the page's choice", "Page.qml", R"(qsTranslate("desktop", "Elsewhere") + QT_TR_NOOP("Later"))",
       {{"desktop", "Elsewhere"}, {"Page", "Later"}}, {}},
      {"the file's name up to its first dot", "dir/My.Page.qml", R"(qsTr("Dotted"))", {{"My", "Dotted"}}, {}},
      {"a script's own name", "qml_lib/style.js", R"(var s = qsTr("Scripted"))", {{"style", "Scripted"}}, {}},
      {"no texts in comments or strings", "Page.qml",
       "// qsTr(\"a\")\n/* qsTr(\"b\")\n */ var s = \"qsTr('c')\" + 'qsTr(\"d\")'; qsTr(\"Real\")", {{"Page", "Real"}},
       {}},
      {"quotes and slashes of a regular expression", "Page.qml",
       R"(if (/^https?:\/\//i.test(l) || /"[/]/.test(l)) x = qsTr("After"))", {{"Page", "After"}}, {}},
      {"a division is no regular expression", "Page.qml", "a = b / 2; c = qsTr(\"Between\"); d = (e) / f / 4",
       {{"Page", "Between"}}, {}},
      {"a text that is no literal comes from elsewhere", "Page.qml",
       R"(qsTr(message.text); qsTr("a" + b); qsTr(`t${x}`); qsTranslate(ctx, "c"))", {}, {}},
      {"literals that no translator sees", "Page.qml",
       "Text { text: \"Bare\" }\nWindow { title: 'Titled'\n}\nf({text: \"In an object\"}); page.title = \"Set\";",
       {}, {"Bare", "Titled", "In an object", "Set"}},
      {"what assistive tools read", "Page.qml", "Button { Accessible.name: \"Spoken\"; Accessible.description: 'Said' }",
       {}, {"Spoken", "Said"}},
      {"literals that are no words, or part of a value", "Page.qml",
       "text: \"\"\ntitle: \"  \" + code\nobjectName: \"main\"\ntext: \"0:\" + n\ntext: x === \"abc\"\n"
       "text: cond ? \"yes\" : \"\"\nsequence: \"Alt+G\"\nf({name: \"key\"}); Accessible.role: \"x\"",
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const page_scan scan = scan_page(c.code, c.file);
    std::vector<std::pair<std::string, std::string>> translated;
    for (const shown_text& text : scan.translated) translated.emplace_back(text.context, text.source);
    EXPECT_EQ(translated, c.translated);
    std::vector<std::string> bare;
    for (const shown_text& text : scan.bare) bare.push_back(text.source);
    EXPECT_EQ(bare, c.bare);
  }
  // A fault is named by the line that holds it.
  const page_scan lines = scan_page("Item {\n  // qsTr(\"no\")\n  text: qsTr(\n    \"third\")\n}", "Page.qml");
  ASSERT_EQ(lines.translated.size(), 1u);
  EXPECT_EQ(lines.translated[0].where, "Page.qml:3");
}

TEST(GermanPackage, CodeScanJoinsLiteralsAsTheCompilerDoes) {
  const std::set<std::string> literals = cpp_literals(
      "// \"commented\"\n"
      "f(\"one \\\"quoted\\\" \"\n  \"joined\", '\"', \"next\");\n"
      "auto r = R\"x(raw \"inside\")x\"; /* \"also commented\" */ int n = 1'000; g(\"after\", 'x');");
  EXPECT_EQ(literals, (std::set<std::string>{"one \"quoted\" joined", "next", "raw \"inside\"", "after"}));
}

TEST(GermanPackage, TheProgramTextsStandInTheirCode) {
  std::map<std::string, std::set<std::string>> literals;
  for (const program_text& text : program_texts()) {
    if (!literals.count(text.file)) literals[text.file] = cpp_literals(read_source(text.file));
    for (const std::string& part : text.parts) {
      EXPECT_TRUE(literals[text.file].count(part)) << text.file << " no longer writes \"" << part << "\"";
    }
  }
}

TEST(GermanPackage, EveryTextThePagesShowHasAGermanEntry) {
  const vexa::tr_engine package = german_package();
  const std::vector<shown_text> texts = shown_texts();
  // The pages hold texts; a scan that finds none looks in the wrong place.
  ASSERT_GT(texts.size(), program_texts().size());
  for (const shown_text& text : texts) {
    std::string german;
    try {
      german = package.translate_raw(text.source, text.context.c_str(), k_output, "de", false);
    } catch (const vexa::exception&) {
      ADD_FAILURE() << quoted(text) << " has no German entry";
      continue;
    }
    EXPECT_FALSE(german.empty()) << quoted(text) << " is empty in German";
    // .arg and the formatter fill what the German must still hold.
    EXPECT_EQ(placeholders(german), placeholders(text.source)) << quoted(text) << " is \"" << german << "\" in German, which fills other places";
  }
  for (const auto& [file, code] : page_files()) {
    for (const shown_text& bare : scan_page(code, file).bare) {
      ADD_FAILURE() << bare.where << ": \"" << bare.source << "\" is shown without qsTr, so no German";
    }
  }
}

TEST(GermanPackage, HoldsNoTextThatNothingShows) {
  std::set<std::vector<std::string>> shown;  // output kind, context, cString
  for (const shown_text& text : shown_texts()) {
    vexa::tr_cstring cstring;
    vexa::cstring_flags flags;
    vexa::extract_cstring_from_raw(text.source, cstring, flags, text.context.c_str(), nullptr, k_output);
    shown.insert({vexa::cstring_output(flags), vexa::cstring_context(flags), cstring});
  }
  for (const auto& [output, contexts] : german_package().translations) {
    for (const auto& [context, cstrings] : contexts) {
      for (const auto& entry : cstrings) {
        EXPECT_TRUE(shown.count({output, context, entry.first}))
            << k_description << ": [" << context << "] \"" << entry.first << "\" (" << output
            << ") is shown by no page";
      }
    }
  }
}

}  // namespace
