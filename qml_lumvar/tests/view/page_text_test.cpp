// The main view's text and value methods, called as pages call them.

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QVariant>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/threads/time.h"
#include "base/translation/tr_engine.h"
#include "QtUtils/tr_engine_translator.h"
#include "qml_lumvar/view/page_text.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

// Every test gets its own view, loaded under the state path "ss.1_d", which is why rootPathGet is
// expected to give "ss.1_d." with the closing dot.
class page_text : public view_world::view_test {
protected:
  void SetUp() override {
    view_test::SetUp();
    view_ = loaded(page("text.qml", ""), "ss.1_d");
    // A fatal failure during set-up keeps the test body from running, so the tests use view_
    // without checking it.
    ASSERT_TRUE(view_);
  }

  // What the expression gave in the page's context; the engine's error
  // text when it failed.
  QVariant call(const QString& expression) {
    // The root context makes names such as Quor resolve as they do in the page, and the root item
    // serves as the scope object.
    QQmlExpression script(view_->rootContext(), view_->rootObject(), expression);
    const QVariant result = script.evaluate();
    // Returning the error as text makes a failed expression show up in the comparison, with the
    // engine's message next to the expected value.
    if (script.hasError()) return QStringLiteral("error: ") + script.error().toString();
    return result;
  }

  // A member of the derived fixture, so it is destroyed before the members of the base fixture.
  std::unique_ptr<QuorQuickView> view_;
};

// Runs each expression through the page's script engine, so the conversion of arguments and
// results between script and C++ is tested along with the rule.
TEST_F(page_text, each_method_gives_its_rules_result_for_page_text) {
  struct Case {
    QString expression;
    // A QVariant lets one table hold both the text results and the true or false ones.
    QVariant result;
  };
  // Used as a tag name too long for stripTags to accept; the text is then expected back as it was,
  // brackets included.
  const std::string long_name(9000, 'n');
  // Some rows worth tracing: in "]a[b]c" the first "]" is at position 0, before the "[", so the
  // whole text comes back although "[b]" would match later. 90000 seconds are 86400 + 3600, one
  // day and one hour, with the day padded to three digits; 1000 days simply take four. 10239 /
  // 1024 is 9.999, cut to 9.9 rather than rounded to 10.0, and 1048575 bytes likewise stay at
  // 1023.9 KB, one byte short of the next unit.
  const Case cases[] = {
      // Quoting for a command line: only double quotes get a backslash.
      {R"(Quor.quoteQuorCmdlineArg('say "hi" "there"'))", QString(R"("say \"hi\" \"there\"")")},
      {R"(Quor.quoteQuorCmdlineArg('C:\\dir\\'))", QString(R"("C:\dir\")")},
      {"Quor.quoteQuorCmdlineArg('')", QString(R"("")")},
      {"Quor.quoteQuorCmdlineArg('Grüße $(x)')", QString(R"q("Grüße $(x)")q")},
      // Text between markers; the end marker is searched from the start.
      {"Quor.parseSubstringText('x[a]y', '[', ']')", "a"},
      {"Quor.parseSubstringText(']x[a', '[', ']')", "]x[a"},
      {"Quor.parseSubstringText(']a[b]c', '[', ']')", "]a[b]c"},
      {"Quor.parseSubstringText('x[a]y', '[', '')", "x[a]y"},
      {"Quor.parseSubstringText('x[]y', '[', ']')", "x[]y"},
      {"Quor.parseSubstringText('x[a]y', '(', ']')", "x[a]y"},
      {"Quor.parseSubstringText('abc', '', 'c')", "ab"},
      {"Quor.parseSubstringText('Name: <<Jürgen>>!', '<<', '>>')", "Jürgen"},
      // HTML escaping.
      {"Quor.escapeHTML('plain text, 100%')", "plain text, 100%"},
      {"Quor.escapeHTML('&')", "&amp;"},
      {R"(Quor.escapeHTML('<a href="x">\'q\'</a>'))", "&lt;a href=&quot;x&quot;&gt;&#39;q&#39;&lt;/a&gt;"},
      // Markup removal: the text pieces only, entities decoded.
      {"Quor.stripTags('<b>bold</b> and <i>it</i>')", "bold and it"},
      {"Quor.stripTags('<p a=\"1\">x<!-- note -->y<br/>z</p>')", "xyz"},
      {"Quor.stripTags('&lt;b&gt; &amp; ü')", "<b> & ü"},
      {"Quor.stripTags('')", ""},
      {QString::fromStdString("Quor.stripTags('<" + long_name + ">')"), QString::fromStdString("<" + long_name + ">")},
      // URL encoding: letters, digits and "_" stay, a space is "+".
      {"Quor.urlencode('a b_c-d.e~/9')", "a+b_c%2dd%2ee%7e%2f9"},
      {"Quor.urlencode('ü')", "%c3%bc"},
      // Elapsed time; the days are counted, not read off the calendar.
      {"Quor.formatSessionTime(0)", "00:00:00"},
      {"Quor.formatSessionTime(59)", "00:00:59"},
      {"Quor.formatSessionTime(86399)", "23:59:59"},
      {"Quor.formatSessionTime(90000)", "001 days 01:00:00"},
      {"Quor.formatSessionTime(400 * 86400 + 61)", "400 days 00:01:01"},
      {"Quor.formatSessionTime(1000 * 86400)", "1000 days 00:00:00"},
      {"Quor.formatSessionTime(-1)", "NA"},
      // Sizes, truncated to one decimal.
      {"Quor.convertBytesToString(0)", "0.0 B"},
      {"Quor.convertBytesToString(500)", "500.0 B"},
      {"Quor.convertBytesToString(1023)", "1023.0 B"},
      {"Quor.convertBytesToString(1024)", "1.0 KB"},
      {"Quor.convertBytesToString(1536)", "1.5 KB"},
      {"Quor.convertBytesToString(10239)", "9.9 KB"},
      {"Quor.convertBytesToString(1048575)", "1023.9 KB"},
      {"Quor.convertBytesToString(5 * 1024 * 1024 * 1024)", "5.0 GB"},
      {"Quor.convertBytesToString(-1)", "0.0 B"},
      // Full-width digits only.
      {"Quor.fullToHalfWidth('\uff11\uff12\uff13')", "123"},
      {"Quor.fullToHalfWidth('\uff10-\uff19 \uff21\uff22')", "0-9 \uff21\uff22"},
      // File names.
      {R"(Quor.baseFileName('/home/u/dir\\file name.txt'))", "file name.txt"},
      {"Quor.baseFileName('/home/u/dir/')", ""},
      {"Quor.baseFileName('plain')", "plain"},
      {"Quor.isValidFilename('report.txt')", true},
      {"Quor.isValidFilename('Grüße.txt')", true},
      {"Quor.isValidFilename('com1')", false},
      {"Quor.isValidFilename('LPT9')", false},
      {"Quor.isValidFilename('name.')", false},
      {"Quor.isValidFilename(' name')", false},
      {"Quor.isValidFilename('a:b')", false},
      {"Quor.isValidFilename('a\\tb')", false},
      {"Quor.isValidFilename('')", false},
      // The platform and the page's root path.
      {"Quor.osPlatform()", "linux"},
      {"Quor.platform()", "linux"},
      {"Quor.shouldReparent()", false},
      {"Quor.rootPathGet()", "ss.1_d."},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters so that the row with the 9000-letter tag does not flood a failure
    // message.
    SCOPED_TRACE(c.expression.left(120).toStdString());
    EXPECT_EQ(call(c.expression), c.result);
  }
}

// Script numbers are doubles and exact only up to 2^53, so the 64-bit limits are passed by direct
// C++ calls. The largest value is 2^63 - 1; divided by 2^40 it falls just short of 8388608, and
// truncation gives 8388607.9. A result of 8388608.0 would mean that rounding had crept in.
TEST_F(page_text, values_beyond_what_a_page_number_holds_keep_to_the_rules) {
  EXPECT_EQ(view_->formatSessionTime(std::numeric_limits<int64_t>::max()), "NA");
  EXPECT_EQ(view_->formatSessionTime(std::numeric_limits<int64_t>::min()), "NA");
  EXPECT_EQ(view_->convertBytesToString(std::numeric_limits<int64_t>::max()), "8388607.9 TB");
  EXPECT_EQ(view_->convertBytesToString(std::numeric_limits<int64_t>::min()), "0.0 B");
}

TEST_F(page_text, the_qt_version_check_compares_with_the_version_built_against) {
  struct Case {
    int major, minor, patch;
    bool result;
  };
  const int ma = QT_VERSION_MAJOR, mi = QT_VERSION_MINOR, pa = QT_VERSION_PATCH;
  // The parts are compared in order, major first: a lower minor with patch 99 still counts as
  // older, and a higher minor with patch 0 as newer. With a minor version of 0 the fifth row asks
  // for -1, which is still lower.
  const Case cases[] = {
      {ma, mi, pa, true},          {ma, mi, pa + 1, false}, {ma, mi + 1, 0, false}, {ma + 1, 0, 0, false},
      {ma, mi - 1, 99, true},      {ma - 1, 99, 99, true},  {0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
    EXPECT_EQ(call(QStringLiteral("Quor.runtimeCheckQtVersionIfGreaterOrEqual(%1, %2, %3)")
                       .arg(c.major)
                       .arg(c.minor)
                       .arg(c.patch)),
              QVariant(c.result));
  }
}

// The log catcher collects over the whole test, so the final count of 1 shows that the accepted
// markup added no line.
TEST_F(page_text, rejected_markup_comes_back_unchanged_with_one_log_line) {
  const std::string rejected = "<" + std::string(9000, 'n') + ">text";
  vexa_testing::log_catcher log({"QuorQuickView: "});
  EXPECT_EQ(view_->stripTags(QString::fromStdString(rejected)).toStdString(), rejected);
  // Comparing the whole list, not just its first entry, also rules out a second line.
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"QuorQuickView: invalidXML error occurred while stripping tags"});
  EXPECT_EQ(view_->stripTags("<b>fine</b>"), "fine");
  EXPECT_EQ(log.snapshot().size(), 1u);
}

// Global because the clock hook is a plain function pointer: only a lambda without captures
// converts to one, so it cannot reach a local variable.
int64_t g_fixed_wall_clock = 0;

TEST_F(page_text, the_session_relative_time_counts_back_from_the_wall_clock_in_unsigned_arithmetic) {
  g_fixed_wall_clock = 1'700'000'000'123;
  // Kept so that the hook can be put back at the end; otherwise later tests in this process would
  // go on seeing the fixed time.
  int64_t (*const before)() = vexa::x_absolute_system_time;
  vexa::x_absolute_system_time = [] { return g_fixed_wall_clock; };
  // The result is the clock minus the argument: 1'700'000'000'123 - 123 gives 1'700'000'000'000.
  // An argument one above the clock gives -1, which as an unsigned 64-bit number is 2^64 - 1.
  EXPECT_EQ(view_->getSessionRelativeTime(0), 1'700'000'000'123u);
  EXPECT_EQ(view_->getSessionRelativeTime(123), 1'700'000'000'000u);
  // Goes through the script engine as a double; the value is far below 2^53, so no digit is lost.
  EXPECT_EQ(call("Quor.getSessionRelativeTime(60000)").toULongLong(), 1'699'999'940'123u);
  // A difference beyond now wraps as unsigned numbers do.
  EXPECT_EQ(view_->getSessionRelativeTime(1'700'000'000'124u), std::numeric_limits<uint64_t>::max());
  // Reached even if a check above fails, since those are EXPECT and not ASSERT. An ASSERT added
  // before this line could leave the replaced clock in place.
  vexa::x_absolute_system_time = before;
}

TEST_F(page_text, the_length_of_a_text_is_its_advance_and_one_pixel_more_with_the_fix) {
  const QFont font(QStringLiteral("DejaVu Sans"), 14);
  const QString text = QStringLiteral("Quor Lumvar session");
  // Measured here instead of written as a number, because the advance depends on the fonts the
  // machine has.
  const int advance = QFontMetrics(font).horizontalAdvance(text);
  // A width of zero would make the comparisons below say nothing about measuring.
  ASSERT_GT(advance, 0);
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    // Declared inside the loop, so each pass has its own switch: first with the flag off, then on.
    vexa_testing::flag_switch fix(lumvar_qml::view_flags::length_of_string.description(), fixed);
    EXPECT_EQ(view_->getLengthOfString(font, text), fixed ? advance + 1 : advance);
    // The script builds its font from the same family and point size, so it must arrive at the
    // same width as the direct call.
    EXPECT_EQ(call("Quor.getLengthOfString(Qt.font({family: 'DejaVu Sans', pointSize: 14}), "
                   "'Quor Lumvar session')"),
              QVariant(fixed ? advance + 1 : advance));
  }
}

TEST_F(page_text, substitutions_come_from_the_application_translators_engine) {
  vexa::tr_engine engine;
  // The keys include both percent signs. The lone "%" in "100%" matches neither key and has to
  // survive.
  engine.substitutions = {{"%product%", "Quor Lumvar"}, {"%maker%", "Quor"}};
  qt_utils::useTrEngine(engine, false);
  EXPECT_EQ(call("Quor.qsSubstitute('Welcome to %product% by %maker%, 100%')"),
            QVariant("Welcome to Quor Lumvar by Quor, 100%"));
  EXPECT_EQ(call("Quor.qsSubstitute('')"), QVariant(""));
  // An engine without substitutions takes the place of the filled one, so "%product%" now passes
  // through untouched and later tests do not inherit these names.
  qt_utils::useTrEngine(vexa::tr_engine{}, false);
  EXPECT_EQ(call("Quor.qsSubstitute('%product%')"), QVariant("%product%"));
}

TEST_F(page_text, stack_lines_warnings_and_parents_take_what_the_page_gives) {
  {
    vexa_testing::log_catcher log({"stack: "});
    // Commas chain the calls and the closing 0 becomes the result, so anything other than 0 means
    // a script error. Only the call with text may log; the empty and the missing argument leave no
    // line.
    EXPECT_EQ(call("Quor.stack('at main.qml:12'), Quor.stack(''), Quor.stack(), 0"), QVariant(0));
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"stack: at main.qml:12"});
  }
  // The list may already hold entries from elsewhere in the process, so the test compares with
  // this count instead of expecting a fixed size.
  const size_t known = lumvar_qml::ignored_warnings().size();
  EXPECT_EQ(call("Quor.unittest_ignore_warning('expected: Binding loop'), 0"), QVariant(0));
  const std::vector<std::string> warnings = lumvar_qml::ignored_warnings();
  // Must hold before back() is called, which is undefined on an empty list.
  ASSERT_EQ(warnings.size(), known + 1);
  EXPECT_EQ(warnings.back(), "expected: Binding loop");

  QObject parent;
  QObject* child = new QObject;
  view_->qml_SetQObjectParent(child, &parent);
  EXPECT_EQ(child->parent(), &parent);
  // A null parent detaches the child. From here the parent's destructor no longer deletes it,
  // which leaves that to the explicit delete below.
  view_->qml_SetQObjectParent(child, nullptr);
  EXPECT_EQ(child->parent(), nullptr);
  view_->qml_SetQObjectParent(nullptr, &parent);  // nothing to move
  delete child;
}

}  // namespace
