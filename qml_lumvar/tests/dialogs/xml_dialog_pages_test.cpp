// Converted dialogs and hand-written dialog pages in a QML engine with the
// XMLDLGdialogs module of the program's pages, over the real state tree.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QTranslator>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/quor_state_pages.h"
#include "../support/xml_dialog_goldens.h"
#include "base/text/markup.h"
#include "qml_lumvar/dialogs/xml_dialog_qml.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using state_pages::root;

// Answers every text marked, so that a title shows what was asked.
class marking_translator : public QTranslator {
public:
  // Context, disambiguation and plural count are ignored: the source "OK" comes back as "tr:OK".
  QString translate(const char*, const char* source, const char*, int) const override {
    return QStringLiteral("tr:") + QString::fromUtf8(source);
  }
  // A QTranslator without a loaded file counts as empty; this one has answers although nothing was
  // loaded.
  bool isEmpty() const override { return false; }
};

// One dialog page on its own state node, beside a recorder of the
// application's calls and of a handler "xmldialog_done" on that node.
class dialog_page {
public:
  // The page is created last. Its bindings are evaluated during creation, so the context
  // properties, QuorApp and the handler on the node must all exist by then. If creation fails,
  // object() is null and errors() holds the reason.
  dialog_page(QQmlEngine& engine, const std::string& node, const std::string& qml)
      : context_(new QQmlContext(engine.rootContext())) {
    context_->setContextProperty("rootPath", QString::fromStdString(node));
    context_->setContextProperty("gridConf", QString("grid.test"));
    QQmlComponent recorder(&engine);
    // pps() records its argument and returns it rounded: pps(12.4) adds 12.4 to calls and gives
    // 12. quit() only leaves a note.
    recorder.setData("import QtQml 2.15\nQtObject {\n  property var calls: []\n"
                     "  function pps(x) { calls.push(x); return Math.round(x) }\n"
                     "  function quit() { calls.push('quit') }\n}\n",
                     QUrl("qrc:/recorder.qml"));
    app_.reset(recorder.create());
    context_->setContextProperty("QuorApp", app_.get());
    done_ = std::make_unique<state_pages::page>(engine, node,
                                                R"(page.handlerAdd("xmldialog_done", function(a) { note("done") }))");
    done_->go();
    QQmlComponent component(&engine);
    // The address serves as the base for relative URLs and appears in messages; the text itself
    // comes from qml, not from that file.
    component.setData(QByteArray::fromStdString(qml), QUrl::fromLocalFile(QString::fromStdString(
                                                          std::string(QUOR_SOURCE_DIR) + "/dialog.qml")));
    object_.reset(component.create(context_.get()));
    if (!object_) errors_ = component.errorString().toStdString();
    state_pages::settle();
  }
  // The page goes before its context. Left to the members' own order, app_ would be freed before
  // context_, which still refers to it.
  ~dialog_page() {
    object_.reset();
    context_.reset();
  }

  QObject* object() const { return object_.get(); }
  // The window goes with its page.
  void destroy() {
    // Only the page is destroyed. The handler stays on the node, so handler_calls() still works
    // afterwards, while eval() needs the object and must not be used any more.
    object_.reset();
    state_pages::settle();
  }
  const std::string& errors() const { return errors_; }
  // A JavaScript expression evaluated in the page's scope.
  QVariant eval(const std::string& expression) const {
    // The object's own context makes the ids in the page, such as ctl_7, visible to the
    // expression. An error is reported as a failure, but the test goes on with an invalid value.
    QQmlExpression e(qmlContext(object_.get()), object_.get(), QString::fromStdString(expression));
    const QVariant value = e.evaluate();
    if (e.hasError()) ADD_FAILURE() << expression << ": " << e.error().toString().toStdString();
    return value;
  }
  std::string text(const std::string& expression) const { return eval(expression).toString().toStdString(); }
  std::vector<std::string> app_calls() const {
    std::vector<std::string> calls;
    for (const QVariant& call : app_->property("calls").toList()) calls.push_back(call.toString().toStdString());
    return calls;
  }
  // Empty until the dialog ends, then "done"; a second end would add to it, so comparing with
  // "done" also checks that there was only one.
  std::string handler_calls() const { return done_->seen(); }

private:
  std::unique_ptr<QQmlContext> context_;
  std::unique_ptr<QObject> app_;
  std::unique_ptr<state_pages::page> done_;
  std::unique_ptr<QObject> object_;
  std::string errors_;
};

class XmlDialogPages : public ::testing::Test {
protected:
  XmlDialogPages() {
    // Lets the engine find the XMLDLGdialogs module that the pages import.
    engine.addImportPath(QString(QUOR_SOURCE_DIR) + "/qml_lumvar/pages/qml/dialogs");
    QObject::connect(&engine, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
      for (const QQmlError& w : list) warnings.push_back(w.toString().toStdString());
    });
    // Qt.quit() in a page arrives as this signal of the engine, so it is counted.
    QObject::connect(&engine, &QQmlEngine::quit, [this] { ++quits; });
  }

  // The counter runs on across all tests of the process, giving "dialogs.test.1", "dialogs.test.2"
  // and so on, so no page finds values stored by an earlier one.
  static std::string node_name() {
    static int next = 0;
    return "dialogs.test." + std::to_string(++next);
  }
  // The whole stored result as one text; "null" when nothing was stored.
  static std::string eos(const std::string& node) { return root().get(node + ".eos").to_javascript(); }

  // Members are initialized in the order of their declaration, so the state tree is started before
  // the engine below is constructed. The comma expression only turns the call into an initializer.
  const bool started_ = (state_pages::start(), true);
  QQmlEngine engine;
  std::vector<std::string> warnings;
  int quits = 0;
  const vexa_testing::flag_switch qqc2{xml_dialog_goldens::k_qqc2, true};
};

TEST_F(XmlDialogPages, GoldenDialogsLoadAndStoreTheirInitialValues) {
  struct Case {
    const char* qml;
    std::string eos;  // "" when no control stores a value
  };
  // Every stored value is a text, the state of check boxes and radio buttons included: "agree"
  // holds "true" in quotes.
  const Case cases[] = {
      {"empty.qml", ""},
      {"controls.qml",
       R"({"data":{"agree":{"k":"agree","v":"true"},"comment":{"k":"comment","v":"[output=html]Your comment"},)"
       R"("notes":{"k":"notes","v":"[output=html]Notes"},"rating":{"k":"rating","v":"1"}},"ok":"false",)"
       R"("results":"eos_form"})"},
      {"radios.qml",
       R"({"data":{"first":{"k":"first","v":"true"},"second":{"k":"second","v":"false"}},"ok":"false",)"
       R"("results":"results"})"},
      {"timers.qml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qml);
    const std::string node = node_name();
    const dialog_page page(engine, node, vexa_testing::read_file(xml_dialog_goldens::golden::path(c.qml)));
    ASSERT_TRUE(page.object()) << page.errors();
    EXPECT_EQ(page.object()->objectName().toStdString(), "xmldialog");
    EXPECT_EQ(c.eos.empty() ? "null" : c.eos, eos(node));
    // Loading a page must store values at most, never end the dialog.
    EXPECT_EQ(page.handler_calls(), "");
    EXPECT_EQ(quits, 0);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(XmlDialogPages, ButtonsGroupsAndTimersActOnTheDialog) {
  const std::string node = node_name();
  const dialog_page page(engine, node, vexa_testing::read_file(xml_dialog_goldens::golden::path("radios.qml")));
  ASSERT_TRUE(page.object()) << page.errors();
  // The first group's buttons exclude each other, the other group's stay.
  page.eval("ctl_4097.checked = true");
  // All four states are read in one expression. Buttons 4095 to 4097 form the first group, of
  // which the last is now on; 4099 belongs to the other group and keeps its state.
  EXPECT_EQ(page.text("[ctl_4095.checked, ctl_4096.checked, ctl_4097.checked, ctl_4099.checked].join()"),
            "false,false,true,true");
  // Both members must have changed: the button switched off by its group stores "false" just as
  // the one switched on stores "true".
  EXPECT_NE(eos(node).find(R"("first":{"k":"first","v":"false"},"second":{"k":"second","v":"true"})"),
            std::string::npos)
      << eos(node);

  const std::string timed = node_name();
  const dialog_page timers(engine, timed, vexa_testing::read_file(xml_dialog_goldens::golden::path("timers.qml")));
  ASSERT_TRUE(timers.object()) << timers.errors();
  // The test ticks the timers itself: each tick counts down and shows the
  // count; past zero the timers close, accept and click.
  timers.eval("for (var i = 0; i < data.length; ++i) if (data[i].interval === 1000) data[i].stop()");
  // A click leaves no trace in the stored values, so the button's title is changed to make it
  // visible.
  timers.eval("ctl_7.clicked.connect(function() { ctl_7.title = 'clicked' })");
  // Emitting triggered() by hand runs the timers' handlers without any time passing. The timers
  // are told from the page's other children by their interval of 1000.
  const std::string ticks = "for (var i = 0; i < data.length; ++i) if (data[i].interval === 1000) data[i].triggered()";
  timers.eval(ticks);
  const std::string count = timers.text(
      "(function() { for (var i = 0; i < data.length; ++i) if (data[i].interval === 1000) return data[i].count })()");
  // Real ticks may have come before the timers were stopped, so the count is read instead of
  // assumed. With a count of 9 the titles must say "Closes in 9 s" and "OK (9)".
  EXPECT_LE(std::stoi(count), 10);
  EXPECT_EQ(timers.text("ctl_4095.title"), "[output=html]Closes in " + count + " s");
  EXPECT_EQ(timers.text("ctl_1.title"), "[output=html]OK (" + count + ")");
  EXPECT_EQ(timers.text("ctl_7.title"), "[output=html]Seven");
  // From a count of 10, ten ticks reach zero and the eleventh goes past it, so twelve rounds are
  // enough. The loop ends early once the handler was called.
  for (int i = 0; i < 12 && timers.handler_calls().empty(); ++i) timers.eval(ticks);
  EXPECT_TRUE(state_pages::turn_until([&] { return timers.handler_calls() == "done"; })) << timers.handler_calls();
  EXPECT_EQ(timers.text("ctl_7.title"), "clicked");
  EXPECT_EQ(eos(timed), R"({"data":{},"ok":"true","results":"results"})");
}

TEST_F(XmlDialogPages, AHandWrittenDialogWritesEosAndEndsOnce) {
  const std::string node = node_name();
  // What the end of a session leaves for the page: the converter's results.
  plugin::state_set(root(), node + ".eos.data",
                    state_pages::json(R"({"transcript":{"k":"transcript","v":"Chat: hi"}})"));
  const dialog_page page(engine, node,
                         "import QtQuick 2.15\nimport XMLDLGdialogs 1.0\n"
                         "XMLDLGdialog {\n  results: 'answers'\n"
                         "  XMLDLGedit { id: e; title: 'start'\n"
                         "    function save() { storeData('my.note', title) }\n"
                         "    onTitleChanged: save() }\n"
                         "  XMLDLGcheck { id: c; checked: false\n"
                         "    onCheckedChanged: storeData('tick', checked ? 'true' : 'false') }\n"
                         "  XMLDLGbutton { id: ok; onClicked: { doneDialog(true); closeDialog() } }\n"
                         "  XMLDLGbutton { id: cancel; onClicked: closeDialog() }\n"
                         "}\n");
  ASSERT_TRUE(page.object()) << page.errors();
  // Neither the edit's first title nor "ok" and "results" are stored by loading; what was on the
  // node before stays as it was.
  EXPECT_EQ(eos(node), R"({"data":{"transcript":{"k":"transcript","v":"Chat: hi"}}})");
  page.eval("e.title = 'typed'");
  page.eval("c.checked = true");
  // The name "my.note" becomes the member "my_note", because a dot separates the levels of a path
  // in the state tree; "k" keeps the name as given. The earlier transcript entry remains beside
  // the new ones.
  EXPECT_EQ(eos(node),
            R"({"data":{"my_note":{"k":"my.note","v":"typed"},"tick":{"k":"tick","v":"true"},)"
            R"("transcript":{"k":"transcript","v":"Chat: hi"}},"ok":"false","results":"answers"})");
  page.eval("ok.clicked()");
  EXPECT_TRUE(state_pages::turn_until([&] { return page.handler_calls() == "done"; })) << page.handler_calls();
  EXPECT_NE(eos(node).find(R"("ok":"true")"), std::string::npos) << eos(node);
  // The dialog has already ended, so this second closeDialog() must not reach the handler.
  // Settling gives a stray call time to arrive before the check.
  page.eval("cancel.clicked()");
  state_pages::settle();
  EXPECT_EQ(page.handler_calls(), "done");

  const std::string declined = node_name();
  dialog_page no(engine, declined,
                       "import QtQuick 2.15\nimport XMLDLGdialogs 1.0\n"
                       "XMLDLGdialog { XMLDLGbutton { id: cancel; onClicked: closeDialog() } }\n");
  ASSERT_TRUE(no.object()) << no.errors();
  no.eval("cancel.clicked()");
  EXPECT_TRUE(state_pages::turn_until([&] { return no.handler_calls() == "done"; }));
  // Without an answer "ok" is "false", and a page that sets no results name gets "results".
  EXPECT_EQ(eos(declined), R"({"data":{},"ok":"false","results":"results"})");
  // The end was already reported by the button, so destroying the page must not report it again.
  no.destroy();
  EXPECT_EQ(no.handler_calls(), "done");

  // A dialog whose window closes without an answer tells the handler then.
  const std::string closed = node_name();
  dialog_page gone(engine, closed,
                   "import QtQuick 2.15\nimport XMLDLGdialogs 1.0\n"
                   "XMLDLGdialog { XMLDLGedit { title: 'x'; Component.onCompleted: storeData('e', title) } }\n");
  ASSERT_TRUE(gone.object()) << gone.errors();
  EXPECT_EQ(gone.handler_calls(), "");
  gone.destroy();
  EXPECT_TRUE(state_pages::turn_until([&] { return gone.handler_calls() == "done"; })) << gone.handler_calls();
  // What the page stored before its window went is kept, and the missing answer counts as "false".
  EXPECT_EQ(eos(closed), R"({"data":{"e":{"k":"e","v":"x"}},"ok":"false","results":"results"})");
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

// Descriptions from a server: nothing they hold runs, and every text reads
// back as written.
TEST_F(XmlDialogPages, HostileDescriptionsLoadAsPlainTexts) {
  marking_translator translator;
  // Must be in place before the page is created, so that the titles are translated with the mark.
  QCoreApplication::installTranslator(&translator);
  // Each text holds something that could end a string, an attribute, an element or a block if it
  // were copied unescaped; one is the name of a placeholder.
  const std::vector<std::string> hostile = {"a'b", "a\"b", "a\\b", "a\nb", "a\xE2\x80\xA8z", "}", "@CHAT_TRANSCRIPT@",
                                            "');Qt.quit();('", "<b>x</b>"};
  // A backslash before each special byte: the reader gives the text back.
  const auto escaped = [](const std::string& text, const std::string& specials) {
    // With the quote as special byte, a"b becomes a\"b. A backslash is doubled in every case,
    // since the reader would otherwise take it for an escape.
    std::string out;
    for (const char ch : text) {
      if (ch == '\\' || specials.find(ch) != std::string::npos) out += '\\';
      out += ch;
    }
    return out;
  };
  const auto attribute = [&](const std::string& text) { return "\"" + escaped(text, "\"") + "\""; };
  const auto content = [&](const std::string& text) { return escaped(text, "<"); };
  // The dialog's own sizes are no plain numbers: two hold expressions, one is far beyond 32 bits
  // and one is hexadecimal. The page has to load all the same.
  std::string description =
      "<dialog width=\"1);Qt.quit();(1\" height=\"1*0+x\" left=\"9999999999\" top=\"-0x10\" result=" +
      attribute(hostile[0]) + " title=" + attribute(hostile[6]) + ">\n";
  // Each text makes four controls in a fixed order: edit, check box, radio button and combo box.
  // The ids computed below rely on that order. The prefixes c, r and s keep the four result names
  // of one text apart.
  for (const std::string& text : hostile) {
    description += "<edit result=" + attribute(text) + " title=" + attribute(text) + " width=\"1);Qt.quit();(1\"/>\n";
    description += "<button style=BS_AUTOCHECKBOX result=" + attribute("c" + text) + " title=" + attribute(text) +
                   ">true</button>\n";
    description += "<button style=\"BS_AUTORADIOBUTTON WS_GROUP\" result=" + attribute("r" + text) + "/>\n";
    // The items are split at "|", so no text in the list may contain that character.
    description += "<combobox delimiters=\"|\" selected=0 result=" + attribute("s" + text) + ">x|" + content(text) +
                   "|" + content(text) + "x</combobox>\n";
  }
  description += "</dialog>";

  std::map<std::string, std::string> quiet = {{"@CHAT_TRANSCRIPT@", "plain"}};
  std::map<std::string, std::string> loud = {{"@CHAT_TRANSCRIPT@", "}\nQt.quit();'\"<b>"}};
  const std::string text_quiet = lumvar::xml_dialog_2_qml(description + "", quiet);
  // The two maps differ only in the value of the placeholder. Equal output shows that the value is
  // not written into the page, whatever it holds.
  const std::string qml = lumvar::xml_dialog_2_qml(description, loud);
  EXPECT_EQ(qml, text_quiet);
  EXPECT_EQ(qml.find("Qt.quit();(1"), std::string::npos);
  EXPECT_EQ(qml.find("1*0+x"), std::string::npos);

  const std::string node = node_name();
  const dialog_page page(engine, node, qml);
  ASSERT_TRUE(page.object()) << page.errors() << "\n" << qml;
  EXPECT_EQ(quits, 0);
  // Also empty if no size was passed through pps(), so no text got as far as calling either
  // function of QuorApp.
  EXPECT_EQ(page.app_calls(), std::vector<std::string>{});
  EXPECT_EQ(page.text("results"), hostile[0]);
  EXPECT_EQ(page.text("srcTitle"), "tr:[output=html]" + vexa::quorhtml_2_html(hostile[6]));

  quorjson::element data = root().get(node + ".eos.data");
  std::set<std::string> stored;
  // The names are taken from "k", not from the member, because the member's name may be an altered
  // form, as "my_note" is for "my.note".
  for (const auto& [member, field] : *data.c_object()) stored.insert(*field.c_get("k")->c_string());
  // Controls without an id of their own are numbered from 4095 in the order of the description.
  // The second text therefore has its edit at ctl_4099, its check box at ctl_4100 and its combo
  // box at ctl_4102.
  uint32_t id = 4095;
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    for (const std::string& name : {text, "c" + text, "r" + text, "s" + text})
      EXPECT_EQ(stored.count(name), 1u) << name;
    const std::string edit = "ctl_" + std::to_string(id), check = "ctl_" + std::to_string(id + 1);
    const std::string combo = "ctl_" + std::to_string(id + 3);
    EXPECT_EQ(page.text(edit + ".srcTitle"), "tr:[output=html]" + vexa::quorhtml_2_html(text));
    EXPECT_EQ(page.text(check + ".srcTitle"), "tr:[output=html]" + vexa::quorhtml_2_html(text));
    // Three items, not more, show that the text neither split the list nor lost its escaped
    // characters, both alone and with an "x" after it.
    EXPECT_EQ(page.eval(combo + ".values").toStringList(),
              (QStringList{"x", QString::fromStdString(text), QString::fromStdString(text + "x")}));
    // Steps over all four controls of this text, including the radio button at id + 2, which has
    // no title to compare.
    id += 4;
  }
  QCoreApplication::removeTranslator(&translator);
}

}  // namespace
