/*
 * Tests QuorStateSettings, an element that keeps its QML properties in the state tree below a root
 * path and an optional category. Pages are built from QML text, then the element's properties and
 * the JSON text of the tree are compared. Creating the element stores or loads values at once,
 * while later changes wait for a timer child, so the tests look at the tree both before and after
 * the loop turns. The tree outlives single pages and cases, which is why each page here gets a
 * root path of its own.
 */
#include "qml_lumvar/qml-module/quor_state_settings.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QRectF>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../support/module_pages.h"
#include "../support/quor_state_pages.h"
#include "testing/log_catcher.h"

namespace {

using module_pages::page;
using state_pages::json;
using state_pages::root;

std::string value_at(const std::string& path) { return root().get(path).to_javascript(); }

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts the writes of one path of the tree while it lives.
class write_counter final : public plugin_abi::state_notify_ifc {
public:
  // Both members are initialised before the body registers this object, so a notification arriving
  // during notify_add already finds a usable counter.
  explicit write_counter(std::string path) : path_(std::move(path)) {
    add_ref();
    root().notify_add(path_, this, false);
  }
  // Must name the same path as the constructor. The tree holds a plain pointer to this object,
  // which would dangle after the scope ends.
  ~write_counter() { root().notify_remove(path_, this); }
  int count() const { return count_.load(); }

  // The counter lives on the stack, so references are not counted: its scope ends its life, not
  // the last release().
  void add_ref() override {}
  void release() override {}
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override {
    ++count_;
  }

private:
  const std::string path_;
  // Atomic, so changed() may run on another thread than the one reading count().
  std::atomic<int> count_{0};
};

class QuorStateSettingsElement : public ::testing::Test {
protected:
  static QuorStateSettings* settings(const page& p) { return qobject_cast<QuorStateSettings*>(p.get()); }
  // The timer is found by its type among the element's children, so a second QTimer child could
  // make this return the wrong one.
  static QTimer* write_timer(const page& p) { return p.get()->findChild<QTimer*>(); }

  // The comma operator runs start() for its effect and yields true. Members are initialised in
  // order of declaration, so this has to stay above engine_.
  const bool started_ = (module_pages::start(), true);
  QQmlEngine engine_;
};

TEST_F(QuorStateSettingsElement, PropertiesAreKeptBelowTheRootUnderTheirCategory) {
  struct Case {
    const char* name;
    std::string root_path;
    std::string stored;  // JSON written at root_path before the page, or empty
    std::string body;
    std::string property;  // of the element, read after creation
    QVariant value;
    std::string tree;  // the node at root_path after creation
  };
  // Stored values win over the ones in the QML. In s3 the tree holds 7 and the page says 5: the
  // property reads 7 and the tree is unchanged. In s8 the text "many" does not fit an int, so the
  // property stays 3 and the text stays in the tree.
  const std::vector<Case> cases = {
      {"a category prefixes the key; the current value is stored at once",
       "s1", "", "QuorStateSettings { category: 'win'; property int width: 5 }", "width", 5,
       R"({"win":{"width":5}})"},
      {"without a category the key is the name", "s2", "", "QuorStateSettings { property string title: 'a' }",
       "title", "a", R"({"title":"a"})"},
      {"a stored value is read back", "s3", R"({"win":{"width":7}})",
       "QuorStateSettings { category: 'win'; property int width: 5 }", "width", 7, R"({"win":{"width":7}})"},
      {"a stored boolean text is read back as a boolean", "s4", R"({"open":"true"})",
       "QuorStateSettings { property bool open: false }", "open", true, R"({"open":"true"})"},
      {"a rectangle is stored as an object of four members", "s5", "",
       "QuorStateSettings { property rect geometry: Qt.rect(1, 2, 30, 40) }", "geometry", QRectF(1, 2, 30, 40),
       R"({"geometry":{"height":40,"width":30,"x":1,"y":2}})"},
      {"a stored object of four members is read as a rectangle", "s6",
       R"({"geometry":{"height":4,"width":3,"x":-10,"y":20}})",
       "QuorStateSettings { property rect geometry: Qt.rect(1, 2, 30, 40) }", "geometry", QRectF(-10, 20, 3, 4),
       R"({"geometry":{"height":4,"width":3,"x":-10,"y":20}})"},
      {"a stored object lacking a member is no rectangle and leaves the property", "s7",
       R"({"geometry":{"width":3,"x":-10,"y":20}})",
       "QuorStateSettings { property rect geometry: Qt.rect(1, 2, 30, 40) }", "geometry", QRectF(1, 2, 30, 40),
       R"({"geometry":{"width":3,"x":-10,"y":20}})"},
      {"a stored value of another type leaves the property", "s8", R"({"count":"many"})",
       "QuorStateSettings { property int count: 3 }", "count", 3, R"({"count":"many"})"},
      {"an untyped property takes whatever is stored", "s9", R"({"any":[1,"b"]})",
       "QuorStateSettings { property var any }", "any", QVariantList{1LL, "b"}, R"({"any":[1,"b"]})"},
      {"a rootPath binding overrides the page's", "s10", "",
       "QuorStateSettings { rootPath: 's10.inner'; property int width: 5 }", "width", 5,
       R"({"inner":{"width":5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the page exists, because the element looks for stored values while it is
    // created.
    if (!c.stored.empty()) plugin::state_set(root(), c.root_path, json(c.stored));
    page p(engine_, c.body, c.root_path);
    ASSERT_TRUE(p.get());
    EXPECT_EQ(p.get()->property(c.property.c_str()), c.value);
    // Compared as text, so member order counts: the expected objects list their members
    // alphabetically, not in the order the QML declares them.
    EXPECT_EQ(value_at(c.root_path), c.tree);
  }
}

TEST_F(QuorStateSettingsElement, ChangesInOneTurnAreWrittenOnceByTheTimer) {
  page p(engine_,
         "QuorStateSettings { category: 'w'; property int width: 1; property int height: 2\n"
         "  function change() { width = 10; height = 20; width = 30 } }",
         "t1");
  ASSERT_TRUE(p.get());
  // Made after the page, so the store of the initial 1 is not counted.
  write_counter writes("t1.w.width");
  ASSERT_TRUE(QMetaObject::invokeMethod(p.get(), "change"));
  // change() has already returned, yet the tree still holds the initial 1 and 2; the new values
  // wait for the timer.
  EXPECT_EQ(value_at("t1.w"), R"({"height":2,"width":1})");
  EXPECT_TRUE(write_timer(p)->isActive());
  ASSERT_TRUE(state_pages::turn_until([&] { return !write_timer(p)->isActive(); }));
  EXPECT_EQ(value_at("t1.w"), R"({"height":20,"width":30})");
  // width was set to 10 and then to 30 in the same turn. Only the 30 reaches the tree, so one
  // write is seen instead of two.
  EXPECT_EQ(writes.count(), 1);
}

TEST_F(QuorStateSettingsElement, PendingChangesAreWrittenAtTheEndAndUnderTheOldCategory) {
  {
    page p(engine_, "QuorStateSettings { property int width: 1; function change() { width = 4 } }", "t2");
    ASSERT_TRUE(QMetaObject::invokeMethod(p.get(), "change"));
    EXPECT_EQ(value_at("t2.width"), "1");
  }
  // The test turned no loop between change() and the end of the page, so the 4 got here by the
  // element's destruction and not by the timer.
  EXPECT_EQ(value_at("t2.width"), "4");

  // Gives the category "new" a value before the switch, so that loading it can be told from
  // keeping the pending 4.
  plugin::state_set(root(), "t3", json(R"({"new":{"width":9}})"));
  page p(engine_, "QuorStateSettings { category: 'old'; property int width: 1; function change() { width = 4 } }",
         "t3");
  ASSERT_TRUE(QMetaObject::invokeMethod(p.get(), "change"));
  // The pending 4 has to be written before the category changes. In the other order it would land
  // in t3.new and replace the stored 9.
  settings(p)->setCategory("new");
  EXPECT_EQ(value_at("t3.old.width"), "4");
  // The new category's stored value is read.
  EXPECT_EQ(p.get()->property("width").toInt(), 9);
}

TEST_F(QuorStateSettingsElement, FailuresReachOnlyTheLog) {
  // Has to exist before the page, so that lines logged during creation are caught too.
  vexa_testing::log_catcher log({"QuorStateSettings:", "uirengiuer:"});
  page p(engine_,
         "QuorStateSettings { property point spot: Qt.point(1, 2); property rect area: Qt.rect(0, 0, 7, 8)\n"
         "  function change() { area = Qt.rect(1, 1, 9, 9) } }",
         "t4");
  ASSERT_TRUE(p.get());
  // A value that has no JSON form is left out; the others are kept.
  EXPECT_EQ(value_at("t4"), R"({"area":{"height":8,"width":7,"x":0,"y":0}})");
  // The element has already used t4 by now, so the new path is refused with a log line and
  // rootPath() keeps its value.
  settings(p)->setRootPath("elsewhere");
  EXPECT_EQ(settings(p)->rootPath(), "t4");
  ASSERT_TRUE(QMetaObject::invokeMethod(p.get(), "change"));
  // Taken without turning the loop, so the line about area must come from the property change
  // itself and not from the delayed write.
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_TRUE(has_line(lines, "QuorStateSettings: unable to change root to: elsewhere"));
  EXPECT_TRUE(has_line(lines, "uirengiuer: property changed: area, w 9 "));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // A search limited to position 0 matches only at the start of the line; the error text that
    // follows is left open.
    return line.rfind("QuorStateSettings: error creating json elements: ", 0) == 0;
  }));
}

}  // namespace
