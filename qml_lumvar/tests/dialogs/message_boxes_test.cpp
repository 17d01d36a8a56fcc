// Message boxes for pages: the options a page gives, the buttons it presses
// and the maps its result object then delivers; the count-down, the
// translations, the older generation of options, the view's own boxes and
// the window a box is shown for.

#include "qml_lumvar/dialogs/message_boxes.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QCheckBox>
#include <QJSEngine>
#include <QJsonDocument>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/config/configuration.h"
#include "common/session/session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

// Off, the result object is a MessageBoxHelperToJS_deprecated and captions are read from
// titlesForButtons.
constexpr const char* k_v2_flag = "2020-11-12 QUORLUMVAR-5587 refactor message box and add support for translations";
// For captions this matters only while the flag above is on: it then picks titles over
// titlesForButtons.
constexpr const char* k_titles_flag = "2020-12-03 QUORLUMVAR-5587 missing code for button translations";
// On, a box is a MyQMessageBox that counts down and can be closed by its page; off, it is another
// kind of QMessageBox that does neither.
constexpr const char* k_modal_flag = "2018-10-15 QUORLUMVAR-5124 improve handling of modal dialogs";

// EXPECT does not end the function, so text that is not a JSON object is reported and the test
// goes on with an empty map.
QVariantMap options_of(const std::string& json) {
  const QVariant parsed = QJsonDocument::fromJson(QByteArray::fromStdString(json)).toVariant();
  EXPECT_EQ(parsed.userType(), QMetaType::QVariantMap) << json;
  return parsed.toMap();
}

// QVariantMap keeps its keys sorted, so expected maps are written with action before checkbox; an
// empty map comes out as {}.
std::string json_of(const QVariant& value) {
  return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact).toStdString();
}

// Every text the session layer translates, marked so that a test sees which
// went through it; once per process, as the session layer starts once.
class recording_translator final : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::string(context) + "|" + text);
    return std::string("<") + text + ">";
  }
  std::string language() override { return "en"; }
  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // The recorder lives as long as the process, so SetUp and the rows of the flag test drop what
  // earlier ones left in it.
  void forget() {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }

private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// The static's initialiser runs on the first call only. SetUp calls this before it makes view_, so
// the session layer is already started by then.
recording_translator& translator() {
  static recording_translator* const recording = [] {
    auto* made = new recording_translator;  // the session layer keeps it to the end of the process
    quor_lumvar::session::startup(made);
    return made;
  }();
  return *recording;
}

// The page's result object of a box: owned by the test, as a page's engine
// would own it.
struct page_box {
  // Declared first and so destroyed last: the spies go before the object they watch. All three are
  // null when the view gives no result object, so such a box must not be passed to answer().
  std::unique_ptr<QObject> result;
  std::unique_ptr<QSignalSpy> done;
  std::unique_ptr<QSignalSpy> closing;
};

class message_boxes : public view_world::view_test {
protected:
  // The view is made last, once the session layer runs and the tick period is set. With a period
  // of a day the boxes' own timer does not fire during a test, and the count-down moves only when
  // tick() is called.
  void SetUp() override {
    view_test::SetUp();
    translator().forget();
    MyQMessageBox::setTickPeriod(k_longer_than_any_test);
    view_.reset(new QuorQuickView(nullptr, false));
  }
  void TearDown() override {
    // A test that stops early can leave its box open; it is removed before the view goes, so the
    // next test's shown_box() does not find it.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(widget)) delete widget;
    view_.reset();
    MyQMessageBox::setTickPeriod(1000);
    view_test::TearDown();
  }

  // The spies are attached as soon as the call returns, before a test presses anything, so they
  // are in time for the answer. A null view stands for view_. Options that are refused leave the
  // spies null.
  page_box show(const QVariant& options, QuorQuickView* view = nullptr, const QVariant& parent = QVariant()) {
    page_box box;
    const QVariant answer = (view ? view : view_.get())->showMessageBox(options, parent);
    box.result.reset(answer.value<QObject*>());
    if (!box.result) return box;
    box.done = std::make_unique<QSignalSpy>(box.result.get(), SIGNAL(msgDone(QVariant)));
    box.closing = std::make_unique<QSignalSpy>(box.result.get(), SIGNAL(startClose()));
    return box;
  }

  // The one box on screen; null when there is none within a minute.
  static QMessageBox* shown_box() {
    // Visible boxes count, so one that waits in a queue is not found; if several were visible, the
    // last in Qt's list would win. Polling covers a box that comes on screen after showMessageBox
    // has returned.
    QMessageBox* found = nullptr;
    page_world::wait_for([&] {
      found = nullptr;
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) found = box;
      return found != nullptr;
    });
    return found;
  }

  // The map of the box's one "msgDone"; "none" when it never came.
  static std::string answer(const page_box& box) {
    // Reads the first argument of the first msgDone. The word none is not JSON, so it cannot equal
    // an expected map and a missing answer fails the comparison.
    if (!page_world::wait_for([&] { return !box.done->isEmpty(); })) return "none";
    return json_of(box.done->front().front());
  }

  // Invoked by name through the base class pointer; a box without updateTimeout makes this fail.
  // ASSERT returns from tick() alone, so the calling test runs on.
  static void tick(QMessageBox* box) { ASSERT_TRUE(QMetaObject::invokeMethod(box, "updateTimeout")); }
  // Shows a box for each way a page names a window.
  void boxes_for_named_windows();

  static constexpr int k_longer_than_any_test = 24 * 3600 * 1000;
  std::unique_ptr<QuorQuickView> view_;
};

TEST_F(message_boxes, presses_give_the_pages_their_result_maps) {
  // button clicks the one in pressed, reject_by_page calls close on the result object, and escape
  // sends the key; the last two leave pressed at NoButton.
  enum press_kind { button, reject_by_page, escape };
  struct Case {
    const char* name;
    const char* options;
    QMessageBox::StandardButtons buttons;  // what the box offers
    press_kind press;
    QMessageBox::StandardButton pressed;
    const char* map;
  };
  // The action is looked up by the button's lower-case name and falls back to that name: with yes
  // mapped to agree, Yes answers agree and No answers no. In Yes|cancel the capitalised name
  // matches nothing, which leaves Cancel alone. A checkbox_value of yes does not check the box,
  // since it has to read true. A box closed by its page answers with an empty map, without even
  // the checkbox entry.
  const Case cases[] = {
      {"an action for yes", R"({"buttons":"yes|no","actionsForButtons":{"yes":"agree"}})",
       QMessageBox::Yes | QMessageBox::No, button, QMessageBox::Yes, R"({"action":"agree"})"},
      {"no has no action of its own", R"({"buttons":"yes|no","actionsForButtons":{"yes":"agree"}})",
       QMessageBox::Yes | QMessageBox::No, button, QMessageBox::No, R"({"action":"no"})"},
      {"no buttons give ok", R"({"text":"hi"})", QMessageBox::Ok, button, QMessageBox::Ok, R"({"action":"ok"})"},
      {"unknown names give ok", R"({"buttons":"fine|great"})", QMessageBox::Ok, button, QMessageBox::Ok,
       R"({"action":"ok"})"},
      {"names are trimmed and empty ones dropped", R"({"buttons":" retry | abort ||"})",
       QMessageBox::Retry | QMessageBox::Abort, button, QMessageBox::Abort, R"({"action":"abort"})"},
      {"names are lower case", R"({"buttons":"Yes|cancel"})", QMessageBox::Cancel, button, QMessageBox::Cancel,
       R"({"action":"cancel"})"},
      {"all twelve", R"({"buttons":"ok|save|saveall|yes|yall|no|nall|abort|retry|ignore|close|cancel"})",
       QMessageBox::Ok | QMessageBox::Save | QMessageBox::SaveAll | QMessageBox::Yes | QMessageBox::YesToAll |
           QMessageBox::No | QMessageBox::NoToAll | QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore |
           QMessageBox::Close | QMessageBox::Cancel,
       button, QMessageBox::NoToAll, R"({"action":"nall"})"},
      {"an action that is no text is empty", R"({"buttons":"ok","actionsForButtons":{"ok":5}})", QMessageBox::Ok,
       button, QMessageBox::Ok, R"({"action":""})"},
      {"a checked check box", R"({"checkbox":"Remember","checkbox_value":"true"})", QMessageBox::Ok, button,
       QMessageBox::Ok, R"({"action":"ok","checkbox":"true"})"},
      {"an unchecked check box", R"({"buttons":"save|close","checkbox":"Remember","checkbox_value":"yes"})",
       QMessageBox::Save | QMessageBox::Close, button, QMessageBox::Close, R"({"action":"close","checkbox":"false"})"},
      {"the page closes the box", R"({"buttons":"yes|no","checkbox":"Remember"})", QMessageBox::Yes | QMessageBox::No,
       reject_by_page, QMessageBox::NoButton, R"({})"},
      {"escape presses the box's escape button", R"({"buttons":"yes|no"})", QMessageBox::Yes | QMessageBox::No,
       escape, QMessageBox::NoButton, R"({"action":"no"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const page_box box = show(options_of(c.options));
    ASSERT_TRUE(box.result);
    EXPECT_STREQ(box.result->metaObject()->className(), "MessageBoxHelperToJS_v2");
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    EXPECT_NE(qobject_cast<MyQMessageBox*>(shown), nullptr);
    EXPECT_EQ(shown->standardButtons(), c.buttons);
    EXPECT_TRUE(box.done->isEmpty());
    QSignalSpy finishing(shown, SIGNAL(startedFinish()));
    switch (c.press) {
      case button: shown->button(c.pressed)->click(); break;
      case reject_by_page: QMetaObject::invokeMethod(box.result.get(), "close"); break;
      // This box has no Cancel, so Qt takes its one button with the no role as the escape button.
      case escape: QTest::keyClick(shown, Qt::Key_Escape); break;
    }
    EXPECT_EQ(answer(box), c.map);
    EXPECT_EQ(box.done->size(), 1);
    EXPECT_EQ(box.closing->size(), 1);
    EXPECT_EQ(finishing.size(), 1);
    const QPointer<QMessageBox> closed(shown);
    EXPECT_TRUE(page_world::wait_for([&] { return closed.isNull(); })) << "the box stays";
  }
}

// 3000 milliseconds are three steps: the box opens at 3, two ticks show 2 and 1 without an answer,
// and the third shows 0 and answers with the timeout_code button.
TEST_F(message_boxes, the_count_down_shows_the_seconds_left_and_ends_with_its_code) {
  const page_box box = show(options_of(
      R"j({"text":"closing in %_timer_% s (%_timer_%)","timeout":3000,"timeout_code":"cancel","buttons":"ok|cancel"})j"));
  QMessageBox* shown = shown_box();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), "closing in 3 s (3)");
  for (const char* left : {"2", "1"}) {
    tick(shown);
    EXPECT_EQ(shown->text(), QString("closing in %1 s (%1)").arg(left));
    EXPECT_TRUE(box.done->isEmpty());
  }
  tick(shown);
  EXPECT_EQ(shown->text(), "closing in 0 s (0)");
  EXPECT_EQ(answer(box), R"({"action":"cancel"})");
}

TEST_F(message_boxes, only_a_time_out_a_timer_can_hold_counts_down) {
  struct Case {
    const char* name;
    const char* options;
    int ticks;  // after the first, that end the box; 0: no count-down
    const char* map;
  };
  // Ticks round up while the shown seconds round down: 2500 takes three ticks, yet 2147483647
  // starts at 2147483. The code 4294968320 is 2^32 plus 1024, and 1024 is QMessageBox::Ok, so
  // cutting it to 32 bits would answer ok; the row expects an empty map. 2147483648 is one more
  // than an int32_t holds, which is why it gives no count-down where the longest does.
  const Case cases[] = {
      {"without a code the box ends unanswered", R"({"timeout":1000})", 1, R"({})"},
      {"a number that names a button", R"({"timeout":1000,"timeout_code":4194304})", 1, R"({"action":"cancel"})"},
      {"a number that names no button", R"({"timeout":1000,"timeout_code":7})", 1, R"({})"},
      {"a number beyond int", R"({"timeout":1000,"timeout_code":4294968320})", 1, R"({})"},
      {"a name that is no button", R"({"timeout":1000,"timeout_code":"later"})", 1, R"({})"},
      {"less than a second", R"({"timeout":1,"timeout_code":"ok"})", 1, R"({"action":"ok"})"},
      {"seconds and a part", R"({"timeout":2500,"timeout_code":"ok"})", 3, R"({"action":"ok"})"},
      {"the longest", R"({"timeout":2147483647,"timeout_code":"ok"})", 0, nullptr},
      {"zero", R"({"timeout":0,"timeout_code":"ok"})", 0, nullptr},
      {"negative", R"({"timeout":-5000,"timeout_code":"ok"})", 0, nullptr},
      {"beyond 32 bits", R"({"timeout":2147483648,"timeout_code":"ok"})", 0, nullptr},
      {"a fraction", R"({"timeout":1500.5,"timeout_code":"ok"})", 0, nullptr},
      {"far beyond 64 bits", R"({"timeout":1e300,"timeout_code":"ok"})", 0, nullptr},
      {"a numeric text", R"({"timeout":"3000","timeout_code":"ok"})", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVariantMap options = options_of(c.options);
    // The same text in each row makes a running count-down visible: the placeholder is replaced by
    // a number if the box counts and stays as written if not.
    options.insert("text", "left: %_timer_%");
    const page_box box = show(options);
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    // Two kinds of row land here: time-outs that are refused, and the longest one, which does
    // count but is nowhere near its end after two ticks. Neither may answer before Ok is clicked.
    if (c.ticks == 0) {
      const bool longest = options.value("timeout").toLongLong() == std::numeric_limits<int32_t>::max();
      EXPECT_EQ(shown->text(), longest ? "left: 2147483" : "left: %_timer_%");
      tick(shown);
      tick(shown);
      EXPECT_TRUE(box.done->isEmpty());
      shown->button(QMessageBox::Ok)->click();
      EXPECT_EQ(answer(box), R"({"action":"ok"})");
      continue;
    }
    for (int i = 1; i < c.ticks; ++i) tick(shown);
    EXPECT_TRUE(box.done->isEmpty());
    tick(shown);
    EXPECT_EQ(shown->text(), "left: 0");
    EXPECT_EQ(answer(box), c.map);
    tick(shown);  // a tick after the end changes nothing
    EXPECT_EQ(box.done->size(), 1);
  }
}

// A _tr1 text is translated first and filled afterwards, so "Connect to %host%" reaches the
// translator as written and comes back as "<Connect to srv1>". A _tr text is translated but not
// filled, hence the %h% left in the message. The translated text replaces the plain key, here
// "plain".
TEST_F(message_boxes, texts_and_captions_are_translated_and_filled) {
  const page_box box = show(options_of(R"({
      "ctx":"dlg", "title_tr1":"Connect to %host%", "%host%":"srv1", "%h%":"x", "%%":"y",
      "text":"plain", "text_tr":"Hello %h% %%", "buttons":"ok|cancel",
      "titles":{"ok":"", "ok_tr":"Fine", "cancel_tr":"Stop"},
      "checkbox":"", "checkbox_tr1":"Keep %h%"})"));
  QMessageBox* shown = shown_box();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->windowTitle(), "<Connect to srv1>");
  EXPECT_EQ(shown->text(), "<Hello %h% %%>");
  EXPECT_EQ(shown->button(QMessageBox::Ok)->text(), "<Fine>");
  // A caption's own key must be there for its translation to land.
  EXPECT_NE(shown->button(QMessageBox::Cancel)->text(), "<Stop>");
  ASSERT_NE(shown->checkBox(), nullptr);
  EXPECT_EQ(shown->checkBox()->text(), "<Keep x>");
  const std::vector<std::string> calls = translator().calls();
  // Looked up one by one, because the recorder hears whatever the session layer translates, and
  // the number and order of those texts are not fixed here. The unfilled texts and the context dlg
  // are what has to arrive.
  for (const char* call : {"dlg|Connect to %host%", "dlg|Hello %h% %%", "dlg|Fine", "dlg|Keep %h%"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  shown->button(QMessageBox::Ok)->click();
  EXPECT_EQ(answer(box), R"({"action":"ok","checkbox":"false"})");
}

TEST_F(message_boxes, a_caption_for_a_button_the_box_lacks_is_logged_and_skipped) {
  // Outlives the catcher, which is confined to the block so that the lines collected are those of
  // this box's lifetime.
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher catcher;
    const page_box box = show(options_of(R"({"buttons":"ok","titles":{"cancel":"Stop","ok":"Go"}})"));
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->button(QMessageBox::Ok)->text(), "Go");
    EXPECT_EQ(shown->standardButtons(), QMessageBox::Ok);
    shown->button(QMessageBox::Ok)->click();
    EXPECT_EQ(answer(box), R"({"action":"ok"})");
    lines = catcher.snapshot();
  }
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    // The log gives the button as a number: 4194304 is the value of QMessageBox::Cancel.
    return line.find("messagebox") != std::string::npos && line.find("cannot find button: 4194304") != std::string::npos;
  });
  EXPECT_NE(logged, lines.end());
}

// The generations of options and of queues that the flags select.
TEST_F(message_boxes, the_flags_select_the_options_and_the_queue) {
  struct Case {
    const char* name;
    bool v2;
    bool titles;
    bool modal;
    const char* options;
    const char* title;
    const char* ok_caption;
    const char* result_class;
    bool counting;  // a count-down box of the modal queue
  };
  // Carries both caption maps with different texts, so the caption on Ok tells which map was read.
  // The count-down code no maps to reject, and a box that does not count is answered with No by
  // hand, so each row ends in the same map.
  const char* options = R"({"buttons":"ok|no","title_tr":"Question","text":"in %_timer_%","timeout":1000,
      "timeout_code":"no","titles":{"ok":"Titled"},"titlesForButtons":{"ok":"Captioned","cancel":"x"},
      "actionsForButtons":{"no":"reject"},"checkbox":"c","checkbox_value":"true"})";
  const Case cases[] = {
      {"both on", true, true, true, options, "<Question>", "Titled", "MessageBoxHelperToJS_v2", true},
      {"no titles", true, false, true, options, "<Question>", "Captioned", "MessageBoxHelperToJS_v2", true},
      {"the older options", false, true, true, options, "<Question>", "Captioned", "MessageBoxHelperToJS_deprecated",
       true},
      {"both off", false, false, true, options, "<Question>", "Captioned", "MessageBoxHelperToJS_deprecated", true},
      {"the older queue", true, true, false, options, "<Question>", "Titled", "MessageBoxHelperToJS_v2", false},
      {"all older", false, false, false, options, "<Question>", "Captioned", "MessageBoxHelperToJS_deprecated",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch v2(k_v2_flag, c.v2);
    const vexa_testing::flag_switch titles(k_titles_flag, c.titles);
    const vexa_testing::flag_switch modal(k_modal_flag, c.modal);
    translator().forget();
    const page_box box = show(options_of(c.options));
    ASSERT_TRUE(box.result);
    EXPECT_STREQ(box.result->metaObject()->className(), c.result_class);
    // Attached after show() has returned; the wait below relies on startedModal coming later than
    // that.
    QSignalSpy started(box.result.get(), SIGNAL(startedModal()));
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(qobject_cast<MyQMessageBox*>(shown) != nullptr, c.modal);
    EXPECT_EQ(shown->styleSheet(), c.modal ? "QCheckBox { font: normal 10pt; }" : "");
    EXPECT_EQ(shown->windowTitle(), c.title);
    EXPECT_EQ(shown->button(QMessageBox::Ok)->text(), c.ok_caption);
    ASSERT_NE(shown->checkBox(), nullptr);
    EXPECT_TRUE(shown->checkBox()->isChecked());
    const std::vector<std::string> calls = translator().calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "main|Question"), calls.end());
    if (c.counting) {
      EXPECT_EQ(shown->text(), "in 1");
      EXPECT_TRUE(page_world::wait_for([&] { return !started.isEmpty(); }));
      tick(shown);
    } else {
      EXPECT_EQ(shown->text(), "in %_timer_%");
      // The page cannot close a box of the older queue.
      QMetaObject::invokeMethod(box.result.get(), "close");
      QApplication::processEvents();
      EXPECT_TRUE(shown->isVisible());
      shown->button(QMessageBox::No)->click();
    }
    EXPECT_EQ(answer(box), R"({"action":"reject","checkbox":"true"})");
    // startClose is tied to the modal queue; the older one answers with msgDone alone.
    EXPECT_EQ(box.closing->size(), c.modal ? 1 : 0);
  }
}

TEST_F(message_boxes, the_older_options_log_a_count_down_code_that_is_no_button) {
  const vexa_testing::flag_switch v2(k_v2_flag, false);
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher catcher;
    const page_box box = show(options_of(R"({"timeout":1000,"timeout_code":"later","buttons":"ok|cancel"})"));
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    tick(shown);
    EXPECT_EQ(answer(box), R"({})");
    lines = catcher.snapshot();
  }
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("invalid timeout id: later") != std::string::npos;
  });
  EXPECT_NE(logged, lines.end());
}

TEST_F(message_boxes, options_that_are_not_a_map_give_no_box) {
  QJSEngine engine;
  // The last entry is a script value wrapping a text: being a QJSValue is not enough, its content
  // has to be a map.
  const QVariant not_maps[] = {
      QVariant(),
      QVariant(QStringLiteral("text")),
      QVariant(QVariantList{QVariant(1)}),
      QVariant(5),
      QVariant::fromValue(engine.toScriptValue(QStringLiteral("text"))),
  };
  for (const QVariant& options : not_maps) {
    SCOPED_TRACE(options.typeName() ? options.typeName() : "invalid");
    const page_box box = show(options);
    EXPECT_FALSE(box.result);
  }
  // A box could also appear late, so pending events run before the search, and the search takes in
  // hidden boxes as well.
  QApplication::processEvents();
  for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QMessageBox*>(widget), nullptr);
  // A script value that holds a map is a map.
  const page_box box = show(QVariant::fromValue(engine.toScriptValue(options_of(R"({"text":"from a script"})"))));
  ASSERT_TRUE(box.result);
  QMessageBox* shown = shown_box();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), "from a script");
  shown->button(QMessageBox::Ok)->click();
  EXPECT_EQ(answer(box), R"({"action":"ok"})");
  // Closing a box that is gone does nothing.
  const QPointer<QMessageBox> closed(shown);
  // close is tried once the box object has been destroyed, while the result object still exists;
  // no second msgDone may follow.
  ASSERT_TRUE(page_world::wait_for([&] { return closed.isNull(); }));
  QMetaObject::invokeMethod(box.result.get(), "close");
  QApplication::processEvents();
  EXPECT_EQ(box.done->size(), 1);
}

TEST_F(message_boxes, a_box_without_title_shows_the_product) {
  quor_lumvar::configuration_simple("config")->set("platform_info.product", "Quor Test Product");
  struct Case {
    const char* name;
    bool v2;
    bool product_flag;
    const char* title;
  };
  // product_flag decides for the newer options; the older ones show the product even with it off.
  const Case cases[] = {
      {"with the flag", true, true, "Quor Test Product"},
      {"without the flag", true, false, ""},
      {"the older options always", false, false, "Quor Test Product"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch v2(k_v2_flag, c.v2);
    const vexa_testing::flag_switch product("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators",
                                            c.product_flag);
    const page_box box = show(options_of(R"({"text":"t"})"));
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), c.title);
    shown->button(QMessageBox::Ok)->click();
    EXPECT_EQ(answer(box), R"({"action":"ok"})");
  }
  // Called after the loop, when the rows' switches have gone out of scope. An empty title passed
  // from C++ falls back to the product in the same way.
  view_->raiseMessageBox(QMessageBox::Information, "", "own", QMessageBox::Ok, QMessageBox::NoButton);
  QMessageBox* own = shown_box();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->windowTitle(), "Quor Test Product");
  own->button(QMessageBox::Ok)->click();
}

TEST_F(message_boxes, a_check_box_may_start_disabled) {
  struct Case {
    const char* options;
    bool flag;
    bool enabled;
  };
  // When the option is given it must read true: a boolean true becomes that text, whereas the
  // number 1 does not and disables the box. With the flag off the option has no effect, and
  // "false" leaves the box enabled.
  const Case cases[] = {
      {R"({"checkbox":"c"})", true, true},
      {R"({"checkbox":"c","checkbox_enabled":"true"})", true, true},
      {R"({"checkbox":"c","checkbox_enabled":"false"})", true, false},
      // A page's boolean reaches the options as its text.
      {R"({"checkbox":"c","checkbox_enabled":true})", true, true},
      {R"({"checkbox":"c","checkbox_enabled":1})", true, false},
      {R"({"checkbox":"c","checkbox_enabled":"false"})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const vexa_testing::flag_switch enabling(
        "2022-04-22 QUORLUMVAR-6002 sync lock computer remote state with kwel setting", c.flag);
    const page_box box = show(options_of(c.options));
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(shown->checkBox(), nullptr);
    EXPECT_EQ(shown->checkBox()->isEnabled(), c.enabled);
    shown->button(QMessageBox::Ok)->click();
    EXPECT_EQ(answer(box), R"({"action":"ok","checkbox":"false"})");
  }
}

TEST_F(message_boxes, the_views_own_boxes_default_to_their_first_accepting_button) {
  struct Case {
    const char* name;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_asked;
    QMessageBox::StandardButton default_given;  // NoButton: none
  };
  // With no default asked for, the first accepting button gets it, in the order the view adds the
  // buttons and not in the order of the row: Open | Save gives Save. Close accepts nothing, so it
  // leaves the box without a default, and asking for Ok there changes nothing because the box has
  // no Ok.
  const Case cases[] = {
      {"ok of ok and cancel", QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::NoButton, QMessageBox::Ok},
      {"save is added before open", QMessageBox::Open | QMessageBox::Save, QMessageBox::NoButton, QMessageBox::Save},
      {"the asked one", QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::No},
      {"close alone accepts nothing", QMessageBox::Close, QMessageBox::NoButton, QMessageBox::NoButton},
      {"an asked button the box lacks", QMessageBox::Close, QMessageBox::Ok, QMessageBox::NoButton},
      {"restore defaults counts", QMessageBox::RestoreDefaults | QMessageBox::Close, QMessageBox::RestoreDefaults,
       QMessageBox::RestoreDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->raiseMessageBox(QMessageBox::Warning, "Own", "own text", c.buttons, c.default_asked);
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->icon(), QMessageBox::Warning);
    EXPECT_EQ(shown->windowTitle(), "Own");
    EXPECT_EQ(shown->text(), "own text");
    EXPECT_EQ(shown->standardButtons(), c.buttons);
    const QAbstractButton* given = shown->defaultButton();
    EXPECT_EQ(given, c.default_given == QMessageBox::NoButton ? nullptr : shown->button(c.default_given));
    // A QPointer turns null when the box is deleted. Taken before the click, it lets the row wait
    // for that, so the next shown_box() cannot pick up this box.
    const QPointer<QMessageBox> closed(shown);
    shown->buttons().front()->click();
    ASSERT_TRUE(page_world::wait_for([&] { return closed.isNull(); }));
  }
}

// The box is made transient for the window it is shown for (by that
// window's queue, or with the older queue by the box's builder), which tells
// the window chosen.
TEST_F(message_boxes, the_box_goes_to_the_window_the_page_names_when_it_is_shown) {
  for (const bool modal_queue : {true, false}) {
    SCOPED_TRACE(modal_queue ? "modal queue" : "older queue");
    const vexa_testing::flag_switch queue(k_modal_flag, modal_queue);
    boxes_for_named_windows();
  }
}

void message_boxes::boxes_for_named_windows() {
  const std::string page_path = page("a.qml", "");
  enum parent_kind { none, object_of, script_of, key_of, text, number };
  struct Case {
    const char* name;
    parent_kind parent;
    // For text it is not an index: a negative value gives an empty key, any other a key that no
    // window has.
    int named;           // index of the other window the page names
    int expected;        // -1: the calling view, else the index of the other window
    bool multi_window;   // several windows of one page key
    int hidden;          // index of another window hidden, -1: none
    int minimised;       // index of another window minimised, -1: none
  };
  // Both other windows share a page key and are stamped 100 and 101, so naming the key picks
  // window 1. With window 1 hidden or minimised it picks window 0, and with neither usable the
  // calling view. With one window a key, window 0 is not tried: hiding window 1 leads straight to
  // the calling view. A view passed as an object is taken itself, unless it is hidden.
  const Case cases[] = {
      {"nothing", none, 0, -1, true, -1, -1},
      {"a number", number, 0, -1, true, -1, -1},
      {"an empty key", text, -1, -1, true, -1, -1},
      {"a key without a window", text, 5, -1, true, -1, -1},
      {"a shown view", object_of, 0, 0, true, -1, -1},
      {"a hidden view", object_of, 0, -1, true, 0, -1},
      {"a view in a script value", script_of, 1, 1, true, -1, -1},
      {"a key's newest window", key_of, 0, 1, true, -1, -1},
      {"a key's newest shown window", key_of, 0, 0, true, 1, -1},
      {"minimised windows are passed over", key_of, 0, 0, true, -1, 1},
      {"a key whose windows are all hidden", key_of, 0, -1, true, 0, 1},
      {"one window a key", key_of, 0, 1, false, -1, -1},
      {"one window a key, hidden", key_of, 0, -1, false, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch multi("2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple "
                                          "windows",
                                          c.multi_window);
    view_->show();
    // Two windows of one page key, the second activated last.
    std::unique_ptr<QuorQuickView> others[2];
    for (int i = 0; i < 2; ++i) {
      others[i].reset(new QuorQuickView(nullptr, false));
      ASSERT_TRUE(others[i]->pageOpen(QString::fromStdString(page_path), "ss.9_c"));
      if (i != c.hidden) others[i]->show();
      if (i == c.minimised) others[i]->showMinimized();
    }
    // Showing activates a window: the stamps come after.
    QApplication::processEvents();
    // Fixed stamps make window 1 the newest, whatever order the window system activated them in.
    for (int i = 0; i < 2; ++i) others[i]->setActivatedAt(100 + i);
    QJSEngine engine;
    QVariant parent;
    switch (c.parent) {
      case none: break;
      case object_of: parent = QVariant::fromValue<QObject*>(others[c.named].get()); break;
      // newQObject puts an object without a parent under the engine's ownership, while others owns
      // it too; the end of the row takes that back.
      case script_of: parent = QVariant::fromValue(engine.newQObject(others[c.named].get())); break;
      case key_of: parent = others[c.named]->pageKey(); break;
      case text: parent = c.named < 0 ? QString() : QStringLiteral("qml/none.qml#"); break;
      case number: parent = 1; break;
    }
    const page_box box = show(options_of(R"({"text":"which"})"), view_.get(), parent);
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    // A widget has a window handle only once its native window exists, and the next check goes
    // through that pointer.
    ASSERT_NE(shown->windowHandle(), nullptr);
    const QWindow* expected = c.expected < 0 ? static_cast<QWindow*>(view_.get()) : others[c.expected].get();
    EXPECT_EQ(shown->windowHandle()->transientParent(), expected);
    EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
    shown->button(QMessageBox::Ok)->click();
    EXPECT_EQ(answer(box), R"({"action":"ok"})");
    // The engine is declared after the views and dies first. Left under its ownership, the view
    // would be deleted by the engine and again by its unique_ptr.
    if (c.parent == script_of) QQmlEngine::setObjectOwnership(others[c.named].get(), QQmlEngine::CppOwnership);
  }
}

TEST_F(message_boxes, a_session_pages_boxes_are_tagged_as_the_sessions) {
  const std::string page_path = page("tagged.qml", "");
  struct Case {
    const char* name;
    const char* root;
    const char* options;
    bool tag_flag;
    bool closed_with_the_session;
  };
  // The box takes the tag session from a page root such as ss.3_c when the flag is on and the
  // options give no tag. A tag in the options wins: own keeps a session page's box open, and
  // session gets a box closed on a view with an empty root.
  const Case cases[] = {
      {"a session page", "ss.3_c", R"({"text":"t"})", true, true},
      {"a tag of its own", "ss.3_c", R"({"text":"t","tag":"own"})", true, false},
      {"the session's tag given", "", R"({"text":"t","tag":"session"})", true, true},
      {"another page", "grids.a", R"({"text":"t"})", true, false},
      {"a session page without the flag", "ss.3_c", R"({"text":"t"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch tagging(
        "2020-12-21 QUORLUMVAR-5595 close all session dialogs before closing page windows", c.tag_flag);
    QuorQuickView view(nullptr, false);
    ASSERT_TRUE(view.pageOpen(QString::fromStdString(page_path), c.root));
    const page_box box = show(options_of(c.options), &view);
    QMessageBox* shown = shown_box();
    ASSERT_NE(shown, nullptr);
    view.closeAllDialogs("session");
    if (c.closed_with_the_session) {
      EXPECT_EQ(answer(box), R"({})");
      continue;
    }
    // A box on its way out would vanish while these events run, so one still visible afterwards
    // was really left alone.
    QApplication::processEvents();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(box.done->isEmpty());
    shown->button(QMessageBox::Ok)->click();
    EXPECT_EQ(answer(box), R"({"action":"ok"})");
  }
}

// Closing the view's dialogs answers every page that asked for a box, also
// the one whose box still waits its turn and was never shown.
TEST_F(message_boxes, closing_the_dialogs_answers_the_shown_box_and_the_waiting_one) {
  for (const bool queue_flag : {true, false}) {
    SCOPED_TRACE(queue_flag ? "modal queue" : "older queue");
    const vexa_testing::flag_switch queue("2018-10-15 QUORLUMVAR-5124 improve handling of modal dialogs", queue_flag);
    const page_box first = show(options_of(R"({"text":"first"})"));
    // A view shows one box at a time, so this one waits behind the first.
    const page_box waiting = show(options_of(R"({"text":"waiting"})"));
    ASSERT_NE(shown_box(), nullptr);
    // An empty tag stands for all of the view's boxes, whereas a name such as session picks by
    // tag.
    view_->closeAllDialogs(QString());
    EXPECT_EQ(answer(first), R"({})");
    EXPECT_EQ(answer(waiting), R"({})");
  }
}

TEST_F(message_boxes, a_box_whose_count_down_ends_while_it_waits_is_answered_unseen) {
  const page_box first = show(options_of(R"({"text":"first"})"));
  QMessageBox* shown = shown_box();
  ASSERT_NE(shown, nullptr);
  const page_box waiting = show(options_of(R"({"text":"second","timeout":1000,"timeout_code":"ok"})"));
  // shown_box() sees visible boxes only, so the waiting one is searched for by its text.
  QMessageBox* second = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->text() == "second") second = box;
  ASSERT_NE(second, nullptr);
  QApplication::processEvents();
  EXPECT_FALSE(second->isVisible()) << "one box of a view at a time";
  // The count-down runs out for a box that never reached the screen; its page gets the
  // timeout_code action just the same.
  tick(second);
  EXPECT_EQ(answer(waiting), R"({"action":"ok"})");
  // Queued behind the finished second box. When the first closes, the queue has to pass over the
  // second and show this one.
  const page_box third = show(options_of(R"({"text":"third"})"));
  shown->button(QMessageBox::Ok)->click();
  EXPECT_EQ(answer(first), R"({"action":"ok"})");
  QMessageBox* next = shown_box();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->text(), "third");
  next->button(QMessageBox::Ok)->click();
  EXPECT_EQ(answer(third), R"({"action":"ok"})");
}

TEST_F(message_boxes, a_page_gets_its_answer_through_the_result_object) {
  const std::string page_path = page("asking.qml", R"(
    property string answer: ""
    function ask() {
      var box = Quor.showMessageBox({text: "Go on?", buttons: "yes|no", actionsForButtons: {yes: "go"}});
      box.msgDone.connect(function(result) { answer = result.action; });
      return box;
    })");
  const std::unique_ptr<QuorQuickView> asking = loaded(page_path);
  ASSERT_TRUE(asking);
  QVariant asked;
  ASSERT_TRUE(QMetaObject::invokeMethod(asking->rootObject(), "ask", Q_RETURN_ARG(QVariant, asked)));
  // The page's engine owns this object, so the test only watches it: a QPointer keeps nothing
  // alive and turns null on deletion.
  const QPointer<QObject> result(asked.value<QObject*>());
  ASSERT_TRUE(result);
  // Drops the test's other handle, so that it cannot be what keeps the object alive through the
  // collection.
  asked = QVariant();
  QMessageBox* shown = shown_box();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), "Go on?");
  // The page kept no reference to the result object: a collection while
  // the box is open must not take the answer away.
  asking->engine()->collectGarbage();
  // The engine removes collected objects with deleteLater; handling those events now shows whether
  // the collection took the object.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(result);
  shown->button(QMessageBox::Yes)->click();
  EXPECT_TRUE(page_world::wait_for([&] { return asking->rootObject()->property("answer").toString() == "go"; }));
  // Answered, it is the page engine's to collect.
  EXPECT_TRUE(page_world::wait_for([&] {
    // Collected again on each poll, because the object may be released only some time after the
    // page has its answer.
    asking->engine()->collectGarbage();
    return result.isNull();
  }));
}

}  // namespace
