/*
 * Shows tool tips over an item in a real window and reads them back through QToolTip, for the
 * attached form and for the element written as a child. A page loads generated QML into a view and
 * sends mouse events straight to it; the tip then appears from a timer, so tests wait for QToolTip
 * or turn the loop by hand. The tool tip is shared by the whole program, so a page hides it when
 * it goes, and flag switches are held in a scope.
 */
#include "qml_lumvar/qml-module/tooltip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>

#include <memory>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "common/plugin-host/plugin_host.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

constexpr int k_bound_ms = 30000;

const char k_hide_on_press[] = "2022-08-04 QUORLUMVAR-6052 do not show tooltip when menu is visible";
const char k_wrap_plain[] = "2022-08-22 QUORLUMVAR-6089 make computer row tooltip wrap long tag list";

QApplication& application() {
  // QApplication keeps references to argc and argv for its whole life, so they are static and not
  // locals.
  static int argc = 1;
  static char name[] = "tooltip_test";
  static char* argv[] = {name, nullptr};
  // Built once and not deleted. The tool tip type is registered here, before a page can import it.
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    static vexa::init::api_table services{};
    plugin::init_base(&services);
    register_qml_tooltip_type();
    return made;
  }();
  return *app;
}

// The page: a mouse area at (0, 0) of 100 x 100 that counts its presses,
// with a tool tip in the given form, beside empty space to move out to.
// The tip has no delay, so it shows on the loop turn after the mouse
// entered.
class page {
public:
  explicit page(const std::string& tip) {
    application();
    // tip lands inside the MouseArea: an attached group attaches to the area, and a tool tip
    // element gets it as its parent.
    const std::string text = "import QtQuick 2.15\nimport QuorLumvar 1.0\n"
                             "Item { width: 300; height: 200\n"
                             "  MouseArea { objectName: 'area'; width: 100; height: 100\n"
                             "    property int presses: 0\n    onPressed: presses++\n" +
                             tip + "\n  }\n}\n";
    EXPECT_TRUE(folder_.isValid());
    const QString path = folder_.filePath("page.qml");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.c_str());
    file.close();
    view_ = std::make_unique<QQuickView>();
    view_->setSource(QUrl::fromLocalFile(path));
    EXPECT_EQ(view_->status(), QQuickView::Ready) << text;
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    // The toolkit drops a move to where the mouse already is: the last page
    // may have left it over the item.
    leave();
  }
  // A tip left visible would make the next page's wait for one succeed at once.
  ~page() { QToolTip::hideText(); }

  QQuickItem* area() const { return view_->rootObject()->findChild<QQuickItem*>("area"); }
  QQuorToolTip* tip() const { return area()->findChild<QQuorToolTip*>(); }
  QQuorToolTipAttachedType* attached() const {
    // false asks for an existing attached object without making one, so the child form gives null.
    return qobject_cast<QQuorToolTipAttachedType*>(qmlAttachedPropertiesObject<QQuorToolTip>(area(), false));
  }
  int presses() const { return area()->property("presses").toInt(); }
  // Mouse events go straight to the window, so that no loop turn runs
  // between two of them.
  void enter() { send(QEvent::MouseMove, {50, 50}, Qt::NoButton, Qt::NoButton); }
  void leave() { send(QEvent::MouseMove, {250, 150}, Qt::NoButton, Qt::NoButton); }
  void press() {
    send(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {50, 50}, Qt::LeftButton, Qt::NoButton);
  }
  // A few loop turns: enough for a timer of no delay.
  static void turn() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

private:
  void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), QPointF(view_->mapToGlobal(at)), button, buttons, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the event may live on the stack and its effect is
    // there for the next line.
    QCoreApplication::sendEvent(view_.get(), &event);
  }

  // Members are destroyed in reverse order, so the view goes while the folder with its page file
  // still exists.
  QTemporaryDir folder_;
  std::unique_ptr<QQuickView> view_;
};

const char k_attached[] = "QuorToolTip.text: 'hello'; QuorToolTip.delay: 0";
const char k_child[] = "QuorToolTip { objectName: 'tip'; text: 'hello'; delay: 0 }";

TEST(ToolTip, BothFormsShowTheTextOverTheirParentAndHideOnLeaving) {
  // With wrapping on, a plain text would come back as rich text and not equal "hello".
  const vexa_testing::flag_switch plain(k_wrap_plain, false);
  for (const char* form : {k_attached, k_child}) {
    SCOPED_TRACE(form);
    page p(form);
    QQuorToolTip* tip = p.tip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->parentItem(), p.area());
    EXPECT_EQ(tip->width(), 100);
    EXPECT_EQ(tip->height(), 100);
    EXPECT_EQ(tip->position(), QPointF(0, 0));
    // Compares addresses: form holds the array's own pointer, so no copy of the text may be put in
    // the list.
    EXPECT_EQ(p.attached() != nullptr, form == k_attached);
    p.enter();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible(); }, k_bound_ms));
    EXPECT_EQ(QToolTip::text(), "hello");
    p.leave();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QToolTip::isVisible(); }, k_bound_ms));
  }
}

TEST(ToolTip, EnteringAndLeavingBeforeTheLoopTurnsShowsNothing) {
  page p(k_attached);
  // The events are sent directly, so the loop does not turn between them and the tip's timer has
  // no chance to fire before the leave.
  p.enter();
  p.leave();
  page::turn();
  EXPECT_FALSE(QToolTip::isVisible());
  // Resting on the item still shows the tip afterwards.
  p.enter();
  EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible(); }, k_bound_ms));
}

TEST(ToolTip, WithWrappingOnAPlainTextIsShownAsEscapedRichText) {
  struct Case {
    const char* name;
    bool wrap;
    QString text;
    QString shown;
  };
  // Wrapping escapes the ampersand, quotes and angle brackets, turns the line break into a br
  // element and puts a doctype in front. A text that is rich already passes unchanged, so its bare
  // ampersand stays.
  const Case cases[] = {
      {"plain, wrapping", true, "Tom & \"Jerry\"\n<tags>", "<!DOCTYPE html>Tom &amp; &quot;Jerry&quot;<br/>&lt;tags&gt;"},
      {"plain, not wrapping", false, "Tom & \"Jerry\"\n<tags>", "Tom & \"Jerry\"\n<tags>"},
      {"rich, wrapping", true, "<b>bold</b> & more", "<b>bold</b> & more"},
      {"rich, not wrapping", false, "<b>bold</b> & more", "<b>bold</b> & more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch wrap(k_wrap_plain, c.wrap);
    page p("QuorToolTip { delay: 0 }");
    p.tip()->setText(c.text);
    p.enter();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible(); }, k_bound_ms));
    EXPECT_EQ(QToolTip::text(), c.shown);
  }
}

TEST(ToolTip, WithHidingOnPressesAPressCancelsTheTipAndStillReachesTheItemBelow) {
  for (bool hide_on_press : {true, false}) {
    SCOPED_TRACE(hide_on_press);
    const vexa_testing::flag_switch flag(k_hide_on_press, hide_on_press);
    page p(k_attached);
    // A Qt Quick item hears presses only for buttons it accepts, so with the flag off the tip
    // accepts none and the press cannot cancel it.
    EXPECT_EQ(p.tip()->acceptedMouseButtons(), hide_on_press ? Qt::AllButtons : Qt::NoButton);
    // The press arrives in the loop turn of the entry, before the tip's
    // timer: only the element that hears presses cancels it.
    p.enter();
    p.press();
    EXPECT_EQ(p.presses(), 1);
    page::turn();
    EXPECT_EQ(QToolTip::isVisible(), !hide_on_press);
  }
}

TEST(ToolTip, WritingTheValueAPropertyHoldsEmitsNothing) {
  // These values must equal the "same" column of the table below, or the first write would be a
  // real change.
  page p("QuorToolTip.text: 'same'; QuorToolTip.delay: 250; QuorToolTip.timeout: 40");
  QQuorToolTipAttachedType* attached = p.attached();
  ASSERT_NE(attached, nullptr);
  struct Case {
    const char* property;
    QVariant same, other;
    const char* signal;
  };
  const Case cases[] = {{"delay", 250, 300, SIGNAL(delayChanged())},
                        {"text", QString("same"), QString("other"), SIGNAL(textChanged())},
                        {"timeout", 40, 0, SIGNAL(timeoutChanged())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // Writes go to the attached object, yet a real change must be heard once on it and once on the
    // tip.
    QSignalSpy on_attached(attached, c.signal);
    QSignalSpy on_tip(p.tip(), c.signal);
    EXPECT_TRUE(attached->setProperty(c.property, c.same));
    EXPECT_EQ(on_attached.size(), 0);
    EXPECT_EQ(on_tip.size(), 0);
    EXPECT_TRUE(attached->setProperty(c.property, c.other));
    EXPECT_EQ(on_attached.size(), 1);
    EXPECT_EQ(on_tip.size(), 1);
    EXPECT_EQ(p.tip()->property(c.property), c.other);
    EXPECT_EQ(attached->property(c.property), c.other);
  }
  EXPECT_EQ(attached->toolTip(), p.tip());
}

TEST(ToolTip, TheElementFollowsItsParentsSizeAndVisibility) {
  page p(k_attached);
  QQuorToolTipAttachedType* attached = p.attached();
  ASSERT_NE(attached, nullptr);
  // Counts changes of the effective visibility: hiding the area gives 1 and showing it again 2,
  // though the tip's own property is not written.
  QSignalSpy visibility(attached, SIGNAL(visibleChanged()));
  p.area()->setSize(QSizeF(60, 40));
  EXPECT_EQ(p.tip()->size(), QSizeF(60, 40));
  EXPECT_TRUE(attached->property("visible").toBool());
  p.area()->setVisible(false);
  EXPECT_FALSE(p.tip()->isVisible());
  EXPECT_FALSE(attached->property("visible").toBool());
  EXPECT_EQ(visibility.size(), 1);
  // A hidden element shows nothing, even when asked directly.
  p.tip()->show();
  page::turn();
  EXPECT_FALSE(QToolTip::isVisible());
  p.area()->setVisible(true);
  EXPECT_TRUE(p.tip()->isVisible());
  EXPECT_EQ(visibility.size(), 2);
  // The page can hide the element through the group.
  attached->setProperty("visible", false);
  EXPECT_FALSE(p.tip()->isVisible());
}

// A Qt message handler is a plain function without user data, so the texts are kept in a global.
std::vector<std::string> g_warnings;
void keep_warning(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg) g_warnings.push_back(std::string(context.category) + ": " + text.toStdString());
}

TEST(ToolTip, AttachedToANonItemItWarnsReadsDefaultsAndIgnoresWrites) {
  application();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick 2.15\nimport QuorLumvar 1.0\n"
                    "QtObject { QuorToolTip.text: 'ignored'; QuorToolTip.delay: 5; QuorToolTip.visible: true\n"
                    "  property string t: QuorToolTip.text\n  property int d: QuorToolTip.delay\n"
                    "  property int o: QuorToolTip.timeout\n  property bool v: QuorToolTip.visible\n"
                    "  property bool none: QuorToolTip.toolTip === null\n}\n",
                    QUrl());
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  g_warnings.clear();
  // The handler is in place for create() alone, and the previous one is back before the checks, so
  // other warnings are not collected.
  const QtMessageHandler previous = qInstallMessageHandler(keep_warning);
  std::unique_ptr<QObject> object(component.create());
  qInstallMessageHandler(previous);
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  // Three writes and five reads of the group give one warning, as the attached object is made once
  // for the QtObject.
  EXPECT_EQ(g_warnings, std::vector<std::string>{"default: QuorToolTip must be attached to an Item"});
  EXPECT_EQ(object->property("t").toString(), "");
  EXPECT_EQ(object->property("d").toInt(), 0);
  EXPECT_EQ(object->property("o").toInt(), 0);
  EXPECT_FALSE(object->property("v").toBool());
  EXPECT_TRUE(object->property("none").toBool());
}

TEST(ToolTip, TheLiveObjectCountsReturnToZero) {
  {
    page attached(k_attached);
    page child(k_child);
    // The attached page has a tip and an attached object, the child page just a tip: two tips, one
    // attached object.
    EXPECT_EQ(lumvar_qml::counters::qml_tooltip.load(), 2);
    EXPECT_EQ(lumvar_qml::counters::qml_tooltip_attached.load(), 1);
  }
  vexa_testing::log_catcher log({"counters: "});
  plugin::dump_counters();
  const std::vector<std::string> lines = log.snapshot();
  // The dump puts both counters on one line; the pages went with the block above, so both read 0.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"qml_tooltip_count\" : 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"qml_tooltip_count_attached\" : 0"), std::string::npos) << lines[0];
}

}  // namespace
