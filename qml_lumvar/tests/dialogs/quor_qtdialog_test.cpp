/*
 * Calls quor_qtdialog::run in the test's own process and compares what the message box held, and
 * what went to standard output, with tables of expected values. run_box turns a list of arguments
 * into an argv, and a polling timer waits for the box while run is still busy. Once the box is
 * there, its state is copied into a seen_box and an action made by press or key, or a lambda of
 * the case, ends it so that run can return. The last test covers the other outcome, where run
 * declines the arguments and returns false.
 */
#include "qml_lumvar/dialogs/quor_qtdialog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <string>
#include <vector>

namespace {

// QApplication keeps references to argc and argv, so both are static and outlive this call. The
// application is made on the first call, shared by the tests, and not deleted.
QApplication& application() {
  static int argc = 1;
  static char name[] = "quor_qtdialog_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Answers every text of the box's context marked, to show what is asked.
class marking_translator : public QTranslator {
public:
  // A null string means "no translation" to Qt, which then goes on to its other sources. Texts of
  // other contexts thus stay unmarked, and only what is looked up under "qtdialog" gets the "tr:"
  // prefix.
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QLatin1String(context) != QLatin1String("qtdialog")) return {};
    return QStringLiteral("tr:") + QString::fromUtf8(source);
  }
  // A QTranslator that has loaded no file reports itself as empty. This one has answers without a
  // file, so it has to say otherwise.
  bool isEmpty() const override { return false; }
};

// What the shown box held.
struct seen_box {
  std::string title;
  std::string text;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The standard buttons as one value of or-ed flags, so Yes and No together compare equal to yes
  // | no.
  int buttons = 0;
  // Zero when the box has no default button, which is also the value of QMessageBox::NoButton.
  int default_button = 0;
  std::vector<std::string> captions;  // of the standard buttons, in value order
};

// Runs the mode on the arguments after "qtdialog"; act gets the box once it
// is the active modal widget, and ends it. Returns what was printed.
std::string run_box(const std::vector<std::string>& arguments, seen_box& seen,
                    const std::function<void(QMessageBox&)>& act) {
  application();
  std::vector<std::string> texts = {"quorlumvar", "qtdialog"};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of texts, so they are taken only after the last insertion:
  // a growing vector would move its strings. texts has to stay alive and unchanged until run
  // returns.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  QTimer poll;
  QElapsedTimer clock;
  clock.start();
  bool acted = false;
  // run does not come back before the box has ended, so the box can only be reached from inside
  // its event loop. That is why this handler is connected and the timer started before the call.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The timer goes on firing after the box was handled. Past 30 seconds it asks the event loops
    // to quit, both when no box appeared and when act failed to end the one that did.
    if (!box || acted) {
      if (clock.elapsed() > 30000) QCoreApplication::quit();
      return;
    }
    // Set before act, so that a timeout arriving while act runs cannot record the box a second
    // time.
    acted = true;
    seen.title = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.format = box->textFormat();
    seen.icon = box->icon();
    seen.buttons = static_cast<int>(box->standardButtons());
    // Maps the default button back to its flag, because the box hands out a button pointer and the
    // tables hold values.
    seen.default_button = box->defaultButton() ? static_cast<int>(box->standardButton(box->defaultButton())) : 0;
    // Goes through the flags from the lowest bit up, and button() gives null for those not in the
    // box. The captions therefore follow the values and not the arguments: "buttons=Retry,Abort"
    // yields Abort, then Retry.
    for (int bit = 0; bit < 32; ++bit)
      if (QAbstractButton* button = box->button(static_cast<QMessageBox::StandardButton>(1u << bit)))
        seen.captions.push_back(button->text().toStdString());
    act(*box);
  });
  poll.start(10);
  // Differs from the expected 0, so the check below proves that run wrote the code.
  int code = -1;
  testing::internal::CaptureStdout();
  const bool ran = quor_qtdialog::run(code, static_cast<int>(texts.size()), argv.data(), "qtdialog", true);
  // Fetched before the expectations, so that their failure messages are not swallowed by the
  // capture.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(acted) << "no box was shown";
  return printed;
}

// Clicks the given standard button of the box. If the box lacks it, the failure is recorded and
// the box is still ended, or run would wait until the time limit in run_box.
std::function<void(QMessageBox&)> press(QMessageBox::StandardButton which) {
  return [which](QMessageBox& box) {
    if (QAbstractButton* button = box.button(which)) {
      button->click();
    } else {
      ADD_FAILURE() << "no button " << which;
      box.done(0);
    }
  };
}

// Sends the key to the box itself and names no button, so the answer depends on how the box treats
// its default and escape buttons.
std::function<void(QMessageBox&)> key(Qt::Key k) {
  return [k](QMessageBox& box) { QTest::keyClick(&box, k); };
}

TEST(QtDialogMode, ArgumentsShapeTheBoxAndThePressedButtonIsPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(QMessageBox&)> act;
    std::string printed;
    seen_box expected;
    bool translated = false;
  };
  const int ok = QMessageBox::Ok, yes = QMessageBox::Yes, no = QMessageBox::No;
  // Several cases turn on order or on where a text is split. "title=a=b" is cut at the first '='
  // and gives "a=b". Of two captions for Yes the later one stays, "Allow it", while "No:" leaves
  // No with an empty caption and ":x" names no button.
  const Case cases[] = {
      {"text alone: an information box with Ok", {"text=Hello"}, press(QMessageBox::Ok), "Ok\n",
       {"", "Hello", Qt::PlainText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"the title is all after the key's '='", {"title=a=b", "text=x"}, press(QMessageBox::Ok), "Ok\n",
       {"a=b", "x", Qt::PlainText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"empty and unknown button names add nothing", {"buttons=Yes,No,,Maybe"}, press(QMessageBox::No), "No\n",
       {"", "", Qt::PlainText, QMessageBox::Information, yes | no, 0, {"&Yes", "&No"}}},
      {"captions replace, may be empty, and need a name",
       {"buttons=Yes,No", "buttonText=Yes:Allow", "buttonText=No:", "buttonText=:x", "buttonText=Yes:Allow it"},
       press(QMessageBox::Yes), "Yes\n",
       {"", "", Qt::PlainText, QMessageBox::Information, yes | no, 0, {"Allow it", ""}}},
      {"a caption for a button not shown changes nothing", {"buttonText=Cancel:Stop"}, press(QMessageBox::Ok),
       "Ok\n", {"", "", Qt::PlainText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"rich text wins over a later plain text", {"textHtml=<b>bold</b>", "text=plain"}, press(QMessageBox::Ok),
       "Ok\n", {"", "<b>bold</b>", Qt::RichText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"icon words are case-sensitive", {"type=Warning"}, press(QMessageBox::Ok), "Ok\n",
       {"", "", Qt::PlainText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"an unknown icon word keeps the last known one", {"type=critical", "type=bogus"}, press(QMessageBox::Ok),
       "Ok\n", {"", "", Qt::PlainText, QMessageBox::Critical, ok, 0, {"OK"}}},
      {"question and warning", {"type=question", "buttons=Yes"}, press(QMessageBox::Yes), "Yes\n",
       {"", "", Qt::PlainText, QMessageBox::Question, yes, 0, {"&Yes"}}},
      {"the default button answers Return", {"buttons=Yes,No", "defaultButton=No", "type=warning"},
       key(Qt::Key_Return), "No\n", {"", "", Qt::PlainText, QMessageBox::Warning, yes | no, no, {"&Yes", "&No"}}},
      {"Escape on Yes and No answers No", {"buttons=Yes,No"}, key(Qt::Key_Escape), "No\n",
       {"", "", Qt::PlainText, QMessageBox::Information, yes | no, 0, {"&Yes", "&No"}}},
      {"a text over several lines is taken whole", {"text=one\ntwo", "title=t\nu"}, press(QMessageBox::Ok), "Ok\n",
       {"t\nu", "one\ntwo", Qt::PlainText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"unknown keys and an icon that does not load are ignored", {"colour=red", "text", "windowIcon=/no/such.png"},
       press(QMessageBox::Ok), "Ok\n", {"", "", Qt::PlainText, QMessageBox::Information, ok, 0, {"OK"}}},
      {"a box ended without a standard button", {"buttons=Retry,Abort"},
       [](QMessageBox& box) { box.done(0); }, "NoButton\n",
       {"", "", Qt::PlainText, QMessageBox::Information, QMessageBox::Abort | QMessageBox::Retry, 0,
        {"Abort", "Retry"}}},
      {"the name of another standard button", {"buttons=RestoreDefaults"}, press(QMessageBox::RestoreDefaults),
       "RestoreDefaults\n",
       {"", "", Qt::PlainText, QMessageBox::Information, QMessageBox::RestoreDefaults, 0, {"Restore Defaults"}}},
      {"texts, titles and captions are translated in the application",
       {"title=T", "text=Hello", "buttonText=Ok:Fine"}, press(QMessageBox::Ok), "Ok\n",
       {"tr:T", "tr:Hello", Qt::PlainText, QMessageBox::Information, ok, 0, {"tr:Fine"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marking_translator translator;
    // Installed before run_box creates the box, so that the texts are looked up while the
    // translator is in place, and removed again before the next case.
    if (c.translated) application().installTranslator(&translator);
    seen_box seen;
    // This call also fills seen, so the comparisons of its fields have to come after it.
    EXPECT_EQ(run_box(c.arguments, seen, c.act), c.printed);
    if (c.translated) application().removeTranslator(&translator);
    EXPECT_EQ(seen.title, c.expected.title);
    EXPECT_EQ(seen.text, c.expected.text);
    EXPECT_EQ(seen.format, c.expected.format);
    EXPECT_EQ(seen.icon, c.expected.icon);
    EXPECT_EQ(seen.buttons, c.expected.buttons);
    EXPECT_EQ(seen.default_button, c.expected.default_button);
    EXPECT_EQ(seen.captions, c.expected.captions);
  }
}

TEST(QtDialogMode, OtherFirstArgumentsAreNotTheMode) {
  application();
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"no argument", {"quorlumvar"}},
      {"another first argument", {"quorlumvar", "--connect", "qtdialog"}},
      {"the mode's name with a suffix", {"quorlumvar", "qtdialogs", "text=x"}},
  };
  // Copied, not referenced, because argv needs writable characters and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    for (std::string& text : c.texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // A value that run has no reason to write, so finding it unchanged shows that a declined call
    // leaves the code alone.
    int code = 7;
    EXPECT_FALSE(quor_qtdialog::run(code, static_cast<int>(c.texts.size()), argv.data(), "qtdialog", true));
    EXPECT_EQ(code, 7);
  }
}

}  // namespace
