// The main view's state access for pages and its small services, driven
// as a page drives them.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QVariant>

#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "qml_lumvar/qml-module/view_state_access.h"
#include "qml_lumvar/services/quick_view_proxy.h"
#include "qml_lumvar/view/preproc_network.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "view_world.h"

namespace {

// Drives the view's calls as a page makes them, through the script name Quor, and checks what
// comes back to the page as well as what the C++ side sees: signals, log lines and the assertion
// counter. A test loads a page through the fixture, evaluates expressions with call, compares the
// answer as JSON text and takes "error" for a failure. For state calls the node given at loading
// decides where the page's relative paths land in the tree. Some cases skip the page and call the
// view directly, where a script could not supply the input, such as a handle on a deleted view.
class view_state_access : public view_world::view_test {};

TEST_F(view_state_access, assertions_count_every_call_and_log_only_the_failed_ones) {
  std::unique_ptr<QuorQuickView> view = loaded(page("asserts.qml", ""));
  ASSERT_TRUE(view);
  struct Case {
    const char* expression;
    std::vector<std::string> lines;
  };
  // Called with no argument the assertion passes, while an explicit false without a text fails and
  // logs the bare prefix.
  const Case cases[] = {
      {"Quor.qml_assert()", {}},
      {"Quor.qml_assert(true, 'never shown')", {}},
      {"Quor.qml_assert(false, 'the list is empty')", {"QuorQuickView: QML Assert: the list is empty"}},
      {"Quor.qml_assert(false)", {"QuorQuickView: QML Assert: "}},
      {"Quor.qml_assert(1 > 2, 'compared')", {"QuorQuickView: QML Assert: compared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // The counter is a static member shared by the views of the process, so only its change over
    // one call can be compared.
    const int before = QuorQuickView::m_asserts;
    vexa_testing::log_catcher log({"QuorQuickView: QML Assert"});
    EXPECT_NE(call(*view, c.expression), "error");
    EXPECT_EQ(log.snapshot(), c.lines);
    // A passing assertion counts too: the second case logs nothing and still moves the counter by
    // 1.
    EXPECT_EQ(QuorQuickView::m_asserts - before, 1);
  }
}

TEST_F(view_state_access, a_page_gives_its_result_once_as_plain_data_and_a_second_is_a_failed_assertion) {
  std::unique_ptr<QuorQuickView> view = loaded(page("done.qml", ""));
  ASSERT_TRUE(view);
  QuorQuickViewProxy proxy(view.get());
  // Both spies have to be connected before the page speaks, because a QSignalSpy records only what
  // is emitted after it was made.
  QSignalSpy done(view.get(), &QuorQuickView::msgDone);
  QSignalSpy repeated(&proxy, &QuorQuickViewProxy::msgDone);

  vexa_testing::log_catcher log({"QuorQuickView: QML Assert"});
  EXPECT_NE(call(*view, "Quor.issueMsgDone({action: 'ok', values: [1, 'two']})"), "error");
  ASSERT_EQ(done.count(), 1);
  const QVariant result = done[0][0];
  // A map, not a script value that only the page's engine can read.
  ASSERT_EQ(result.userType(), QMetaType::QVariantMap);
  EXPECT_EQ(result.toMap().value("action").toString(), "ok");
  EXPECT_EQ(result.toMap().value("values").toList(), (QVariantList{1, QStringLiteral("two")}));
  ASSERT_EQ(repeated.count(), 1);
  EXPECT_EQ(repeated[0][0], result);
  EXPECT_TRUE(log.snapshot().empty());

  // Read again after the first result, so that the difference below covers the second call alone.
  const int before = QuorQuickView::m_asserts;
  EXPECT_NE(call(*view, "Quor.issueMsgDone('again')"), "error");
  // Both counts stay at 1: the refused result reaches neither the view's listeners nor those of
  // the handle.
  EXPECT_EQ(done.count(), 1);
  EXPECT_EQ(repeated.count(), 1);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"QuorQuickView: QML Assert: msg done already called"});
  EXPECT_EQ(QuorQuickView::m_asserts - before, 1);

  // Each view gives its own result once.
  std::unique_ptr<QuorQuickView> other = loaded(page("done.qml", ""));
  ASSERT_TRUE(other);
  QSignalSpy other_done(other.get(), &QuorQuickView::msgDone);
  // A bare number serves as a result as well; it need not be an object.
  EXPECT_NE(call(*other, "Quor.issueMsgDone(7)"), "error");
  ASSERT_EQ(other_done.count(), 1);
  EXPECT_EQ(other_done[0][0].toInt(), 7);
}

TEST_F(view_state_access, pages_read_write_and_erase_below_their_node_and_read_from_the_root) {
  // The second argument is the node the page is bound to: its path record.name is
  // ss.1_d.record.name in the tree.
  std::unique_ptr<QuorQuickView> view = loaded(page("state.qml", ""), "ss.1_d");
  // A page bound to the root of the tree.
  std::unique_ptr<QuorQuickView> root = loaded(page("root.qml", ""));
  ASSERT_TRUE(view && root);
  struct Step {
    QuorQuickView* on;
    const char* expression;
    const char* result;  // as JSON text
  };
  QuorQuickView* const v = view.get();
  QuorQuickView* const r = root.get();
  // The order of the rows matters, since each one sees the tree as the earlier rows left it.
  // stateSize counts direct members or elements: record holds name, list and count, so 3, then 2
  // once list is erased, and 0 when record itself is gone. A text has size 0. stateFromRoot
  // ignores the page's node, which is why v finds nothing at plain record.name even while
  // ss.1_d.record.name holds a value.
  const Step steps[] = {
      // Nothing stored reads as an empty text, never as undefined.
      {v, "Quor.state('record')", R"("")"},
      {v, "Quor.stateFromRoot('ss.1_d.record')", R"("")"},
      {v, "Quor.stateSize('record')", "0"},
      {v, "Quor.stateSet('record', {name: 'Grüße', list: ['x', 'y', 'z'], count: 3})", nullptr},
      {v, "Quor.state('record.name')", R"("Grüße")"},
      {v, "Quor.state('record.list')", R"(["x","y","z"])"},
      {v, "Quor.stateSize('record')", "3"},
      {v, "Quor.stateSize('record.list')", "3"},
      {v, "Quor.stateSize('record.name')", "0"},
      // The relative path P of a page opened at S is S.P from the root.
      {v, "Quor.stateFromRoot('ss.1_d.record.list')", R"(["x","y","z"])"},
      {r, "Quor.state('ss.1_d.record.name')", R"("Grüße")"},
      {r, "Quor.stateFromRoot('ss.1_d.record.name')", R"("Grüße")"},
      {r, "Quor.stateSet('ss.1_d.record.name', 'from the root')", nullptr},
      {v, "Quor.state('record.name')", R"("from the root")"},
      {v, "Quor.stateFromRoot('record.name')", R"("")"},
      // Erasing one member leaves the others.
      {v, "Quor.stateDel('record.list')", nullptr},
      {v, "Quor.state('record.list')", R"("")"},
      {v, "Quor.stateSize('record')", "2"},
      {v, "Quor.stateDel('record.never')", nullptr},
      {v, "Quor.stateSize('record')", "2"},
      {r, "Quor.stateDel('ss.1_d.record')", nullptr},
      {v, "Quor.state('record.name')", R"("")"},
      {v, "Quor.stateSize('record')", "0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expression);
    const std::string result = call(*step.on, step.expression);
    EXPECT_NE(result, "error");
    // Rows that write or erase have no expected text; for them it is enough that the call does not
    // fail, and the following reads show the effect.
    if (step.result != nullptr) {
      EXPECT_EQ(result, step.result);
    }
  }
}

TEST_F(view_state_access, a_value_without_json_form_is_logged_and_leaves_the_tree_unchanged) {
  std::unique_ptr<QuorQuickView> view = loaded(page("state.qml", ""), "ss.2_d");
  ASSERT_TRUE(view);
  // This value has to be in place first: it is what the rejected write must not replace.
  EXPECT_NE(call(*view, "Quor.stateSet('kept', 'before')"), "error");
  // The catcher stays for the rest of the test, so its count adds up across the page's view and
  // the one without a node.
  vexa_testing::log_catcher log({"QuorQuickView: error creating json elements: "});
  // A page's object has no json form.
  EXPECT_NE(call(*view, "Quor.stateSet('kept', Quor)"), "error");
  EXPECT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(call(*view, "Quor.state('kept')"), R"("before")");

  // A view that never opened a page has no node: reads are empty, writes
  // and erasures are logged, nothing throws into the caller.
  QuorQuickView empty(nullptr, false);
  EXPECT_EQ(empty.state(QStringLiteral("kept")), QVariant(QString()));
  EXPECT_EQ(empty.stateSize(QStringLiteral("kept")), 0);
  // Called straight from C++, with no script engine in between to absorb an exception; one that
  // escaped would fail the test.
  empty.stateSet(QStringLiteral("kept"), QStringLiteral("x"));
  empty.stateDel(QStringLiteral("kept"));
  // One line from the page's rejected write, one from stateSet and one from stateDel make 3, so
  // the two reads before them logged nothing.
  EXPECT_EQ(log.snapshot().size(), 3u);
  // The view without a node used the same key, and its write and erasure did not touch the value
  // below ss.2_d.
  EXPECT_EQ(call(*view, "Quor.state('kept')"), R"("before")");
}

TEST_F(view_state_access, a_local_png_gives_its_svg_twin_when_that_exists) {
  const vexa_testing::temp_folder images;
  for (const char* name : {"icon.png", "icon.svg", "lone.png", "CAPS.PNG", "CAPS.svg", "two words.png",
                           "two words.svg", "dir.svg/inner.png"})
    put(images.file(name), "image");
  ::mkdir(images.file("folder.svg").c_str(), 0700);
  // The folder.svg made just above is a directory, so something bears the twin's name without
  // being a file that could be shown.
  put(images.file("folder.png"), "image");
  const auto url = [&](const std::string& name) { return QUrl::fromLocalFile(qt_utils::fromUtf8(images.file(name))); };
  // The same file as a page's own engine names it.
  const auto page_url = [&](const std::string& name) {
    // Only the scheme differs from the plain file URL. The answer has to keep that scheme, as the
    // expected values of the two page cases show.
    QUrl named = url(name);
    named.setScheme(lumvar_qml::k_preproc_scheme);
    return named;
  };
  struct Case {
    const char* label;
    QUrl input;
    QString result;
  };
  // The answer changes only for a lower-case .png whose .svg exists as a file. CAPS.PNG stays as
  // it is although CAPS.svg lies beside it, so the extension is compared with its case. Resource
  // and web addresses come back as given, and an empty URL gives an empty text.
  const Case cases[] = {
      {"twin", url("icon.png"), url("icon.svg").toString()},
      {"twin with a blank", url("two words.png"), url("two words.svg").toString()},
      {"no twin", url("lone.png"), url("lone.png").toString()},
      {"capital extension", url("CAPS.PNG"), url("CAPS.PNG").toString()},
      {"an svg already", url("icon.svg"), url("icon.svg").toString()},
      {"missing png", url("gone.png"), url("gone.png").toString()},
      {"a folder for a twin", url("folder.png"), url("folder.png").toString()},
      {"twin of a page's file", page_url("icon.png"), page_url("icon.svg").toString()},
      {"no twin of a page's file", page_url("lone.png"), page_url("lone.png").toString()},
      {"resource", QUrl(QStringLiteral("qrc:/images/icon.png")), QStringLiteral("qrc:/images/icon.png")},
      {"web", QUrl(QStringLiteral("https://example.org/icon.png")), QStringLiteral("https://example.org/icon.png")},
      {"empty", QUrl(), QString()},
  };
  std::unique_ptr<QuorQuickView> view = loaded(page("images.qml", ""));
  ASSERT_TRUE(view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(view->getSvgUrl(c.input).toStdString(), c.result.toStdString());
  }
  // A page passes its text, which converts to a URL on the way.
  EXPECT_EQ(call(*view, "Quor.getSvgUrl('" + url("icon.png").toString().toStdString() + "')"),
            "\"" + url("icon.svg").toString().toStdString() + "\"");
}

TEST_F(view_state_access, a_page_asks_for_the_twin_of_an_image_beside_it_by_its_resolved_url) {
  put(resources.file("qml/icons/icon.png"), "image");
  put(resources.file("qml/icons/icon.svg"), "image");
  put(resources.file("qml/icons/lone.png"), "image");
  // Qt.resolvedUrl resolves the name against the page's own URL, so icon.png means the file beside
  // icons/images.qml, under whatever scheme the engine loaded the page with.
  std::unique_ptr<QuorQuickView> view =
      loaded(page("icons/images.qml", "  function twin(image) { return Quor.getSvgUrl(Qt.resolvedUrl(image)) }"));
  ASSERT_TRUE(view);
  struct Case {
    const char* image;
    const char* file;  // what the answer names
  };
  const Case cases[] = {{"icon.png", "qml/icons/icon.svg"}, {"lone.png", "qml/icons/lone.png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string answer = call(*view, std::string("twin('") + c.image + "')");
    // An empty answer would be just the two quotes, size 2. Stopping there also keeps size() - 2
    // below from wrapping around on a shorter text.
    ASSERT_GT(answer.size(), 2u);
    const QUrl named(qt_utils::fromUtf8(answer.substr(1, answer.size() - 2)));
    // Comparing local paths instead of URLs leaves the scheme of the answer out of the comparison.
    EXPECT_EQ(qt_utils::toUtf8(lumvar_qml::local_path_of(named)), resources.file(c.file));
  }
}

TEST_F(view_state_access, a_value_denotes_this_view_when_it_holds_the_view_or_a_live_handle_on_it) {
  std::unique_ptr<QuorQuickView> view = loaded(page("equal.qml", ""));
  std::unique_ptr<QuorQuickView> other = loaded(page("equal.qml", ""));
  ASSERT_TRUE(view && other);
  auto* gone = new QuorQuickView(nullptr, false);
  QuorQuickViewProxy own(view.get()), others(other.get()), of_gone(gone);
  // The handle was made while this view was alive and now outlives it. Its case below must come
  // out false, without reaching for the deleted object.
  delete gone;
  QObject plain;
  struct Case {
    const char* label;
    QVariant value;
    bool result;
  };
  // The variant holds a plain QObject pointer in each case, so isEqual has to find out for itself
  // whether it is a view, a handle or something else.
  const auto object = [](QObject* o) { return QVariant::fromValue(o); };
  // A null object and nothing are different inputs: the first variant has a pointer type with a
  // null value, the second has no type at all.
  const Case cases[] = {
      {"the view", object(view.get()), true},
      {"another view", object(other.get()), false},
      {"a handle on the view", object(&own), true},
      {"a handle on another view", object(&others), false},
      {"a handle on a deleted view", object(&of_gone), false},
      {"another object", object(&plain), false},
      {"a null object", object(nullptr), false},
      {"a text", QVariant(QStringLiteral("Quor")), false},
      {"nothing", QVariant(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(view->isEqual(c.value), c.result);
  }
  // From script the first argument arrives as the view itself, the second as a script object that
  // wraps no QObject.
  EXPECT_EQ(call(*view, "Quor.isEqual(Quor)"), "true");
  EXPECT_EQ(call(*view, "Quor.isEqual({})"), "false");
}

}  // namespace
